// The in-memory forms of read_file, which serve lines as views into the file's
// one buffer, against a reference that splits the text into a list of lines
// as the forms are specified (CR LF pairs made LF, then splitLogicalLines);
// and the cache of digests that read_file keeps for unchanged bytes.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "localtools/guard/filehash.h"
#include "localtools/read/digest_cache.h"
#include "localtools/read/read_file.h"
#include "read_fixture.h"

namespace kelvor::localtools::read {
namespace {

using fixtures::Structured;
using testutil::ResultText;

constexpr size_t kCap = kReadOutputCap;
constexpr int64_t kLimit = guard::kDefaultFileReadLineLimit;

int64_t Start(int64_t offset, int64_t n) {
  int64_t s = offset >= 0 ? offset : std::max<int64_t>(n + offset, 0);
  return std::min(s, n);
}

int64_t SatAdd(int64_t a, int64_t b) {
  return b > 0 && a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

// The window form, step by step from its description.
std::string ReferenceWindow(const std::string& path, const std::string& content, int64_t offset, int64_t length,
                            bool numbers) {
  const std::vector<std::string> lines = base::splitLogicalLines(base::CRLFToLF(content));
  const std::string sha = guard::sha256ShortHex(content);
  const auto n = static_cast<int64_t>(lines.size());
  const int64_t window = length >= 1 ? length : kLimit;
  const int64_t s = Start(offset, n);
  const int64_t end = offset < 0 ? n : SatAdd(s, window);
  std::string body;
  bool capped = false;
  int64_t e = s;
  for (int64_t i = s; i < std::min(n, end); ++i) {
    const std::string line = FormatReadLine(i + 1, lines[static_cast<size_t>(i)], numbers);
    const size_t sep = i > s ? 1 : 0;
    if (!body.empty() && body.size() + sep + line.size() > kCap) {
      capped = true;
      break;
    }
    if (sep) body += '\n';
    body += line;
    e = i + 1;
  }
  std::string text =
      fmt::format("[File: {} | Lines: {}-{} of {} | SHA256: {}]\n", path, e > s ? s + 1 : s, e, n, sha) + body;
  if (capped) {
    text +=
        fmt::format("\n[... truncated at line {} (128 KiB cap); call read_file with offset={} to continue ...]", e, e);
  } else if (e < n) {
    text += fmt::format("\n[... {} more line(s) remaining; call read_file with offset={} to continue ...]", n - e, e);
  }
  return text;
}

// The ranges form, step by step from its description.
std::string ReferenceRanges(const std::string& path, const std::string& content,
                            const std::vector<ReadLineRange>& ranges, bool numbers) {
  const std::vector<std::string> lines = base::splitLogicalLines(base::CRLFToLF(content));
  const auto n = static_cast<int64_t>(lines.size());
  std::string body;
  int64_t written = 0;
  bool cut = false;
  for (size_t r = 0; r < ranges.size() && !cut; ++r) {
    const int64_t s = Start(ranges[r].Offset, n);
    int64_t e = ranges[r].Offset < 0 && ranges[r].Length < 1
                    ? n
                    : SatAdd(s, ranges[r].Length >= 1 ? ranges[r].Length : std::min<int64_t>(kLimit, 200));
    e = std::min(e, n);
    const std::string heading =
        fmt::format("{}--- [Lines {}-{} of {}] ---\n", r > 0 ? "\n" : "", s != e ? s + 1 : s, e, n);
    if (!body.empty() && body.size() + heading.size() > kCap) {
      cut = true;
      break;
    }
    body += heading;
    ++written;
    for (int64_t i = s; i < e; ++i) {
      const std::string line = FormatReadLine(i + 1, lines[static_cast<size_t>(i)], numbers);
      const size_t sep = i > s ? 1 : 0;
      if (body.size() + sep + line.size() > kCap) {
        cut = true;
        break;
      }
      if (sep) body += '\n';
      body += line;
    }
  }
  std::string text = fmt::format("[File: {} | Ranges: {}/{} ({} total lines) | SHA256: {}]\n", path, written,
                                 ranges.size(), n, guard::sha256ShortHex(content)) +
                     body;
  if (cut) text += "\n[... multi-range output truncated at 128 KiB cap ...]";
  return text;
}

// Text of random lines: empty ones, CR LF and lone CR line ends, long lines,
// with or without a final line end.
std::string RandomText(std::mt19937& rng, size_t lines, size_t long_line) {
  std::string s;
  for (size_t i = 0; i < lines; ++i) {
    switch (rng() % 8) {
      case 0:
        break;
      case 1:
        s += std::string(rng() % long_line, 'w');
        break;
      case 2:
        s += "tab\there \"quoted\" <b>";
        break;
      default:
        s += fmt::format("line {} of the text", i);
        break;
    }
    const unsigned end = rng() % 10;
    s += end == 0 ? "\r\n" : end == 1 ? "\r" : "\n";
  }
  if (rng() % 3 == 0 && !s.empty()) s.pop_back();
  return s;
}

class ReadViewsTest : public fixtures::ConfigFixture {};

TEST_F(ReadViewsTest, WindowsAndRangesMatchTheSplitLinesReference) {
  std::mt19937 rng(17);
  DigestCache digests;
  for (int f = 0; f < 40; ++f) {
    // Small files, files around the cap, and one of many short lines.
    const size_t count = f < 25 ? rng() % 40 : f < 38 ? 300 + rng() % 300 : 30000;
    const std::string content = RandomText(rng, count, f < 25 ? 30 : 2000);
    const std::string path = dir_.Write(fmt::format("f{}.txt", f), content);
    const auto n = static_cast<int64_t>(base::splitLogicalLines(base::CRLFToLF(content)).size());
    for (int q = 0; q < 12; ++q) {
      ReadFileOptions o;
      o.Path = path;
      o.LineNumbers = rng() % 2 == 0;
      const int64_t span = n + 3;
      if (q % 3 == 2) {
        for (size_t r = 0, k = 1 + rng() % 5; r < k; ++r) {
          o.Ranges.push_back(ReadLineRange{static_cast<int64_t>(rng() % (2 * span)) - span,
                                           static_cast<int64_t>(rng() % 6 == 0 ? 0 : rng() % (span + 2))});
        }
      } else {
        o.Offset = q == 0 ? 0 : static_cast<int64_t>(rng() % (2 * span)) - span;
        o.Length = q == 1 ? 0 : static_cast<int64_t>(rng() % (span + 2));
      }
      const std::string want = o.Ranges.empty() ? ReferenceWindow(path, content, o.Offset, o.Length, o.LineNumbers)
                                                : ReferenceRanges(path, content, o.Ranges, o.LineNumbers);
      // With and without remembered digests, alike.
      for (DigestCache* cache : {static_cast<DigestCache*>(nullptr), &digests, &digests}) {
        auto got = ReadFileEx(base::Context::Background(), config(), o, cache);
        ASSERT_TRUE(got.ok()) << got.error().text();
        ASSERT_EQ(ResultText(*got), want) << "file " << f << " offset " << o.Offset << " length " << o.Length
                                          << " ranges " << o.Ranges.size() << " numbers " << o.LineNumbers;
      }
    }
  }
}

// A digest serves only the very bytes it was computed from: a file rewritten
// with bytes of the same size and its old modification time, changed in its
// first, a middle or its last block, or shortened or lengthened, gets the
// digest of its new bytes and shows its new lines.
TEST_F(ReadViewsTest, RememberedDigestsFollowTheBytes) {
  DigestCache digests;
  std::string base;
  for (int i = 0; base.size() < 200 * 1024; ++i) base += fmt::format("line {}{}", i, i % 7 == 0 ? "\r\n" : "\n");
  std::string lf_only = base;
  lf_only.erase(std::remove(lf_only.begin(), lf_only.end(), '\r'), lf_only.end());
  auto changed = [](std::string s, size_t at) {
    s[at] = s[at] == 'x' ? 'y' : 'x';
    return s;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base, base},
      {lf_only, lf_only},
      {base, changed(base, 10)},
      {base, changed(base, 100000)},
      {base, changed(base, base.size() - 2)},
      {base, base.substr(0, 150000)},
      {base, base.substr(0, 3 * 65536)},
      {base, base + "more\n"},
      {"first version\n", "other version\n"},
  };
  int n = 0;
  for (const auto& [before, after] : cases) {
    const std::string path = dir_.Write(fmt::format("kept{}.txt", n++), before);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ReadFileOptions o;
    o.Path = path;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(ReadFileEx(base::Context::Background(), config(), o, &digests).ok());
    dir_.Write(fmt::format("kept{}.txt", n - 1), after);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    for (int64_t offset : {int64_t{0}, int64_t{5000}, int64_t{-3}}) {
      o.Offset = offset;
      for (int i = 0; i < 2; ++i) {
        auto r = ReadFileEx(base::Context::Background(), config(), o, &digests);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(ResultText(*r), ReferenceWindow(path, after, offset, 0, false))
            << "case " << n - 1 << " offset " << offset << " read " << i;
        EXPECT_EQ(Structured(*r, "sha256"), "\"" + guard::sha256ShortHex(after) + "\"");
      }
    }
  }
}

TEST(DigestCacheTest, KeepsTheLastBytesOfEachFileWithinBounds) {
  auto buffer = [](const std::string& bytes) {
    ReadBuffer buf;
    buf.append(bytes);
    return buf;
  };
  auto kept = [](const std::shared_ptr<const DigestCache::Entry>& e) {
    return e ? std::string(e->bytes.view()) + "=" + e->digest : std::string("none");
  };
  DigestCache cache;
  const DigestCache::Key a{1, 10}, b{1, 11};
  EXPECT_EQ(kept(cache.lookup(a, 3)), "none");
  cache.remember(a, buffer("abc"), "digest-a");
  EXPECT_EQ(kept(cache.lookup(a, 3)), "abc=digest-a");
  EXPECT_EQ(kept(cache.lookup(a, 4)), "none");
  EXPECT_EQ(kept(cache.lookup(b, 3)), "none");
  cache.remember(a, buffer("abd"), "digest-a2");
  EXPECT_EQ(kept(cache.lookup(a, 3)), "abd=digest-a2");
  EXPECT_EQ(cache.KeptBytes(), 3u);

  // A file over the per-file bound is not kept, and takes the old entry's place.
  cache.remember(a, buffer(std::string(kMaxCachedFileBytes + 1, 'x')), "big");
  EXPECT_EQ(kept(cache.lookup(a, 3)), "none");
  EXPECT_EQ(cache.KeptBytes(), 0u);

  // The least recently used go first once the total bound is passed.
  const std::string mib(1 << 20, 'm');
  for (ino_t i = 0; i < 12; ++i) cache.remember(DigestCache::Key{2, i}, buffer(mib), fmt::format("d{}", i));
  EXPECT_LE(cache.KeptBytes(), kMaxCachedBytes);
  EXPECT_EQ(cache.lookup(DigestCache::Key{2, 11}, mib.size())->digest, "d11");
  EXPECT_EQ(kept(cache.lookup(DigestCache::Key{2, 0}, mib.size())), "none");
}

}  // namespace
}  // namespace kelvor::localtools::read
