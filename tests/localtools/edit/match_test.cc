/*
 * Exercises the edit matcher, which finds old text in a file and turns each hit into a byte span
 * carrying its replacement. Each case builds an EditSource from the file text and resolves one
 * edit. It then splices the returned spans into a copy of the file, last span first, and compares
 * the result. The tests pin down several things. One is which tier matched: exact,
 * trailing-whitespace normalized or indent aligned, any of them possibly with line-number prefixes
 * stripped. The others are the 1-based line range, the count, and the exact error text when
 * nothing matches or too much does.
 */
#include "localtools/edit/match.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "localtools/edit/text_util.h"

namespace kelvor::localtools::edit {
namespace {

const std::string kGo =
    "package main\n"
    "\n"
    "func main() {\n"
    "\tif ok {\n"
    "\t\tcall()   \n"
    "\t}\n"
    "}\n";

TEST(MatchTiersTest, EachTierAndPrefixRecovery) {
  // One table row. start_line, end_line, count and result are checked only when tier is non-empty;
  // otherwise only the start of the error text is checked.
  struct Case {
    std::string name, file, old_text, new_text;
    // The number of occurrences the caller demands. The row that asks for 2 against a single
    // indent-aligned block gets no match at all, not a count mismatch.
    int expected;
    std::string tier;  // empty: must fail with `error` as the text's start
    std::string error;
    int start_line, end_line, count;
    std::string result;  // the file after splicing the spans
  };
  const std::string spaces =
      "def f():\n"
      "    if x:\n"
      "        y()\n"
      "    return 1\n";
  const std::vector<Case> cases = {
      {"exact", kGo, "call()", "run()", 1, "exact", "", 5, 5, 1,
       "package main\n\nfunc main() {\n\tif ok {\n\t\trun()   \n\t}\n}\n"},
      {"exact over lines", kGo, "\t}\n}", "\t}\n\tdone()\n}", 1, "exact", "", 6, 7, 1,
       "package main\n\nfunc main() {\n\tif ok {\n\t\tcall()   \n\t}\n\tdone()\n}\n"},
      {"trailing white space", kGo, "\tif ok {  \n\t\tcall()\n\t}", "\tif !ok {\n\t}", 1, "trailing_ws_normalized", "",
       4, 6, 1, "package main\n\nfunc main() {\n\tif !ok {\n\t}\n}\n"},
      {"indent aligned", spaces, "if x:\n    y()", "if x:\n    z()\n    w()", 1, "indent_aligned", "", 2, 3, 1,
       "def f():\n    if x:\n        z()\n        w()\n    return 1\n"},
      {"indent aligned needs one expected", spaces, "if x:\n    y()", "q", 2, "",
       "[ERR_EDIT_NO_MATCH] old_string not found", 0, 0, 0, ""},
      {"line prefixes stripped", spaces, "   2 |     if x:\n   3 |         y()", "   2 |     if z:\n   3 |         y()",
       1, "exact+line_prefix_stripped", "", 2, 3, 1, "def f():\n    if z:\n        y()\n    return 1\n"},
      {"prefixed quote without indentation", spaces, "2 | if x:\n3 |     y()", "2 | if x:\n3 |     z()", 1,
       "indent_aligned+line_prefix_stripped", "", 2, 3, 1, "def f():\n    if x:\n        z()\n    return 1\n"},
      {"prefixes without space before bar", spaces, "2|     if x:\n3|         y()", "    if q:\n        y()", 1,
       "exact+line_prefix_stripped", "", 2, 3, 1, "def f():\n    if q:\n        y()\n    return 1\n"},
      {"prefixes on only some new lines", spaces, "2 |     if x:\n3 |         y()", "2 |     if x:\n        y()", 1, "",
       "detected read_file line-number prefixes", 0, 0, 0, ""},
      {"no match", spaces, "while True:", "x", 1, "", "[ERR_EDIT_NO_MATCH] old_string not found", 0, 0, 0, ""},
      {"prefixes alone strip to nothing", spaces, "12 | ", "x", 1, "", "[ERR_EDIT_NO_MATCH] old_string not found", 0, 0,
       0, ""},
  };
  for (const auto& c : cases) {
    EditSource src(c.file);
    auto r = resolveSingleEditWithPrefixRecovery(src, c.expected, c.old_text, c.new_text, 1);
    if (c.tier.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      // rfind(prefix, 0) == 0 is a starts-with test, so failing rows pin only the start of the
      // message.
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->tier, c.tier) << c.name;
    EXPECT_EQ(r->startLine, c.start_line) << c.name;
    EXPECT_EQ(r->endLine, c.end_line) << c.name;
    EXPECT_EQ(r->count, c.count) << c.name;
    // The spans are applied from last to first. A later span's replacement may change its length,
    // and doing it first keeps the byte offsets of earlier spans valid.
    std::string out = c.file;
    for (auto it = r->spans.rbegin(); it != r->spans.rend(); ++it) {
      // Every span carries the same tier name as the overall result.
      EXPECT_EQ(it->tier, c.tier) << c.name;
      out.replace(it->startByte, it->endByte - it->startByte, it->replacement);
    }
    EXPECT_EQ(out, c.result) << c.name;
  }
}

// The engine's white space around a line is Go's unicode.IsSpace set, as
// everywhere else: U+2003 and U+3000 are trimmed like U+00A0 and U+0085,
// while a zero-width space, which is no white space, still tells lines apart.
TEST(MatchTiersTest, WhiteSpaceAroundALineIsUnicodeWhiteSpace) {
  const std::string file =
      "def f():\n"
      "    if x:\n"
      "        y()\n"
      "    return 1\n";
  // Expected file: y() becomes z() at the file's own eight-space indent.
  const std::string replaced = "def f():\n    if x:\n        z()\n    return 1\n";
  struct Case {
    std::string name, old_text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"em space after, ideographic space before", "\xE3\x80\x80if x:\n    y()\xE2\x80\x83", true},
      {"ideographic space on both ends", "\xE3\x80\x80if x:\xE3\x80\x80\n    y()", true},
      {"no-break space and next line", "\xC2\xA0if x:\n    y()\xC2\x85", true},
      {"thin and hair spaces", "\xE2\x80\x89if x:\n    y()\xE2\x80\x8A", true},
      {"zero-width space is not white space", "\xE2\x80\x8Bif x:\n    y()", false},
  };
  for (const auto& c : cases) {
    EditSource src(file);
    auto r = resolveSingleEdit3Tier(src, 1, c.old_text, "if x:\n    z()", 1);
    if (!c.matches) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), "[ERR_EDIT_NO_MATCH] old_string not found") << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->tier, "indent_aligned") << c.name;
    EXPECT_EQ(r->startLine, 2) << c.name;
    EXPECT_EQ(r->endLine, 3) << c.name;
    // One matching block yields exactly one span, so it can be spliced directly.
    ASSERT_EQ(r->spans.size(), 1u) << c.name;
    std::string out = file;
    out.replace(r->spans[0].startByte, r->spans[0].endByte - r->spans[0].startByte, r->spans[0].replacement);
    EXPECT_EQ(out, replaced) << c.name;
  }
  // Blank lines and the hash guard follow the same rule.
  EXPECT_TRUE(base::IsBlank("\xE2\x80\x83\xE3\x80\x80 \t"));
  // A zero-width space is not trimmed, so a line holding only one is not blank.
  EXPECT_FALSE(base::IsBlank("\xE2\x80\x8B"));
  // The hash guard trims the same white space and lowercases, as the upper-case input and
  // lower-case result show.
  EXPECT_EQ(NormalizeHashGuard("\xE3\x80\x80"
                               "ABCDEF12\xE2\x80\x83"),
            "abcdef12");
}

