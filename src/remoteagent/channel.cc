/*
 * Talks to the gateway over HTTP for one device. Bootstrap learns the tunnel endpoint and the
 * server's X25519 key. ConfigureDeviceCrypto supplies the device keys, and whichever of the two
 * runs second derives the envelope key. Session tokens live under mu_ with the other shared state.
 * Every request goes through doRequest, which retries once after a 401 through a refresh that
 * refresh_mu_ keeps to one at a time. A permanent refresh failure marks the session lost and
 * detaches the tunnel connection. RegisterDevice needs keys already configured, then records the
 * device and opens the tunnel. Policy syncs run one at a time under policy_sync_mu_.
 */
#include "remoteagent/channel.h"

#include <fmt/format.h>

#include "base/task.h"
#include "base/text.h"
#include "http/escape.h"
#include "protocol/buildinfo.h"
#include "protocol/crypto.h"
#include "remoteagent/device_credentials.h"
#include "remoteagent/gateway_request.h"

namespace kelvor::remoteagent {

namespace {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

constexpr auto kGatewayClientTimeout = 20s;
constexpr auto kPolicyRequestTimeout = 10s;
// A proactive refresh (one with no rejected token) is skipped when the last successful refresh is
// younger than this gap.
constexpr auto kProactiveRefreshGap = 30s;

}  // namespace

// Each field is set explicitly; for example TokenRefreshInterval is 2580 s, which is 43 minutes.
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

// A WatchdogInterval of zero or less marks the whole struct as unset. Every default then replaces
// it, not only that field: timings with HeartbeatInterval set and WatchdogInterval 0 come back
// fully defaulted.
ChannelTimings ResolveChannelTimings(const ChannelTimings& t) {
  return t.WatchdogInterval <= milliseconds::zero() ? DefaultChannelTimings() : t;
}

// The local executor probe answers true until SetLocalExecutorProbe replaces it. The kept results
// and both work queues take their bounds from waits_.limits, which is initialised before them.
RemoteChannel::RemoteChannel(std::string origin, ChannelTimings timings,
                             std::shared_ptr<protocol::ClockSkewTracker> clock, ChannelWaits waits)
    : server_origin_(std::move(origin)),
      timings_(ResolveChannelTimings(timings)),
      clock_(std::move(clock)),
      waits_(std::move(waits)),
      http_client_(
          std::make_shared<http::HTTPClient>(http::NewNoRedirectHTTPClient(kGatewayClientTimeout, SkewHook(clock_)))),
      local_executor_probe_([] { return true; }),
      rng_(std::random_device{}()),
      results_(waits_.limits.kept_results, waits_.limits.kept_result_bytes),
      doorbells_(WorkQueue::Limits{waits_.limits.doorbell_threads, waits_.limits.doorbells_waiting,
                                   waits_.limits.doorbell_bytes}),
      control_(WorkQueue::Limits{waits_.limits.control_threads, waits_.limits.control_waiting}) {
  // stop_ctx_ is the parent of every doRequestWithin context, so cancelling it through stop_ ends
  // the channel's own requests.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
}

// Cancelling first ends in-flight doRequestWithin requests of queued tasks before the queues are
// stopped.
RemoteChannel::~RemoteChannel() {
  stop_();
  doorbells_.Stop();
  control_.Stop();
}

std::shared_ptr<RemoteChannel> NewRemoteChannel(std::string origin, ChannelTimings timings,
                                                std::shared_ptr<protocol::ClockSkewTracker> clock, ChannelWaits waits) {
  // The writer thread's lambda holds the shared_ptr, so the channel lives at least as long as
  // statusWriterLoop runs.
  std::shared_ptr<RemoteChannel> ch(new RemoteChannel(std::move(origin), timings, std::move(clock), std::move(waits)));
  // The writer must have a thread of its own; without one, status writes
  // answer false at once instead of waiting for nobody.
  ch->status_writer_running_ = base::TryGo([ch] { ch->statusWriterLoop(); });
  return ch;
}

// ---------------------------------------------------------------- setters

void RemoteChannel::SetLogger(AgentLogger logger) {
  std::unique_lock lock(mu_);
  logger_ = std::move(logger);
}

void RemoteChannel::SetNoProxy(bool on) {
  // The client is built before mu_ is taken, so the lock is not held during construction. The
  // proxy is bypassed if either this setting or the environment check asks for it. Requests
  // already holding the old client through client() keep it alive.
  auto fresh = std::make_shared<http::HTTPClient>(http::NewNoRedirectHTTPClientWithOptions(
      kGatewayClientTimeout, SkewHook(clock_), on || http::IsNoProxyEnabled()));
  std::unique_lock lock(mu_);
  no_proxy_ = on;
  http_client_ = std::move(fresh);
}

void RemoteChannel::SetLocalExecutorProbe(ExecutorProbe probe) {
  std::unique_lock lock(mu_);
  local_executor_probe_ = std::move(probe);
}

void RemoteChannel::OnSessionRefreshed(TokenRefreshedFunc fn) {
  std::unique_lock lock(mu_);
  on_token_refreshed_ = std::move(fn);
}

void RemoteChannel::OnPolicySync(PolicySyncFunc fn) {
  std::unique_lock lock(mu_);
  on_policy_sync_ = std::move(fn);
}

void RemoteChannel::OnCancelCall(CancelCallFunc fn) {
  std::unique_lock lock(mu_);
  on_cancel_call_ = std::move(fn);
}

base::SysTime RemoteChannel::clockNow() const {
  // Uses the skew-corrected time when a tracker was given; otherwise it uses the local clock.
  if (clock_) return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->Now());
  return base::Now();
}

