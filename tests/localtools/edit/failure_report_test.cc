/*
 * Tests the failure report's anchor search and excerpt layout, and the SubstringAutomaton that
 * performs its containment test. Hand-written cases pin the scoring weights, tie order and excerpt
 * window. Randomized cases from ReportCases compare findBestAnchorLine and
 * formatEditFailureContext byte for byte with the pairwise versions in the reference namespace,
 * including needles that need several automata and one line longer than an automaton takes. The
 * last test checks the automaton against direct std::string::find in both directions.
 */
#include "localtools/edit/failure_report.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include <fmt/format.h>

#include "failure_report_reference.h"
#include "localtools/edit/failure_report_automaton.h"

namespace kelvor::localtools::edit {
namespace {

std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(fmt::format("line {}", i));
  return out;
}

// Puts '\n' after every line, so the text always ends in a newline.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// "};" is an exact hit but, at 2 bytes, scores only 0.25, which is less than the 1.0 of "return
// value;". In the tie case "gamma delta" scores 1.0 first and the later equal score does not
// replace it. "a b c d e" against "a b q r s" overlaps 2/5 = 0.4, which meets the threshold, while
// 1/5 does not.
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
  // The result is the share of the second argument's tokens found in the first, with repeats
  // counted: both a's of "a a c d" appear in "a b", giving 2/4 = 0.5. Tokens split on any white
  // space and their order is ignored; an empty side gives 0.
  EXPECT_DOUBLE_EQ(tokenOverlap("a b", "a a c d"), 0.5);
  EXPECT_DOUBLE_EQ(tokenOverlap("", "a"), 0);
  EXPECT_DOUBLE_EQ(tokenOverlap("a", "   "), 0);
  EXPECT_DOUBLE_EQ(tokenOverlap("x\ty  z", "z y x"), 1);
}

TEST(FailureReportTest, HeaderReasonAndClippedExcerpt) {
  const std::string text = joined(numbered(100));
  std::string report = formatEditFailureContext(text, "line 3", "/w/f.txt", "0123456789abcdef", 2, "why");
  std::string want =
      "edit_block failed at edit #2 on /w/f.txt (total 100 lines, sha256=0123456789abcdef):\nwhy"
      "\nClosest match around line 3:";
  for (int i = 1; i <= 11; ++i) want += fmt::format("\n{:4d} | line {}", i, i);
  EXPECT_EQ(report, want);

  const std::string ten = joined(numbered(10));
  std::string last = formatEditFailureContext(ten, "line 10", "/f", "d", 1, "r");
  EXPECT_NE(last.find("\n   2 | line 2"), std::string::npos) << last;
  EXPECT_EQ(last.find("\n   1 | "), std::string::npos) << last;
  EXPECT_EQ(last.substr(last.size() - 15), "\n  10 | line 10");

  // A needle of only blank lines gives no anchor, so the report stops after the reason.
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

// Random files and needles from a small stock of words, white space and line
// shapes, so that equal lines, lines holding one another both ways, short
// lines of each weight, shared and repeated tokens, blank lines, Unicode
// white space and stray bytes all come up often.
class ReportCases {
 public:
  // The seed makes every run draw the same cases; vocabulary caps how many stock words can be
  // drawn, so small values repeat words and tokens more often.
  explicit ReportCases(uint32_t seed, size_t vocabulary) : rng_(seed), vocabulary_(vocabulary) {}

  // One draw in ten gives a blank or whitespace-only line and one gives a short-word line. Three
  // draws reuse pool_ as a copy, a substring, or a line wrapping an earlier one; they fall through
  // to a fresh line while the pool is empty. The rest build 1–6 words with mixed separators, and
  // only these fresh lines are added to pool_.
  std::string Line() {
    switch (Pick(10)) {
      case 0:
        return Pick(2) ? "" : Space() + Space();
      case 1:
        return Space() + kShort[Pick(std::size(kShort))] + Space();
      case 2:
        if (!pool_.empty()) return pool_[Pick(pool_.size())];
        break;
      case 3:
        if (!pool_.empty()) {  // part of an earlier line
          const std::string& l = pool_[Pick(pool_.size())];
          // from is in [0, size] and the length in [0, size-from], so substr never throws and may
          // return an empty string.
          const size_t from = Pick(l.size() + 1);
          return l.substr(from, Pick(l.size() - from + 1));
        }
        break;
      case 4:
        if (!pool_.empty()) return Space() + "x" + pool_[Pick(pool_.size())] + Word();  // holds an earlier line
        break;
      default:
        break;
    }
    std::string line = Space();
    const size_t words = 1 + Pick(6);
    for (size_t i = 0; i < words; ++i) {
      if (i > 0) line += Separator();
      line += Word();
    }
    line += Space();
    pool_.push_back(line);
    return line;
  }

  // The number of lines is uniform over 0..max, so empty files and needles occur.
  std::vector<std::string> Lines(size_t max) {
    std::vector<std::string> out(Pick(max + 1));
    for (auto& l : out) l = Line();
    return out;
  }

  // n == 0 returns 0, because the distribution would otherwise get the range (0, n-1) with its
  // upper bound below the lower.
  size_t Pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  // Entries of 1–2 bytes take the quarter weight, while "end", "abcd" and "a b" weigh fully but
  // are too short for the containment test.
  static constexpr const char* kShort[] = {"}", "};", "x", "ab", "end", "abcd", "{", ")", "a b", "x;"};

  std::string Word() {
    static const std::vector<std::string> stock = {
        "foo",        "bar",      "foo(bar)", "x",      "=",    "return", "nil",         "err",  "if",
        "err != nil", "{",        "}",        "value;", "a",    "ab",     "abc",         "abcd", "abcde",
        "total_1",    "total_12", "\xC2\xA0", "\xC2",   "\xA0", "\r",     "caf\xC3\xA9", "0",    "1",
        "12",         "+=",       "weight",   "*",      "//",   "note:",  "x.y",         "z",
    };
    return stock[Pick(std::min(vocabulary_, stock.size()))];
  }
  std::string Space() {
    static const std::vector<std::string> spaces = {"", "", "", " ", "  ", "\t", "\t\t", "    ", "\xC2\xA0", " \t"};
    return spaces[Pick(spaces.size())];
  }
  std::string Separator() {
    static const std::vector<std::string> seps = {" ", " ", " ", "  ", "\t", "\xC2\xA0", "", "\xE3\x80\x80"};
    return seps[Pick(seps.size())];
  }

  std::mt19937 rng_;
  size_t vocabulary_;
  std::vector<std::string> pool_;
};

// Puts '\n' between lines and, optionally, one after the last, so texts with and without a final
// newline are both exercised; an empty list gives "".
std::string JoinLines(const std::vector<std::string>& lines, bool final_lf) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  if (final_lf && !lines.empty()) out += '\n';
  return out;
}