// Quotes of whole lines end with LF. In the forgiving tiers that LF ends the
// last line (no empty line after it is looked for), one final LF of the new
// text ends its last line too, and the window keeps its own line ending: no
// line feed is lost or doubled.
TEST(MatchTiersTest, AFinalLineFeedEndsTheQuotedLines) {
  const std::string spaces =
      "def f():\n"
      "    if x:\n"
      "        y()\n"
      "    return 1\n";
  const std::string padded = "a\n  b  \nc\n";
  struct Case {
    std::string name, file, old_text, new_text;
    std::string tier;  // empty: must fail with `error`
    std::string error;
    int start_line, end_line;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"trailing white space", padded, "  b\n", "  B\n", "trailing_ws_normalized", "", 2, 2, "a\n  B\nc\n"},
      {"new text without its line feed", padded, "  b\n", "  B", "trailing_ws_normalized", "", 2, 2, "a\n  B\nc\n"},
      {"indent aligned", spaces, "if x:\n    y()\n", "if x:\n    z()\n", "indent_aligned", "", 2, 3,
       "def f():\n    if x:\n        z()\n    return 1\n"},
      {"empty new text removes the lines", spaces, "if x:\n    y()\n", "", "indent_aligned", "", 2, 3,
       "def f():\n    return 1\n"},
      {"a lone line feed leaves one empty line", padded, "  b\n", "\n", "trailing_ws_normalized", "", 2, 2, "a\n\nc\n"},
      {"a blank quoted line matches a blank file line", "a\n\nb\n", "a \n\n", "A\n\n", "trailing_ws_normalized", "", 1,
       2, "A\n\nb\n"},
      {"last line without a line feed keeps having none", "a\n  b", "  b  \n", "  c\n", "trailing_ws_normalized", "", 2,
       2, "a\n  c"},
      {"no empty line after the file's last line feed", "x\n", "x \n\n", "y", "",
       "[ERR_EDIT_NO_MATCH] old_string not found", 0, 0, ""},
      {"line prefixes and whole lines", spaces, "2 | if x:\n3 |     y()\n", "2 | if x:\n3 |     z()\n",
       "indent_aligned+line_prefix_stripped", "", 2, 3, "def f():\n    if x:\n        z()\n    return 1\n"},
      {"exact tier unchanged", spaces, "    return 1\n", "    return 2", "exact", "", 4, 5,
       "def f():\n    if x:\n        y()\n    return 2"},
  };
  for (const auto& c : cases) {
    EditSource src(c.file);
    auto r = resolveSingleEditWithPrefixRecovery(src, 1, c.old_text, c.new_text, 1);
    if (c.tier.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->tier, c.tier) << c.name;
    EXPECT_EQ(r->startLine, c.start_line) << c.name;
    EXPECT_EQ(r->endLine, c.end_line) << c.name;
    std::string out = c.file;
    for (auto it = r->spans.rbegin(); it != r->spans.rend(); ++it) {
      // Same last-to-first splice as above, so earlier offsets stay valid.
      out.replace(it->startByte, it->endByte - it->startByte, it->replacement);
    }
    EXPECT_EQ(out, c.result) << c.name;
  }

  // Whole-line quotes count and list their windows like any other.
  auto twice = resolveSingleEdit3Tier(EditSource("x  \ny\nx\t\ny\n"), 1, "x\ny\n", "z\n", 1);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().text(),
            "[ERR_EDIT_AMBIGUOUS] expected 1 occurrence(s) (trailing-whitespace normalized), found 2 at lines [1 3]; "
            "provide more context or set expected_replacements=2");
}

