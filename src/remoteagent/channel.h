// RemoteChannel is the running agent's one connection to the gateway. It
// holds the session tokens, the device identity that signs requests, the
// envelope key, the WebSocket tunnel and the callbacks into the agent, and it
// runs the gateway's HTTP calls (bootstrap, device lookup and registration,
// policy sync, call claims and results), refreshing the access token once on
// a 401. The tunnel receives doorbells, cancellations, policy announcements
// and result acknowledgements; a status writer and four background loops keep
// the device's presence true and the tunnel alive, and a reconnect loop
// rebuilds it with back-off. Results travel sealed over the tunnel with an
// acknowledgement, or over HTTP, and are kept until the gateway has stored
// them. Doorbells and their claims run on a bounded queue of the channel's
// own threads, cancellations, policy syncs, pending-call recovery and
// redelivery on another, so that no amount of gateway input costs more
// than a fixed number of threads.
//
// Made by NewRemoteChannel, shared: every task of the channel holds it, so
// it lives until Unsubscribe has stopped them (and their requests, each
// bounded, have ended). All methods are safe for concurrent use. Lock order:
// policy_sync_mu_, then refresh_mu_, then mu_; ws_write_mu_ and
// result_ack_mu_ are never held together with mu_. mu_ is never held across
// network I/O, a callback or a log line. Callbacks run on the channel's
// tasks: the tool-call callback must return at once, and the refresh
// callback must not refresh tokens itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "http/exchange.h"
#include "mcp/types.h"
#include "protocol/clock.h"
#include "protocol/protocol.h"
#include "remoteagent/logger.h"
#include "remoteagent/mailbox.h"
#include "remoteagent/persisted_config.h"
#include "remoteagent/result_store.h"
#include "remoteagent/work_queue.h"

namespace kelvor::http {
class WebSocket;
}

namespace kelvor::remoteagent {

using std::chrono::milliseconds;

// The six intervals of the channel.
struct ChannelTimings {
  milliseconds HeartbeatInterval{0};      // presence refresh
  milliseconds WatchdogInterval{0};       // health check period
  milliseconds WSPingInterval{0};         // heartbeat ping period
  milliseconds HeartbeatStaleTimeout{0};  // largest pong age of a live tunnel
  milliseconds JoiningWedgeTimeout{0};    // longest stay in "joining"
  milliseconds TokenRefreshInterval{0};   // proactive token refresh
};

// 300 s, 10 s, 20 s, 65 s, 30 s and 2580 s.
ChannelTimings DefaultChannelTimings();
// The defaults when WatchdogInterval is zero or negative (whatever the other
// five hold), else `t` as it is.
ChannelTimings ResolveChannelTimings(const ChannelTimings& t);

namespace internal {

// The random numbers of the reconnect back-off.
struct BackoffRandom {
  std::function<int64_t(int64_t n)> Intn;  // uniform in [0, n)
  std::function<double()> Float64;         // uniform in [0, 1), 53-bit precision
};

// The delay before reconnect attempt n: fast and n <= 1 gives 250 ms plus
// Intn(300); otherwise base = min(60 s, 600 ms * 2^(min(max(n,1),7) - 1)),
// times 0.6 + 0.8 * Float64(), cut to whole milliseconds.
milliseconds reconnectBackoff(int n, bool fast, const BackoffRandom& random);

}  // namespace internal

// How much gateway input and undelivered output the channel holds, with
// their production values; tests lower them.
struct ChannelLimits {
  size_t doorbell_threads = 8;               // doorbells and claims handled at once
  size_t doorbells_waiting = 16384;          // beyond: dropped, the call stays with the gateway
  size_t doorbell_bytes = size_t{64} << 20;  // the waiting doorbells' frames, summed
  size_t control_threads = 4;                // cancellations, policy syncs, recovery, redelivery
  size_t control_waiting = 1024;
  size_t kept_results = kMaxKeptResults;  // results the gateway has not stored yet
  size_t kept_result_bytes = kMaxKeptResultBytes;
};

// The channel's fixed waits, with their production values, and its limits.
// Only tests change them, so that no test waits longer than it must.
struct ChannelWaits {
  milliseconds dial_timeout{15000};       // dial and upgrade of the tunnel
  milliseconds subscription_wait{10000};  // from the upgrade to "subscribed"
  milliseconds frame_write_deadline{10000};
  milliseconds ping_write_deadline{5000};  // each half of a heartbeat
  milliseconds result_ack_wait{4000};      // a result frame's acknowledgement
  // At Unsubscribe, how long the tunnel is still read for acknowledgements
  // of results already sent.
  milliseconds unsubscribe_drain{2000};
  milliseconds claim_retry_first{500};    // before the second claim attempt
  milliseconds claim_retry_second{1500};  // before the third
  // The delay before reconnect attempt n; empty: reconnectBackoff with
  // `random`.
  std::function<milliseconds(int n, bool fast)> reconnect_delay;
  // Empty members: a generator of the channel's own, seeded once.
  internal::BackoffRandom random;
  ChannelLimits limits;
};

// The tunnel could not be opened; Msg is the message. The device may still
// be registered: the agent warns and the watchdog retries.
struct ChannelUnreachableError {
  std::string Msg;
};

// The outcome of RegisterDevice and of opening the tunnel: no error, a
// ChannelUnreachableError, or another error. Like base::Error, true on
// failure.
class ChannelError {
 public:
  ChannelError() = default;
  ChannelError(base::Error err) : err_(std::move(err)) {}  // NOLINT: any error
  ChannelError(ChannelUnreachableError err)
      : err_(base::Error::New(std::move(err.Msg))), unreachable_(true) {}  // NOLINT

