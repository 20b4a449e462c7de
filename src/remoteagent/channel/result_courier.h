// ResultCourier takes each call's result to the gateway: the result is
// sanitised and kept until the gateway has stored it, sealed when the
// envelope key is usable, and sent over the tunnel with an
// acknowledgement, else posted over HTTP (a sealed result the gateway
// cannot store is replaced there by a "failed" record). Kept results go
// again when the tunnel is ready again (RedeliverKept), when their call is
// offered again (DeliverKept), or after another result was stored (an
// attempt that ran out of time under load, while the gateway stays
// reachable).
//
// Every delivery is one attempt, which never waits on the thread that
// starts it: the frame leaves there, the acknowledgement, the end of its
// wait or the tunnel's close ends the wait for it, and the HTTP fallback
// runs on a thread the caller offers. A result is under one attempt at a
// time. The blocking entries (UpdateCallResult, DeliverKept, RedeliverKept)
// start an attempt and wait for its end, running its HTTP fallback
// themselves.
//
// Safe for concurrent use. It has no thread of its own; its lock guards
// only the count of attempts under way, which Stop waits for, and is never
// held across a request, a callback or a log line. The kept results have
// their own lock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "env/env.h"
#include "mcp/types.h"
#include "remoteagent/channel/channel_settings.h"
#include "remoteagent/channel/gateway_session.h"
#include "remoteagent/channel/result_sink.h"
#include "remoteagent/channel/result_store.h"
#include "remoteagent/channel/tunnel.h"
#include "remoteagent/device/logger.h"

namespace kelvor::remoteagent::channel {

namespace internal {

// The HTTP body that stores a sealed result, cut where its envelope text
// goes: head, the envelope, tail is the JSON of the CompleteCallRequest
// with that envelope and no plain result (JSON never escapes an envelope's
// characters).
struct SealedBodyParts {
  std::string head, tail;
};
SealedBodyParts SealedResultBody(const std::string& status, const std::string& error_message,
                                 const std::string& origin_instance);

}  // namespace internal

class ResultCourier {
 public:
  struct Deps {
    GatewaySession* session = nullptr;  // the two outlive the courier
    Tunnel* tunnel = nullptr;
    env::Env* env = nullptr;  // the clock of every wait; outlives the courier
    ChannelLimits limits;
    base::Context life;  // ends when the channel stops
    device::AgentLogger logger;
    // Asks for RedeliverKept to run once, off the caller's thread: after a
    // result was stored while others wait for another attempt.
    std::function<void()> redeliver;
  };
  // Runs a task that may wait (the HTTP fallback) off the caller's thread.
  using Offload = ResultSink::Offload;
  using Done = std::function<void(base::Error)>;

  explicit ResultCourier(Deps deps);
  // Stop.
  ~ResultCourier();
  ResultCourier(const ResultCourier&) = delete;
  ResultCourier& operator=(const ResultCourier&) = delete;

  // Keeps a call's result and delivers it, waiting for the end of the
  // attempt within `ctx` (see RemoteChannel::UpdateCallResult).
  base::Error UpdateCallResult(const base::Context& ctx, const std::string& call_id, const std::string& status,
                               std::optional<mcp::CallToolResult> result, const std::string& error_message,
                               const std::string& origin_instance);
  // UpdateCallResult without waiting for the gateway: the result is kept,
  // sealed and its frame sent on the caller's thread; `done` gets what
  // UpdateCallResult would have returned, once, on the thread that learns
  // it (the tunnel's reader for an acknowledgement, the deadline's for a
  // wait that ran out, an offloaded task for the HTTP fallback). The whole
  // attempt is bounded by `bound` within `parent`.
  void UpdateCallResultAsync(const base::Context& parent, milliseconds bound, const std::string& call_id,
                             const std::string& status, std::optional<mcp::CallToolResult> result,
                             const std::string& error_message, const std::string& origin_instance, Offload offload,
                             Done done);
  // One attempt at the kept result of a call, waited for within `ctx`;
  // nothing when none is kept or another attempt has it.
  base::Error DeliverKept(const base::Context& ctx, const std::string& call_id);
  // Delivers every kept result, oldest first, while the tunnel stays ready.
  void RedeliverKept();
  // What is kept of the call's result: nothing, the result (waiting, or
  // under an attempt), or the mark that it was dropped unstored.
  ResultStore::State ResultState(const std::string& call_id) const { return results_.StateOf(call_id); }

  // Waits until every attempt under way has ended and told its `done`
  // (bounded by their own bounds: a closed tunnel ends the acknowledgement
  // waits at once). Idempotent.
  void Stop();

 private:
  struct Outgoing;
  struct DeliveryOutcome;
  struct Attempt;
  class Waiter;

  // Keeps a result and begins an attempt at it (null: another has it).
  std::shared_ptr<const KeptResult> keepResult(const std::string& call_id, const std::string& status,
                                               std::optional<mcp::CallToolResult> result,
                                               const std::string& error_message, const std::string& origin_instance);
  // The one attempt at `kept` (handed out by the kept results), bounded by
  // `deadline` within `parent`; `done` is told its outcome once.
  void attempt(std::shared_ptr<const KeptResult> kept, const base::Context& parent, base::Clock::time_point deadline,
               Offload offload, Done done);
  // An attempt started and waited for within `ctx`, its HTTP fallback run
  // on this thread.
  base::Error attemptAndWait(std::shared_ptr<const KeptResult> kept, const base::Context& ctx);
  // The HTTP fallback after the tunnel failed with `ws_err`, offloaded.
  void fallBack(const std::shared_ptr<Attempt>& a, base::Error ws_err);
  void finish(Attempt& a, DeliveryOutcome out);
  // One of an attempt's two holds on the courier lets go: its end, or the
  // thread that began it, once it has left attempt().
  void leave();
  Outgoing prepareResult(const KeptResult& kept);
  // The result frame's payload, or why the tunnel cannot take it.
  base::Result<std::string> resultFrame(Outgoing& out);
  DeliveryOutcome postResult(const base::Context& ctx, const KeptResult& kept, Outgoing& out,
                             const base::Error& ws_err);

  GatewaySession* const session_;
  Tunnel* const tunnel_;
  env::Env* const env_;
  const ChannelLimits limits_;
  const base::Context life_;
  device::AgentLogger logger_;
  const std::function<void()> redeliver_;

  ResultStore results_;
  base::Mutex mu_;
  base::CondVar ended_;  // a hold was let go
  // Two holds for each attempt under way: its end, and the thread that
  // began it until that has left attempt().
  size_t under_way_ GUARDED_BY(mu_) = 0;
};

}  // namespace kelvor::remoteagent::channel
