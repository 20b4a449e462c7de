/*
 * Tests MkdirAll and ReadRegularFile in a fresh temporary directory for each test: SetUp creates
 * it with mkdtemp, P builds paths inside it, Write fills files, and TearDown removes the whole
 * tree. Both the success paths and the exact error texts are checked; each text names the failing
 * step (mkdir, open or read) and a path.
 */
#include "base/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kelvor::base {
namespace {

class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvor-fileutil-XXXXXX";
    // mkdtemp fills in the trailing XXXXXX of tmpl in place, so dir_ is read from tmpl only after
    // the call succeeds. A fatal failure in SetUp skips the test body.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
  std::string dir_;
};

TEST_F(FileUtilTest, MkdirAllAcceptsExistingDirectoriesAndRefusesFiles) {
  // A false Error means success. MkdirAll creates every missing parent, and calling it again on
  // the existing tree also succeeds.
  EXPECT_FALSE(MkdirAll(P("d1/d2/d3"), 0755));
  EXPECT_TRUE(std::filesystem::is_directory(P("d1/d2/d3")));
  EXPECT_FALSE(MkdirAll(P("d1/d2/d3"), 0755));
  Write(P("plain"), "x");
  Error err = MkdirAll(P("plain"), 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "mkdir " + P("plain") + ": not a directory");
  // The error names the path component that is a plain file, not the full requested path, so both
  // texts hold P("plain").
  err = MkdirAll(P("plain/below"), 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "mkdir " + P("plain") + ": not a directory");
}

TEST_F(FileUtilTest, ReadRegularFileReadsWholeFilesAndRefusesTheRest) {
  std::string big(200000, 'z');
  Write(P("big"), big);
  auto r = ReadRegularFile(P("big"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, big);

  auto missing = ReadRegularFile(P("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().text(), "open " + P("missing") + ": no such file or directory");

  auto dir = ReadRegularFile(dir_);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), "read " + dir_ + ": is a directory");

  // A FIFO without a writer must not block the read.
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  auto fifo = ReadRegularFile(P("fifo"));
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().text(), "read " + P("fifo") + ": not a regular file");
}

}  // namespace
}  // namespace kelvor::base
