/*
 * Each Enter raises a count of passes out under one mutex, and records whether the gate was
 * already closed. A destroyed pass that was not moved from lowers the count and wakes every
 * waiter. Close sets the flag, then waits for the count to reach zero.
 */
#include "localtools/exec/start_gate.h"

namespace kelvor::localtools::exec {

StartGate::Pass::~Pass() {
  if (gate_ != nullptr) gate_->leave();
}

StartGate::Pass StartGate::Enter() {
  base::MutexLock lk(mu_);
  out_++;
  return Pass(this, closed_);
}

void StartGate::leave() {
  {
    base::MutexLock lk(mu_);
    out_--;
  }
  cv_.NotifyAll();
}

bool StartGate::Close(std::chrono::milliseconds bound) {
  base::MutexLock lk(mu_);
  closed_ = true;
  return cv_.WaitFor(lk, bound, [this]() REQUIRES(mu_) { return out_ == 0; });
}

bool StartGate::closed() const {
  base::MutexLock lk(mu_);
  return closed_;
}

}  // namespace kelvor::localtools::exec
