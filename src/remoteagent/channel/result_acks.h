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
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "protocol/protocol.h"
#include "remoteagent/channel/mailbox.h"

namespace kelvor::remoteagent::channel {

class ResultAcks {
 public:
  using Slot = OneSlot<protocol::CallResultAckPayload>;
  // Told the acknowledgement, once, on the thread that brings it (the
  // tunnel's reader, or the one failing them all); it must not wait.
  using Callback = std::function<void(protocol::CallResultAckPayload)>;

  // The next frame reference: "res_1", "res_2", ...
  std::string NextRef();
  // A slot for the acknowledgement of `ref`, replacing any earlier one.
  std::shared_ptr<Slot> Register(const std::string& ref);
  // The same with a callback in place of the slot.
  void Register(const std::string& ref, Callback callback);
  // Puts {call_id, ok, error} in the slot of `ref` and forgets it; a
  // reference without a slot is ignored.
  void Resolve(const std::string& ref, const std::string& call_id, bool ok, const std::string& error);
  // Forgets `ref`; false when it was not waiting (resolved, failed or
  // never registered).
  bool Unregister(const std::string& ref);
  // Every waiting slot gets {"", false, "websocket closed"}.
  void FailAll();
  // Waits until no reference waits, at most until `deadline`.
  void WaitDrained(std::chrono::steady_clock::time_point deadline);

 private:
  std::atomic<uint64_t> seq_{0};
  base::Mutex mu_;
  base::CondVar drained_;  // the map lost an entry
  struct Waiter {
    std::shared_ptr<Slot> slot;  // or, when null:
    Callback callback;
    void Tell(protocol::CallResultAckPayload ack);
  };
  std::map<std::string, Waiter> slots_ GUARDED_BY(mu_);
};

}  // namespace kelvor::remoteagent::channel
