/*
 * Builds the channel's five parts in declaration order, joins them with callbacks that capture
 * `this`, and forwards most public methods to one part. Tunnel doorbells go to the inbox's Ring,
 * cancel frames go straight to the agent's callback, and policy frames, readiness and redelivery
 * requests become keyed tasks on the control queue. Device lookup, registration and the policy
 * sync are the channel's own HTTP calls through the session. Stop ends the life context and closes
 * the tunnel first, then stops the parts one by one so that work still running finds nothing new
 * started.
 */
#include "remoteagent/channel/channel.h"

#include <fmt/format.h>

#include "base/json.h"
#include "http/escape.h"
#include "protocol/buildinfo.h"
#include "remoteagent/device/gateway_request.h"

namespace kelvor::remoteagent::channel {

namespace {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

// Bounds the policy fetch and its acknowledgement separately; the channel's life ends either one
// earlier.
constexpr auto kPolicyRequestTimeout = 10s;

}  // namespace

// Used when no timings were given; the token refresh interval of 2580 s is 43 minutes.
ChannelTimings DefaultChannelTimings() {
  ChannelTimings t;
  t.HeartbeatInterval = 300s;
  t.WatchdogInterval = 10s;
  t.WSPingInterval = 20s;
  t.HeartbeatStaleTimeout = 65s;
  t.JoiningWedgeTimeout = 30s;
  t.TokenRefreshInterval = 2580s;
  return t;
}

// A watchdog interval of zero or less means no timings were given, and the whole set is replaced,
// not just that field: a struct with WatchdogInterval 0 and HeartbeatInterval 60 s comes back with
// the default 300 s heartbeat.
ChannelTimings ResolveChannelTimings(const ChannelTimings& t) {
  return t.WatchdogInterval <= milliseconds::zero() ? DefaultChannelTimings() : t;
}

// One cancellable context, made from Background, handed to every part as `life_.ctx`, so one call
// to `end` at Unsubscribe cuts all of their waits and requests together.
RemoteChannel::Life RemoteChannel::NewLife() {
  auto [ctx, end] = base::Context::WithCancel(base::Context::Background());
  return Life{ctx, end};
}

// Members are built in the order the header declares them, so each part's Deps points only at
// parts built before it. The callbacks name later parts (inbox_, presence_, control_) through
// `this` and reach them only when they are called.
RemoteChannel::RemoteChannel(std::string origin, ChannelTimings timings,
                             std::shared_ptr<protocol::ClockSkewTracker> clock, ChannelOptions options,
                             ChannelLimits limits)
    : env_(options.env != nullptr ? *options.env : env::Default()),
      limits_(limits),
      life_(NewLife()),
      on_cancel_call_(std::move(options.on_cancel_call)),
      on_policy_sync_(std::move(options.on_policy_sync)),
      session_(GatewaySession::Deps{&env_, std::move(origin), std::move(clock), options.no_proxy, options.logger,
                                    std::move(options.on_token_refreshed),
                                    // A lost session closes the tunnel; its read loop ends quietly.
                                    [this] { tunnel_.Detach(); }}),
      tunnel_(Tunnel::Deps{&session_, &env_, life_.ctx, options.logger,
                           Tunnel::Callbacks{
                               // A full queue logs the drop; the call stays with the gateway.
                               [this](protocol::DoorbellPayload bell) { (void)inbox_.Ring(std::move(bell), nullptr); },
                               // In order with the doorbells: a cancellation that came
                               // before its call's doorbell is known when that is taken.
                               [this](protocol::CancelCallPayload cancel) {
                                 // An empty callback means the cancel frame is ignored; it runs on
                                 // the tunnel's socket thread.
                                 if (on_cancel_call_) on_cancel_call_(cancel);
                               },
                               [this] { runControl("policy", [this] { SyncDevicePolicy(); }); },
                               [this](bool reconnect) { presence_.OnTunnelClosed(reconnect); },
                           }}),
      presence_(Presence::Deps{&session_, &tunnel_, ResolveChannelTimings(timings), &env_, life_.ctx, options.logger,
                               std::move(options.local_executor_probe),
                               [this] {
                                 // Each readiness queues three keyed tasks. A task whose key is
                                 // already waiting is coalesced with it, so repeated readiness
                                 // does not pile up recoveries, syncs or redeliveries.
                                 runControl("pending", [this] { inbox_.RecoverPending(); });
                                 runControl("policy", [this] { SyncDevicePolicy(); });
                                 runControl("redeliver", [this] { courier_.RedeliverKept(); });
                               }}),
      courier_(ResultCourier::Deps{&session_, &tunnel_, &env_, limits_, life_.ctx, options.logger,
                                   [this] { runControl("redeliver", [this] { courier_.RedeliverKept(); }); }}),
      inbox_(CallInbox::Deps{&session_, &presence_, &courier_, &env_, limits_, life_.ctx, options.logger,
                             std::move(options.on_tool_call), std::move(options.on_tool_call_now)}),
      control_(base::WorkQueue::Limits{limits_.control_threads, limits_.control_waiting}, env_) {}

RemoteChannel::~RemoteChannel() { Stop(); }

// The constructor is private, so the shared_ptr is built from `new` here; make_shared could not
// reach it.
std::shared_ptr<RemoteChannel> NewRemoteChannel(std::string origin, ChannelTimings timings,
                                                std::shared_ptr<protocol::ClockSkewTracker> clock,
                                                ChannelOptions options, ChannelLimits limits) {
  return std::shared_ptr<RemoteChannel>(
      new RemoteChannel(std::move(origin), timings, std::move(clock), std::move(options), limits));
}

// The cost of zero means only the waiting count in limits_.control_waiting bounds this queue,
// never a byte total.
void RemoteChannel::runControl(std::string key, std::function<void()> fn) {
  // Full only under a flood of cancellations: the newest are dropped.
  (void)control_.Submit(std::move(key), 0, base::WorkQueue::Once(std::move(fn)));
}

// The timeout is measured from the life context, so Unsubscribe ends the request before its
// deadline; unless a caller passes one, the body limit is the header's default.
Result<http::Response> RemoteChannel::requestWithin(milliseconds timeout, std::string_view method,
                                                    const std::string& path, std::optional<std::string> json_body,
                                                    size_t max_body) {
  base::ScopedContext ctx = env_.WithTimeout(life_.ctx, timeout);
  return session_.Do(ctx, method, path, std::move(json_body), true, max_body);
}

// ---------------------------------------------------------------- session

Result<protocol::MCPInfoResponse> RemoteChannel::Bootstrap(const base::Context& ctx) { return session_.Bootstrap(ctx); }

std::pair<std::string, std::string> RemoteChannel::ServerBuildInfo() const { return session_.ServerBuildInfo(); }

Error RemoteChannel::ConfigureDeviceCrypto(std::string device_id, std::optional<protocol::DeviceKeyPair> keys) {
  return session_.ConfigureDeviceCrypto(std::move(device_id), std::move(keys));
}

// The context is not used: installing tokens makes no request.
void RemoteChannel::SetTokens(const base::Context&, std::string access_token, std::string refresh_token,
                              std::string user_email) {
  session_.SetTokens(std::move(access_token), std::move(refresh_token), std::move(user_email));
}

device::SavedTokens RemoteChannel::CurrentTokens() const { return session_.CurrentTokens(); }

device::SavedTokens RemoteChannel::SettledTokens(milliseconds bound) const { return session_.SettledTokens(bound); }

bool RemoteChannel::SessionLost() const { return session_.Lost(); }

// ---------------------------------------------------------------- device

Result<std::optional<protocol::DeviceInfo>> RemoteChannel::FindDevice(const base::Context& ctx,
                                                                      const std::string& device_id) {
  // Runs under the caller's context alone, so Unsubscribe does not cut it short, unlike
  // requestWithin.
  auto resp = session_.Do(ctx, "GET", "/device/info/" + http::PathEscape(device_id), std::nullopt, false);
  if (!resp.ok()) return resp.error();
  // A 404 is a success with no device; a 401 is an error; any other status, such as 500, becomes
  // "lookup device HTTP 500".
  switch (resp->status) {
    case 404:
      return std::optional<protocol::DeviceInfo>();
    case 401:
      return Error::New("session unauthorized");
    case 200: {
      auto info = device::DecodeGatewayBody<protocol::DeviceInfo>(*resp);
      if (!info.ok()) return info.error();
      return std::optional<protocol::DeviceInfo>(std::move(*info));
    }
    default:
      return Error::New(fmt::format("lookup device HTTP {}", resp->status));
  }
}

Error RemoteChannel::RegisterDevice(const base::Context& ctx, const std::string& device_id,
                                    const std::string& device_name, const std::string& platform,
                                    const std::vector<mcp::Tool>& tools) {
  // Keys come from an earlier ConfigureDeviceCrypto; without them no request is sent.
  const std::optional<protocol::DeviceKeyPair> keys = session_.Keys();
  if (!keys) return Error::New("device cryptographic keys must be configured before registration");

  protocol::DeviceRegisterRequest body;
  body.DeviceID = device_id;
  body.DeviceName = device_name;
  // The device starts as "offline"; it is marked online only once Connect below opens the tunnel.
  body.Status = "offline";
  body.Tools = tools;
  body.Capabilities = {
      {"app_version", base::json::Value(protocol::kBuildVersion)},
      {"transport_ws_v1", base::json::Value(true)},
      {"auth_ed25519_pop_v1", base::json::Value(true)},
      {"crypto_aes256_gcm_v1", base::json::Value(true)},
  };
  body.Platform = platform;
  body.AppVersion = protocol::kBuildVersion;
  body.Ed25519PublicKey = keys->Ed25519PublicB64;
  body.X25519PublicKey = keys->X25519PublicB64;
  auto resp = session_.Do(ctx, "POST", "/device/register", base::json::Encode(body), true, kDrainedBodyBytes);
  if (!resp.ok()) return resp.error();
  switch (resp->status) {
    case 200:
      break;
    case 404:
      return Error::New(fmt::format("device not found: {}", device_id));
    case 403:
      return Error::New(
          "device cryptographic verification refused (HTTP 403) — re-pair device if identity keys changed");
    default:
      return Error::New(fmt::format("register device failed: HTTP {}", resp->status));
  }
  // Marked registered before the tunnel opens, because the inbox drops every doorbell until then;
  // a call rung as soon as the tunnel is up is therefore taken. When Connect fails, the device
  // stays registered.
  session_.SetRegistered(device_id, device_name);
  return presence_.Connect(ctx, true);
}

void RemoteChannel::SyncDevicePolicy() {
  // Held across both requests, so a second caller waits and then fetches again rather than
  // skipping its sync.
  base::MutexLock sync_lock(policy_sync_mu_);
  if (life_.ctx.Done() || !on_policy_sync_) return;
  const std::string device_id = session_.DeviceID();
  // No device id yet means there is nothing to fetch.
  if (device_id.empty()) return;
  protocol::DevicePolicyEnvelope envelope;
  {
    auto resp = requestWithin(kPolicyRequestTimeout, "GET", "/device/policy?device_id=" + http::QueryEscape(device_id),
                              std::nullopt);
    if (!resp.ok() || resp->status != 200) return;
    auto decoded = device::DecodeGatewayBody<protocol::DevicePolicyEnvelope>(*resp);
    // A version below 1 is neither applied nor acknowledged.
    if (!decoded.ok() || decoded->Version < 1) return;
    envelope = std::move(*decoded);
  }
  // Read before the envelope is moved into the callback.
  const int64_t version = envelope.Version;
  // When applying fails, no acknowledgement is sent, so the version stays unacknowledged and the
  // next sync fetches it again.
  if (!on_policy_sync_(std::move(envelope)).ok()) return;
  protocol::DevicePolicyAckRequest ack{device_id, version};
  // Not examined: an acknowledgement that is lost is sent again with the
  // next sync.
  (void)requestWithin(kPolicyRequestTimeout, "POST", "/device/policy/ack", base::json::Encode(ack), kDrainedBodyBytes);
}

// ---------------------------------------------------------------- tunnel and presence

bool RemoteChannel::IsReachable() { return presence_.IsReachable(); }

bool RemoteChannel::SyncReachabilityStatus() { return presence_.SyncReachabilityStatus(); }

void RemoteChannel::StartBackgroundLoops() { presence_.StartBackgroundLoops(); }

void RemoteChannel::Unsubscribe() {
  // The life ends before the tunnel closes, so loops and requests already see the end when the
  // close wakes them.
  life_.end();
  tunnel_.Close();
}

void RemoteChannel::Stop() {
  Unsubscribe();
  // Each stop refuses new work before it joins, so a part that calls
  // another one already stopped is told no, and never waits for it.
  presence_.Stop();
  // The control tasks call into the inbox and the courier, and the inbox answers through the
  // courier; each part stops before the ones its work calls into, and the tunnel, used by the
  // courier, goes last.
  control_.Stop();
  inbox_.Stop();
  // The tunnel's close has ended every acknowledgement's wait: what is left
  // of the attempts are their HTTP fallbacks.
  courier_.Stop();
  tunnel_.Stop();
}

// ---------------------------------------------------------------- delivery

Error RemoteChannel::UpdateCallResult(const base::Context& ctx, const std::string& call_id, const std::string& status,
                                      std::optional<mcp::CallToolResult> result, const std::string& error_message,
                                      const std::string& origin_instance) {
  return courier_.UpdateCallResult(ctx, call_id, status, std::move(result), error_message, origin_instance);
}

void RemoteChannel::UpdateCallResultAsync(const base::Context& parent, std::chrono::milliseconds bound,
                                          const std::string& call_id, const std::string& status,
                                          std::optional<mcp::CallToolResult> result, const std::string& error_message,
                                          const std::string& origin_instance, ResultCourier::Offload offload,
                                          std::function<void(Error)> done) {
  courier_.UpdateCallResultAsync(parent, bound, call_id, status, std::move(result), error_message, origin_instance,
                                 std::move(offload), std::move(done));
}

// Read by the relay through ResultSink to decide how a call offered again is answered.
ResultStore::State RemoteChannel::ResultState(const std::string& call_id) const {
  return courier_.ResultState(call_id);
}

namespace internal {

// Reads `conn` on a tunnel read thread even though it is not the current connection.
void StartReadLoop(const std::shared_ptr<RemoteChannel>& ch, std::shared_ptr<http::WebSocket> conn) {
  ch->tunnel_.StartReadLoopForTest(std::move(conn));
}

// Each field is read from one part at a time, so together they need not describe a single instant.
ChannelState Inspect(const RemoteChannel& ch) {
  const Tunnel::Inspection t = ch.tunnel_.Inspect();
  ChannelState s;
  s.ws_state = t.state;
  s.connected = t.connected;
  s.channel_ready = t.ready;
  s.ever_connected = t.ever_connected;
  s.consecutive_unready = t.consecutive_unready;
  s.reconnect_attempt = t.reconnect_attempt;
  s.fast_reconnect = t.fast_reconnect;
  s.session_lost = ch.session_.Lost();
  s.ws_endpoint = ch.session_.ForTunnel().ws_endpoint;
  s.envelope_key = ch.session_.EnvelopeKey();
  s.device_id = ch.session_.DeviceID();
  s.ping_seq = t.ping_seq;
  // Counts the tunnel's, presence's, inbox's and control queue's threads, and only those not yet
  // joined.
  s.threads = t.threads + ch.presence_.Threads() + ch.inbox_.Threads() + ch.control_.Threads();
  return s;
}

}  // namespace internal

}  // namespace kelvor::remoteagent::channel