TEST(MatchTiersTest, AmbiguityListsLinesAndSuggestsTheCount) {
  const std::string file = "x = 1\ny = 2\nx = 1\nz\nx = 1\n";
  EditSource src(file);
  // Three exact hits against an expected count of 1 are refused. The message lists each hit's
  // start line and the count that would accept them all.
  auto r = resolveSingleEdit3Tier(src, 1, "x = 1", "x = 9", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "[ERR_EDIT_AMBIGUOUS] expected 1 occurrence(s) of old_string, found 3 at lines [1 3 5]; add surrounding "
            "context or set expected_replacements=3");
  auto all = resolveSingleEdit3Tier(src, 3, "x = 1", "x = 9", 1);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->count, 3);
  EXPECT_EQ(all->spans.size(), 3u);
  EXPECT_EQ(all->spans[2].startLine, 5);

  const std::string ws = "a  \nb\na\t\nb\n";
  // "a" and "b" match only once the trailing spaces and the tab are dropped, so the error uses
  // that tier's wording, "provide more context".
  auto trailing = resolveSingleEdit3Tier(EditSource(ws), 1, "a\nb", "c", 1);
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().text(),
            "[ERR_EDIT_AMBIGUOUS] expected 1 occurrence(s) (trailing-whitespace normalized), found 2 at lines [1 3]; "
            "provide more context or set expected_replacements=2");

  const std::string indented = "  if a:\n    b\n      if a:\n        b\n";
  // Block 1 steps from indent 2 to 4 and block 3 from 6 to 8. The quote steps by 2 as well, so
  // both blocks align. This tier asks for more context and suggests no count.
  auto indent = resolveSingleEdit3Tier(EditSource(indented), 1, "if a:\n  b", "c", 1);
  ASSERT_FALSE(indent.ok());
  EXPECT_EQ(indent.error().text(),
            "[ERR_EDIT_AMBIGUOUS] ambiguous indentation-aligned match: found 2 candidate blocks at lines [1 3]; "
            "include more surrounding context");
}

