// Opening files for reading: special files are refused without blocking, and
// whole-file reads stop one byte past their limit.
#include "localtools/read/file_io.h"

#include <sys/stat.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/sha256.h"
#include "localtools/guard/filehash.h"
#include "read_fixture.h"

namespace kelvor::localtools::read {
namespace {

using testutil::TempDir;

TEST(ReadOnlyFileTest, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string fifo = dir.Sub("fifo");
  // A FIFO with no writer is one a plain blocking open for reading would wait on forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Neither the FIFO without a writer nor the endless device may block or
  // be read.
  for (const std::string& p : {fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
    auto f = ReadOnlyFile::Open(p);
    ASSERT_FALSE(f.ok()) << p;
    EXPECT_EQ(f.error().text(), fmt::format("path {} is not a regular file", p));
    // The whole-file reader must refuse the same special files, not only the handle-based Open.
    auto whole = base::ReadRegularFile(p, 1024);
    ASSERT_FALSE(whole.ok()) << p;
  }
  // A directory gets its own message, and a missing path keeps a not-exist error the caller can
  // test.
  auto d = ReadOnlyFile::Open(dir.path());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), fmt::format("read {}: is a directory", dir.path()));
  auto missing = ReadOnlyFile::Open(dir.Sub("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST(ReadOnlyFileTest, ReadsStopOnePastTheLimit) {
  TempDir dir;
  const std::string p = dir.Write("ten", "0123456789");
  // Each case is the limit, whether it was exceeded, and the bytes read; reading stops at limit+1
  // bytes, so limit 3 yields "0123" with over set, limit 0 yields "0", and limits 10 or 11 read
  // all ten bytes without over.
  const std::vector<std::tuple<int64_t, bool, std::string>> cases = {
      {10, false, "0123456789"}, {11, false, "0123456789"}, {9, true, "0123456789"}, {3, true, "0123"}, {0, true, "0"}};
  for (const auto& [limit, over, data] : cases) {
    auto f = ReadOnlyFile::Open(p);
    ASSERT_TRUE(f.ok());
    std::string got;
    auto r = f->ReadAllLimited(limit, &got);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, over) << "limit " << limit;
    EXPECT_EQ(got, data) << "limit " << limit;
  }
  // A file exactly at the limit is accepted; one byte larger fails with a size message.
  auto whole = base::ReadRegularFile(p, 10);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, "0123456789");
  auto small = base::ReadRegularFile(p, 9);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().text(), fmt::format("file {} is larger than 9 bytes", p));
}

TEST(ReadOnlyFileTest, ProcFilesReportingSizeZeroAreReadWhole) {
  // Files under /proc report a size of zero, so the read must go on to end of file rather than
  // trust that size.
  auto status = base::ReadRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST(Sha256StreamTest, MatchesOneShotDigest) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += fmt::format("{} ", i);
  base::Sha256Hasher h;
  // The 777-byte slices do not line up with SHA-256's 64-byte blocks, yet must give the one-shot
  // digest; the empty hasher checks the no-input case.
  for (size_t i = 0; i < data.size(); i += 777) h.Update(std::string_view(data).substr(i, 777));
  EXPECT_EQ(base::HexEncode(h.Sum()), guard::sha256FullHex(data));
  base::Sha256Hasher empty;
  EXPECT_EQ(base::HexEncode(empty.Sum()), guard::sha256FullHex(""));
}

}  // namespace
}  // namespace kelvor::localtools::read
