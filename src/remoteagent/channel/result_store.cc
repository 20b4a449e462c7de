/*
 * Keeps each call's answer in a map keyed by call id, beside a sequence-numbered age index, until
 * Done reports it stored. Keep evicts the oldest waiting entries past the count or byte bounds and
 * records their ids in a bounded lost set. Begin and Done bracket one attempt per result by
 * flipping the entry's delivering flag, which moves its cost out of and back into the waiting
 * totals that eviction checks.
 */
#include "remoteagent/channel/result_store.h"

#include <utility>

namespace kelvor::remoteagent::channel {

ResultStore::ResultStore(size_t max_results, size_t max_bytes, size_t max_lost_ids, size_t max_lost_id_bytes)
    : max_results_(max_results),
      max_bytes_(max_bytes),
      max_lost_ids_(max_lost_ids),
      max_lost_id_bytes_(max_lost_id_bytes) {}

void ResultStore::rememberLostLocked(const std::string& call_id) {
  auto [it, added] = lost_.insert(call_id);
  // A duplicate id changes nothing, so neither the order nor the byte count grows twice.
  if (!added) return;
  // An unordered_set element keeps its address across rehashing, so this pointer stays valid until
  // the id is erased.
  lost_order_.push_back(&*it);
  lost_bytes_ += call_id.size();
  // At least the newest id always stays: with max_lost_ids 2, a third id evicts the first, but one
  // oversized id is kept alone.
  while (lost_order_.size() > 1 && (lost_order_.size() > max_lost_ids_ || lost_bytes_ > max_lost_id_bytes_)) {
    auto oldest = lost_.find(*lost_order_.front());
    lost_order_.pop_front();
    lost_bytes_ -= oldest->size();
    lost_.erase(oldest);
  }
}

void ResultStore::eraseLocked(std::map<std::string, Entry>::iterator it) {
  order_.erase(it->second.seq);
  bytes_ -= it->second.result->bytes;
  // Begin already took an entry under an attempt out of the waiting totals.
  if (!it->second.delivering) {
    --waiting_;
    waiting_bytes_ -= it->second.result->bytes;
  }
  entries_.erase(it);
}

std::vector<std::string> ResultStore::Keep(KeptResult r) {
  auto kept = std::make_shared<const KeptResult>(std::move(r));
  std::vector<std::string> dropped;
  base::MutexLock lock(mu_);
  if (auto it = entries_.find(kept->call_id); it != entries_.end()) eraseLocked(it);
  const uint64_t seq = ++seq_;
  entries_[kept->call_id] = Entry{seq, kept, false};
  order_[seq] = kept->call_id;
  bytes_ += kept->bytes;
  ++waiting_;
  waiting_bytes_ += kept->bytes;
  // Only results waiting for an attempt are dropped: one being delivered is
  // held by its attempt anyway, and dropping it would lose it should that
  // attempt fail while the gateway is reachable.
  for (auto at = order_.begin(); at != order_.end() && (waiting_ > max_results_ || waiting_bytes_ > max_bytes_);) {
    auto entry = entries_.find(at->second);
    // The iterator moves on before eraseLocked removes its node from order_.
    ++at;
    // Skipping the new entry keeps a single result larger than max_bytes.
    if (entry->second.delivering || entry->second.seq == seq) continue;
    dropped.push_back(entry->first);
    rememberLostLocked(entry->first);
    eraseLocked(entry);
  }
  return dropped;
}

ResultStore::State ResultStore::StateOf(const std::string& call_id) const {
  base::MutexLock lock(mu_);
  auto it = entries_.find(call_id);
  if (it == entries_.end()) return lost_.count(call_id) != 0 ? State::kLost : State::kAbsent;
  return it->second.delivering ? State::kDelivering : State::kKept;
}

std::shared_ptr<const KeptResult> ResultStore::Begin(const std::string& call_id) {
  base::MutexLock lock(mu_);
  auto it = entries_.find(call_id);
  if (it == entries_.end() || it->second.delivering) return nullptr;
  it->second.delivering = true;
  --waiting_;
  waiting_bytes_ -= it->second.result->bytes;
  return it->second.result;
}

void ResultStore::Done(const std::shared_ptr<const KeptResult>& attempt, bool stored) {
  if (!attempt) return;
  base::MutexLock lock(mu_);
  auto it = entries_.find(attempt->call_id);
  // Replaced by a newer answer, or dropped: that is no longer this attempt's.
  if (it == entries_.end() || it->second.result != attempt) return;
  if (stored) {
    eraseLocked(it);
  } else {
    // Returned to waiting without eviction; the bounds apply again at the next Keep.
    it->second.delivering = false;
    ++waiting_;
    waiting_bytes_ += it->second.result->bytes;
  }
}

std::vector<std::string> ResultStore::Waiting() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [seq, id] : order_) {
    if (!entries_.at(id).delivering) out.push_back(id);
  }
  return out;
}

bool ResultStore::AnyWaiting() const {
  base::MutexLock lock(mu_);
  return waiting_ > 0;
}

size_t ResultStore::size() const {
  base::MutexLock lock(mu_);
  return entries_.size();
}

size_t ResultStore::bytes() const {
  base::MutexLock lock(mu_);
  return bytes_;
}

}  // namespace kelvor::remoteagent::channel