AgentLogger RemoteChannel::getLogger() const {
  std::shared_lock lock(mu_);
  return logger_;
}

// Returns a shared_ptr copy, so a concurrent SetNoProxy swap cannot destroy a client that a
// request is using.
std::shared_ptr<const http::HTTPClient> RemoteChannel::client() const {
  std::shared_lock lock(mu_);
  return http_client_;
}

// ---------------------------------------------------------------- session

Result<protocol::MCPInfoResponse> RemoteChannel::Bootstrap(const base::Context& ctx) {
  // This request is unauthenticated and goes straight to SendGatewayRequest, so there is no 401
  // retry.
  GatewayRequest req;
  req.url = server_origin_ + "/api/mcp-info";
  auto resp = SendGatewayRequest(ctx, *client(), req);
  if (!resp.ok()) return Error::Wrap("fetch /api/mcp-info", resp.error());
  if (resp->status != 200) return Error::New(fmt::format("bootstrap failed: HTTP {}", resp->status));
  auto info = DecodeGatewayBody<protocol::MCPInfoResponse>(*resp);
  if (!info.ok()) return info.error();

  // A tunnel URL that would carry the bearer token in clear to a remote host
  // (or with credentials in it) is not used; the origin's is.
  const std::string reason = internal::unsafeTunnelURLReason(info->DeviceWSURL);
  // An empty endpoint means the origin's tunnel is used instead of the announced one.
  const std::string endpoint = reason.empty() ? info->DeviceWSURL : "";
  bool warn = false;
  {
    std::unique_lock lock(mu_);
    ws_endpoint_ = endpoint;
    if (!reason.empty()) {
      // Warns only when the refused URL differs from the last refused one. The same unsafe URL on
      // repeated bootstraps logs once; a different one logs again.
      warn = refused_ws_endpoint_ != info->DeviceWSURL;
      refused_ws_endpoint_ = info->DeviceWSURL;
    }
    server_x25519_pub_ = info->ServerX25519PublicKey;
    server_version_ = std::string(base::TrimSpace(info->ServerVersion));
    server_build_commit_ = std::string(base::TrimSpace(info->ServerBuildCommit));
    // Derives the envelope key only if ConfigureDeviceCrypto already supplied keys and a device
    // id. A failed derivation keeps the previous key.
    if (keys_ && !device_id_.empty() && !server_x25519_pub_.empty()) {
      auto key = protocol::DeriveEnvelopeKey(keys_->X25519PrivateB64, server_x25519_pub_, device_id_);
      if (key.ok()) envelope_key_ = std::move(*key);
    }
  }
  // Logged after mu_ is released, through a copy of the logger.
  if (warn) {
    getLogger().Warnf("Gateway announced an unsafe tunnel URL ({}); using the tunnel of {} instead", reason,
                      server_origin_);
  }
  return info;
}

std::pair<std::string, std::string> RemoteChannel::ServerBuildInfo() const {
  std::shared_lock lock(mu_);
  return {server_version_, server_build_commit_};
}

Error RemoteChannel::ConfigureDeviceCrypto(std::string device_id, std::optional<protocol::DeviceKeyPair> keys) {
  std::unique_lock lock(mu_);
  device_id_ = std::move(device_id);
  keys_ = std::move(keys);
  // Without keys or a server key this succeeds without deriving anything, and envelope_key_ stays
  // as it was. Bootstrap derives the key later once both are present.
  if (!keys_ || server_x25519_pub_.empty()) return {};
  auto key = protocol::DeriveEnvelopeKey(keys_->X25519PrivateB64, server_x25519_pub_, device_id_);
  if (!key.ok()) return key.error();
  envelope_key_ = std::move(*key);
  return {};
}

