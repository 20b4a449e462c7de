// CallInbox carries remote calls in and their results out. In: doorbells
// (from the tunnel, or from the pending list fetched when the tunnel is
// ready) run on a bounded queue of the inbox's own threads; a doorbell for
// this registered device takes its inline call or claims the call (three
// attempts, one claim token, ended by a new session), opens its arguments
// with the envelope key (once more after a bootstrap when they do not
// open), and hands it to the agent. Out: a result is sanitised, kept until
// the gateway has stored it, sealed when the key is usable, and sent over
// the tunnel with an acknowledgement, else posted over HTTP; kept results
// go again when the tunnel is ready again, when their call is offered
// again, or after another result was stored (an attempt that ran out of
// time under load, while the gateway stays reachable). A call offered again
// after its result was dropped unstored is answered "failed" as lost,
// never handed over to run again.
//
// A result may also go without a thread waiting for the gateway's
// acknowledgement (UpdateCallResultAsync).
//
// Safe for concurrent use. Owns the doorbell queue's threads and joins
// them at Stop. It has no lock of its own: the session and the tunnel keep
// the shared state, the kept results have theirs. on_call runs on a
// doorbell thread and must return at once; on_call_now runs on the thread
// that rings (the tunnel's socket thread) and must never wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/work_queue.h"
#include "env/env.h"
#include "mcp/types.h"
#include "protocol/protocol.h"
#include "remoteagent/channel/channel_settings.h"
#include "remoteagent/channel/gateway_session.h"
#include "remoteagent/channel/mailbox.h"
#include "remoteagent/channel/presence.h"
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

class CallInbox {
 public:
  struct Deps {
    GatewaySession* session = nullptr;  // the three outlive the inbox
    Tunnel* tunnel = nullptr;
    Presence* presence = nullptr;
    env::Env* env = nullptr;  // the clock of every wait and pause; outlives the inbox
    ChannelLimits limits;
    base::Context life;  // ends when the channel stops
    device::AgentLogger logger;
    ToolCallFunc on_call;  // empty: doorbells are dropped
    // Tried first, on the ringing thread, for a call inline with its
    // doorbell (see ChannelOptions::on_tool_call_now); may be empty.
    ToolCallNowFunc on_call_now;
    // Asks for RedeliverKept to run once, off the caller's thread: after a
    // result was stored while others wait for another attempt.
    std::function<void()> redeliver;
  };

  explicit CallInbox(Deps deps);
  // Stop.
  ~CallInbox();
  CallInbox(const CallInbox&) = delete;
  CallInbox& operator=(const CallInbox&) = delete;

  // Queues a doorbell (of a new_call frame or the pending list) on the
  // doorbell queue; `done`, when given, is told once it has been handled.
  // A full queue drops it (the call stays with the gateway) and says so in
  // the log, at the 1st, 2nd, 4th, 8th... drop.
  base::WorkQueue::Outcome Ring(protocol::DoorbellPayload bell, std::shared_ptr<OneSlot<bool>> done);
  // Fetches the calls pending for the device and rings each, one after
  // another, while the device stays reachable.
  void RecoverPending();

  // Delivers a call's result (see RemoteChannel::UpdateCallResult).
  base::Error UpdateCallResult(const base::Context& ctx, const std::string& call_id, const std::string& status,
                               std::optional<mcp::CallToolResult> result, const std::string& error_message,
                               const std::string& origin_instance);
  // Runs a task that may wait (the HTTP fallback) off the caller's thread.
  using Offload = std::function<void(std::function<void()>)>;
  // UpdateCallResult without waiting for the gateway: the result is kept,
  // sealed and its frame sent on the caller's thread; `done` gets what
  // UpdateCallResult would have returned, once, on the thread that learns
  // it (the tunnel's reader for an acknowledgement, the deadline's for a
  // wait that ran out, an offloaded task for the HTTP fallback). The whole
  // attempt is bounded by `bound` within `parent`.
  void UpdateCallResultAsync(const base::Context& parent, milliseconds bound, const std::string& call_id,
                             const std::string& status, std::optional<mcp::CallToolResult> result,
                             const std::string& error_message, const std::string& origin_instance, Offload offload,
                             std::function<void(base::Error)> done);
  // Delivers every kept result, oldest first, while the tunnel stays ready.
  void RedeliverKept();
  // What is kept of the call's result: nothing, the result (waiting, or
  // under an attempt), or the mark that it was dropped unstored.
  ResultStore::State ResultState(const std::string& call_id) const { return results_.StateOf(call_id); }

