// ResultStore keeps the result of each finished call from the agent's
// answer until the gateway has stored it, so that a result ready while the
// gateway cannot be reached is delivered once the channel is online again,
// or when the gateway offers the call again, instead of being lost. It is
// bounded: of the results waiting for an attempt, the newest `max_results`
// within `max_bytes`; older ones are dropped first (the caller says so in
// the log). A result under an attempt is never dropped: it is held by the
// attempt anyway, and a burst of large results in delivery must not cost
// the results whose attempt failed. A result is delivered
// by one attempt at a time: Begin hands it out, Done ends the attempt and
// forgets it once stored.
//
// The ids of the calls whose results were dropped unstored are remembered
// (ids only, the newest `max_lost_ids` within `max_lost_id_bytes`): such a
// call ran here, and when the gateway offers it again it is answered as
// lost, never run a second time.
//
// Safe for concurrent use; its one lock is never held across a delivery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"

#include "mcp/types.h"

namespace kelvor::remoteagent::channel {

// A call's answer as the channel delivers it: the sanitised result (or
// none) and the texts that go with it.
struct KeptResult {
  std::string call_id;
  std::string status;  // "completed" or "failed"
  std::optional<mcp::CallToolResult> result;
  std::string error_message;
  std::string origin_instance;
  size_t bytes = 0;  // what it costs to keep, as counted by the caller
};

inline constexpr size_t kMaxKeptResults = 256;
inline constexpr size_t kMaxKeptResultBytes = size_t{64} << 20;
// Ids of calls whose results were dropped: some 130 bytes each with their
// bookkeeping, so about 4 MiB at most.
inline constexpr size_t kMaxLostResultIds = 32768;
inline constexpr size_t kMaxLostResultIdBytes = size_t{2} << 20;

// The answer to a call offered again after its result was dropped.
inline constexpr std::string_view kLostResultText =
    "result lost: the call ran on this device, but its result was dropped before the gateway stored it; "
    "it is not run again";

class ResultStore {
 public:
  enum class State {
    kAbsent,      // nothing kept for the call
    kKept,        // kept, no attempt under way
    kDelivering,  // an attempt has it
    kLost,        // nothing kept: the call's result was dropped unstored
  };

  ResultStore(size_t max_results, size_t max_bytes, size_t max_lost_ids = kMaxLostResultIds,
              size_t max_lost_id_bytes = kMaxLostResultIdBytes);

  // Keeps `r`, replacing what was kept for its call. Returns the calls whose
  // waiting results were dropped to stay within the bounds, oldest first;
  // the newest result and results under an attempt are never among them.
  // Their ids are remembered as lost.
  std::vector<std::string> Keep(KeptResult r);

  State StateOf(const std::string& call_id) const;

  // The call's result for one delivery attempt, which ends with Done;
  // nothing when none is kept or another attempt has it.
  std::shared_ptr<const KeptResult> Begin(const std::string& call_id);
  // Ends the attempt: a stored result is forgotten; one that was not stays
  // kept for the next attempt (unless it was replaced meanwhile), within the
  // bounds again from the next Keep on.
  void Done(const std::shared_ptr<const KeptResult>& attempt, bool stored);

  // The calls whose results are kept with no attempt under way, oldest
  // first.
  std::vector<std::string> Waiting() const;
  bool AnyWaiting() const;
  size_t size() const;
  size_t bytes() const;

 private:
  struct Entry {
    uint64_t seq = 0;
    std::shared_ptr<const KeptResult> result;
    bool delivering = false;
  };
  void eraseLocked(std::map<std::string, Entry>::iterator it) REQUIRES(mu_);
  void rememberLostLocked(const std::string& call_id) REQUIRES(mu_);

  const size_t max_results_;
  const size_t max_bytes_;
  const size_t max_lost_ids_;
  const size_t max_lost_id_bytes_;
  mutable base::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::map<uint64_t, std::string> order_ GUARDED_BY(mu_);  // by age
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  size_t bytes_ GUARDED_BY(mu_) = 0;
  size_t waiting_ GUARDED_BY(mu_) = 0;        // entries with no attempt under way
  size_t waiting_bytes_ GUARDED_BY(mu_) = 0;  // and what they cost
  // The lost ids, and the same oldest first (pointing into the set, whose
  // elements stay where they are).
  std::unordered_set<std::string> lost_ GUARDED_BY(mu_);
  std::deque<const std::string*> lost_order_ GUARDED_BY(mu_);
  size_t lost_bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace kelvor::remoteagent::channel