  bool ok() const { return err_.ok(); }
  explicit operator bool() const { return !err_.ok(); }
  // Whether the error is a ChannelUnreachableError.
  bool unreachable() const { return unreachable_; }
  const std::string& text() const { return err_.text(); }
  const base::Error& error() const { return err_; }

 private:
  base::Error err_;
  bool unreachable_ = false;
};

// One call handed to the agent: its arguments are plain JSON in ToolArgs.
// The channel always sets Claimed.
struct ClaimedCallDelivery {
  protocol::RemoteCall Call;
  bool Claimed = false;
};

using ToolCallFunc = std::function<void(ClaimedCallDelivery)>;
using CancelCallFunc = std::function<void(protocol::CancelCallPayload)>;
using PolicySyncFunc = std::function<base::Error(protocol::DevicePolicyEnvelope)>;
using TokenRefreshedFunc = std::function<void(SavedTokens)>;
using ExecutorProbe = std::function<bool()>;

// The failure of refreshTokenSerialized. `permanent`: the refresh token can
// no longer succeed. `token_refresh` is false for an error that is not a
// refusal or transport failure of the refresh itself (a request that could
// not be made).
struct TokenRefreshError {
  int statusCode = 0;
  bool permanent = false;
  std::string msg;
  bool token_refresh = true;
};

// Answers that are only drained (status, acknowledgements, results, the
// registration) are read no further than this.
inline constexpr size_t kDrainedBodyBytes = 4096;
// The size a result frame's payload may have to travel over the tunnel.
inline constexpr size_t kResultFrameLimit = 1048576;
// The largest message read from the tunnel.
inline constexpr size_t kTunnelReadLimit = 4194304;

class RemoteChannel;
namespace internal {
struct ChannelState;
ChannelState Inspect(const RemoteChannel& ch);
void StartReadLoop(const std::shared_ptr<RemoteChannel>& ch, std::shared_ptr<http::WebSocket> conn);
}  // namespace internal

class RemoteChannel : public std::enable_shared_from_this<RemoteChannel> {
 public:
  ~RemoteChannel();
  RemoteChannel(const RemoteChannel&) = delete;
  RemoteChannel& operator=(const RemoteChannel&) = delete;

