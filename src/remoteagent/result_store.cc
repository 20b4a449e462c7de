/*
 * Holds finished results for later delivery, keyed by call id and bounded by a count and a byte
 * total, dropping the oldest first. order_ maps a rising sequence number to a call id, so its
 * first entry is always the oldest kept one, and bytes_ is the sum of the kept sizes. A delivery
 * claims an entry with Begin and ends with Done. Done removes the entry once it is stored, or else
 * releases it for a later attempt.
 */
#include "remoteagent/result_store.h"

#include <utility>

namespace kelvor::remoteagent {

ResultStore::ResultStore(size_t max_results, size_t max_bytes) : max_results_(max_results), max_bytes_(max_bytes) {}

// Removes an entry from entries_, order_ and bytes_ together so the three stay in step; callers
// hold mu_.
void ResultStore::eraseLocked(std::map<std::string, Entry>::iterator it) {
  order_.erase(it->second.seq);
  bytes_ -= it->second.result->bytes;
  entries_.erase(it);
}

std::vector<std::string> ResultStore::Keep(KeptResult r) {
  auto kept = std::make_shared<const KeptResult>(std::move(r));
  std::vector<std::string> dropped;
  base::MutexLock lock(mu_);
  // A second result for the same call replaces the first: its bytes are subtracted and it moves to
  // the newest position.
  if (auto it = entries_.find(kept->call_id); it != entries_.end()) eraseLocked(it);
  const uint64_t seq = ++seq_;
  entries_[kept->call_id] = Entry{seq, kept, false};
  order_[seq] = kept->call_id;
  bytes_ += kept->bytes;
  // The newest entry is never dropped, even when alone it exceeds max_bytes_. With max_results_ 2
  // and a third result kept, the oldest id is erased and returned to the caller.
  while (entries_.size() > 1 && (entries_.size() > max_results_ || bytes_ > max_bytes_)) {
    auto oldest = entries_.find(order_.begin()->second);
    dropped.push_back(oldest->first);
    eraseLocked(oldest);
  }
  return dropped;
}

ResultStore::State ResultStore::StateOf(const std::string& call_id) const {
  base::MutexLock lock(mu_);
  auto it = entries_.find(call_id);
  if (it == entries_.end()) return State::kAbsent;
  return it->second.delivering ? State::kDelivering : State::kKept;
}

std::shared_ptr<const KeptResult> ResultStore::Begin(const std::string& call_id) {
  base::MutexLock lock(mu_);
  auto it = entries_.find(call_id);
  // While an attempt is running, a second Begin gets nullptr, so each entry has at most one
  // delivery in flight.
  if (it == entries_.end() || it->second.delivering) return nullptr;
  it->second.delivering = true;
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
    it->second.delivering = false;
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

size_t ResultStore::size() const {
  base::MutexLock lock(mu_);
  return entries_.size();
}

size_t ResultStore::bytes() const {
  base::MutexLock lock(mu_);
  return bytes_;
}

}  // namespace kelvor::remoteagent
