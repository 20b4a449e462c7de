// read_file: windows, tails, ranges, the streaming forms of large files,
// images, binary notices and the refusals.
#include "localtools/read/read_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "localtools/guard/filehash.h"
#include "read_fixture.h"

namespace kelvor::localtools::read {
namespace {

using fixtures::Structured;
using testutil::ResultText;

// Exactly 16 MiB, the largest size InMemoryLimitEdge expects to be read whole; one byte more
// switches to streaming mode.
constexpr int64_t k16MiB = 16 * 1024 * 1024;

// "line 1\nline 2\n...line n\n".
std::string NumberedLines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += fmt::format("line {}\n", i);
  return s;
}

// The size check comes first so that compare never gets a start position below zero when tail is
// longer than s.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class ReadFileTest : public fixtures::ConfigFixture {
 protected:
  // Every read uses the background context and the fixture's configuration, so none of these tests
  // sets allowed directories or line limits.
  base::Result<mcp::CallToolResult> Read(const ReadFileOptions& opts) {
    return ReadFileEx(base::Context::Background(), config(), opts);
  }
  // On failure this records the error and returns an empty result, so the rest of the test keeps
  // running and reports its own mismatches.
  mcp::CallToolResult MustRead(const ReadFileOptions& opts) {
    auto r = Read(opts);
    EXPECT_TRUE(r.ok()) << opts.Path << ": " << r.error().text();
    return r.ok() ? *r : mcp::CallToolResult{};
  }
  // A length of 0, the default, is below 1, so the configured default window applies, as the third
  // WindowTable case shows.
  static ReadFileOptions Opts(const std::string& path, int64_t offset = 0, int64_t length = 0) {
    ReadFileOptions o;
    o.Path = path;
    o.Offset = offset;
    o.Length = length;
    return o;
  }
};

// A 100-line file is read through several windows. Each case checks the header, the first and last
// body lines, the trailing notice and the structured fields.
TEST_F(ReadFileTest, WindowTable) {
  const std::string content = NumberedLines(100);
  const std::string path = dir_.Write("hundred.txt", content);
  // The header and the structured content carry the same short SHA-256 of the whole file, whatever
  // window is shown.
  const std::string sha = guard::sha256ShortHex(content);
  struct Case {
    int64_t offset, length;
    std::string header_lines;  // "a-b of 100"
    std::string first, last;   // first and last body lines ("" for an empty body)
    std::string notice;        // "" for none
    bool truncated;
  };
  const std::vector<Case> cases = {
      {0, 10, "1-10 of 100", "line 1", "line 10",
       "\n[... 90 more line(s) remaining; call read_file with offset=10 to continue ...]", true},
      {95, 10, "96-100 of 100", "line 96", "line 100", "", false},
      {0, 0, "1-100 of 100", "line 1", "line 100", "", false},  // length below 1: the configured 1000
      {100, 5, "100-100 of 100", "", "", "", false},            // past the end: empty body, no notice
      {250, 5, "100-100 of 100", "", "", "", false},
      {-10, 3, "91-100 of 100", "line 91", "line 100", "", false},  // a negative offset ignores length
      {-1000, 0, "1-100 of 100", "line 1", "line 100", "", false},
  };
  for (const auto& c : cases) {
    auto r = MustRead(Opts(path, c.offset, c.length));
    const std::string text = ResultText(r);
    // The header always reports the file's total of 100 lines, even when the window is empty or
    // starts past the end.
    const std::string header = fmt::format("[File: {} | Lines: {} | SHA256: {}]\n", path, c.header_lines, sha);
    SCOPED_TRACE(fmt::format("offset {} length {}", c.offset, c.length));
    ASSERT_EQ(text.substr(0, header.size()), header);
    std::string body = text.substr(header.size());
    // If the notice is empty, the substr below takes zero bytes and compares "" with "", so cases
    // without a notice pass this check.
    ASSERT_GE(body.size(), c.notice.size());
    EXPECT_EQ(body.substr(body.size() - c.notice.size()), c.notice);
    // The notice is cut off first, so the first/last comparisons below see only the line text.
    body.resize(body.size() - c.notice.size());
    if (c.first.empty()) {
      EXPECT_EQ(body, "");
    } else {
      // The first line must be followed by LF, and the last line must be preceded by one and end
      // the body with no LF of its own. Lines between these two are not checked.
      EXPECT_EQ(body.substr(0, c.first.size() + 1), c.first + "\n");
      EXPECT_EQ(body.substr(body.size() - c.last.size() - 1), "\n" + c.last);
    }
    EXPECT_EQ(Structured(r, "truncated"), c.truncated ? "true" : "false");
    EXPECT_EQ(Structured(r, "total_lines"), "100");
    EXPECT_EQ(Structured(r, "sha256"), "\"" + sha + "\"");
    EXPECT_EQ(Structured(r, "path"), "\"" + path + "\"");
  }
}

