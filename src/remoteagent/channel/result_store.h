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
// Safe for concurrent use; its one lock is never held across a delivery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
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

class ResultStore {
 public:
  enum class State {
    kAbsent,      // nothing kept for the call
    kKept,        // kept, no attempt under way
    kDelivering,  // an attempt has it
  };

  ResultStore(size_t max_results, size_t max_bytes);

  // Keeps `r`, replacing what was kept for its call. Returns the calls whose
  // waiting results were dropped to stay within the bounds, oldest first;
  // the newest result and results under an attempt are never among them.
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

  const size_t max_results_;
  const size_t max_bytes_;
  mutable base::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::map<uint64_t, std::string> order_ GUARDED_BY(mu_);  // by age
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  size_t bytes_ GUARDED_BY(mu_) = 0;
  size_t waiting_ GUARDED_BY(mu_) = 0;        // entries with no attempt under way
  size_t waiting_bytes_ GUARDED_BY(mu_) = 0;  // and what they cost
};

}  // namespace kelvor::remoteagent::channel
