/*
 * Keeps one waiter per frame reference, either a one-slot queue or a callback, in a map under mu_.
 * Resolve, Unregister and FailAll take entries out under the lock, wake WaitDrained through
 * drained_, and only then tell the waiter with the lock released.
 */
#include "remoteagent/channel/result_acks.h"

#include <utility>

namespace kelvor::remoteagent::channel {

// fetch_add returns the old count, so the first reference is "res_1".
std::string ResultAcks::NextRef() { return "res_" + std::to_string(seq_.fetch_add(1) + 1); }

void ResultAcks::Waiter::Tell(protocol::CallResultAckPayload ack) {
  if (slot) {
    slot->TryPut(std::move(ack));
  } else if (callback) {
    callback(std::move(ack));
  }
}

std::shared_ptr<ResultAcks::Slot> ResultAcks::Register(const std::string& ref) {
  auto slot = std::make_shared<Slot>();
  base::MutexLock lock(mu_);
  // Assignment replaces any earlier waiter for this ref, and that waiter is never told.
  slots_[ref] = Waiter{slot, nullptr};
  return slot;
}

void ResultAcks::Register(const std::string& ref, Callback callback) {
  base::MutexLock lock(mu_);
  slots_[ref] = Waiter{nullptr, std::move(callback)};
}

void ResultAcks::Resolve(const std::string& ref, const std::string& call_id, bool ok, const std::string& error) {
  Waiter waiter;
  {
    base::MutexLock lock(mu_);
    auto it = slots_.find(ref);
    if (it == slots_.end()) return;
    // Moved out and erased under the lock, so a second Resolve for the same ref finds nothing.
    waiter = std::move(it->second);
    slots_.erase(it);
  }
  drained_.NotifyAll();
  waiter.Tell(protocol::CallResultAckPayload{call_id, ok, error});
}

bool ResultAcks::Unregister(const std::string& ref) {
  bool erased;
  {
    base::MutexLock lock(mu_);
    erased = slots_.erase(ref) > 0;
  }
  drained_.NotifyAll();
  return erased;
}

void ResultAcks::FailAll() {
  std::map<std::string, Waiter> old;
  {
    base::MutexLock lock(mu_);
    // Registrations made after the swap land in the emptied map and are not failed here.
    old.swap(slots_);
  }
  drained_.NotifyAll();
  for (auto& [ref, waiter] : old) waiter.Tell(protocol::CallResultAckPayload{"", false, "websocket closed"});
}

void ResultAcks::WaitDrained(std::chrono::steady_clock::time_point deadline) {
  base::MutexLock lock(mu_);
  (void)drained_.WaitUntil(lock, deadline, [this]() REQUIRES(mu_) { return slots_.empty(); });  // bounded either way
}

}  // namespace kelvor::remoteagent::channel
