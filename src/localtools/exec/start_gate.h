// Keeps a shutdown from missing a child that is just being started. A start
// takes a pass before it spawns and gives it back once the child is held
// where the shutdown looks for it; Close marks the gate closed and waits a
// bounded time for the passes out. Without it, a child spawned while the
// server closes could be registered after the shutdown's kill and outlive
// the process, which exits right after. Safe for concurrent use.
#pragma once

#include <chrono>

#include "base/mutex.h"

namespace kelvor::localtools::exec {

class StartGate {
 public:
  // One start under way; given back when destroyed.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(other.gate_), closed_(other.closed_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    ~Pass();
    // The gate was closed when the pass was taken: the caller starts
    // nothing, or stops at once what it starts.
    bool closed() const { return closed_; }

   private:
    friend class StartGate;
    Pass(StartGate* gate, bool closed) : gate_(gate), closed_(closed) {}
    StartGate* gate_;
    bool closed_;
  };

  Pass Enter();
  // Closes the gate and waits until every pass is back or `bound` has
  // passed; false when passes were still out then.
  bool Close(std::chrono::milliseconds bound);
  bool closed() const;

 private:
  void leave();

  mutable base::Mutex mu_;
  base::CondVar cv_;
  int out_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kelvor::localtools::exec
