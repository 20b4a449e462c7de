/*
 * Checks the UTF-8 helpers against Go's decoding rules. Decode reads one character from the front
 * or at an offset, and DecodeLast reads one from the back; an invalid start gives kRuneError, not
 * valid, size 1. The shared table marks the edges of each sequence length and each way bytes can
 * be invalid. The other tests cover encoding, prefixes cut short, sanitizing, counting, offsets
 * and cutting at a boundary, where each invalid byte counts as one character.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvor::base::utf8 {
namespace {

// size is the number of bytes consumed; every invalid row has size 1, so a scanner steps one byte
// and tries again.
struct DecodeCase {
  std::string in;
  char32_t rune;
  size_t size;
  bool valid;
};

// The boundaries of each sequence length and each way of being invalid.
const std::vector<DecodeCase> kDecodeCases = {
    {"a", 'a', 1, true},
    {std::string("\0", 1), 0, 1, true},
    {"\x7F", 0x7F, 1, true},
    {"\xC2\x80", 0x80, 2, true},
    {"\xDF\xBF", 0x7FF, 2, true},
    {"\xE0\xA0\x80", 0x800, 3, true},
    {"\xED\x9F\xBF", 0xD7FF, 3, true},
    {"\xEE\x80\x80", 0xE000, 3, true},
    {"\xEF\xBF\xBD", 0xFFFD, 3, true},  // U+FFFD itself is valid
    {"\xEF\xBF\xBF", 0xFFFF, 3, true},
    {"\xF0\x90\x80\x80", 0x10000, 4, true},
    {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
    {"\x80", kRuneError, 1, false},  // stray continuation
    {"\xBF", kRuneError, 1, false},
    {"\xC0\x80", kRuneError, 1, false},          // overlong NUL
    {"\xC1\xBF", kRuneError, 1, false},          // overlong
    {"\xE0\x9F\xBF", kRuneError, 1, false},      // overlong three-byte
    {"\xED\xA0\x80", kRuneError, 1, false},      // surrogate U+D800
    {"\xED\xBF\xBF", kRuneError, 1, false},      // surrogate U+DFFF
    {"\xF0\x8F\xBF\xBF", kRuneError, 1, false},  // overlong four-byte
    {"\xF4\x90\x80\x80", kRuneError, 1, false},  // above U+10FFFF
    {"\xF5\x80\x80\x80", kRuneError, 1, false},
    {"\xFF", kRuneError, 1, false},
    {"\xC2", kRuneError, 1, false},  // truncated
    {"\xE2\x82", kRuneError, 1, false},
    {"\xF0\x9F\x98", kRuneError, 1, false},
    {"\xE2\x82\x41", kRuneError, 1, false},  // a non-continuation inside
    {"\xC2\xC2\x80", kRuneError, 1, false},
};

TEST(Utf8Test, DecodeFollowsGo) {
  for (const auto& c : kDecodeCases) {
    Rune r = Decode(c.in);
    EXPECT_EQ(r.value, c.rune) << ::testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << ::testing::PrintToString(c.in);
    EXPECT_EQ(r.valid, c.valid) << ::testing::PrintToString(c.in);
    // The same bytes at the end of a longer text decode the same way, from
    // the front and from the back.
    std::string padded = "xy" + c.in;
    // Offset 2 skips the "xy" prefix; only the value is compared here.
    Rune at = Decode(padded, 2);
    EXPECT_EQ(at.value, c.rune) << ::testing::PrintToString(c.in);
    // Invalid rows are skipped because the tail can still decode: in "xy\xC2\xC2\x80" the last two
    // bytes are a valid U+0080.
    if (c.valid) {
      Rune last = DecodeLast(padded);
      EXPECT_EQ(last.value, c.rune) << ::testing::PrintToString(c.in);
      EXPECT_EQ(last.size, c.size) << ::testing::PrintToString(c.in);
    }
    EXPECT_EQ(Valid(c.in), c.valid) << ::testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, DecodeLastSeesOnlyACompleteLastCharacter) {
  // Valid only when the bytes before the tail form a complete character with it. In
  // "\xE2\x82\xAC\x80" the last byte is a stray continuation after a complete euro sign. In
  // "\xF0\x80\x80\x80\x80" there are more continuation bytes than any sequence holds.
  const std::vector<std::pair<std::string, char32_t>> cases = {
      {"a", 'a'},
      {"a\xC3\xA9", 0xE9},
      {"\xC2\xC2\x80", 0x80},     // the valid tail of invalid text
      {"a\xE2\x82", kRuneError},  // cut short
      {"a\x80", kRuneError},      // stray continuation
      {"\xE2\x82\xAC\x80", kRuneError},
      {"\xF0\x80\x80\x80\x80", kRuneError},
      {"a\xC2", kRuneError},
  };
  for (const auto& [in, want] : cases) {
    Rune r = DecodeLast(in);
    EXPECT_EQ(r.value, want) << ::testing::PrintToString(in);
    EXPECT_EQ(r.valid, want != kRuneError) << ::testing::PrintToString(in);
    // An invalid tail reports size 1, so a backward scan moves one byte at a time.
    if (!r.valid) {
      EXPECT_EQ(r.size, 1u) << ::testing::PrintToString(in);
    }
  }
}

TEST(Utf8Test, AppendRuneRoundTrips) {
  // The list holds the first and last code point of each encoded length, 1 to 4 bytes. The size
  // check shows AppendRune wrote exactly one character.
  for (char32_t r : {char32_t{0}, char32_t{'a'}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                     char32_t{0xFFFD}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    AppendRune(s, r);
    Rune d = Decode(s);
    EXPECT_TRUE(d.valid) << std::hex << static_cast<uint32_t>(r);
    EXPECT_EQ(d.value, r);
    EXPECT_EQ(d.size, s.size());
  }
}

TEST(Utf8Test, CutShortIsOnlyAValidBeginning) {
  // True only for a proper prefix that some valid sequence could finish. After E0 the next byte
  // must be at least A0 (overlong otherwise), ED followed by A0 would start a surrogate, and F4
  // followed by 90 passes U+10FFFF.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\xC2", true},
      {"\xE2\x82", true},
      {"\xE2", true},
      {"\xF0\x9F\x98", true},
      {"\xF0", true},
      {"\xC2\x80", false},  // complete
      {"\xE2\x82\xAC", false},
      {"\x80", false},  // not a beginning
      {"a", false},
      {"\xE0\x80", false},  // overlong from its second byte
      {"\xED\xA0", false},
      {"\xF4\x90", false},
      {"\xF0\x9F\x41", false},  // a bad third byte
      {"\xFF", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CutShort(in), want) << ::testing::PrintToString(in);
}

TEST(Utf8Test, SanitizeCountAndOffsetsTreatAnInvalidByteAsOneCharacter) {
  struct Case {
    std::string in, sanitized;
    size_t runes;
  };
  // Each invalid byte becomes EF BF BD. A surrogate's three bytes therefore become three
  // replacements and count as three characters.
  const std::vector<Case> cases = {
      {"", "", 0},
      {"abc", "abc", 3},
      {"h\xC3\xA9llo", "h\xC3\xA9llo", 5},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       3},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},  // each byte of a cut sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sanitize(c.in), c.sanitized) << ::testing::PrintToString(c.in);
    EXPECT_EQ(RuneCount(c.in), c.runes) << ::testing::PrintToString(c.in);
    EXPECT_TRUE(Valid(Sanitize(c.in)));
    // Asking past the last character gives the byte length, with no error.
    EXPECT_EQ(RuneOffset(c.in, c.runes), c.in.size());
    EXPECT_EQ(RuneOffset(c.in, c.runes + 5), c.in.size());
  }
  // 'h' is 1 byte and the é is 2 bytes, so character 2 starts at byte 3.
  EXPECT_EQ(RuneOffset("h\xC3\xA9llo", 2), 3u);
  EXPECT_EQ(RuneOffset("\xFF"
                       "bcd",
                       1),
            1u);
  EXPECT_EQ(RuneOffset("abc", 0), 0u);
}

TEST(Utf8Test, CutAtBoundaryNeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::string s = "ab" + euro + "c";
  // The euro sign fills bytes 2 to 4. Limits 3 and 4 fall inside it, so the cut falls back to 2;
  // limit 5 keeps it whole, and a limit past the end returns all of s.
  const std::vector<std::pair<size_t, std::string>> cases = {
      {0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab"}, {5, "ab" + euro}, {6, s}, {100, s},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(CutAtBoundary(s, n), want) << n;
  // More than three continuation bytes are not UTF-8: the cut stays.
  EXPECT_EQ(CutAtBoundary("a\x80\x80\x80\x80\x80", 5), "a\x80\x80\x80\x80");
}

}  // namespace
}  // namespace kelvor::base::utf8
