/*
 * Tests the indentation helpers used to match and rewrite quoted code blocks. The first group
 * checks the indentation-order check between a quoted block and a file window, comparing it with a
 * slow pairwise reference on random inputs and on one very large window. The second group checks
 * the search for indentation-aligned matches and the re-indentation of replacement lines to the
 * window's step and tab style. The last group checks the width, gcd and indent-style helpers
 * directly.
 */
#include "localtools/edit/indent.h"

#include <random>

#include <gtest/gtest.h>

#include "base/text.h"
#include "localtools/edit/text_util.h"

namespace kelvor::localtools::edit {
namespace {

using Lines = std::vector<std::string_view>;

// Gives, in order, the visual width of each line's leading whitespace; the random test below uses
// this for both the old lines and the file lines.
std::vector<int> widthsOf(const Lines& lines) {
  std::vector<int> out;
  for (auto l : lines) out.push_back(indentVisualWidth(leadingWhitespace(l)));
  return out;
}
// The trimmed lines stand in for the quoted old text, whose widths are passed separately.
Lines trimmedOf(const Lines& lines) {
  Lines out;
  for (auto l : lines) out.push_back(base::TrimSpace(l));
  return out;
}

// The rule as stated, over every pair: the reference for the fast check.
bool pairwiseConsistent(const std::vector<int>& old_w, const std::vector<int>& file_w, const std::vector<bool>& blank) {
  // Quadratic over all non-blank pairs: strictly smaller in the old lines must stay strictly
  // smaller in the file, and equal must stay equal. For example, old widths 0,2,0 against file
  // widths 0,2,2 fail on the pair (0,2).
  for (size_t a = 0; a < old_w.size(); ++a) {
    if (blank[a]) continue;
    for (size_t b = a + 1; b < old_w.size(); ++b) {
      if (blank[b]) continue;
      int oa = old_w[a], ob = old_w[b], fa = file_w[a], fb = file_w[b];
      // The first two tests catch a reversed order or a collapsed one, and the third catches equal
      // old widths that split apart in the file.
      if ((oa < ob && fa >= fb) || (ob < oa && fb >= fa) || (oa == ob && fa != fb)) return false;
    }
  }
  return true;
}

TEST(IndentOrderTest, KeepsDepthOrder) {
  Lines window{"        if x {", "            y()", "        }"};
  Lines ok{"if x {", "  y()", "}"};
  Lines flat_end{"if x {", "  y()", "  }"};
  // Old widths 0,2,0 against window widths 8,12,8 keep the same order, so the check passes.
  EXPECT_TRUE(indentStructureConsistent(window, trimmedOf(ok), widthsOf(ok)));
  EXPECT_FALSE(indentStructureConsistent(window, trimmedOf(flat_end), widthsOf(flat_end)))
      << "first and last line are equal in the file but differ in the quote";
  Lines single{"x"};
  // A single line has no pairs, so any indentation is consistent.
  EXPECT_TRUE(indentStructureConsistent({"      x"}, trimmedOf(single), widthsOf(single)));
}

TEST(IndentOrderTest, FastCheckAgreesWithThePairwiseRule) {
  // The fixed seed makes every failing round reproducible from the round number in the message.
  std::mt19937 rng(7);
  std::vector<std::string> storage;
  for (int round = 0; round < 3000; ++round) {
    // Each round uses 1 to 7 lines, with about one line in six blank at the same index on both
    // sides. Indents are 0 to 3 spaces, so equal and crossing widths occur often.
    const int k = 1 + static_cast<int>(rng() % 7);
    std::vector<std::string> old_lines, file_lines;
    std::vector<bool> blank;
    for (int i = 0; i < k; ++i) {
      bool b = rng() % 6 == 0;
      blank.push_back(b);
      old_lines.push_back(b ? "" : std::string(rng() % 4, ' ') + "x");
      file_lines.push_back(b ? "" : std::string(rng() % 4, ' ') + "x");
    }
    Lines ov(old_lines.begin(), old_lines.end()), fv(file_lines.begin(), file_lines.end());
    std::vector<int> ow = widthsOf(ov), fw = widthsOf(fv);
    // The window is the file side and the old side is trimmed, the same argument shape used by the
    // order test above.
    EXPECT_EQ(indentStructureConsistent(fv, trimmedOf(ov), ow), pairwiseConsistent(ow, fw, blank)) << "round " << round;
  }
}

TEST(IndentOrderTest, LargeWindowsStayFast) {
  // 200,000 lines of one depth: quadratic pair checks would take minutes.
  std::vector<std::string> lines(200000, "    same");
  // All window widths are 4 and all old widths are 0, so every pair is equal on both sides and the
  // result must be true.
  Lines window(lines.begin(), lines.end());
  Lines old(window.size(), "same");
  std::vector<int> widths(window.size(), 0);
  EXPECT_TRUE(indentStructureConsistent(window, old, widths));
}

TEST(IndentMatchTest, CandidatesMayOverlap) {
  Lines file{"a", "  a", "    a", "b"};
  Lines old{"a", "  a"};
  EXPECT_EQ(findIndentAlignedMatches(file, old), (std::vector<int>{0, 1}));
  EXPECT_TRUE(findIndentAlignedMatches(file, {"a", "b", "c", "d", "e"}).empty()) << "longer than the file";
}

TEST(ReindentTest, SpacesConvertToTheWindowStep) {
  Lines file{"func f() {", "        if x {", "            y()", "        }", "}"};
  Lines window{file[1], file[2], file[3]};
  Lines old{"if x {", "  y()", "}"};
  Lines repl{"if x {", "  y()", "  z()", "}"};
  auto got = reindentReplacement(file, window, old, repl);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The old step is 2 and the window step is 4, so the added "  z()" (one old step) becomes 8 plus
  // 4, which is 12 spaces.
  EXPECT_EQ(*got, (std::vector<std::string>{"        if x {", "            y()", "            z()", "        }"}));
}

TEST(ReindentTest, TabIndentedBlocksGetTabs) {
  Lines file{"func f() {", "\tif x {", "\t\ty()", "\t}", "}"};
  Lines window{file[1], file[2], file[3]};
  Lines old{"if x {", "    y()", "}"};
  // An old step of 4 spaces maps to one tab on top of the window's single base tab.
  auto got = reindentReplacement(file, window, old, {"if x {", "    z()", "", "}"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"\tif x {", "\t\tz()", "", "\t}"})) << "blank lines come out empty";

