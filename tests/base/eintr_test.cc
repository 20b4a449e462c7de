#include "base/eintr.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"

namespace kelvor::base {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  long rc;
  int err;
};

// A call that fails with EINTR is made again; any other outcome is the
// caller's, its errno as the call left it, whatever came before it.
TEST(EintrTest, RetriesOnlyTheInterruptedFailures) {
  struct Case {
    const char* name;
    std::vector<Outcome> outcomes;  // what each try gives, in order
    size_t tries;                   // how many RetryOnEintr makes
  };
  const Case cases[] = {
      {"success at once", {{7, 0}}, 1},
      {"zero is a success", {{0, EINTR}}, 1},
      {"interrupted twice, then a count", {{-1, EINTR}, {-1, EINTR}, {3, 0}}, 3},
      {"another failure at once", {{-1, EBADF}}, 1},
      {"interrupted, then another failure", {{-1, EINTR}, {-1, EAGAIN}, {5, 0}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t tries = 0;
    const long rc = RetryOnEintr([&] {
      const Outcome& o = c.outcomes.at(tries++);
      errno = o.err;
      return o.rc;
    });
    const Outcome& last = c.outcomes[c.tries - 1];
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(rc, last.rc);
    EXPECT_EQ(errno, last.err);
  }
}

// The call's own type comes back, and a wait with a deadline can compute
// its time left anew on each try, since the whole function runs again.
TEST(EintrTest, PassesTheResultThroughAndRunsTheWholeCallEachTry) {
  static_assert(std::is_same_v<decltype(RetryOnEintr([] { return ssize_t{1}; })), ssize_t>);
  static_assert(std::is_same_v<decltype(RetryOnEintr([] { return 1L; })), long>);
  std::vector<int> timeouts;
  int left = 30;
  const int rc = RetryOnEintr([&] {
    timeouts.push_back(left);
    left -= 10;
    errno = left > 0 ? EINTR : 0;
    return left > 0 ? -1 : 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(timeouts, (std::vector<int>{30, 20, 10}));
}

TEST(EintrTest, InterruptedBySignalIsAFailureWithEintrOnly) {
  errno = EINTR;
  EXPECT_TRUE(InterruptedBySignal(-1));
  EXPECT_FALSE(InterruptedBySignal(0));
  EXPECT_FALSE(InterruptedBySignal(ssize_t{4}));
  errno = EIO;
  EXPECT_FALSE(InterruptedBySignal(-1L));
}

std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

// A blocking read on a pipe, interrupted for real by a signal whose handler
// does not ask the kernel to restart the call: the read fails with EINTR
// each time, and RetryOnEintr reads on until the bytes come.
TEST(EintrTest, ABlockingReadInterruptedBySignalsStillGetsItsBytes) {
  UniqueFd ends[2];
  ASSERT_EQ(MakePipe(ends), 0);
  struct sigaction on_signal {};
  on_signal.sa_handler = CountSignal;
  sigemptyset(&on_signal.sa_mask);
  on_signal.sa_flags = 0;  // no SA_RESTART
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR2, &on_signal, &before), 0);

  const pthread_t reader = pthread_self();
  std::atomic<int> tries{0};
  std::atomic<bool> returned{false};
  std::thread interrupter([&] {
    // Signals the reader until it has been interrupted twice and tried a
    // third time, then gives it its byte; bounded, should it never block.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (tries.load() < 3 && !returned.load() && std::chrono::steady_clock::now() < give_up) {
      pthread_kill(reader, SIGUSR2);
      std::this_thread::sleep_for(1ms);
    }
    (void)!write(ends[1].get(), "x", 1);
  });
  char got = 0;
  const ssize_t n = RetryOnEintr([&] {
    tries++;
    return ::read(ends[0].get(), &got, 1);
  });
  const int read_errno = errno;
  returned = true;
  interrupter.join();
  // Every signal sent reached its handler before the read returned: the
  // handler may now go.
  ASSERT_EQ(sigaction(SIGUSR2, &before, nullptr), 0);

  EXPECT_EQ(n, 1) << "errno " << read_errno;
  EXPECT_EQ(got, 'x');
  EXPECT_GE(tries.load(), 3);
  EXPECT_GE(g_signals.load(), 2);
}

}  // namespace
}  // namespace kelvor::base