TEST_F(ReadFileTest, EmptyFileGivesHeaderOnly) {
  const std::string path = dir_.Write("empty.txt", "");
  auto r = MustRead(Opts(path));
  EXPECT_EQ(ResultText(r), fmt::format("[File: {} | Lines: 0-0 of 0 | SHA256: e3b0c44298fc1c14]\n", path));
  EXPECT_EQ(Structured(r, "start_line"), "0");
  EXPECT_EQ(Structured(r, "end_line"), "0");
  EXPECT_EQ(Structured(r, "truncated"), "false");
}

TEST_F(ReadFileTest, LineNumbersAndCrLf) {
  const std::string path = dir_.Write("crlf.txt", "alpha\r\nbeta\rgamma\r\n");
  ReadFileOptions o = Opts(path);
  o.LineNumbers = true;
  const std::string text = ResultText(MustRead(o));
  // Line numbers are right-aligned to four columns and followed by " | ". The CR of each CR LF
  // pair is dropped from the shown text.
  EXPECT_NE(text.find("]\n   1 | alpha\n   2 | beta\rgamma"), std::string::npos) << text;
  EXPECT_EQ(text.find("alpha\r"), std::string::npos) << text;
}

// A window whose first line alone is over the cap (a minified bundle,
// one-line JSON) shows the line's first 128 KiB, says how much of it was left
// out, and what the next offset gives: the lines after it (not the rest of
// the line), or that nothing follows. A long line later in the window ends the
// window before it, as any line over the cap does.
TEST_F(ReadFileTest, OutputCapCutsLongFirstLine) {
  // 204800 bytes. Cut at 131072, this leaves 73728 bytes out, the figure in the plain cases.
  const std::string x200k(200 * 1024, 'x');
  const std::string euros = [] {
    std::string s;
    // 50000 three-byte characters make 150000 bytes. 131072 = 3 * 43690 + 2, so the cut moves back
    // to 131070, and 150000 - 131070 = 18930 bytes are left out.
    for (int i = 0; i < 50000; ++i) s += "\xE2\x82\xAC";  // 150,000 bytes; the cap falls inside a character
    return s;
  }();
  struct Case {
    std::string what;
    std::string content;
    int64_t offset;
    bool line_numbers;
    std::string start;   // what the body starts with
    size_t body_size;    // bytes of body
    std::string notice;  // the text after the body
    std::string end_line;
  };
  // In the numbered case, the 7-byte prefix "   1 | " is counted inside the 131072-byte body, so
  // 204807 - 131072 = 73735 bytes are left out. A 10,000,000-byte line leaves 9868928 bytes out.
  // In the last case the body is only "short" (5 bytes), and the long line is not shown at all.
  const std::vector<Case> cases = {
      {"plain first line", x200k + "\nsecond\n", 0, false, "xxx", 131072,
       "\n[... line 1 cut at 128 KiB cap, 73728 bytes left out; call read_file with offset=1 to read the lines after "
       "it ...]",
       "1"},
      {"numbered first line", x200k + "\nsecond\n", 0, true, "   1 | xxx", 131072,
       "\n[... line 1 cut at 128 KiB cap, 73735 bytes left out; call read_file with offset=1 to read the lines after "
       "it ...]",
       "1"},
      {"first line of a later window", "a\nb\n" + x200k + "\nlast\n", 2, false, "xxx", 131072,
       "\n[... line 3 cut at 128 KiB cap, 73728 bytes left out; call read_file with offset=3 to read the lines after "
       "it ...]",
       "3"},
      {"the last of several lines", "a\nb\n" + x200k, 2, false, "xxx", 131072,
       "\n[... line 3 cut at 128 KiB cap, 73728 bytes left out; nothing follows it ...]", "3"},
      {"the file's only line, no final LF", std::string(10'000'000, 'j'), 0, false, "jjj", 131072,
       "\n[... line 1 cut at 128 KiB cap, 9868928 bytes left out; nothing follows it ...]", "1"},
      {"cut before a split character", euros, 0, false, "\xE2\x82\xAC", 131070,
       "\n[... line 1 cut at 128 KiB cap, 18930 bytes left out; nothing follows it ...]", "1"},
      {"long second line ends the window before it", "short\n" + x200k + "\n", 0, false, "short", 5,
       "\n[... truncated at line 1 (128 KiB cap); call read_file with offset=1 to continue ...]", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.Write("long.txt", c.content);
    ReadFileOptions o = Opts(path, c.offset);
    o.LineNumbers = c.line_numbers;
    auto r = MustRead(o);
    const std::string text = ResultText(r);
    // The body starts right after the first "]\n", which closes the header line.
    const size_t body_at = text.find("]\n") + 2;
    ASSERT_GE(text.size(), body_at + c.notice.size());
    EXPECT_EQ(text.substr(text.size() - c.notice.size()), c.notice);
    const std::string body = text.substr(body_at, text.size() - body_at - c.notice.size());
    EXPECT_EQ(body.size(), c.body_size);
    EXPECT_EQ(body.substr(0, c.start.size()), c.start);
    // No case may show the line after a cut line: the next offset gives those lines instead.
    EXPECT_EQ(body.find("second"), std::string::npos);
    EXPECT_EQ(Structured(r, "end_line"), c.end_line);
    EXPECT_EQ(Structured(r, "truncated"), "true");
  }
}

TEST_F(ReadFileTest, RangesTable) {
  const std::string path = dir_.Write("hundred.txt", NumberedLines(100));
  ReadFileOptions o = Opts(path, 50, 1);  // offset and length are not used with ranges
  // Unlike a plain window, a negative range offset keeps its length: {-10, 3} gives 91-93. Length
  // 0 takes the range default, so {98, 0} gives 99-100. {200, 5} past the end gives an empty
  // 100-100 section. A duplicate such as {0, 1} is repeated in the output.
  o.Ranges = {{-10, 3}, {0, 2}, {98, 0}, {200, 5}, {0, 1}};
  auto r = MustRead(o);
  const std::string text = ResultText(r);
  const std::string want_body =
      "--- [Lines 91-93 of 100] ---\nline 91\nline 92\nline 93"
      "\n--- [Lines 1-2 of 100] ---\nline 1\nline 2"
      "\n--- [Lines 99-100 of 100] ---\nline 99\nline 100"
      "\n--- [Lines 100-100 of 100] ---\n"
      "\n--- [Lines 1-1 of 100] ---\nline 1";
  // Sections are joined by a single LF and the last one has no trailing LF. An empty range still
  // keeps its own section header.
  EXPECT_EQ(text.substr(text.find('\n') + 1), want_body);
  EXPECT_EQ(text.substr(0, text.find('\n')), fmt::format("[File: {} | Ranges: 5/5 (100 total lines) | SHA256: {}]",
                                                         path, guard::sha256ShortHex(NumberedLines(100))));
  EXPECT_EQ(Structured(r, "range_count"), "5");
  EXPECT_EQ(Structured(r, "truncated"), "false");
}

TEST_F(ReadFileTest, RangeDefaultLengthAndTail) {
  const std::string path = dir_.Write("many.txt", NumberedLines(500));
  ReadFileOptions o = Opts(path);
  o.Ranges = {{0, 0}, {-3, 0}};
  const std::string text = ResultText(MustRead(o));
  // A range length of 0 gives 200 lines here (1-200 of 500), not the window default.
  EXPECT_NE(text.find("--- [Lines 1-200 of 500] ---\nline 1\n"), std::string::npos);
  EXPECT_NE(text.find("line 200\n--- [Lines 498-500 of 500] ---\nline 498\nline 499\nline 500"), std::string::npos);
}

TEST_F(ReadFileTest, RangeCountLimit) {
  const std::string path = dir_.Write("f.txt", NumberedLines(5));
  ReadFileOptions o = Opts(path);
  // 33 slices, one more than the limit, refuse the whole call. 32 are accepted.
  o.Ranges.assign(33, ReadLineRange{0, 1});
  auto r = Read(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "ranges exceeds maximum of 32 slices per read_file call");
  o.Ranges.resize(32);
  EXPECT_EQ(Structured(MustRead(o), "range_count"), "32");
}

TEST_F(ReadFileTest, MultiRangeCapCutsPartWay) {
  std::string content;
  // 100 lines of 2001 bytes each. The first range of 50 lines is about 100 KB, so the second range
  // crosses the 128 KiB cap.
  for (int i = 0; i < 100; ++i) content += std::string(2000, 'a' + i % 26) + "\n";
  const std::string path = dir_.Write("wide.txt", content);
  ReadFileOptions o = Opts(path);
  o.Ranges = {{0, 50}, {50, 50}, {0, 1}};
  auto r = MustRead(o);
  const std::string text = ResultText(r);
  // range_count counts the ranges that were started, even the one that was cut, so the header
  // reads 2/3.
  EXPECT_EQ(Structured(r, "range_count"), "2");  // the second range is cut part-way, the third never starts
  EXPECT_EQ(Structured(r, "truncated"), "true");
  EXPECT_NE(text.find("| Ranges: 2/3 (100 total lines)"), std::string::npos);
  const std::string notice = "\n[... multi-range output truncated at 128 KiB cap ...]";
  ASSERT_TRUE(EndsWith(text, notice)) << text.substr(text.size() - 100);
  const size_t body_start = text.find('\n') + 1;
  // The body between the header line and the closing notice stays within kReadOutputCap.
  EXPECT_LE(text.size() - notice.size() - body_start, kReadOutputCap);
}

TEST_F(ReadFileTest, BinaryDetectionAtSampleEdge) {
  // The binary sample here is the first 8000 bytes. A NUL at index 7999 is its last byte, and one
  // at index 8000 falls just outside it.
  std::string zero_inside(9000, 'a');
  zero_inside[7999] = '\0';
  std::string zero_after(9000, 'a');
  zero_after[8000] = '\0';
  const std::string p1 = dir_.Write("zero7999.dat", zero_inside);
  const std::string p2 = dir_.Write("zero8000.dat", zero_after);
  // A binary file gives only this one-line notice with the byte count, and no header or body.
  EXPECT_EQ(ResultText(MustRead(Opts(p1))), fmt::format("[Binary file: {} (9000 bytes)]", p1));
  EXPECT_EQ(ResultText(MustRead(Opts(p2))).substr(0, 7), "[File: ");
  // A three-byte character that the sample end cuts short is still text.
  const std::string p3 = dir_.Write("utf8.txt", std::string(7998, 'a') + "\xE2\x82\xAC" + "tail");
  // The character occupies bytes 7998-8000, so the sample end at 8000 splits it, and the file is
  // still treated as text.
  EXPECT_EQ(ResultText(MustRead(Opts(p3))).substr(0, 7), "[File: ");
}

TEST_F(ReadFileTest, ImagesComeBackAsImageBlocks) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // The upper-case ".PNG" extension is still recognised, so the extension match ignores case.
  const std::string p1 = dir_.Write("pic.PNG", png);
  ReadFileOptions o = Opts(p1);
  o.Ranges = {{5, 1}};  // not used for images
  auto r = MustRead(o);
  // The image comes back as a single base64 image block with its MIME type and no structured
  // content.
  ASSERT_EQ(r.Content.size(), 1u);
  EXPECT_EQ(r.Content[0].Type, "image");
  EXPECT_EQ(r.Content[0].MimeType, "image/png");
  EXPECT_EQ(r.Content[0].Data, "iVBORw0KGgoAAAANSUhEUg==");
  EXPECT_TRUE(r.StructuredContent.empty());
  // SVG is text, but it is still returned as an image block rather than as lines.
  const std::string p2 = dir_.Write("logo.svg", "<svg/>");
  auto s = MustRead(Opts(p2));
  EXPECT_EQ(s.Content[0].MimeType, "image/svg+xml");
  EXPECT_EQ(s.Content[0].Data, "PHN2Zy8+");
}

