// read_multiple_files: the byte budget, per-file line limits, error and
// binary lines, the closing note, and files read in pieces.
#include "localtools/read/read_multiple.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "localtools/guard/filehash.h"
#include "read_fixture.h"

namespace kelvor::localtools::read {
namespace {

using testutil::ResultText;

// The same numbered-line builder as in the read_file tests: n LF-terminated "line i" lines.
std::string NumberedLines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += fmt::format("line {}\n", i);
  return s;
}

// Joins "line from" to "line to" with LF between them and none at the end, the form in which a
// truncated body appears before its notice.
std::string Joined(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += fmt::format("{}line {}", i > from ? "\n" : "", i);
  return s;
}

class ReadMultipleTest : public fixtures::ConfigFixture {
 protected:
  // Each call must succeed and carry no structured content. Only the combined text is returned for
  // comparison.
  std::string Run(const ReadMultipleFilesOptions& opts) {
    auto r = ReadMultipleFilesEx(config(), opts);
    EXPECT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r.ok() && r->StructuredContent.empty());
    return r.ok() ? ResultText(*r) : "";
  }
};

// No paths give an empty string, with no closing note.
TEST_F(ReadMultipleTest, EmptyListGivesEmptyText) { EXPECT_EQ(Run({}), ""); }

TEST_F(ReadMultipleTest, DefaultLinesPerFile) {
  const std::string content = NumberedLines(300);
  const std::string p = dir_.Write("three-hundred.txt", content);
  ReadMultipleFilesOptions o;
  o.Paths = {p};
  // The default limit of 250 lines per file is used. The notice gives offset=250, the 0-based
  // start of the next unread line.
  EXPECT_EQ(Run(o),
            fmt::format("[File: {} | Lines: 1-250 of 300 | SHA256: {}]\n{}\n"
                        "[... truncated at 250/300 lines; use read_file(path=\"{}\", offset=250) for more ...]\n",
                        p, guard::sha256ShortHex(content), Joined(1, 250), p));
}

// With a budget of 600 the first file's body gets 440 bytes; the output is
// then well past 88 bytes, so every later file is only named.
TEST_F(ReadMultipleTest, SmallBudgetSkipsTheRest) {
  const std::string content = NumberedLines(300);
  const std::string a = dir_.Write("a.txt", content);
  const std::string b = dir_.Write("b.txt", "0123456789");
  dir_.MakeDir("c");
  ReadMultipleFilesOptions o;
  o.Paths = {a, b, dir_.Sub("c"), dir_.Sub("missing.txt")};
  o.MaxTotalBytes = 600;
  const std::string got = Run(o);
  const std::string want = fmt::format(
      "[File: {} | Lines: 1-56 of 300 | SHA256: {}]\n{}\n"
      "[... truncated at 56/300 lines; use read_file(path=\"{}\", offset=56) for more ...]\n"
      "\n[Budget limit (0 KiB) reached; skipped 3 remaining file(s): {} (10 bytes), {}, {}. Use "
      "read_file_outline or read_file with offset/length.]",
      a, guard::sha256ShortHex(content), Joined(1, 56), a, b, dir_.Sub("c"), dir_.Sub("missing.txt"));
  EXPECT_EQ(got, want);
}

TEST_F(ReadMultipleTest, ErrorAndBinaryLinesKeepGoing) {
  const std::string bin = dir_.Write("bin.dat", std::string("ab\0cd", 5));
  const std::string txt = dir_.Write("t.txt", "one\r\ntwo\n");
  dir_.MakeDir("d");
  ReadMultipleFilesOptions o;
  o.Paths = {bin, dir_.Sub("d"), "/dev/zero", dir_.Sub("nope.txt"), txt};
  o.LineNumbers = true;
  // Entries are separated by "\n---\n" and each ends with LF. One bad path does not stop the later
  // ones. A directory reports a read error and a missing file an open error. CR LF is shown as a
  // plain line break.
  EXPECT_EQ(Run(o), fmt::format("{}: [Binary file, 5 bytes]\n"
                                "\n---\n{}: Error - read {}: is a directory\n"
                                "\n---\n/dev/zero: Error - path /dev/zero is not a regular file\n"
                                "\n---\n{}: Error - open {}: no such file or directory\n"
                                "\n---\n[File: {} | Lines: 1-2 of 2 | SHA256: {}]\n   1 | one\n   2 | two\n",
                                bin, dir_.Sub("d"), dir_.Sub("d"), dir_.Sub("nope.txt"), dir_.Sub("nope.txt"), txt,
                                guard::sha256ShortHex("one\r\ntwo\n")));
}

TEST_F(ReadMultipleTest, SandboxRefusalUsesCallersPath) {
  // With allowedDirectories set, the refusal quotes the path as the caller wrote it, ".."
  // included, not a resolved form.
  ASSERT_TRUE(config().SetValue("allowedDirectories", std::vector<std::string>{dir_.path()}).ok());
  const std::string inside = dir_.Write("in.txt", "x");
  ReadMultipleFilesOptions o;
  o.Paths = {"/etc/../etc/hostname", inside};
  EXPECT_EQ(Run(o), fmt::format("/etc/../etc/hostname: Error - access denied: path \"/etc/../etc/hostname\" is "
                                "outside allowedDirectories\n"
                                "\n---\n[File: {} | Lines: 1-1 of 1 | SHA256: {}]\nx\n",
                                inside, guard::sha256ShortHex("x")));
}

