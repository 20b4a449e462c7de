// The lines of a text served as views: the same lines as splitLogicalLines
// after CR LF pairs became LF, found from anywhere in any order.
#include "localtools/read/text_lines.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace kelvor::localtools::read {
namespace {

// Every line of `text` through StartOf and LineAt, in the order `order` asks.
std::vector<std::string> LinesByViews(std::string_view text, const std::vector<int64_t>& order) {
  TextLines lines(text);
  std::vector<std::string> out(static_cast<size_t>(lines.size()));
  for (int64_t i : order) {
    size_t next = 0;
    out[static_cast<size_t>(i)] = std::string(lines.LineAt(lines.StartOf(i), &next));
    EXPECT_EQ(next, lines.StartOf(i + 1)) << "line " << i << " of [" << text << "]";
  }
  return out;
}

TEST(TextLinesTest, SameLinesAsSplitLogicalLines) {
  const std::vector<std::string> table = {"",     "\n",       "\n\n",       "a",        "a\n",
                                          "a\nb", "a\nb\n",   "a\n\nb\n\n", "a\r\nb",   "a\rb\r\n",
                                          "\r",   "\r\n\r\n", "x\r\r\ny\n", "no end\r", std::string(5000, '\n')};
  std::mt19937 rng(3);
  std::vector<std::string> texts = table;
  for (int t = 0; t < 200; ++t) {
    std::string s;
    const size_t len = rng() % (t < 150 ? 300 : 20000);
    for (size_t i = 0; i < len; ++i) s += "ab\n\r \n"[rng() % 6];
    texts.push_back(s);
  }
  for (const std::string& text : texts) {
    const std::vector<std::string> want = base::splitLogicalLines(text);
    TextLines lines(text);
    ASSERT_EQ(lines.size(), static_cast<int64_t>(want.size())) << "[" << text << "]";
    EXPECT_EQ(lines.StartOf(0), 0u);
    EXPECT_EQ(lines.StartOf(lines.size()), text.size());
    std::vector<int64_t> order;
    for (int64_t i = 0; i < lines.size(); ++i) order.push_back(i);
    EXPECT_EQ(LinesByViews(text, order), want) << "forward, [" << text << "]";
    std::shuffle(order.begin(), order.end(), rng);
    EXPECT_EQ(LinesByViews(text, order), want) << "shuffled, [" << text << "]";
  }
}

// CRLFToLF leaves lone CR bytes and drops only a CR right before an LF.
TEST(TextLinesTest, CrLfToLfAgreesWithAByteByByteReference) {
  std::mt19937 rng(5);
  for (int t = 0; t < 300; ++t) {
    std::string s;
    const size_t len = rng() % 200;
    for (size_t i = 0; i < len; ++i) s += "a\r\n"[rng() % 3];
    std::string want;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
      want += s[i];
    }
    EXPECT_EQ(base::CRLFToLF(s), want) << "[" << s << "]";
  }
}

}  // namespace
}  // namespace kelvor::localtools::read