TEST_F(ReadFileTest, Refusals) {
  dir_.MakeDir("sub");
  // A directory is refused, and the message points the caller to list_directory.
  auto r = Read(Opts(dir_.Sub("sub")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            fmt::format("path {} is a directory; call list_directory instead of read_file", dir_.Sub("sub")));

  auto missing = Read(Opts(dir_.Sub("sub/nothing.txt")));
  ASSERT_FALSE(missing.ok());
  // rfind(..., 0) == 0 checks only the prefix, because the rest of the message holds a system
  // error text.
  EXPECT_EQ(missing.error().text().rfind("[ERR_FILE_NOT_FOUND] read file: ", 0), 0u) << missing.error().text();

  // A path of only spaces is refused as empty, so it must be trimmed before the check.
  auto empty = Read(Opts("  "));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "path must not be empty");
}

TEST_F(ReadFileTest, SpecialFilesAreRefusedWithoutBlocking) {
  const std::string fifo = dir_.Sub("pipe");
  // Opening a FIFO that has no writer would block, and /dev/zero never ends. Both must be refused
  // by file type before any read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    auto r = Read(Opts(path));
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().text(), fmt::format("path {} is not a regular file", path));
  }
}

TEST_F(ReadFileTest, UrlGoesToTheFetcher) {
  const std::string path = dir_.Write("local.txt", "hello\n");
  ReadFileOptions o = Opts(path);
  o.IsURL = true;
  auto r = Read(o);
  // A file-system path is no URL: the fetcher refuses it, the file is not read.
  EXPECT_FALSE(r.ok() && !r->IsError) << ResultText(*r);
  // If a result does come back, it must not hold the local file's content.
  if (r.ok()) {
    EXPECT_EQ(ResultText(*r).find("hello"), std::string::npos);
  }
}

