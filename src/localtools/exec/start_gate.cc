#include "localtools/exec/start_gate.h"

namespace kelvor::localtools::exec {

StartGate::Pass::~Pass() {
  if (gate_ != nullptr) gate_->leave();
}

StartGate::Pass StartGate::Enter() {
  std::lock_guard<std::mutex> lk(mu_);
  out_++;
  return Pass(this, closed_);
}

void StartGate::leave() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    out_--;
  }
  cv_.notify_all();
}

bool StartGate::Close(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lk(mu_);
  closed_ = true;
  return cv_.wait_for(lk, bound, [this] { return out_ == 0; });
}

bool StartGate::closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

}  // namespace kelvor::localtools::exec