TEST_F(ReadMultipleTest, BackslashIsDoubledInTruncationLine) {
  const std::string p = dir_.Write("a\\b.txt", "1\n2\n");
  ReadMultipleFilesOptions o;
  o.Paths = {p};
  o.MaxLinesPerFile = 1;
  const std::string got = Run(o);
  // The backslash in the file name is doubled inside the quoted read_file(path="...") suggestion.
  EXPECT_NE(got.find(fmt::format("use read_file(path=\"{}/a\\\\b.txt\", offset=1)", dir_.path())), std::string::npos)
      << got;
}

// The file is read in 64 KiB pieces: a CR LF pair split between two pieces is
// still one line break, and digest and line count cover the whole file.
TEST_F(ReadMultipleTest, PiecewiseReadingMatchesWholeFile) {
  // The CR sits at byte 65535 and its LF at 65536, so a 64 KiB piece boundary falls between them.
  // The 20002-line total and the digest must still match the whole content.
  std::string content = std::string(65535, 'q') + "\r\nsecond\r\n";
  for (int i = 0; i < 20000; ++i) content += "filler line\n";
  const std::string p = dir_.Write("pieces.txt", content);
  ReadMultipleFilesOptions o;
  o.Paths = {p};
  o.MaxLinesPerFile = 2;
  o.MaxTotalBytes = 262144;
  EXPECT_EQ(Run(o), fmt::format("[File: {} | Lines: 1-2 of 20002 | SHA256: {}]\n{}\nsecond\n"
                                "[... truncated at 2/20002 lines; use read_file(path=\"{}\", offset=2) for more ...]\n",
                                p, guard::sha256ShortHex(content), std::string(65535, 'q'), p));
}

// A first line longer than the file's share of the budget, or than the read
// cap, is cut there, and the text says how much of it was left out: a
// minified file does not flood the answer, whatever its size.
TEST_F(ReadMultipleTest, LongFirstLineIsCut) {
  struct Case {
    std::string what;
    int64_t size;      // bytes of 'abcd' repeated, one line
    std::string more;  // appended after an LF; "" for none
    int64_t budget;    // maxTotalBytes
    bool line_numbers;
    size_t body;         // bytes of body shown
    std::string notice;  // "" for none
  };
  // The body gets the budget less 160 bytes: 1000 gives 840, and the default gives 98144. A budget
  // of 262144 is bounded by the 128 KiB read cap instead. For example, 17 MiB - 98144 = 17727648
  // bytes left out, and numbering adds its 7-byte prefix to the left-out count.
  const std::vector<Case> cases = {
      {"huge file, default budget", 17 * 1024 * 1024, "", 0, false, 98144,
       "[... line 1 cut at 98144-byte budget, 17727648 bytes left out ...]\n"},
      {"huge file, largest budget: the read cap", 17 * 1024 * 1024, "", 262144, false, 131072,
       "[... line 1 cut at 128 KiB cap, 17694720 bytes left out ...]\n"},
      {"10 MB line, budget 1000", 10'000'000, "", 1000, false, 840,
       "[... line 1 cut at 840-byte budget, 9999160 bytes left out ...]\n"},
      {"10 MB line, numbered", 10'000'000, "", 1000, true, 840,
       "[... line 1 cut at 840-byte budget, 9999167 bytes left out ...]\n"},
      {"300 KB line and one more", 300'000, "second", 0, false, 98144,
       "[... line 1 cut at 98144-byte budget, 201856 bytes left out ...]\n"},
      {"a first line that just fits", 840, "", 1000, false, 840, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = dir_.WriteRepeated("min.js", "abcd", c.size);
    if (!c.more.empty()) {
      std::ofstream(p, std::ios::binary | std::ios::app) << "\n" << c.more << "\n";
    }
    ReadMultipleFilesOptions o;
    o.Paths = {p};
    o.MaxTotalBytes = c.budget;
    o.LineNumbers = c.line_numbers;
    const std::string got = Run(o);
    // With a second line appended, the file has two lines, and a line-truncation notice follows
    // the cut notice.
    const int64_t lines = c.more.empty() ? 1 : 2;
    const std::string header = fmt::format("[File: {} | Lines: 1-1 of {} | SHA256: ", p, lines);
    ASSERT_EQ(got.substr(0, header.size()), header);
    const size_t body_at = got.find("]\n") + 2;
    std::string tail = "\n" + c.notice;
    if (lines > 1) {
      tail += fmt::format("[... truncated at 1/2 lines; use read_file(path=\"{}\", offset=1) for more ...]\n", p);
    }
    ASSERT_GE(got.size(), body_at + tail.size());
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
    const std::string body = got.substr(body_at, got.size() - body_at - tail.size());
    EXPECT_EQ(body.size(), c.body);
    EXPECT_EQ(body.substr(0, 8), c.line_numbers ? "   1 | a" : "abcdabcd");
  }
}

TEST_F(ReadMultipleTest, SummarizeSkippedFile) {
  const std::string f = dir_.Write("f.txt", "12345");
  // A regular file is summarised with its byte size. A directory, or a path that does not exist,
  // is returned as the bare path.
  EXPECT_EQ(summarizeSkippedFile(config(), f), f + " (5 bytes)");
  EXPECT_EQ(summarizeSkippedFile(config(), dir_.path()), dir_.path());
  EXPECT_EQ(summarizeSkippedFile(config(), dir_.Sub("gone")), dir_.Sub("gone"));
}

}  // namespace
}  // namespace kelvor::localtools::read