// Files of at most 16 MiB are read whole (with a digest); one byte more streams.
TEST_F(ReadFileTest, InMemoryLimitEdge) {
  // 1024-byte lines: 16 MiB holds exactly 16384 of them, the total in the first header.
  const std::string line = std::string(1023, 'z') + "\n";
  const std::string whole = dir_.WriteRepeated("exact.txt", line, k16MiB);
  const std::string bigger = dir_.WriteRepeated("bigger.txt", line, k16MiB + 1);
  auto a = MustRead(Opts(whole, 0, 2));
  EXPECT_NE(ResultText(a).find(" of 16384 | SHA256: "), std::string::npos) << ResultText(a).substr(0, 200);
  // Only the streaming form sets "streaming". The whole-file read leaves the key out, so
  // Structured returns "".
  EXPECT_EQ(Structured(a, "streaming"), "");
  auto b = MustRead(Opts(bigger, 0, 2));
  EXPECT_EQ(ResultText(b).substr(0, ResultText(b).find('\n')),
            fmt::format("[File: {} | Lines: 1-2 (large file {} bytes, streaming mode)]", bigger, k16MiB + 1));
  EXPECT_TRUE(EndsWith(ResultText(b),
                       "\n[... streaming window ended at line 2; call read_file with offset=2 to continue ...]"));
  EXPECT_EQ(Structured(b, "streaming"), "true");
  // No digest is computed for a streamed file, so the "sha256" key is absent.
  EXPECT_EQ(Structured(b, "sha256"), "");
  EXPECT_EQ(Structured(b, "size_bytes"), std::to_string(k16MiB + 1));
}

