#include "remoteagent/agent_call_ledger.h"

#include <algorithm>
#include <utility>

namespace kelvor::remoteagent {

CallLedger::Admission CallLedger::Admit(const std::string& id, const std::string& origin_instance) {
  base::MutexLock lock(mu_);
  // A call under way is never taken twice, whatever the window says.
  if (taken_.count(id) != 0 || !seen_set_.insert(id).second) return {};
  seen_order_.push_back(id);
  if (seen_order_.size() > kSeenCallWindow) {
    seen_set_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  Admission a;
  a.offer = Offer::kTaken;
  a.ticket = ++tickets_;
  Entry& e = taken_[id];
  e.ticket = a.ticket;
  e.origin_instance = origin_instance;
  if (auto it = pre_cancelled_.find(id); it != pre_cancelled_.end()) {
    a.offer = Offer::kPreCancelled;
    a.reason = std::move(it->second);
    pre_cancelled_.erase(it);
    std::erase(pre_cancel_order_, id);
    e.cancelled = true;
  }
  return a;
}

void CallLedger::forgetIDLocked(const std::string& id) {
  // The newest end: a withdrawn id was admitted a moment ago.
  auto it = std::find(seen_order_.rbegin(), seen_order_.rend(), id);
  if (it == seen_order_.rend()) return;
  seen_order_.erase(std::next(it).base());
  seen_set_.erase(id);
}

bool CallLedger::Withdraw(const std::string& id, uint64_t ticket) {
  base::MutexLock lock(mu_);
  auto it = taken_.find(id);
  if (it == taken_.end() || it->second.ticket != ticket) return true;
  if (it->second.cancelled) return false;
  taken_.erase(it);
  forgetIDLocked(id);
  return true;
}

bool CallLedger::Waiting(const std::string& id, uint64_t ticket) const {
  base::MutexLock lock(mu_);
  auto it = taken_.find(id);
  return it != taken_.end() && it->second.ticket == ticket && !it->second.started && !it->second.cancelled;
}

bool CallLedger::Start(const std::string& id, uint64_t ticket, base::CancelFunc cancel) {
  base::MutexLock lock(mu_);
  auto it = taken_.find(id);
  if (it == taken_.end() || it->second.ticket != ticket || it->second.started || it->second.cancelled) return false;
  it->second.started = true;
  it->second.cancel = std::move(cancel);
  return true;
}

CallLedger::Cancellation CallLedger::Cancel(const std::string& id, const std::string& reason) {
  base::MutexLock lock(mu_);
  Cancellation c;
  if (auto it = taken_.find(id); it != taken_.end()) {
    Entry& e = it->second;
    if (e.cancelled) return c;  // a second cancellation changes nothing
    e.cancelled = true;
    c.ticket = e.ticket;
    if (e.started) {
      c.what = Cancelled::kRunning;
      c.cancel = std::move(e.cancel);
    } else {
      c.what = Cancelled::kWaiting;
      c.origin_instance = e.origin_instance;
    }
    return c;
  }
  if (pre_cancelled_.emplace(id, reason).second) {
    pre_cancel_order_.push_back(id);
    if (pre_cancel_order_.size() > kPreCancelWindow) {
      pre_cancelled_.erase(pre_cancel_order_.front());
      pre_cancel_order_.pop_front();
    }
  }
  return c;
}

void CallLedger::Finish(const std::string& id, uint64_t ticket) {
  base::MutexLock lock(mu_);
  auto it = taken_.find(id);
  if (it != taken_.end() && it->second.ticket == ticket) taken_.erase(it);
}

bool CallLedger::Taken(const std::string& id) const {
  base::MutexLock lock(mu_);
  return taken_.count(id) != 0;
}

}  // namespace kelvor::remoteagent
