#include "cmd/signals.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

#include "base/spawn.h"

namespace kelvor::cmd {
namespace {

uint64_t MaskField(const std::string& status, const std::string& field) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << field << " in:\n" << status;
  return ~uint64_t{0};
}

uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }

// The watcher runs on a thread of its own here, so the block stays off the
// test runner's main thread.
TEST(SignalWatcherTest, BlockedSignalsDoNotReachChildren) {
  std::string status, error;
  bool ctx_done = true;
  int received = -1;
  std::thread t([&] {
    auto w = SignalWatcher::Start(/*ignore_interrupt=*/false);
    if (!w.ok()) {
      error = w.error().text();
      return;
    }
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    if (!sigismember(&mine, SIGINT) || !sigismember(&mine, SIGTERM)) error = "signals not blocked";

    base::SpawnOptions o;
    o.argv = {"/bin/cat", "/proc/self/status"};
    auto run = base::RunCapture(base::Context::Background(), o);
    if (!run.ok()) {
      error = run.error().text();
    } else {
      status = run->out;
    }
    (*w)->Stop();
    ctx_done = (*w)->context().Done();
    received = (*w)->received();
  });
  t.join();
  ASSERT_EQ(error, "");
  EXPECT_EQ(MaskField(status, "SigBlk"), 0u) << status;
  EXPECT_EQ(MaskField(status, "SigIgn") & (Bit(SIGINT) | Bit(SIGTERM) | Bit(SIGPIPE)), 0u) << status;
  // Stopping is not a signal: the context stays live.
  EXPECT_FALSE(ctx_done);
  EXPECT_EQ(received, 0);
}

}  // namespace
}  // namespace kelvor::cmd
