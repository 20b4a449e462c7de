// RemoteChannel is the running agent's one connection to the gateway, made
// of five parts, each with its own state, lock and threads:
//
//   GatewaySession  tokens and their serialised refresh, the device identity
//                   that signs requests, the gateway's key and tunnel URL
//                   with the envelope key, and every HTTP request (a 401
//                   restores the session once and replays);
//   Tunnel          the WebSocket: opening it, its state, the read loop of
//                   each connection and its frames, result acknowledgements,
//                   sends and heartbeat pings;
//   Presence        the serial status writer, readiness, the four
//                   background loops (ping, watchdog, heartbeat, token
//                   refresh) and the reconnect loop with its back-off;
//   ResultCourier   results kept until stored, sealed and delivered over
//                   the tunnel with an acknowledgement or over HTTP, one
//                   attempt at a time for each;
//   CallInbox       doorbells and claims on a bounded queue, argument
//                   decryption and the hand-over to the agent (answering a
//                   call that ran already through the courier).
//
// The channel itself runs the HTTP calls that open the device's session
// (lookup, registration, the cloud policy's sync), wires the parts together
// and runs their control tasks (policy syncs, pending-call recovery,
// redelivery) on a bounded queue of its own.
//
// Made by NewRemoteChannel; all methods are safe for concurrent use. The
// callbacks into the agent are given at construction and run on the
// channel's threads: the tool-call callback must return at once, and the
// refresh callback must not refresh tokens itself. Every thread belongs to
// the part that started it: Unsubscribe ends the channel's life (its waits
// and requests end, nothing new starts), and Stop, or the destructor, then
// joins them all. Work still running then is bounded: a token refresh is not
// cut off (its answer may carry the only refresh token the gateway still
// takes) and ends by its request's deadline.
//
// Lock order, where two parts meet (written here only): policy_sync_mu_ is
// held across the policy's requests, so it comes before the session's
// refresh mark (GatewaySession::refresh_mu_) and both before
// GatewaySession::mu_; Tunnel::mu_ comes before GatewaySession::mu_ (the
// tunnel asks whether the session is lost while it installs or ends a
// connection). Every other lock is taken alone: Tunnel::write_mu_, the
// result acknowledgements', the kept results', the courier's count of
// attempts, and those inside the work queues and thread groups. No lock is held across a request, a callback or
// a log line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/work_queue.h"
#include "env/env.h"
#include "mcp/types.h"
#include "protocol/clock.h"
#include "protocol/protocol.h"
#include "remoteagent/channel/call_inbox.h"
#include "remoteagent/channel/channel_settings.h"
#include "remoteagent/channel/gateway_session.h"
#include "remoteagent/channel/presence.h"
#include "remoteagent/channel/result_courier.h"
#include "remoteagent/channel/result_sink.h"
#include "remoteagent/channel/tunnel.h"
#include "remoteagent/device/logger.h"
#include "remoteagent/device/persisted_config.h"

namespace kelvor::http {
class WebSocket;
}

namespace kelvor::remoteagent::channel {

// What the agent gives the channel at construction: its log, the proxy
// switch and the callbacks into the agent. Every member may be empty.
struct ChannelOptions {
  device::AgentLogger logger;  // every line of the channel; the absent logger: none
  bool no_proxy = false;       // proxies off for every request (KELVOR_NO_PROXY also turns them off)
  // Whether the local executor (the child server) is ready; empty: always.
  ExecutorProbe local_executor_probe;
  // Called with the new tokens after every successful refresh.
  TokenRefreshedFunc on_token_refreshed;
  // Called with each claimed call once the device is registered; empty:
  // doorbells are dropped.
  ToolCallFunc on_tool_call;
  // Tried first for a call that came inline with its doorbell, on the
  // tunnel's socket thread (it must not wait); empty, or false: the call
  // goes to on_tool_call from a doorbell thread.
  ToolCallNowFunc on_tool_call_now;
  // Called for each cancel_call frame on the tunnel's socket thread, in
  // order with the doorbells (it must not wait).
  CancelCallFunc on_cancel_call;
  // Applies a fetched cloud policy (version 1 and up); no error makes the
  // channel acknowledge the version. Empty: no policy is fetched.
  PolicySyncFunc on_policy_sync;
  // The transport, clock, waits and randomness; null: env::Default(). It
  // outlives the channel.
  env::Env* env = nullptr;
};

class RemoteChannel;
namespace internal {
struct ChannelState;
ChannelState Inspect(const RemoteChannel& ch);
void StartReadLoop(const std::shared_ptr<RemoteChannel>& ch, std::shared_ptr<http::WebSocket> conn);
}  // namespace internal

class RemoteChannel : public ResultSink {
 public:
  // Stop.
  ~RemoteChannel();
  RemoteChannel(const RemoteChannel&) = delete;
  RemoteChannel& operator=(const RemoteChannel&) = delete;