  // ---- setters (each under the write lock)
  void SetLogger(AgentLogger logger);
  // Proxies off for every request of this channel when `on` (or when
  // KELVOR_NO_PROXY says so).
  void SetNoProxy(bool on);
  // Whether the local executor (the child server) is ready; default: always.
  void SetLocalExecutorProbe(ExecutorProbe probe);
  // Called with the new tokens after every successful refresh.
  void OnSessionRefreshed(TokenRefreshedFunc fn);
  // Applies a fetched cloud policy (version 1 and up); no error makes the
  // channel acknowledge the version.
  void OnPolicySync(PolicySyncFunc fn);
  // Called on a task of its own for each cancel_call frame.
  void OnCancelCall(CancelCallFunc fn);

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
  SavedTokens CurrentTokens() const;
  // CurrentTokens once a token refresh under way has ended, waiting for it
  // at most `bound` (the tokens as they stand when the wait runs out).
  SavedTokens SettledTokens(milliseconds bound) const;
  bool SessionLost() const;

  // ---- gateway calls
  // The gateway's record of the device; none when it does not know it.
  // Fails with "session unauthorized" (a 401 after the one refresh),
  // "lookup device HTTP %d", the decoding or request error.
  base::Result<std::optional<protocol::DeviceInfo>> FindDevice(const base::Context& ctx, const std::string& device_id);
  // Registers the device "offline" with its tools and public keys, stores
  // id, name and the call callback, and opens the tunnel (one token refresh
  // and one more dial when the upgrade is refused with 401). Fails with
  // "device cryptographic keys must be configured before registration",
  // "device not found: %s", "device cryptographic verification refused
  // (HTTP 403) — re-pair device if identity keys changed", "register device
  // failed: HTTP %d" or the request error; once registered, with a
  // ChannelUnreachableError when the tunnel does not open: "channel is
  // shutting down", "dial websocket failed: %v", "dial websocket failed
  // (HTTP %d): %v", "timed out awaiting channel subscription", "socket
  // closed before subscription completed", "channel subscribed, but marking
  // device row online failed"; or with the context's, URL or signing error.
  ChannelError RegisterDevice(const base::Context& ctx, const std::string& device_id, const std::string& device_name,
                              const std::string& platform, const std::vector<mcp::Tool>& tools, ToolCallFunc on_call);
  // Fetches, applies and acknowledges the cloud policy; one at a time.
  void SyncDevicePolicy();

  // ---- tunnel
  // The tunnel is joined, connected and ready, and the local executor is
  // ready.
  bool IsReachable();
  // Closes the tunnel and stops the status writer and the loops; the
  // channel starts nothing afterwards. Acknowledgements of results already
  // sent are still read first, for at most the drain wait, so that no
  // acknowledged result goes to the gateway a second time. Once only.
  void Unsubscribe();

  // ---- presence
  // Queues "online" when IsReachable, else "offline", and waits for the
  // gateway's answer; true when it accepted the write.
  bool SyncReachabilityStatus();
  // Starts the ping, watchdog, heartbeat and token-refresh loops.
  void StartBackgroundLoops();

  // ---- delivery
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
                               const std::optional<mcp::CallToolResult>& result, const std::string& error_message,
                               const std::string& origin_instance);

 private:
  friend std::shared_ptr<RemoteChannel> NewRemoteChannel(std::string origin, ChannelTimings timings,
                                                         std::shared_ptr<protocol::ClockSkewTracker> clock,
                                                         ChannelWaits waits);
  friend internal::ChannelState internal::Inspect(const RemoteChannel& ch);
  friend void internal::StartReadLoop(const std::shared_ptr<RemoteChannel>& ch, std::shared_ptr<http::WebSocket> conn);
  struct StatusWriteReq {
    std::string status;
    OneSlot<bool> result;
  };
  using Subscription = OneSlot<base::Error>;
  using Conn = std::shared_ptr<http::WebSocket>;

  RemoteChannel(std::string origin, ChannelTimings timings, std::shared_ptr<protocol::ClockSkewTracker> clock,
                ChannelWaits waits);