// The indexed search gives the report of the pairwise one, byte for byte.
TEST(FailureReportTest, SameReportAsScoringEveryPair) {
  struct Config {
    uint32_t seed;
    size_t vocabulary, file_lines, needle_lines;
  };
  // Five settings of seed, vocabulary and size limits, 250 cases each, for 1250 comparisons in
  // all.
  const std::vector<Config> configs = {
      {1, 6, 30, 8}, {2, 12, 60, 20}, {3, 40, 60, 20}, {4, 40, 100, 30}, {5, 3, 40, 40},
  };
  int anchored = 0, cases = 0;
  for (const auto& cfg : configs) {
    ReportCases gen(cfg.seed, cfg.vocabulary);
    for (int i = 0; i < 250; ++i, ++cases) {
      const std::vector<std::string> file = gen.Lines(cfg.file_lines);
      std::vector<std::string> needle_lines = gen.Lines(cfg.needle_lines);
      // Needles often quote the file, whole or in parts.
      if (gen.Pick(3) == 0 && !file.empty()) {
        const size_t from = gen.Pick(file.size());
        needle_lines.insert(needle_lines.begin() + static_cast<long>(gen.Pick(needle_lines.size() + 1)),
                            file.begin() + static_cast<long>(from),
                            file.begin() + static_cast<long>(std::min(file.size(), from + 1 + gen.Pick(5))));
      }
      const std::string text = JoinLines(file, gen.Pick(2) == 0);
      const std::string needle = JoinLines(needle_lines, gen.Pick(2) == 0);
      const std::string want = reference::formatEditFailureContext(text, needle, "/w/f.go", "0123abcd", 2, "why");
      ASSERT_EQ(formatEditFailureContext(text, needle, "/w/f.go", "0123abcd", 2, "why"), want)
          << "seed " << cfg.seed << " case " << i << "\nfile:\n"
          << text << "\nneedle:\n"
          << needle;
      // The anchor is also compared on the file's line vector directly, without going through the
      // report.
      const int anchor = reference::findBestAnchorLine(file, needle);
      ASSERT_EQ(findBestAnchorLine(file, needle), anchor) << "seed " << cfg.seed << " case " << i;
      if (anchor >= 0) ++anchored;
    }
  }
  // Both outcomes came up often enough for the comparison to mean something.
  EXPECT_GT(anchored, cases / 4);
  // With 1250 cases this means more than 312 anchored reports and fewer than 1225.
  EXPECT_LT(anchored, cases * 49 / 50);
}