void RemoteChannel::SetTokens(const base::Context&, std::string access_token, std::string refresh_token,
                              std::string user_email) {
  // Clearing session_lost_ and the last refresh time lets the new tokens be used and refreshed at
  // once, without the 30 s proactive gap.
  auth_gen_.fetch_add(1);
  std::unique_lock lock(mu_);
  access_token_ = std::move(access_token);
  refresh_token_ = std::move(refresh_token);
  user_email_ = std::move(user_email);
  session_lost_ = false;
  last_token_refresh_at_.reset();
}

SavedTokens RemoteChannel::CurrentTokens() const {
  std::shared_lock lock(mu_);
  return SavedTokens{access_token_, refresh_token_, user_email_};
}

// Waits up to `bound` for a refresh in progress; the lock is released as soon as `settled` goes
// out of scope. On timeout it still returns the current tokens, which may be the ones about to be
// replaced.
SavedTokens RemoteChannel::SettledTokens(milliseconds bound) const {
  // The refresh holds refresh_mu_ from its first look at the tokens until
  // the new ones are in place.
  std::unique_lock<std::timed_mutex> settled(refresh_mu_, std::defer_lock);
  (void)settled.try_lock_for(bound);
  return CurrentTokens();
}

bool RemoteChannel::SessionLost() const {
  std::shared_lock lock(mu_);
  return session_lost_;
}

// ---------------------------------------------------------------- requests

Result<http::Response> RemoteChannel::doRequest(const base::Context& ctx, std::string_view method,
                                                const std::string& path, std::optional<std::string> json_body,
                                                bool sign, size_t max_body) {
  // Records the token actually sent, so a refresh can tell whether another thread has already
  // replaced it.
  std::string sent_token;
  auto send = [&]() -> Result<http::Response> {
    GatewayRequest req;
    req.method = std::string(method);
    req.url = server_origin_ + path;
    req.json_body = json_body;
    req.max_body_bytes = max_body;
    std::shared_ptr<const http::HTTPClient> http_client;
    {
      std::shared_lock lock(mu_);
      sent_token = access_token_;
      // Requests are signed only when asked and when keys and a device id are set; otherwise they
      // go unsigned. The signer reads clockNow at signing time.
      if (sign && keys_ && !device_id_.empty()) {
        req.signer = RequestSigner{device_id_, keys_->Ed25519PrivateB64, [this] { return clockNow(); }};
      }
      http_client = http_client_;
    }
    req.bearer = sent_token;
    return SendGatewayRequest(ctx, *http_client, req);
  };
  auto resp = send();
  // There is only one retry: a second 401 goes back to the caller unchanged.
  if (!resp.ok() || resp->status != 401) return resp;
  if (!tryRestoreSession(ctx, sent_token)) return Error::New("session expired and refresh failed");
  return send();
}

Result<http::Response> RemoteChannel::doRequestWithin(milliseconds timeout, std::string_view method,
                                                      const std::string& path, std::optional<std::string> json_body,
                                                      size_t max_body) {
  // The channel's own requests end with it, so that no stop waits for one.
  auto [ctx, cancel] = base::Context::WithTimeout(stop_ctx_, timeout);
  auto resp = doRequest(ctx, method, path, std::move(json_body), true, max_body);
  cancel();
  return resp;
}

