/*
 * Tests of renderSimpleUnifiedDiff, called with the old name, the new name, the old lines, the
 * context width and the new lines. Each case compares the whole rendered text: the two name lines,
 * one "@@" header, then the hunk. A changed run lists its additions before its removals. Context
 * is clipped at both ends of the file, and a large changed middle falls back to all removals
 * followed by all additions.
 */
#include "localtools/edit/unified_diff.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kelvor::localtools::edit {
namespace {

using Lines = std::vector<std::string>;

// Builds the prefix followed by each number from `from` to `to` inclusive, so ("line", 1, 3) gives
// line1, line2, line3. If from is greater than to, the list is empty.
Lines numbered(const std::string& prefix, int from, int to) {
  Lines out;
  for (int i = from; i <= to; ++i) out.push_back(fmt::format("{}{}", prefix, i));
  return out;
}

TEST(UnifiedDiffTest, ChangedMiddleLineIsOneHunkWithAdditionBeforeRemoval) {
  EXPECT_EQ(renderSimpleUnifiedDiff("a", "b", {"alpha", "beta", "gamma"}, 3, {"alpha", "delta", "gamma"}),
            "--- a\n+++ b\n"
            "@@ -1,3 +1,3 @@\n"
            " alpha\n+delta\n-beta\n gamma\n");
}

TEST(UnifiedDiffTest, NewAndDeletedFiles) {
  // An empty side still starts its range at 1 with a count of 0, as in "-1,0" here and "+1,0" in
  // the deleted-file case below.
  EXPECT_EQ(renderSimpleUnifiedDiff("/dev/null", "disk:/w/n.txt", {}, 3, {"one", "two"}),
            "--- /dev/null\n+++ disk:/w/n.txt\n@@ -1,0 +1,2 @@\n+one\n+two\n");
  EXPECT_EQ(renderSimpleUnifiedDiff("checkpoint:chk_0001:/w/d.txt", "/dev/null", {"one", "two", "three"}, 3, {}),
            "--- checkpoint:chk_0001:/w/d.txt\n+++ /dev/null\n@@ -1,3 +1,0 @@\n-one\n-two\n-three\n");
}

TEST(UnifiedDiffTest, ContextIsClippedAndHeaderCountsFromTheFirstShownLine) {
  const Lines old_lines = numbered("line", 1, 100);
  struct Case {
    int changed;  // 1-based line replaced by "new"
    int context;
    std::string header;
    int first_shown, last_shown;  // 1-based old lines around the change
  };
  const std::vector<Case> cases = {
      {50, 3, "@@ -47,7 +47,7 @@", 47, 53},  // middle of a long file
      {50, 15, "@@ -35,31 +35,31 @@", 35, 65},
      {2, 3, "@@ -1,5 +1,5 @@", 1, 5},         // leading context clipped at the start
      {100, 3, "@@ -97,4 +97,4 @@", 97, 100},  // trailing context clipped at the end
  };
  for (const Case& c : cases) {
    Lines new_lines = old_lines;
    new_lines[c.changed - 1] = "new";
    std::string want = "--- o\n+++ n\n" + c.header + "\n";
    for (int i = c.first_shown; i < c.changed; ++i) want += fmt::format(" line{}\n", i);
    want += fmt::format("+new\n-line{}\n", c.changed);
    for (int i = c.changed + 1; i <= c.last_shown; ++i) want += fmt::format(" line{}\n", i);
    EXPECT_EQ(renderSimpleUnifiedDiff("o", "n", old_lines, c.context, new_lines), want)
        << "line " << c.changed << " changed, context " << c.context;
  }
}

TEST(UnifiedDiffTest, InsertionAndRemovalChangeOnlyTheNewLength) {
  const Lines old_lines = numbered("l", 1, 10);
  Lines inserted = old_lines;
  inserted.insert(inserted.begin() + 5, "added");
  EXPECT_EQ(renderSimpleUnifiedDiff("o", "n", old_lines, 2, inserted),
            "--- o\n+++ n\n@@ -4,4 +4,5 @@\n l4\n l5\n+added\n l6\n l7\n");
  Lines removed = old_lines;
  removed.erase(removed.begin() + 4);
  // Erasing index 4 removes l5; context 2 shows l3 through l7, so the old side has 5 lines and the
  // new side 4.
  EXPECT_EQ(renderSimpleUnifiedDiff("o", "n", old_lines, 2, removed),
            "--- o\n+++ n\n@@ -3,5 +3,4 @@\n l3\n l4\n-l5\n l6\n l7\n");
}

TEST(UnifiedDiffTest, LargeChangedMiddleFallsBackToAllRemovalsThenAllAdditions) {
  // Both middles share one line; only the aligned rendering shows it as
  // context. 600 x 600 cells are aligned, 700 x 700 are not.
  for (int n : {600, 700}) {
    Lines old_lines = {"head"}, new_lines = {"head"};
    for (int i = 0; i < n; ++i) {
      old_lines.push_back(i == n / 2 ? "shared" : fmt::format("old{}", i));
      new_lines.push_back(i == n / 2 ? "shared" : fmt::format("new{}", i));
    }
    old_lines.push_back("tail");
    new_lines.push_back("tail");
    std::string diff = renderSimpleUnifiedDiff("o", "n", old_lines, 3, new_lines);
    // Both sides hold head, n middle lines and tail, so each count is n + 2, which is 602 for the
    // aligned run.
    const std::string header = fmt::format("--- o\n+++ n\n@@ -1,{0} +1,{0} @@\n head\n", n + 2);
    ASSERT_EQ(diff.substr(0, header.size()), header) << n;
    EXPECT_EQ(diff.substr(diff.size() - 6), " tail\n") << n;
    const bool aligned = n == 600;
    EXPECT_EQ(diff.find("\n shared\n") != std::string::npos, aligned) << n << " lines:\n" << diff.substr(0, 400);
    if (!aligned) {
      const size_t last_removal = diff.rfind("\n-");
      // Starting the search at the newline that ends " head\n" means an addition right after the
      // head line is still found.
      const size_t first_addition = diff.find("\n+", header.size() - 1);
      EXPECT_LT(last_removal, first_addition) << "every removal comes before every addition";
      EXPECT_NE(diff.find("\n-shared\n"), std::string::npos);
      EXPECT_NE(diff.find("\n+shared\n"), std::string::npos);
    }
  }
}

TEST(UnifiedDiffTest, TwoEmptySidesGiveAnEmptyHunk) {
  // An empty file that was deleted: nothing but the names and the header.
  EXPECT_EQ(renderSimpleUnifiedDiff("o", "/dev/null", {}, 3, {}), "--- o\n+++ /dev/null\n@@ -1,0 +1,0 @@\n");
}

}  // namespace
}  // namespace kelvor::localtools::edit
