#include "base/record_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file.h"
#include "testutil/temp_dir.h"

namespace kelvor::base {
namespace {

using testutil::TempDir;

// Runs `body` (async-signal-safe calls only) in a child of fork and returns
// its exit status.
template <class F>
int InAChild(F body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a child: 0 when the lock of `path` is free, 1 when the parent holds
// it, 2 for another holder; 10 + errno of a lock attempt when `take`.
int Probe(const std::string& path, bool take = false) {
  return InAChild([&] {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return 9;
    if (take) {
      const int e = LockWholeFile(fd);
      return e == 0 ? 0 : 10 + (e == EAGAIN || e == EACCES ? 1 : 2);
    }
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &lk) != 0) return 8;
    if (lk.l_type == F_UNLCK) return 0;
    return lk.l_pid == ::getppid() ? 1 : 2;
  });
}

TEST(RecordLockTest, AHeldLockNamesItsHolderToOthersAndCannotBeTakenTwice) {
  TempDir tmp;
  const std::string path = tmp.Write("marker", "1\n");
  auto fd = Open(path, O_RDWR);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  EXPECT_EQ(Probe(path), 0);
  auto free_now = WholeFileLockHolder(fd->get());
  ASSERT_TRUE(free_now.ok()) << free_now.error().text();
  EXPECT_FALSE(free_now->has_value());

  ASSERT_EQ(LockWholeFile(fd->get()), 0);
  EXPECT_EQ(Probe(path), 1);
  EXPECT_EQ(Probe(path, /*take=*/true), 11);
  // The caller's own lock never counts against it.
  auto own = WholeFileLockHolder(fd->get());
  ASSERT_TRUE(own.ok()) << own.error().text();
  EXPECT_FALSE(own->has_value());
  EXPECT_EQ(LockWholeFile(fd->get()), 0);

  // Another process asks with a read-only descriptor and learns the holder.
  const int seen = InAChild([&] {
    const int ro = ::open(path.c_str(), O_RDONLY);
    auto holder = WholeFileLockHolder(ro);
    return holder.ok() && holder->has_value() && **holder == ::getppid() ? 0 : 1;
  });
  EXPECT_EQ(seen, 0);

  fd->reset();
  EXPECT_EQ(Probe(path), 0);
}

// The lock belongs to the process: closing any other descriptor of the file
// there ends it, which is why a holder never opens its file again.
TEST(RecordLockTest, ClosingAnyDescriptorOfTheFileEndsTheLock) {
  TempDir tmp;
  const std::string path = tmp.Write("marker", "1\n");
  auto fd = Open(path, O_RDWR);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  ASSERT_EQ(LockWholeFile(fd->get()), 0);
  EXPECT_EQ(Probe(path), 1);
  { auto again = Open(path, O_RDONLY); }
  EXPECT_EQ(Probe(path), 0);
}

TEST(RecordLockTest, AWriteLockNeedsADescriptorOpenForWriting) {
  TempDir tmp;
  const std::string path = tmp.Write("marker", "1\n");
  auto fd = Open(path, O_RDONLY);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  EXPECT_EQ(LockWholeFile(fd->get()), EBADF);
  EXPECT_EQ(WholeFileLockHolder(-1).error().text(), "fcntl F_GETLK: bad file descriptor");
}

}  // namespace
}  // namespace kelvor::base
