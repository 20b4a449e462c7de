/*
 * Matches each gateway acknowledgement to the task waiting on its result frame's reference. Each
 * reference is a key in one map of one-slot queues. Resolve, Unregister and FailAll first take
 * entries out under the lock and then wake WaitDrained; the slots are filled only after that.
 */
#include "remoteagent/result_acks.h"

#include <utility>

namespace kelvor::remoteagent {

// fetch_add returns the count before the increment, so adding one starts the references at 1, and
// the atomic keeps them distinct across threads without taking mu_.
std::string ResultAcks::NextRef() { return "res_" + std::to_string(seq_.fetch_add(1) + 1); }

std::shared_ptr<ResultAcks::Slot> ResultAcks::Register(const std::string& ref) {
  auto slot = std::make_shared<Slot>();
  base::MutexLock lock(mu_);
  slots_[ref] = slot;
  return slot;
}

void ResultAcks::Resolve(const std::string& ref, const std::string& call_id, bool ok, const std::string& error) {
  std::shared_ptr<Slot> slot;
  {
    base::MutexLock lock(mu_);
    auto it = slots_.find(ref);
    if (it == slots_.end()) return;
    slot = std::move(it->second);
    slots_.erase(it);
  }
  // Waiters are woken even when a slot was found after another entry was removed; WaitDrained
  // checks the map again itself.
  drained_.NotifyAll();
  slot->TryPut(protocol::CallResultAckPayload{call_id, ok, error});
}

void ResultAcks::Unregister(const std::string& ref) {
  {
    base::MutexLock lock(mu_);
    slots_.erase(ref);
  }
  drained_.NotifyAll();
}

void ResultAcks::FailAll() {
  std::map<std::string, std::shared_ptr<Slot>> old;
  {
    base::MutexLock lock(mu_);
    old.swap(slots_);
  }
  drained_.NotifyAll();
  for (auto& [ref, slot] : old) slot->TryPut(protocol::CallResultAckPayload{"", false, "websocket closed"});
}

void ResultAcks::WaitDrained(std::chrono::steady_clock::time_point deadline) {
  base::MutexLock lock(mu_);
  (void)drained_.WaitUntil(lock, deadline, [this]() REQUIRES(mu_) { return slots_.empty(); });  // bounded either way
}

}  // namespace kelvor::remoteagent