  // channel.cc
  base::SysTime clockNow() const;
  AgentLogger getLogger() const;
  std::shared_ptr<const http::HTTPClient> client() const;
  // One authenticated request to origin + path (escaped), with the bearer
  // token and, when `sign` is set and keys and device id are known, the
  // signature; a 401 is answered by one token restore and one replay.
  base::Result<http::Response> doRequest(const base::Context& ctx, std::string_view method, const std::string& path,
                                         std::optional<std::string> json_body, bool sign,
                                         size_t max_body = http::kDefaultMaxBodyBytes);
  // A signed doRequest within `timeout`, ended early by Unsubscribe.
  base::Result<http::Response> doRequestWithin(milliseconds timeout, std::string_view method, const std::string& path,
                                               std::optional<std::string> json_body,
                                               size_t max_body = http::kDefaultMaxBodyBytes);
  std::optional<TokenRefreshError> refreshTokenSerialized(const base::Context& ctx, const std::string& rejected);
  bool tryRestoreSession(const base::Context& ctx, const std::string& rejected);
  void markSessionLost(const std::string& cause);

  // tunnel.cc
  static void closeConn(const Conn& conn);
  ChannelError connectWSAttempt(const base::Context& ctx, bool allow_restore);
  void wsReadLoop(Conn conn, std::shared_ptr<Subscription> signal);
  void handleFrame(const Conn& conn, const protocol::WSFrame& frame, bool* subscribed,
                   const std::shared_ptr<Subscription>& signal);
  void endConnection(const Conn& conn, const base::Error& read_error, int close_code, bool subscribed,
                     const std::shared_ptr<Subscription>& signal);
  std::shared_ptr<OneSlot<protocol::CallResultAckPayload>> registerResultAck(const std::string& ref);
  void resolveResultAck(const std::string& ref, const std::string& call_id, bool ok, const std::string& error);
  void unregisterResultAck(const std::string& ref);
  void failAllPendingResultAcks();
  base::Error sendWSFrame(std::string_view type, const std::string& ref, const std::string& payload);
  void sendWSPing(const std::string& ref);
  bool markChannelReady();

  // presence.cc
  bool queueStatusWrite(const std::string& status);
  void statusWriterLoop();
  void runLoop(milliseconds interval, void (RemoteChannel::*work)());
  void pingTick();
  void heartbeatTick();
  void tokenRefreshTick();
  void checkConnectionHealth();
  void recreateChannel();
  milliseconds nextReconnectDelay(int n, bool fast);

  // delivery.cc
  void recoverPendingCalls();
  // Queues a doorbell (of a new_call frame or the pending list) on the
  // doorbell queue; `done`, when given, is told once it has been handled.
  WorkQueue::Outcome onDoorbell(protocol::DoorbellPayload bell, std::shared_ptr<OneSlot<bool>> done);
  struct Doorbell;
  // One step of a doorbell: the pause before its next claim attempt, or
  // nothing when it has been handled.
  std::optional<milliseconds> doorbellStep(Doorbell& d);
  struct ClaimOutcome {
    bool claimed = false;
    std::optional<protocol::RemoteCall> call;
    long status = 0;
  };
  base::Result<ClaimOutcome> claimCallOnce(const std::string& own_device_id, const std::string& call_id,
                                           const std::string& token);
  base::Error decryptClaimedCallArgs(protocol::RemoteCall& call);
  void deliverCall(protocol::RemoteCall call, const ToolCallFunc& on_call, const std::string& origin_instance);
  base::Error sendCallResultOverWS(const base::Context& ctx, const std::string& call_id, const std::string& status,
                                   const std::optional<mcp::CallToolResult>& result, const std::string& sealed,
                                   const std::string& error_message, const std::string& origin_instance);
  // One attempt at the kept result of a call, unless another attempt has it.
  base::Error deliverKept(const base::Context& ctx, const std::string& call_id);
  struct DeliveryOutcome {
    base::Error error;
    bool stored = false;  // the gateway stored a result for the call (the real one or its "failed" stand-in)
  };
  DeliveryOutcome deliverResult(const base::Context& ctx, const KeptResult& kept);
  // Delivers every kept result, oldest first, while the tunnel stays ready.
  void redeliverKeptResults();
  // Runs fn on the control queue, coalesced with a waiting task of `key`.
  void runControl(std::string key, std::function<void()> fn);

  const std::string server_origin_;
  const ChannelTimings timings_;
  const std::shared_ptr<protocol::ClockSkewTracker> clock_;
  const ChannelWaits waits_;

