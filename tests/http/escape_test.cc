#include "http/escape.h"

#include <gtest/gtest.h>

namespace kelvor::http {
namespace {

TEST(EscapeTest, PathSegmentsAndQueryComponentsAsGoEscapesThem) {
  struct Case {
    std::string in, path, query;
  } cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a%20b", "a+b"},
      {"a/b?c", "a%2Fb%3Fc", "a%2Fb%3Fc"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {",;", "%2C%3B", "%2C%3B"},
      {"call#1%", "call%231%25", "call%231%25"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
}

TEST(EscapeTest, QueryUnescapeUndoesQueryEscapeAndRefusesBrokenEscapes) {
  for (std::string in : {"abc", "a b+c", "a/b?c&d=e", "%", "\xc3\xa9", ""}) {
    EXPECT_EQ(QueryUnescape(QueryEscape(in)), in) << in;
  }
  EXPECT_EQ(QueryUnescape("a%2fb%2Fc+d"), "a/b/c d");
  for (std::string bad : {"%", "%4", "a%zz", "%g0"}) {
    EXPECT_EQ(QueryUnescape(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace kelvor::http