std::optional<TokenRefreshError> RemoteChannel::refreshTokenSerialized(const base::Context& ctx,
                                                                       const std::string& rejected) {
  // refresh_mu_ is held across the network call. Concurrent refreshers queue behind it, and each
  // later one then sees the new token.
  std::lock_guard refresh_lock(refresh_mu_);
  std::string access, refresh;
  TokenRefreshedFunc on_refreshed;
  bool lost = false;
  std::optional<base::Clock::time_point> last;
  std::shared_ptr<const http::HTTPClient> http_client;
  {
    std::shared_lock lock(mu_);
    access = access_token_;
    refresh = refresh_token_;
    on_refreshed = on_token_refreshed_;
    lost = session_lost_;
    last = last_token_refresh_at_;
    http_client = http_client_;
  }
  // Another thread already refreshed. For example, A was rejected, the refresh installed B, and a
  // second caller passing A sees A != B and returns success without a request, then retries with
  // B.
  if (!rejected.empty() && !access.empty() && rejected != access && !lost) return std::nullopt;
  if (lost) return TokenRefreshError{401, true, "session already marked lost"};
  // A proactive call within kProactiveRefreshGap of the last refresh is a no-op success.
  if (rejected.empty() && last && base::Clock::now() - *last < kProactiveRefreshGap) return std::nullopt;
  if (refresh.empty()) return TokenRefreshError{0, true, "no refresh_token available"};

  // A request that cannot be made at all is no refusal and no network error.
  if (auto url = http::ParsedURL::Parse(server_origin_ + "/token"); !url.ok()) {
    return TokenRefreshError{0, true, url.error().text(), false};
  }
  auto resp = PostTokenRefresh(ctx, *http_client, server_origin_, refresh);
  // A transport failure is not permanent.
  if (!resp.ok())
    return TokenRefreshError{0, false, fmt::format("token refresh network error: {}", resp.error().text())};
  if (resp->status != 200) {
    // Only 400 and 401 are permanent; a 503, for example, is temporary.
    const bool permanent = resp->status == 400 || resp->status == 401;
    return TokenRefreshError{static_cast<int>(resp->status), permanent,
                             fmt::format("token refresh refused: HTTP {}", resp->status)};
  }
  auto answer = DecodeGatewayBody<protocol::DeviceTokenResponse>(*resp);
  if (!answer.ok()) return TokenRefreshError{0, false, fmt::format("decode token response: {}", answer.error().text())};
  if (answer->AccessToken.empty()) return TokenRefreshError{0, false, "empty access_token in refresh response"};

  SavedTokens now;
  AgentLogger logger;
  {
    std::unique_lock lock(mu_);
    access_token_ = answer->AccessToken;
    // An empty rotated refresh token or email keeps the stored one.
    if (!answer->RefreshToken.empty()) refresh_token_ = answer->RefreshToken;
    if (!answer->UserEmail.empty()) user_email_ = answer->UserEmail;
    last_token_refresh_at_ = base::Clock::now();
    now = SavedTokens{access_token_, refresh_token_, user_email_};
    logger = logger_;
  }
  // The callback runs outside mu_ but still under refresh_mu_, so callbacks arrive in refresh
  // order.
  if (on_refreshed) on_refreshed(now);
  logger.FileInfo("Session access token refreshed");
  return std::nullopt;
}

bool RemoteChannel::tryRestoreSession(const base::Context& ctx, const std::string& rejected) {
  // The refresh keeps the request's deadline but not its cancellation: the
  // channel's stop must not cut off a refresh whose answer may carry the
  // only refresh token the gateway still takes (one that rotates them), and
  // the offline report at shutdown waits for it.
  const std::optional<base::Clock::time_point> deadline = ctx.Deadline();
  // Example: a request with a 20 s deadline gives its refresh the same deadline, on a context the
  // channel's stop does not cancel.
  auto [refresh_ctx, cancel] = deadline ? base::Context::WithDeadline(base::Context::Background(), *deadline)
                                        : base::Context::WithCancel(base::Context::Background());
  std::optional<TokenRefreshError> err = refreshTokenSerialized(refresh_ctx, rejected);
  cancel();
  if (!err) return true;
  // A temporary failure keeps the session: the caller gets false, and doRequest reports "session
  // expired and refresh failed" without marking it lost.
  if (err->token_refresh && !err->permanent) {
    getLogger().Warnf("Token refresh temporarily failed ({}); keeping tunnel alive for retry", err->msg);
    return false;
  }
  markSessionLost(err->msg);
  return false;
}

void RemoteChannel::markSessionLost(const std::string& cause) {
  Conn detached;
  bool already = false;
  AgentLogger logger;
  {
    std::unique_lock lock(mu_);
    // `already` keeps repeated losses from logging the error more than once.
    already = session_lost_;
    session_lost_ = true;
    detached = std::move(ws_conn_);
    ws_conn_.reset();
    ws_state_ = "closed";
    logger = logger_;
  }
  if (!already) {
    logger.Logf("ERROR", "Session expired and token refresh failed ({}); run 'kelvor login' to re-authenticate", cause);
  }
  // closeConn and failAllPendingResultAcks run only when a connection was attached, and always
  // outside mu_.
  if (detached) {
    closeConn(detached);
    failAllPendingResultAcks();
  }
}

// ---------------------------------------------------------------- device