class StreamingTest : public ReadFileTest {
 protected:
  void SetUp() override {
    ReadFileTest::SetUp();
    // 16385 lines "l00001 ..." of 1024 bytes each: just over 16 MiB.
    std::string content;
    // Reserving 17 MiB up front lets the 16 MiB+ string grow without reallocating for each line.
    content.reserve(17 * 1024 * 1024);
    for (int i = 1; i <= 16385; ++i) {
      // Each line is "lNNNNN " padded with dots to 1023 bytes plus LF, so 1024 bytes per line.
      // 16385 lines come to 16 MiB + 1024.
      std::string l = fmt::format("l{:05d} ", i);
      l.resize(1023, '.');
      content += l + "\n";
    }
    path_ = dir_.Write("big.txt", content);
    size_ = static_cast<int64_t>(content.size());
  }
  std::string path_;
  int64_t size_ = 0;
};

TEST_F(StreamingTest, WindowTable) {
  struct Case {
    int64_t offset, length;
    std::string lines;  // "a-b"
    bool truncated;
  };
  // The streaming reader does not know the line total. An offset past the end therefore reports
  // that offset itself (20000-20000) rather than clamping to the last line, as the in-memory
  // reader does.
  const std::vector<Case> cases = {
      {0, 3, "1-3", true},
      {16380, 5, "16381-16385", false},  // ends exactly at the last line: no notice
      {16383, 10, "16384-16385", false},
      {20000, 5, "20000-20000", false},  // past the end
      {100, 500, "101-228", true},       // the 128 KiB cap: 128 lines of 1024 bytes fit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("offset {} length {}", c.offset, c.length));
    auto r = MustRead(Opts(path_, c.offset, c.length));
    const std::string text = ResultText(r);
    EXPECT_EQ(text.substr(0, text.find('\n')),
              fmt::format("[File: {} | Lines: {} (large file {} bytes, streaming mode)]", path_, c.lines, size_));
    EXPECT_EQ(Structured(r, "truncated"), c.truncated ? "true" : "false");
    // The "streaming window ended" notice appears exactly when the result is marked truncated.
    EXPECT_EQ(text.find("streaming window ended") != std::string::npos, c.truncated) << text.substr(text.size() - 120);
  }
  auto r = MustRead(Opts(path_, 16380, 1));
  EXPECT_NE(ResultText(r).find("\nl16381 ...."), std::string::npos);
}

