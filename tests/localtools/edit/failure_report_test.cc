#include "localtools/edit/failure_report.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kelvor::localtools::edit {
namespace {

std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(fmt::format("line {}", i));
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(AnchorTest, ScoresPreferLongExactHitsThenContainmentThenTokens) {
  struct Case {
    std::string name;
    std::vector<std::string> file;
    std::string needle;
    int anchor;
  };
  const std::vector<Case> cases = {
      {"all blank needle", {"a", "b"}, "  \n\t\n", -1},
      {"short exact hit loses to a long one", {"};", "x", "return value;"}, "};\nreturn value;", 2},
      {"first long exact hit wins ties", {"alpha beta", "gamma delta"}, "gamma delta\nalpha beta", 1},
      {"containment of a long needle line", {"foo", "  int counter = 0; // start"}, "int counter = 0;", 1},
      {"two of five tokens", {"zz", "a b q r s"}, "a b c d e", 1},
      {"one of five tokens is no anchor", {"zz", "a q r s t"}, "a b c d e", -1},
      {"blank file lines are skipped", {"", "   ", "hit here"}, "hit here", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(findBestAnchorLine(c.file, c.needle), c.anchor) << c.name;
}

TEST(AnchorTest, TokenOverlapCountsRepeatedNeedleTokens) {
  EXPECT_DOUBLE_EQ(tokenOverlap("a b", "a a c d"), 0.5);
  EXPECT_DOUBLE_EQ(tokenOverlap("", "a"), 0);
  EXPECT_DOUBLE_EQ(tokenOverlap("a", "   "), 0);
  EXPECT_DOUBLE_EQ(tokenOverlap("x\ty  z", "z y x"), 1);
}

TEST(FailureReportTest, HeaderReasonAndClippedExcerpt) {
  const std::string text = joined(numbered(100));
  std::string report = formatEditFailureContext(text, "line 3", "/w/f.txt", "0123456789abcdef", 2, "why");
  std::string want = "edit_block failed at edit #2 on /w/f.txt (total 100 lines, sha256=0123456789abcdef):\nwhy"
                     "\nClosest match around line 3:";
  for (int i = 1; i <= 11; ++i) want += fmt::format("\n{:4d} | line {}", i, i);
  EXPECT_EQ(report, want);

  const std::string ten = joined(numbered(10));
  std::string last = formatEditFailureContext(ten, "line 10", "/f", "d", 1, "r");
  EXPECT_NE(last.find("\n   2 | line 2"), std::string::npos) << last;
  EXPECT_EQ(last.find("\n   1 | "), std::string::npos) << last;
  EXPECT_EQ(last.substr(last.size() - 15), "\n  10 | line 10");

  EXPECT_EQ(formatEditFailureContext(ten, "\n \n", "/f", "d", 1, "r"),
            "edit_block failed at edit #1 on /f (total 10 lines, sha256=d):\nr")
      << "no anchor: the header alone";
}

TEST(FailureReportTest, WideLineNumbersUseTheColumnsTheyNeed) {
  const std::string text = joined(numbered(10003));
  std::string report = formatEditFailureContext(text, "line 10002", "/f", "d", 1, "r");
  EXPECT_NE(report.find("\n9999 | line 9999"), std::string::npos);
  EXPECT_NE(report.find("\n10002 | line 10002"), std::string::npos);
}

}  // namespace
}  // namespace kelvor::localtools::edit