Result<std::optional<protocol::DeviceInfo>> RemoteChannel::FindDevice(const base::Context& ctx,
                                                                      const std::string& device_id) {
  // Lookups are unsigned, but they still retry once after a 401.
  auto resp = doRequest(ctx, "GET", "/device/info/" + http::PathEscape(device_id), std::nullopt, false);
  if (!resp.ok()) return resp.error();
  switch (resp->status) {
    // An empty optional means the device is unknown, which is distinct from an error.
    case 404:
      return std::optional<protocol::DeviceInfo>();
    case 401:
      return Error::New("session unauthorized");
    case 200: {
      auto info = DecodeGatewayBody<protocol::DeviceInfo>(*resp);
      if (!info.ok()) return info.error();
      return std::optional<protocol::DeviceInfo>(std::move(*info));
    }
    default:
      return Error::New(fmt::format("lookup device HTTP {}", resp->status));
  }
}

ChannelError RemoteChannel::RegisterDevice(const base::Context& ctx, const std::string& device_id,
                                           const std::string& device_name, const std::string& platform,
                                           const std::vector<mcp::Tool>& tools, ToolCallFunc on_call) {
  std::optional<protocol::DeviceKeyPair> keys;
  {
    std::shared_lock lock(mu_);
    keys = keys_;
  }
  // Registration sends the public keys, so ConfigureDeviceCrypto must come first.
  if (!keys) return Error::New("device cryptographic keys must be configured before registration");

  protocol::DeviceRegisterRequest body;
  body.DeviceID = device_id;
  body.DeviceName = device_name;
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
  auto resp = doRequest(ctx, "POST", "/device/register", base::json::Encode(body), true, kDrainedBodyBytes);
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
  {
    // Recorded only after a 200, so a failed registration keeps the previous device id and call
    // handler.
    std::unique_lock lock(mu_);
    device_id_ = device_id;
    device_name_ = device_name;
    on_tool_call_ = std::move(on_call);
  }
  // The tunnel connection attempt's result is the registration's result.
  return connectWSAttempt(ctx, true);
}

void RemoteChannel::SyncDevicePolicy() {
  // Serialising syncs keeps two fetched envelopes from being applied or acknowledged out of order.
  std::lock_guard sync_lock(policy_sync_mu_);
  std::string device_id;
  PolicySyncFunc apply;
  {
    std::shared_lock lock(mu_);
    // With no device or no handler the sync is skipped silently.
    if (shutting_down_ || device_id_.empty() || !on_policy_sync_) return;
    device_id = device_id_;
    apply = on_policy_sync_;
  }
  protocol::DevicePolicyEnvelope envelope;
  {
    auto resp = doRequestWithin(kPolicyRequestTimeout, "GET",
                                "/device/policy?device_id=" + http::QueryEscape(device_id), std::nullopt);
    // Any fetch or decode failure returns without an ack.
    if (!resp.ok() || resp->status != 200) return;
    auto decoded = DecodeGatewayBody<protocol::DevicePolicyEnvelope>(*resp);
    // Envelopes with Version below 1 are ignored.
    if (!decoded.ok() || decoded->Version < 1) return;
    envelope = std::move(*decoded);
  }
  const int64_t version = envelope.Version;
  // The ack is sent only after the envelope applies, with the version read before the envelope was
  // moved.
  if (!apply(std::move(envelope)).ok()) return;
  protocol::DevicePolicyAckRequest ack{device_id, version};
  (void)doRequestWithin(kPolicyRequestTimeout, "POST", "/device/policy/ack", base::json::Encode(ack),
                        kDrainedBodyBytes);
}

namespace internal {

// Takes a snapshot under the shared lock; ping_seq_ is atomic and read with load.
ChannelState Inspect(const RemoteChannel& ch) {
  std::shared_lock lock(ch.mu_);
  ChannelState s;
  s.ws_state = ch.ws_state_;
  s.connected = ch.ws_conn_ != nullptr;
  s.channel_ready = ch.channel_ready_;
  s.ever_connected = ch.ever_connected_;
  s.consecutive_unready = ch.consecutive_unready_;
  s.reconnect_attempt = ch.reconnect_attempt_;
  s.fast_reconnect = ch.fast_reconnect_;
  s.session_lost = ch.session_lost_;
  s.ws_endpoint = ch.ws_endpoint_;
  s.envelope_key = ch.envelope_key_;
  s.device_id = ch.device_id_;
  s.ping_seq = ch.ping_seq_.load();
  return s;
}

}  // namespace internal

}  // namespace kelvor::remoteagent
