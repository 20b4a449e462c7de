// Turns the interrupt (SIGINT) and termination (SIGTERM) signals into the end
// of a context, for the long-running local server.
//
// Start blocks both signals in the calling thread, so every thread started
// after it inherits the block and no thread is ever interrupted by them; one
// watching thread takes them with sigwait. Children started through
// base::Process get an empty signal mask and default dispositions, so the
// block never reaches them. Start must run before the process starts any
// other thread. Stop (or the destructor) ends the watching thread; the
// signals stay blocked, since the process is about to exit.
//
// With the interrupt ignored (the remote agent's child) SIGINT is consumed
// by the watcher and has no effect; it is not set to SIG_IGN, which spawned
// commands would inherit.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace kelvor::cmd {

class SignalWatcher {
 public:
  // Blocks the signals and starts watching. Fails when the thread cannot be
  // started.
  static base::Result<std::unique_ptr<SignalWatcher>> Start(bool ignore_interrupt);
  ~SignalWatcher();

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Ends when a watched signal arrives.
  const base::Context& context() const { return ctx_; }
  // The signal that ended the context, 0 while none has.
  int received() const { return received_.load(); }
  // Stops watching; safe to call more than once.
  void Stop();

 private:
  SignalWatcher(bool ignore_interrupt, base::Context ctx, base::CancelFunc cancel)
      : ignore_interrupt_(ignore_interrupt), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  void Loop();

  const bool ignore_interrupt_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> received_{0};
};

// Makes writes to a closed pipe fail with EPIPE instead of ending the process.
void IgnoreBrokenPipe();

}  // namespace kelvor::cmd