// Needles of many long lines that no file line holds or lies in: the
// containment test then runs in several automata, one after the other.
TEST(FailureReportTest, SameReportWhenTheNeedleFillsSeveralAutomata) {
  std::mt19937 rng(7);
  auto word = [&](size_t len) {
    std::string w;
    for (size_t i = 0; i < len; ++i) w += static_cast<char>('a' + rng() % 26);
    return w;
  };
  std::vector<std::string> file;
  for (int i = 0; i < 40; ++i) file.push_back("  " + word(12) + " shared " + word(6));
  std::vector<std::string> needle;
  for (int i = 0; i < 2200; ++i) needle.push_back(word(60));
  // Late needle lines: one lies in a file line, one holds one, one shares tokens.
  needle.push_back(file[30].substr(4, 10));
  needle.push_back("pre" + std::string(base::TrimSpace(file[20])) + "post");
  needle.push_back("shared " + word(5));
  // Each pass keeps the 2200 long lines and appends just one of the three late lines, so each
  // relation is found only after the earlier automata have been scanned.
  for (int order = 0; order < 3; ++order) {
    std::vector<std::string> quoted(needle.begin(), needle.end() - 3);
    quoted.push_back(needle[needle.size() - 3 + static_cast<size_t>(order)]);
    const std::string text = JoinLines(file, true), joined = JoinLines(quoted, false);
    EXPECT_EQ(formatEditFailureContext(text, joined, "/f", "d", 1, "r"),
              reference::formatEditFailureContext(text, joined, "/f", "d", 1, "r"))
        << "order " << order;
  }
  // A needle line longer than one automaton takes, holding a file line or not.
  const std::string text = JoinLines(file, true);
  const std::string huge = word(70000) + std::string(base::TrimSpace(file[7])) + word(70000);
  for (const std::string& joined : {word(60) + "\n" + huge, huge.substr(0, 69000) + huge.substr(71000)}) {
    EXPECT_EQ(formatEditFailureContext(text, joined, "/f", "d", 1, "r"),
              reference::formatEditFailureContext(text, joined, "/f", "d", 1, "r"));
  }
}

// The containment automaton against a direct search: for every pattern, the
// first text (in scan order) that holds it or lies in it.
TEST(SubstringAutomatonTest, FirstTextHoldingOrInsideEachPattern) {
  // Texts are drawn from the letters a–c only, patterns are 1–7 bytes and texts 1–9 bytes, so
  // containment in both directions is frequent.
  std::mt19937 rng(11);
  auto text = [&](size_t max) {
    std::string s(1 + rng() % max, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 3);
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> patterns(1 + rng() % 8), texts(1 + rng() % 12);
    for (auto& p : patterns) p = text(7);
    for (auto& t : texts) t = text(9);
    const std::vector<std::string_view> views(patterns.begin(), patterns.end());
    SubstringAutomaton automaton(views);
    std::vector<int> first(patterns.size(), -1);
    std::multiset<size_t> reported;
    for (size_t t = 0; t < texts.size(); ++t) {
      std::vector<size_t> found;
      // Scan appends the index of each pattern that this text holds or lies in.
      automaton.Scan(texts[t], &found);
      for (size_t k : found) {
        reported.insert(k);
        if (first[k] < 0) first[k] = static_cast<int>(t);
      }
    }
    for (size_t k = 0; k < patterns.size(); ++k) {
      int want = -1;
      for (size_t t = 0; t < texts.size() && want < 0; ++t) {
        if (texts[t].find(patterns[k]) != std::string::npos || patterns[k].find(texts[t]) != std::string::npos) {
          want = static_cast<int>(t);
        }
      }
      ASSERT_EQ(first[k], want) << "round " << round << " pattern " << patterns[k];
      // The count covers every text in the round, so a pattern that many texts match is still
      // reported at most twice.
      EXPECT_LE(reported.count(k), 2u) << "once for each relation at most";
    }
  }
}

}  // namespace
}  // namespace kelvor::localtools::edit
