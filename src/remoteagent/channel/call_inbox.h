// CallInbox takes remote calls in. Doorbells (from the tunnel, or from the
// pending list fetched when the tunnel is ready) run on a bounded queue of
// the inbox's own threads; a doorbell for this registered device takes its
// inline call or claims the call (three attempts, one claim token, ended by
// a new session), opens its arguments with the envelope key (once more
// after a bootstrap when they do not open), and hands it to the agent. A
// call that ran here already is never handed over again: while its result
// is kept, the doorbell is answered with it; once that result was dropped
// unstored, with "failed" as lost. Arguments that do not open end the call
// as "failed". Those answers go through the result courier, and wait for
// it on the doorbell's thread.
//
// Safe for concurrent use. Owns the doorbell queue's threads and joins
// them at Stop. It has no lock of its own: the session keeps the shared
// state, the courier the kept results. on_call runs on a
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
#include "protocol/protocol.h"
#include "remoteagent/channel/channel_settings.h"
#include "remoteagent/channel/gateway_session.h"
#include "remoteagent/channel/mailbox.h"
#include "remoteagent/channel/presence.h"
#include "remoteagent/channel/result_courier.h"
#include "remoteagent/device/logger.h"

namespace kelvor::remoteagent::channel {

class CallInbox {
 public:
  struct Deps {
    GatewaySession* session = nullptr;  // the three outlive the inbox
    Presence* presence = nullptr;
    ResultCourier* courier = nullptr;  // answers the calls that are not run
    env::Env* env = nullptr;           // the clock of every wait and pause; outlives the inbox
    ChannelLimits limits;
    base::Context life;  // ends when the channel stops
    device::AgentLogger logger;
    ToolCallFunc on_call;  // empty: doorbells are dropped
    // Tried first, on the ringing thread, for a call inline with its
    // doorbell (see ChannelOptions::on_tool_call_now); may be empty.
    ToolCallNowFunc on_call_now;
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
  // A signed request within `timeout`, ended early by the channel's stop.
  base::Result<http::Response> requestWithin(milliseconds timeout, std::string_view method, const std::string& path,
                                             std::optional<std::string> json_body, size_t max_body);

  GatewaySession* const session_;
  Presence* const presence_;
  ResultCourier* const courier_;
  env::Env* const env_;
  const ChannelLimits limits_;
  const base::Context life_;
  device::AgentLogger logger_;
  const ToolCallFunc on_call_;
  const ToolCallNowFunc on_call_now_;

  std::atomic<uint64_t> dropped_doorbells_{0};
  // Its tasks hold the inbox by a plain pointer: Stop joins them first.
  base::WorkQueue doorbells_;
};

}  // namespace kelvor::remoteagent::channel
