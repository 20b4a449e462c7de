#include "base/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"

namespace kelvor::base {
namespace {

struct Case {
  std::string in, want;
};

TEST(TextTest, IsSpaceIsGoUnicodeIsSpace) {
  const std::vector<char32_t> spaces = {'\t',   '\n',   '\v',   '\f',   '\r',   ' ',    0x85,   0xA0,  0x1680,
                                        0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t r : spaces) EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  // Zero-width space and joiners, BOM, the Mongolian vowel separator (no
  // longer a space), ordinary letters and the replacement character.
  const std::vector<char32_t> others = {0,      'a',    0x1C,   0x84,   0x86,   0x9F,   0x180E, 0x200B, 0x200D,
                                        0x2027, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD};
  for (char32_t r : others) EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  for (int c = 0; c < 0x80; ++c) {
    EXPECT_EQ(IsASCIISpace(static_cast<char>(c)), IsSpace(static_cast<char32_t>(c))) << c;
    EXPECT_EQ(IsASCIISpace(static_cast<char>(c)), kASCIISpace.find(static_cast<char>(c)) != std::string_view::npos)
        << c;
  }
}

TEST(TextTest, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  const std::vector<Case> cases = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0x\xC2\xA0", "x"},          // no-break space
      {"\xE3\x80\x80x\xE2\x80\x83", "x"},  // ideographic space, em space
      {"\xC2\x85x", "x"},                  // NEL
      {" \t\xC2\xA0x y\r\n", "x y"},
      {"\xE2\x80\x83", ""},
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // zero-width space is not white space
      {" \xff ", "\xff"},                  // invalid bytes are kept
      {" \xC2 ", "\xC2"},                  // a truncated sequence too
      {"x\xA0", "x\xA0"},                  // a stray continuation byte is not NBSP
      {"\xA0x", "\xA0x"},
      {"x\x80\x80\x80\xA0", "x\x80\x80\x80\xA0"},  // continuation bytes only
      {"   ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << "input: \"" << c.in << "\"";
    EXPECT_EQ(IsBlank(c.in), c.want.empty()) << "input: \"" << c.in << "\"";
  }
}

TEST(TextTest, AsciiTrimsCutOnlyTheirBytes) {
  EXPECT_EQ(TrimASCIISpace(" \t\n\v\f\rx y\r\n "), "x y");
  EXPECT_EQ(TrimASCIISpace("\xC2\xA0x\xE3\x80\x80"), "\xC2\xA0x\xE3\x80\x80");
  EXPECT_EQ(TrimASCIISpace(" \t "), "");
  EXPECT_EQ(TrimRight("a \t\n", " \t"), "a \t\n");
  EXPECT_EQ(TrimRight("a \t", " \t"), "a");
  EXPECT_EQ(TrimRight(" \t", " \t"), "");
  EXPECT_EQ(TrimLeft("\t a ", " \t"), "a ");
  EXPECT_EQ(Trim("--a-b--", "-"), "a-b");
  EXPECT_EQ(Trim("", "-"), "");
  EXPECT_EQ(Trim("abc", ""), "abc");
}

TEST(TextTest, FieldsSplitAtRunsOfUnicodeWhiteSpace) {
  const std::vector<std::pair<std::string, std::vector<std::string_view>>> cases = {
      {"", {}},
      {" \t ", {}},
      {"a", {"a"}},
      {"  a  b\t\tc\n", {"a", "b", "c"}},
      {"a\xC2\xA0\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       {"a", "b", "c"}},
      {"a\xff  b", {"a\xff", "b"}},
      {"\xE2\x80\x8B x", {"\xE2\x80\x8B", "x"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Fields(in), want) << "input: \"" << in << "\"";
}

TEST(TextTest, CollapseSpaceJoinsFieldsWithOneBlank) {
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {"  a  b\t\tc\n", "a b c"},
      {"a\xC2\xA0\xC2\xA0"
       "b",
       "a b"},
      {"a\xff  b", "a\xff b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CollapseSpace(c.in), c.want) << "input: \"" << c.in << "\"";
  }
}

TEST(TextTest, JoinPutsTheSeparatorBetweenParts) {
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a"}, ", "), "a");
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");
}

// Safe words stay bare; anything else is single-quoted, a quote inside
// closed, escaped and reopened.
TEST(TextTest, ShellQuoteMakesOneShellWord) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain-Word_1.2/x:y=z@h%+,", "plain-Word_1.2/x:y=z@h%+,"},
      {"", "''"},
      {"rm -rf", "'rm -rf'"},
      {"it's", "'it'\\''s'"},
      {"$HOME `x` \"q\" \\", "'$HOME `x` \"q\" \\'"},
      {"a\nb", "'a\nb'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ShellQuote(in), want) << in;
}

TEST(TextTest, PositionAtCountsLinesAndCharacters) {
  struct PosCase {
    std::string text;
    size_t offset, line, column;
  };
  const std::vector<PosCase> cases = {
      {"", 0, 1, 1},
      {"{}", 1, 1, 2},
      {"a\nbc\n}", 5, 3, 1},             // first byte of a line
      {"a\nbc", 4, 2, 3},                // at the end: just after the last byte
      {"a\nbc", 99, 2, 3},               // past the end
      {"\xC3\xA9t\xC3\xA9,}", 6, 1, 5},  // two-byte characters count once
      {"\xff\xfe}", 2, 1, 3},            // invalid bytes count one each
      {"ab\r\n}", 4, 2, 1},              // CRLF ends a line at its LF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PositionAt(c.text, c.offset), (TextPosition{c.line, c.column}))
        << "text: \"" << c.text << "\" offset " << c.offset;
  }
}

TEST(TextTest, EscapeTerminalControlsLeavesNothingATerminalActsOn) {
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text, tab\tand\nline feed", "plain text, tab\tand\nline feed"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"bell\a cr\r nul", std::string("bell\\x07 cr\\x0d nul")},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"\xC2\x9B"
       "2J",
       "\\u009b2J"},  // C1 CSI as a character
      {"\xC2\x85 \xC2\x80", "\\u0085 \\u0080"},
      {"\x9B"
       "2J \xff",
       "\\x9b2J \\xff"},  // bytes that are not UTF-8
      {"\xC2", "\\xc2"},  // a cut-short sequence
      {"\xC2\xA0 caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC2\xA0 caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"C:\\path\\x1b", "C:\\path\\x1b"},  // backslashes are kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeTerminalControls(c.in), c.want) << "input: " << testing::PrintToString(c.in);
  }
}

TEST(TextTest, AsciiCaseChangesOnlyAsciiLetters) {
  EXPECT_EQ(UpperASCII(" warn-1 \xC3\xA9z"), " WARN-1 \xC3\xA9Z");
  EXPECT_EQ(LowerASCII("DuMb \xC3\x89"), "dumb \xC3\x89");
}

// Lengths around the 16-byte lanes and the 4080-byte blocks of the counter,
// with the byte at every kind of place: against a plain loop.
TEST(TextTest, CountByteAndAfterNthByteAgreeWithAPlainScan) {
  std::mt19937 rng(11);
  for (size_t len : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{255}, size_t{4079}, size_t{4080},
                     size_t{4081}, size_t{8160}, size_t{70000}}) {
    for (unsigned density : {0u, 1u, 8u, 200u, 256u}) {
      std::string s(len, 'a');
      for (char& c : s) c = rng() % 256 < density ? '\n' : static_cast<char>('a' + rng() % 3);
      std::vector<size_t> after;  // after[k] = the position after the (k+1)-th LF
      for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n') after.push_back(i + 1);
      }
      ASSERT_EQ(CountByte(s, '\n'), after.size()) << "len " << len << " density " << density;
      EXPECT_EQ(CountByte(s, 'z'), 0u);
      EXPECT_EQ(AfterNthByte(s, '\n', 0), 0u);
      for (size_t k = 1; k <= after.size(); k += 1 + after.size() / 50) {
        EXPECT_EQ(AfterNthByte(s, '\n', k), after[k - 1]) << "len " << len << " k " << k;
      }
      EXPECT_EQ(AfterNthByte(s, '\n', after.size() + 1), std::string_view::npos);
    }
  }
  const std::string high = "\xff\x80\xff";
  EXPECT_EQ(CountByte(high, '\xff'), 2u);
  EXPECT_EQ(AfterNthByte(high, '\xff', 2), 3u);
}

TEST(SplitLogicalLinesTest, Table) {
  using Lines = std::vector<std::string>;
  const std::vector<std::pair<std::string, Lines>> cases = {
      {"", {}},
      {"a", {"a"}},
      {"\n", {""}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\n\n", {"a", ""}},
      {"\n\n", {"", ""}},
      {"a\r\nb\r\n", {"a\r", "b\r"}},
      {"\ra", {"\ra"}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(splitLogicalLines(text), want) << "text [" << text << "]";
  }
}

}  // namespace
}  // namespace kelvor::base
