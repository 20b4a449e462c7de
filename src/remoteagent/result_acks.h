// ResultAcks pairs each result frame sent over the tunnel with the
// gateway's acknowledgement: a frame's reference ("res_" and a count) is
// registered before the frame goes out, the acknowledgement that names it
// is put in its one-slot queue, and a closed tunnel fails every waiting
// reference at once with "websocket closed".
//
// Safe for concurrent use. Its one lock guards the map only and is never
// held while a slot is written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "protocol/protocol.h"
#include "remoteagent/mailbox.h"

namespace kelvor::remoteagent {

class ResultAcks {
 public:
  using Slot = OneSlot<protocol::CallResultAckPayload>;

  // The next frame reference: "res_1", "res_2", ...
  std::string NextRef();
  // A slot for the acknowledgement of `ref`, replacing any earlier one.
  std::shared_ptr<Slot> Register(const std::string& ref);
  // Puts {call_id, ok, error} in the slot of `ref` and forgets it; a
  // reference without a slot is ignored.
  void Resolve(const std::string& ref, const std::string& call_id, bool ok, const std::string& error);
  void Unregister(const std::string& ref);
  // Every waiting slot gets {"", false, "websocket closed"}.
  void FailAll();
  // Waits until no reference waits, at most until `deadline`.
  void WaitDrained(std::chrono::steady_clock::time_point deadline);

 private:
  std::atomic<uint64_t> seq_{0};
  base::Mutex mu_;
  base::CondVar drained_;  // the map lost an entry
  std::map<std::string, std::shared_ptr<Slot>> slots_ GUARDED_BY(mu_);
};

}  // namespace kelvor::remoteagent