  // ---- session and identity
  // Fetches the gateway's server information and takes its tunnel URL, key
  // and build from it, deriving a new envelope key when the device keys are
  // known. Fails with "fetch /api/mcp-info: %w", "bootstrap failed: HTTP
  // %d" or the decoding error.
  base::Result<protocol::MCPInfoResponse> Bootstrap(const base::Context& ctx);
  // The gateway's version and build commit from the last bootstrap.
  std::pair<std::string, std::string> ServerBuildInfo() const;
  // Stores the device id and keys and, when the gateway key is known and
  // keys are given, derives the envelope key. A derivation failure is
  // returned; id and keys stay stored, the previous envelope key stays.
  base::Error ConfigureDeviceCrypto(std::string device_id, std::optional<protocol::DeviceKeyPair> keys);
  // Installs a session (a login or a saved one): clears the lost state and
  // the refresh time, and stops claim sequences of the old session.
  void SetTokens(const base::Context& ctx, std::string access_token, std::string refresh_token, std::string user_email);
  device::SavedTokens CurrentTokens() const;
  // CurrentTokens once a token refresh under way has ended, waiting for it
  // at most `bound` (the tokens as they stand when the wait runs out).
  device::SavedTokens SettledTokens(milliseconds bound) const;
  bool SessionLost() const;

  // ---- gateway calls
  // The gateway's record of the device; none when it does not know it.
  // Fails with "session unauthorized" (a 401 after the one refresh),
  // "lookup device HTTP %d", the decoding or request error.
  base::Result<std::optional<protocol::DeviceInfo>> FindDevice(const base::Context& ctx, const std::string& device_id);
  // Registers the device "offline" with its tools and public keys, from
  // then on takes its calls, and opens the tunnel (one token refresh and
  // one more dial when the upgrade is refused with 401). Fails with "device
  // cryptographic keys must be configured before registration", "device
  // not found: %s", "device cryptographic verification refused (HTTP 403) —
  // re-pair device if identity keys changed", "register device failed: HTTP
  // %d" or the request error; once registered, with an error of kind
  // kUnreachable when the tunnel does not open: "channel is shutting down",
  // "dial websocket failed: %v", "dial websocket failed (HTTP %d): %v",
  // "timed out awaiting channel subscription", "socket closed before
  // subscription completed", "channel subscribed, but marking device row
  // online failed"; or with the context's, URL or signing error.
  base::Error RegisterDevice(const base::Context& ctx, const std::string& device_id, const std::string& device_name,
                             const std::string& platform, const std::vector<mcp::Tool>& tools);
  // Fetches, applies and acknowledges the cloud policy; one at a time.
  void SyncDevicePolicy();

  // ---- tunnel and presence
  // The tunnel is joined, connected and ready, and the local executor is
  // ready.
  bool IsReachable();
  // Queues "online" when IsReachable, else "offline", and waits for the
  // gateway's answer; true when it accepted the write.
  bool SyncReachabilityStatus();
  // Starts the ping, watchdog, heartbeat and token-refresh loops.
  void StartBackgroundLoops();
  // Ends the channel's life: its loops and status writer end, its requests
  // and waits are cut short, the tunnel closes, and nothing starts
  // afterwards. Acknowledgements of results already sent are still read
  // first, for at most the drain wait, so that no acknowledged result goes
  // to the gateway a second time. A second call changes nothing.
  void Unsubscribe();
  // Unsubscribe, then waits until every thread of the channel has ended and
  // every result delivery under way has told its end.
  void Stop();

