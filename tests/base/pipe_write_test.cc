#include "base/pipe_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/rlimit.h"

namespace kelvor::base {
namespace {

using namespace std::chrono_literals;

// A pipe whose write end does not block, and its capacity filled.
struct FullPipe {
  UniqueFd ends[2];
  size_t filled = 0;
  FullPipe() {
    EXPECT_EQ(MakePipe(ends), 0);
    SetNonBlocking(ends[1].get());
    const std::string chunk(4096, 'f');
    for (ssize_t n; (n = write(ends[1].get(), chunk.data(), chunk.size())) > 0;) filled += static_cast<size_t>(n);
  }
  // Reads everything written so far and more, until `total` bytes came.
  void Drain(size_t total) {
    std::vector<char> buf(1 << 16);
    for (size_t got = 0; got < total;) {
      ssize_t n = ReadRetry(ends[0].get(), buf.data(), buf.size());
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
  }
};

TEST(PipeWriteTest, WriteUntilWokenWaitsForRoomAndStopsWhenWoken) {
  {
    FullPipe p;
    const std::string data(100000, 'd');
    std::thread reader([&] { p.Drain(p.filled + data.size()); });
    const WriteOutcome w = WriteUntilWoken(p.ends[1].get(), data, -1, Clock::now() + 20s);
    reader.join();
    EXPECT_EQ(w.status, WriteStatus::kDone);
    EXPECT_EQ(w.written, data.size());
  }
  {
    FullPipe p;
    UniqueFd wake[2];
    ASSERT_EQ(MakePipe(wake, O_NONBLOCK), 0);
    ASSERT_EQ(write(wake[1].get(), "x", 1), 1);
    const WriteOutcome w = WriteUntilWoken(p.ends[1].get(), "more", wake[0].get(), Clock::now() + 20s);
    EXPECT_EQ(w.status, WriteStatus::kCanceled);
    EXPECT_EQ(w.written, 0u);
  }
  {
    FullPipe p;
    p.ends[0].reset();  // the reader is gone: EPIPE, never a SIGPIPE
    const WriteOutcome w = WriteUntilWoken(p.ends[1].get(), "more", -1, Clock::now() + 20s);
    EXPECT_EQ(w.status, WriteStatus::kFailed);
    EXPECT_EQ(w.errnum, EPIPE);
    EXPECT_FALSE(IsResourceShortage(w.errnum));
  }
}

// A reader that is gone fails the write with EPIPE because the process
// ignores SIGPIPE, not because the writing thread blocked it: the mask is
// left as it was.
TEST(PipeWriteTest, BrokenPipeFailsWithoutTouchingTheSignalMask) {
  std::thread writer([] {
    sigset_t before, after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    UniqueFd ends[2];
    ASSERT_EQ(MakePipe(ends, O_NONBLOCK), 0);
    ends[0].reset();
    EXPECT_EQ(WriteNoSigpipe(ends[1].get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
  });
  writer.join();
}

// With every descriptor taken, a write that needs none still goes out; the
// one that makes a wake pipe of its own fails for want of one.
TEST(PipeWriteTest, WriteUntilWokenNeedsNoDescriptor) {
  UniqueFd ends[2];
  ASSERT_EQ(MakePipe(ends, O_NONBLOCK), 0);
  auto lim = OpenFileLimit();
  ASSERT_TRUE(lim.ok()) << lim.error().text();
  rlimit low = *lim;
  low.rlim_cur = 256;  // quick to exhaust; our own descriptors lie below it
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<UniqueFd> taken;
  for (;;) {
    UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
      EXPECT_EQ(errno, EMFILE);
      break;
    }
    taken.push_back(std::move(fd));
  }
  const WriteOutcome direct = WriteUntilWoken(ends[1].get(), "line\n", -1, Clock::now() + 20s);
  const WriteOutcome own_pipe = WriteWithDeadline(Context::Background(), ends[1].get(), "line\n", Clock::now() + 20s);
  taken.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &*lim), 0);

  EXPECT_EQ(direct.status, WriteStatus::kDone);
  EXPECT_EQ(own_pipe.status, WriteStatus::kFailed);
  EXPECT_EQ(own_pipe.errnum, EMFILE);
  EXPECT_EQ(own_pipe.written, 0u);
  EXPECT_TRUE(IsResourceShortage(own_pipe.errnum));
}

}  // namespace
}  // namespace kelvor::base