  // Drops the waiting doorbells and waits for the running ones. Idempotent.
  void Stop();
  size_t Threads() const { return doorbells_.Threads(); }

 private:
  struct Doorbell;
  struct ClaimOutcome {
    bool claimed = false;
    std::optional<protocol::RemoteCall> call;
    long status = 0;
  };
  struct DeliveryOutcome {
    base::Error error;
    bool stored = false;  // the gateway stored a result for the call (the real one or its "failed" stand-in)
  };

  // What a checked doorbell asks for: nothing, its call's kept result, the
  // answer that its result was lost, its inline call, or a claim; `own`
  // gets the device id it was checked with.
  enum class Route { kDrop, kKept, kLost, kInline, kClaim };
  Route route(const protocol::DoorbellPayload& bell, std::string* own);
  // A doorbell handled on the ringing thread, without a wait: true when it
  // needed nothing or its inline call started; false leaves it (the call
  // as it came) for the queue.
  bool startNow(protocol::DoorbellPayload& bell);
  // One step of a doorbell: the pause before its next claim attempt, or
  // nothing when it has been handled.
  std::optional<milliseconds> doorbellStep(Doorbell& d);
  // Opens sealed arguments with the envelope key at hand; true when they
  // opened or there were none.
  bool openArgs(protocol::RemoteCall& call);
  base::Result<ClaimOutcome> claimCallOnce(const std::string& own_device_id, const std::string& call_id,
                                           const std::string& token);
  base::Error decryptClaimedCallArgs(protocol::RemoteCall& call);
  void deliverCall(protocol::RemoteCall call, const std::string& origin_instance);
  // A kept result made ready to leave: sealed when the key is usable.
  struct Outgoing {
    std::string call_id, own, status, error_message, sealed, origin_instance;
    const std::optional<mcp::CallToolResult>* result = nullptr;  // the kept plain result, when it may leave
  };
  struct asyncAttempt;
  // Keeps a result and begins an attempt at it (null: another has it).
  std::shared_ptr<const KeptResult> keepResult(const std::string& call_id, const std::string& status,
                                               std::optional<mcp::CallToolResult> result,
                                               const std::string& error_message, const std::string& origin_instance);
  Outgoing prepareResult(const KeptResult& kept);
  // The result frame's payload, or why the tunnel cannot take it.
  base::Result<std::string> resultFrame(Outgoing& out);
  base::Error sendCallResultOverWS(const base::Context& ctx, Outgoing& out);
  // The HTTP fallback after the tunnel failed with `ws_err`.
  DeliveryOutcome postResult(const base::Context& ctx, const KeptResult& kept, Outgoing& out,
                             const base::Error& ws_err);
  base::Error endAttempt(const std::shared_ptr<const KeptResult>& attempt, DeliveryOutcome out);
  void fallBack(const std::shared_ptr<asyncAttempt>& a, base::Error ws_err);
  void finishAsync(asyncAttempt& a, DeliveryOutcome out);
  // One attempt at the kept result of a call, unless another attempt has it.
  base::Error deliverKept(const base::Context& ctx, const std::string& call_id);
  DeliveryOutcome deliverResult(const base::Context& ctx, const KeptResult& kept);
  // A signed request within `timeout`, ended early by the channel's stop.
  base::Result<http::Response> requestWithin(milliseconds timeout, std::string_view method, const std::string& path,
                                             std::optional<std::string> json_body, size_t max_body);

  GatewaySession* const session_;
  Tunnel* const tunnel_;
  Presence* const presence_;
  env::Env* const env_;
  const ChannelLimits limits_;
  const base::Context life_;
  device::AgentLogger logger_;
  const ToolCallFunc on_call_;
  const ToolCallNowFunc on_call_now_;
  const std::function<void()> redeliver_;

  ResultStore results_;
  std::atomic<uint64_t> dropped_doorbells_{0};
  // Its tasks hold the inbox by a plain pointer: Stop joins them first.
  base::WorkQueue doorbells_;
};

}  // namespace kelvor::remoteagent::channel