TEST_F(StreamingTest, TailAndRanges) {
  // A negative offset reads the tail: -2 gives the last two lines, and the length of 99 is not
  // used.
  auto tail = MustRead(Opts(path_, -2, 99));
  const std::string text = ResultText(tail);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            fmt::format("[File: {} | Tail 2 line(s) of large file ({} bytes) | streaming mode]", path_, size_));
  EXPECT_EQ(text.substr(text.find('\n') + 1, 7), "l16384 ");
  // The tail result is marked truncated even though it reaches the end of the file.
  EXPECT_EQ(Structured(tail, "truncated"), "true");

  ReadFileOptions o = Opts(path_);
  o.LineNumbers = true;
  o.Ranges = {{0, 1}, {-1, 0}};
  auto ranges = MustRead(o);
  const std::string rt = ResultText(ranges);
  // In streaming mode the ranges header gives only the count, and each range gets its own
  // streaming sub-header.
  EXPECT_EQ(rt.substr(0, rt.find('\n')),
            fmt::format("[File: {} | Ranges: 2 (large file {} bytes, streaming mode)]", path_, size_));
  EXPECT_NE(rt.find("\n[File: " + path_ + " | Lines: 1-1 (large file"), std::string::npos);
  EXPECT_NE(rt.find("   1 | l00001 "), std::string::npos);
  EXPECT_NE(rt.find("| Tail 1 line(s) of large file"), std::string::npos);
  EXPECT_EQ(Structured(ranges, "truncated"), "false");
}

