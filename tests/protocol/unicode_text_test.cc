#include "protocol/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvor::protocol::text {
namespace {

struct Case {
  std::string in, want;
};

TEST(UnicodeTextTest, ToLowerFoldsLikeGo) {
  const std::vector<Case> cases = {
      {"ABC xyz 123", "abc xyz 123"},
      {"\xC3\x80\xC3\x9E\xC3\x97", "\xC3\xA0\xC3\xBE\xC3\x97"},  // À Þ lower, × kept
      {"\xE2\x84\xAA", "k"},                                     // KELVIN SIGN
      {"\xC4\xB0", "i"},                                         // İ
      {"\xCE\xA9\xD0\x81\xD0\xAF", "\xCF\x89\xD1\x91\xD1\x8F"},  // Ω Ё Я
      {"A\xff"
       "B",
       "a\xEF\xBF\xBD"
       "b"},  // invalid byte becomes U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.want) << "input: \"" << c.in << "\"";
  }
}

TEST(UnicodeTextTest, ToUpperFoldsOnlyTowardsAscii) {
  const std::vector<Case> cases = {
      {"ld_preload", "LD_PRELOAD"},
      {"\xC4\xB1"
       "fs",
       "IFS"},                   // dotless i
      {"\xC5\xBF", "S"},         // long s
      {"\xC3\xA9", "\xC3\xA9"},  // é stays: its upper case is not ASCII
      {"a\xff", "A\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUpperAsciiFold(c.in), c.want) << "input: \"" << c.in << "\"";
  }
}

}  // namespace
}  // namespace kelvor::protocol::text
