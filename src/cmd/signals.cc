#include "cmd/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <system_error>

namespace kelvor::cmd {

namespace {

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

base::Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(bool ignore_interrupt) {
  sigset_t set = WatchedSignals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return base::Error::Errno("block signals", rc);
  }
  // Only a signal ends it: the context outlives the watcher.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background()).Release();
  std::unique_ptr<SignalWatcher> w(new SignalWatcher(ignore_interrupt, ctx, cancel));
  try {
    w->thread_ = std::thread([raw = w.get()] { raw->Loop(); });
  } catch (const std::system_error& e) {
    return base::Error::Errno("start signal watcher", e.code().value());
  }
  return w;
}

SignalWatcher::~SignalWatcher() { Stop(); }

void SignalWatcher::Loop() {
  const sigset_t set = WatchedSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (stopping_.load()) return;
    if (sig == SIGINT && ignore_interrupt_) continue;
    // The first signal ends the context; later ones are consumed until Stop,
    // so a second Ctrl+C while the engine closes does not kill the process.
    int expected = 0;
    if (received_.compare_exchange_strong(expected, sig)) cancel_();
  }
}

void SignalWatcher::Stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // Wakes sigwait: SIGTERM is blocked everywhere, so a thread-directed one
  // stays pending for the watcher until it takes it.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace kelvor::cmd