TEST(MatchTiersTest, ExactAmbiguityListsAtMostTenLines) {
  std::string file;
  // Twelve identical lines give twelve exact hits. The message gives the full count but lists only
  // the first ten start lines.
  for (int i = 0; i < 12; ++i) file += "dup\n";
  auto r = resolveSingleEdit3Tier(EditSource(file), 1, "dup", "x", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("found 12 at lines [1 2 3 4 5 6 7 8 9 10];"), std::string::npos) << r.error().text();
}

TEST(LinePrefixTest, WhatCountsAsAPrefix) {
  struct Case {
    std::string line;
    bool has;
    std::string content;
  };
  // A prefix is optional leading spaces, one to seven digits, at most one space, then a bar. Any
  // of these disqualifies a line: a leading tab, eight digits, two spaces before the bar, no
  // digits, or text before the number. One space after the bar is dropped and any further spaces
  // stay, so "  two spaces" keeps one.
  const std::vector<Case> cases = {
      {"42 | code", true, "code"},
      {"    7 |  two spaces", true, " two spaces"},
      {"1|x", true, "x"},
      {"1234567 | x", true, "x"},
      {"12345678 | x", false, ""},
      {"\t3 | tab first", false, ""},
      {"3  | two before", false, ""},
      {"| no digits", false, ""},
      {"12 |", true, ""},
      {"x 1 | y", false, ""},
  };
  for (const auto& c : cases) {
    auto got = parseLineNumberPrefix(c.line);
    EXPECT_EQ(got.has_value(), c.has) << c.line;
    // Content is compared only when a prefix was both expected and found.
    if (got && c.has) {
      EXPECT_EQ(*got, c.content) << c.line;
    }
  }
  // A blank line inside a prefixed quote does not clear allPrefixed and comes out empty. One
  // unprefixed line clears it, and text with no non-blank line never counts as prefixed.
  auto stripped = stripAllLineNumberPrefixes("1 | a\n   \n3 | c");
  EXPECT_TRUE(stripped.allPrefixed);
  EXPECT_EQ(stripped.text, "a\n\nc");
  EXPECT_FALSE(stripAllLineNumberPrefixes("1 | a\nb").allPrefixed);
  EXPECT_FALSE(stripAllLineNumberPrefixes("  \n").allPrefixed) << "no non-blank line";
  // Replacement text without prefixes passes through unchanged.
  EXPECT_EQ(*normalizeReplacementLineNumberPrefixes("plain\ntext"), "plain\ntext");
}

}  // namespace
}  // namespace kelvor::localtools::edit