  auto mixed = reindentReplacement(file, window, old, {"if x {", "  a()", "   b()", "}"});
  ASSERT_FALSE(mixed.ok());
  // The message is compared verbatim, so any wording change must also be made here.
  EXPECT_EQ(mixed.error().text(),
            "ambiguous mixed indentation in new_string (relative width 2 is not a clean multiple of step 1 for "
            "tab-indented file); use consistent tabs or 2/4-space indentation");
}

TEST(ReindentTest, FlatWindowTakesTheFileStepOrCopiesWidths) {
  // The window's lines are all at one depth; the file's indented lines give step 2.
  Lines file{"a:", "  b: 1", "  c:", "    d: 2", "  e: 3", "  f: 4"};
  Lines window{file[4], file[5]};
  Lines old{"e: 3", "f: 4"};
  // Both window lines sit at width 2, so the window gives no step of its own.
  auto got = reindentReplacement(file, window, old, {"e: 3", "    g: 5"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::string>{"  e: 3", "    g: 5"})) << "relative 4 at source step 4 -> one step of 2";

  // No usable step in the file (tabs prevail): relative widths are copied.
  Lines tabs{"\tx", "\ty", "\tz", "  p", "  q"};
  Lines flat{tabs[3], tabs[4]};
  // Three tab lines against two space lines give no step, so the relative width 3 of "   r" is
  // added to base 2, which gives 5 spaces.
  auto copied = reindentReplacement(tabs, flat, {"p", "q"}, {"p", "   r"});
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied, (std::vector<std::string>{"  p", "     r"}));
}

TEST(IndentHelpersTest, WidthsStepsAndFileStyle) {
  // A tab followed by two spaces measures 6, so a tab counts as 4 here.
  EXPECT_EQ(indentVisualWidth("\t  "), 6);
  EXPECT_EQ(gcdInt(-12, 8), 4);
  EXPECT_EQ(gcdInt(0, 0), 0);
  // Blank lines are skipped. Widths 2, 6 and 4 give a minimum of 2, and their differences 4 and 2
  // give step 2.
  IndentShape s = minWidthAndStepGCD({"  a", "", "      b", "    c"});
  EXPECT_EQ(s.minWidth, 2);
  EXPECT_EQ(s.step, 2);
  EXPECT_TRUE(s.usesSpaces);
  EXPECT_FALSE(s.usesTabs);
  // Only blank or whitespace-only lines: every field stays at its zero value.
  IndentShape none = minWidthAndStepGCD({"", "  "});
  EXPECT_EQ(none.minWidth, 0);
  EXPECT_EQ(none.step, 0);
  EXPECT_FALSE(none.usesSpaces);

  // Widths 4 and 8 give step 4, and widths 3 and 6 give step 3. Where tab lines outnumber space
  // lines, usesTabs is set.
  EXPECT_EQ(detectFileIndentFallback({"x", "    a", "        b"}).step, 4);
  EXPECT_TRUE(detectFileIndentFallback({"\ta", "\tb", "  c"}).usesTabs);
  EXPECT_EQ(detectFileIndentFallback({"   a", "      b"}).step, 3);
  // Widths 1 and 2 have gcd 1, which is reported as step 0.
  EXPECT_EQ(detectFileIndentFallback({" a", "  b"}).step, 0) << "a divisor of 1 is no step";
}

}  // namespace
}  // namespace kelvor::localtools::edit
