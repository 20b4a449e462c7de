/*
 * Checks the URL escaping helpers against Go's rules. In these cases PathEscape and QueryEscape
 * differ on space and on $&+:=@. QueryUnescape reverses QueryEscape and refuses bad percent
 * escapes. ParseQuery and EncodeQuery read a query as Go does and write it back sorted by name.
 */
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
    // The "%" input shows that a literal percent sign is escaped and comes back intact.
    EXPECT_EQ(QueryUnescape(QueryEscape(in)), in) << in;
  }
  EXPECT_EQ(QueryUnescape("a%2fb%2Fc+d"), "a/b/c d");
  // A '%' must be followed by two hex digits. Anything shorter or non-hex yields nullopt, never a
  // partial string.
  for (std::string bad : {"%", "%4", "a%zz", "%g0"}) {
    EXPECT_EQ(QueryUnescape(bad), std::nullopt) << bad;
  }
}

TEST(EscapeTest, QueriesAreReadAsGoReadsThemAndWrittenSortedByName) {
  struct Case {
    std::string in;
    QueryValues members;
    std::string encoded;
  } cases[] = {
      {"", {}, ""},
      {"b=2&a=1&b=1", {{"a", {"1"}}, {"b", {"2", "1"}}}, "a=1&b=2&b=1"},
      {"x=a%20b+c&y", {{"x", {"a b c"}}, {"y", {""}}}, "x=a+b+c&y="},
      {"k=v=w&&=e", {{"", {"e"}}, {"k", {"v=w"}}}, "=e&k=v%3Dw"},
      // Go drops members with a ";" and members whose escapes are broken.
      {"a=1;b=2&c=3&d=%zz&%=1&e=%41", {{"c", {"3"}}, {"e", {"A"}}}, "c=3&e=A"},
      {"p=a%2Fb&q=%E2%9C%93", {{"p", {"a/b"}}, {"q", {"\xe2\x9c\x93"}}}, "p=a%2Fb&q=%E2%9C%93"},
  };
  // Values under one name keep their order, as "b=2" before "b=1" shows, while EncodeQuery sorts
  // only the names.
  for (const Case& c : cases) {
    EXPECT_EQ(ParseQuery(c.in), c.members) << c.in;
    EXPECT_EQ(EncodeQuery(ParseQuery(c.in)), c.encoded) << c.in;
  }
}

}  // namespace
}  // namespace kelvor::http