  mutable std::shared_mutex mu_;  // guards every field down to the callbacks
  std::shared_ptr<const http::HTTPClient> http_client_;
  std::string ws_endpoint_;
  std::string refused_ws_endpoint_;  // the last unsafe tunnel URL warned about
  std::string access_token_, refresh_token_, user_email_;
  std::string device_id_, device_name_;
  std::optional<protocol::DeviceKeyPair> keys_;
  std::string server_x25519_pub_;
  std::string server_version_, server_build_commit_;
  std::string envelope_key_;
  Conn ws_conn_;
  std::string ws_state_ = "closed";
  std::optional<base::Clock::time_point> joining_since_, joined_at_, last_heartbeat_ok_at_;
  bool channel_ready_ = false;
  bool ever_connected_ = false;
  int consecutive_unready_ = 0;
  int reconnect_attempt_ = 0;
  bool fast_reconnect_ = false;
  bool recreating_ = false;
  bool shutting_down_ = false;
  bool session_lost_ = false;
  bool no_proxy_ = false;
  std::optional<base::Clock::time_point> last_token_refresh_at_;
  AgentLogger logger_;
  ExecutorProbe local_executor_probe_;
  TokenRefreshedFunc on_token_refreshed_;
  ToolCallFunc on_tool_call_;
  CancelCallFunc on_cancel_call_;
  PolicySyncFunc on_policy_sync_;

  std::mutex ws_write_mu_;  // serialises every write to the socket
  std::atomic<uint64_t> auth_gen_{0};
  std::atomic<uint64_t> ping_seq_{0};
  std::atomic<uint64_t> result_ack_seq_{0};
  std::mutex result_ack_mu_;               // guards result_acks_ only; never held while a slot is written
  std::condition_variable result_ack_cv_;  // result_acks_ lost an entry
  std::map<std::string, std::shared_ptr<OneSlot<protocol::CallResultAckPayload>>> result_acks_;
  std::mutex policy_sync_mu_;
  mutable std::timed_mutex refresh_mu_;
  BoundedQueue<std::shared_ptr<StatusWriteReq>> status_queue_{32};
  bool status_writer_running_ = false;  // set once by NewRemoteChannel
  base::Context stop_ctx_;              // ends when Unsubscribe runs
  base::CancelFunc stop_;
  std::once_flag stop_once_;
  std::mutex rng_mu_;
  std::mt19937_64 rng_;

  ResultStore results_;
  std::atomic<uint64_t> dropped_doorbells_{0};
  // Their tasks hold the channel by a plain pointer: the destructor stops
  // them (joining their threads) before anything else goes.
  WorkQueue doorbells_;
  WorkQueue control_;
};

// A channel for the validated gateway origin (scheme://host[:port]) with the
// resolved timings, a 20 s gateway client fed to `clock` (may be null), and
// its status writer running.
std::shared_ptr<RemoteChannel> NewRemoteChannel(std::string origin, ChannelTimings timings,
                                                std::shared_ptr<protocol::ClockSkewTracker> clock,
                                                ChannelWaits waits = {});

namespace internal {

// Runs the channel's read loop, on a task of its own, over a connection
// that is not the channel's current one (for tests).
void StartReadLoop(const std::shared_ptr<RemoteChannel>& ch, std::shared_ptr<http::WebSocket> conn);

// What tests look at.
struct ChannelState {
  std::string ws_state;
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
};

// The tunnel URL: `ws_endpoint` when not empty, else the origin with https
// turned into wss (or http into ws) and the path /ws/v1/device; its query
// gets device_id and fast_path=1 (others kept) and is written sorted by
// name. Also the request URI the signature covers. Fails when the URL does
// not parse.
struct TunnelTarget {
  std::string url;
  std::string request_uri;
  std::string http_form;  // the same URL with http or https, for the proxy choice
};
base::Result<TunnelTarget> tunnelURL(std::string_view ws_endpoint, std::string_view origin, std::string_view device_id);

// Why a tunnel URL announced by the gateway must not be used ("" when it may
// be): only wss, or ws to a local host, without user information, so the
// bearer token never travels in clear to a remote host.
std::string unsafeTunnelURLReason(std::string_view url);

}  // namespace internal

}  // namespace kelvor::remoteagent