  // ---- delivery (UpdateCallResultAsync and ResultState: the relay's ResultSink)
  // Delivers a call's result ("completed" with a result, or "failed" with an
  // error text): sanitised, sealed when the envelope key is usable, over the
  // tunnel with an acknowledgement, else over HTTP followed by a
  // call_completed frame. A sealed result that cannot be stored is replaced
  // at the gateway by a "failed" record. A result the gateway did not store
  // either way is kept (the newest kept_results within kept_result_bytes)
  // and delivered again once the tunnel is ready again, or when the gateway
  // offers the call again. Fails with "HTTP %d storing call result" or the
  // request error; no error when another attempt is delivering the result.
  base::Error UpdateCallResult(const base::Context& ctx, const std::string& call_id, const std::string& status,
                               std::optional<mcp::CallToolResult> result, const std::string& error_message,
                               const std::string& origin_instance);
  // The same without waiting for the gateway (see ResultCourier::UpdateCallResultAsync).
  void UpdateCallResultAsync(const base::Context& parent, std::chrono::milliseconds bound, const std::string& call_id,
                             const std::string& status, std::optional<mcp::CallToolResult> result,
                             const std::string& error_message, const std::string& origin_instance,
                             ResultCourier::Offload offload, std::function<void(base::Error)> done) override;
  // What is kept of the call's result (see ResultCourier::ResultState): a call
  // with a kept result ran here and is answered from it; one whose result
  // was dropped unstored is answered as lost.
  ResultStore::State ResultState(const std::string& call_id) const override;

 private:
  friend std::shared_ptr<RemoteChannel> NewRemoteChannel(std::string origin, ChannelTimings timings,
                                                         std::shared_ptr<protocol::ClockSkewTracker> clock,
                                                         ChannelOptions options, ChannelLimits limits);
  friend internal::ChannelState internal::Inspect(const RemoteChannel& ch);
  friend void internal::StartReadLoop(const std::shared_ptr<RemoteChannel>& ch, std::shared_ptr<http::WebSocket> conn);

  // The channel's life: a context that ends at Unsubscribe.
  struct Life {
    base::Context ctx;
    base::CancelFunc end;
  };
  static Life NewLife();

  RemoteChannel(std::string origin, ChannelTimings timings, std::shared_ptr<protocol::ClockSkewTracker> clock,
                ChannelOptions options, ChannelLimits limits);

  // Runs fn on the control queue, coalesced with a waiting task of `key`.
  void runControl(std::string key, std::function<void()> fn);
  // A signed request within `timeout`, ended early by Unsubscribe.
  base::Result<http::Response> requestWithin(milliseconds timeout, std::string_view method, const std::string& path,
                                             std::optional<std::string> json_body,
                                             size_t max_body = http::kDefaultMaxBodyBytes);

  env::Env& env_;
  const ChannelLimits limits_;
  const Life life_;
  const CancelCallFunc on_cancel_call_;
  const PolicySyncFunc on_policy_sync_;

  // The parts, each made from the ones before it.
  GatewaySession session_;
  Tunnel tunnel_;
  Presence presence_;
  ResultCourier courier_;
  CallInbox inbox_;

  base::Mutex policy_sync_mu_;  // serialises SyncDevicePolicy; guards no field
  // Its tasks hold the channel by a plain pointer: Stop joins them first.
  base::WorkQueue control_;
};

// A channel for the validated gateway origin (scheme://host[:port]) with the
// resolved timings, a 20 s gateway client fed to `clock` (may be null), the
// agent's options (among them its env), the limits of what it holds, and its
// status writer running.
std::shared_ptr<RemoteChannel> NewRemoteChannel(std::string origin, ChannelTimings timings,
                                                std::shared_ptr<protocol::ClockSkewTracker> clock,
                                                ChannelOptions options, ChannelLimits limits = {});

namespace internal {

// Reads a connection that is not the channel's current one on a read
// thread of its tunnel (for tests).
void StartReadLoop(const std::shared_ptr<RemoteChannel>& ch, std::shared_ptr<http::WebSocket> conn);

// What tests look at.
struct ChannelState {
  TunnelState ws_state = TunnelState::kClosed;
  bool connected = false;
  bool channel_ready = false;
  bool ever_connected = false;
  int consecutive_unready = 0;
  int reconnect_attempt = 0;
  bool fast_reconnect = false;
  bool session_lost = false;
  std::string ws_endpoint;
  std::string envelope_key;
  std::string device_id;
  uint64_t ping_seq = 0;
  size_t threads = 0;  // of the parts and the control queue, not yet joined
};

}  // namespace internal

}  // namespace kelvor::remoteagent::channel