// A large file that is one minified line: the window shows the first 128 KiB
// of it and says that the line was cut, instead of answering with all of it.
TEST_F(ReadFileTest, StreamingCutsOversizedFirstLine) {
  // Three-byte characters only: the cap (131072 = 3 * 43690 + 2) falls inside
  // one, and so does the end of the 4096-byte binary sample.
  const std::string path = dir_.WriteRepeated("minified.js", "\xE2\x82\xAC", k16MiB + 5);
  auto r = MustRead(Opts(path));
  const std::string text = ResultText(r);
  const std::string header =
      fmt::format("[File: {} | Lines: 1-1 (large file {} bytes, streaming mode)]\n", path, k16MiB + 5);
  const std::string notice = "\n[... line 1 cut at 128 KiB cap, 16646151 bytes left out; nothing follows it ...]";
  ASSERT_EQ(text.substr(0, header.size()), header);
  ASSERT_GT(text.size(), header.size() + notice.size());
  EXPECT_EQ(text.substr(text.size() - notice.size()), notice);
  const std::string body = text.substr(header.size(), text.size() - header.size() - notice.size());
  EXPECT_EQ(body.size(), 131070u) << "cut at the start of the character the cap falls in";
  EXPECT_EQ(Structured(r, "truncated"), "true");

  // With a line after it, the offset reaches that line, not the rest of
  // the cut one.
  {
    // Appending a line gives the cut line a successor, so the notice also names offset=1 for the
    // lines after it.
    std::ofstream(path, std::ios::app) << "\nsecond\n";
    const std::string more = ResultText(MustRead(Opts(path)));
    const std::string after =
        "\n[... line 1 cut at 128 KiB cap, 16646151 bytes left out; streaming window ended at line 1; call read_file "
        "with offset=1 to read the lines after it ...]";
    ASSERT_GT(more.size(), after.size());
    EXPECT_EQ(more.substr(more.size() - after.size()), after);
    // Shrinking back to the original size removes the appended text, so the tail read below sees
    // the LF-free file again.
    std::filesystem::resize_file(path, static_cast<uintmax_t>(k16MiB + 5));
  }

  // The tail of a file without LF in its last 2 MiB: one line over the cap, empty body.
  auto tail = MustRead(Opts(path, -5));
  EXPECT_EQ(ResultText(tail),
            fmt::format("[File: {} | Tail 1 line(s) of large file ({} bytes) | streaming mode]\n", path, k16MiB + 5));
}

TEST_F(ReadFileTest, LargeBinaryFileGivesNotice) {
  // The repeated 6-byte pattern contains NUL bytes. Even above the 16 MiB limit the file gets the
  // binary notice, not a streaming window.
  const std::string path = dir_.WriteRepeated("big.png", std::string("\x89PNG\0\0", 6), k16MiB + 6);
  EXPECT_EQ(ResultText(MustRead(Opts(path))), fmt::format("[Binary file: {} ({} bytes)]", path, k16MiB + 6));
}

TEST(FormatReadLineTest, NumberedForm) {
  // Numbers shorter than four digits are padded on the left, and wider ones are kept whole.
  // Without numbering, the line is returned unchanged.
  EXPECT_EQ(FormatReadLine(7, "x", true), "   7 | x");
  EXPECT_EQ(FormatReadLine(123456, "", true), "123456 | ");
  EXPECT_EQ(FormatReadLine(7, "x", false), "x");
}

TEST(Base64Test, StandardPadded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [in, want] : cases) EXPECT_EQ(base::Base64StdEncode(in), want) << in;
}

}  // namespace
}  // namespace kelvor::localtools::read
