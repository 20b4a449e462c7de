/*
 * Implements the gateway session: Bootstrap records what the gateway announces,
 * ConfigureDeviceCrypto records the device's identity and keys, and whichever of the two runs once
 * both the gateway key and the device keys are present derives the envelope key. Do sends each
 * authenticated request with the token read at send time and, on a 401, passes that token to
 * TryRestore, which runs Refresh on a context that keeps only the deadline, then replays once.
 * Refresh waits on refresh_mu_ for any refresh under way and marks its own. It reads the tokens
 * under mu_, posts the refresh token, stores the answer, and calls on_refreshed before unmarking.
 */
#include "remoteagent/channel/gateway_session.h"

#include <fmt/format.h>

#include "base/defer.h"
#include "base/text.h"
#include "http/escape.h"
#include "protocol/crypto.h"
#include "remoteagent/channel/tunnel_url.h"
#include "remoteagent/device/device_credentials.h"
#include "remoteagent/device/gateway_request.h"

namespace kelvor::remoteagent::channel {

namespace {

using base::ErrKind;
using base::Error;
using base::Result;
using namespace std::chrono_literals;

// The client's timeout, passed through env_->RealDuration so a fake clock shortens it, and rounded
// up to whole milliseconds.
constexpr auto kGatewayClientTimeout = 20s;
// A proactive refresh (empty `rejected`) within this gap after the last successful refresh is
// skipped.
constexpr auto kProactiveRefreshGap = 30s;

}  // namespace

// client_ is built from env_, clock_ and no_proxy_, so it depends on those members being declared,
// and thus initialised, before it.
GatewaySession::GatewaySession(Deps deps)
    : env_(deps.env),
      origin_(std::move(deps.origin)),
      clock_(std::move(deps.clock)),
      no_proxy_(deps.no_proxy || http::IsNoProxyEnabled()),
      client_(http::NewNoRedirectHTTPClientWithOptions(
          std::chrono::ceil<milliseconds>(env_->RealDuration(kGatewayClientTimeout)), device::SkewHook(clock_),
          no_proxy_)),
      logger_(std::move(deps.logger)),
      on_refreshed_(std::move(deps.on_refreshed)),
      on_lost_(std::move(deps.on_lost)) {}

// Both branches truncate to nanoseconds so that signatures carry one time type whichever clock
// answers.
base::SysTime GatewaySession::SignatureTime() const {
  if (clock_) return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->Now());
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(env_->WallNow());
}

// ---------------------------------------------------------------- the gateway

Result<protocol::MCPInfoResponse> GatewaySession::Bootstrap(const base::Context& ctx) {
  device::GatewayRequest req;
  req.url = origin_ + "/api/mcp-info";
  auto resp = device::SendGatewayRequest(*env_, ctx, client_, req);
  if (!resp.ok()) return Error::Wrap("fetch /api/mcp-info", resp.error());
  if (resp->status != 200) return Error::New(fmt::format("bootstrap failed: HTTP {}", resp->status));
  auto info = device::DecodeGatewayBody<protocol::MCPInfoResponse>(*resp);
  if (!info.ok()) return info.error();

  // A tunnel URL that would carry the bearer token in clear to a remote host
  // (or with credentials in it) is not used; the origin's is.
  const std::string reason = internal::UnsafeTunnelURLReason(info->DeviceWSURL);
  // An empty endpoint means the tunnel is dialled at the origin's own URL.
  const std::string endpoint = reason.empty() ? info->DeviceWSURL : "";
  bool warn = false;
  {
    base::WriterLock lock(mu_);
    ws_endpoint_ = endpoint;
    if (!reason.empty()) {
      // Warn only when the refused URL differs from the last one warned about, so repeated
      // bootstraps announcing the same URL log once; a safe bootstrap in between does not reset
      // this.
      warn = refused_ws_endpoint_ != info->DeviceWSURL;
      refused_ws_endpoint_ = info->DeviceWSURL;
    }
    server_x25519_pub_ = info->ServerX25519PublicKey;
    server_version_ = std::string(base::TrimSpace(info->ServerVersion));
    server_build_commit_ = std::string(base::TrimSpace(info->ServerBuildCommit));
    // Covers ConfigureDeviceCrypto having run first; a failed derivation here is not reported and
    // the previous envelope key stays.
    if (keys_ && !device_id_.empty() && !server_x25519_pub_.empty()) {
      auto key = protocol::DeriveEnvelopeKey(keys_->X25519PrivateB64, server_x25519_pub_, device_id_);
      if (key.ok()) envelope_key_ = std::move(*key);
    }
  }
  // Logged after the lock is released, since mu_ is never held across a log line.
  if (warn) {
    logger_.Warnf("Gateway announced an unsafe tunnel URL ({}); using the tunnel of {} instead", reason, origin_);
  }
  return info;
}

std::pair<std::string, std::string> GatewaySession::ServerBuildInfo() const {
  base::ReaderLock lock(mu_);
  return {server_version_, server_build_commit_};
}

// ---------------------------------------------------------------- the device

Error GatewaySession::ConfigureDeviceCrypto(std::string device_id, std::optional<protocol::DeviceKeyPair> keys) {
  base::WriterLock lock(mu_);
  device_id_ = std::move(device_id);
  keys_ = std::move(keys);
  // Without keys, or before a bootstrap brought the gateway key, no key is derived here; Bootstrap
  // derives it later.
  if (!keys_ || server_x25519_pub_.empty()) return {};
  auto key = protocol::DeriveEnvelopeKey(keys_->X25519PrivateB64, server_x25519_pub_, device_id_);
  if (!key.ok()) return key.error();
  envelope_key_ = std::move(*key);
  return {};
}

std::optional<protocol::DeviceKeyPair> GatewaySession::Keys() const {
  base::ReaderLock lock(mu_);
  return keys_;
}

void GatewaySession::SetRegistered(std::string device_id, std::string device_name) {
  base::WriterLock lock(mu_);
  device_id_ = std::move(device_id);
  device_name_ = std::move(device_name);
  registered_ = true;
}

GatewaySession::TunnelCredentials GatewaySession::ForTunnel() const {
  base::ReaderLock lock(mu_);
  return TunnelCredentials{ws_endpoint_, device_id_, access_token_, keys_};
}

GatewaySession::Standing GatewaySession::standing() const {
  base::ReaderLock lock(mu_);
  return Standing{device_id_, registered_, lost_};
}

std::string GatewaySession::DeviceID() const {
  base::ReaderLock lock(mu_);
  return device_id_;
}

std::string GatewaySession::EnvelopeKey() const {
  base::ReaderLock lock(mu_);
  return envelope_key_;
}

// ---------------------------------------------------------------- tokens

void GatewaySession::SetTokens(std::string access_token, std::string refresh_token, std::string user_email) {
  // The generation is advanced before the lock is taken, so a reader of Generation can see the new
  // value while the old tokens are still stored.
  auth_gen_.fetch_add(1);
  base::WriterLock lock(mu_);
  access_token_ = std::move(access_token);
  refresh_token_ = std::move(refresh_token);
  user_email_ = std::move(user_email);
  lost_ = false;
  // Clearing the refresh time lets the next proactive refresh run at once instead of waiting out
  // the 30 s gap.
  last_refresh_at_.reset();
}

device::SavedTokens GatewaySession::CurrentTokens() const {
  base::ReaderLock lock(mu_);
  return device::SavedTokens{access_token_, refresh_token_, user_email_};
}

device::SavedTokens GatewaySession::SettledTokens(milliseconds bound) const {
  {
    // A refresh is marked from its first look at the tokens until the new
    // ones are in place and told.
    base::MutexLock lock(refresh_mu_);
    (void)refresh_done_.WaitUntil(lock, env_->RealDeadline(bound), [this]() REQUIRES(refresh_mu_) {
      // Whether the wait ended or ran out is ignored; both paths return the tokens as they now
      // stand.
      return !refreshing_;
    });  // run out: the tokens as they stand
  }
  return CurrentTokens();
}

bool GatewaySession::Lost() const {
  base::ReaderLock lock(mu_);
  return lost_;
}

// ---------------------------------------------------------------- requests

Result<http::Response> GatewaySession::Do(const base::Context& ctx, std::string_view method, const std::string& path,
                                          std::optional<std::string> json_body, bool sign, size_t max_body) {
  std::string sent_token;
  // The token and signer are read afresh on each call, so the replay after a refresh carries the
  // new token; sent_token records what was actually sent, so Refresh can tell whether another
  // refresh already replaced it.
  auto send = [&]() -> Result<http::Response> {
    device::GatewayRequest req;
    req.method = std::string(method);
    req.url = origin_ + path;
    req.json_body = std::move(json_body);
    req.max_body_bytes = max_body;
    {
      base::ReaderLock lock(mu_);
      sent_token = access_token_;
      if (sign && keys_ && !device_id_.empty()) {
        req.signer = device::RequestSigner{device_id_, keys_->Ed25519PrivateB64, [this] { return SignatureTime(); }};
      }
    }
    req.bearer = sent_token;
    // Lent, not copied, and kept for the one replay after a refresh.
    Result<http::Response> resp = device::SendGatewayRequest(*env_, ctx, client_, &req);
    json_body = std::move(req.json_body);
    return resp;
  };
  auto resp = send();
  // Only a 401 starts a restore; transport errors and every other status are returned as they are.
  // A 401 on the replay is returned without a second restore.
  if (!resp.ok() || resp->status != 401) return resp;
  if (!TryRestore(ctx, sent_token)) return Error::New("session expired and refresh failed");
  return send();
}

Error GatewaySession::Refresh(const base::Context& ctx, const std::string& rejected) {
  {
    base::MutexLock lock(refresh_mu_);
    // Waiting for any refresh under way before marking makes refreshes run one at a time; a later
    // caller then sees the tokens the earlier one installed.
    refresh_done_.Wait(lock, [this]() REQUIRES(refresh_mu_) { return !refreshing_; });
    refreshing_ = true;
  }
  // Unmarked however the refresh ends, and only once the new tokens are
  // in place and told, so that a caller that waited sees them.
  base::Defer unmark([this] {
    base::MutexLock lock(refresh_mu_);
    refreshing_ = false;
    refresh_done_.NotifyAll();
  });

  std::string access, refresh;
  bool lost = false;
  std::optional<base::Clock::time_point> last;
  {
    base::ReaderLock lock(mu_);
    access = access_token_;
    refresh = refresh_token_;
    lost = lost_;
    last = last_refresh_at_;
  }
  // The refused token is no longer the current one, so another refresh already replaced it: e.g. a
  // request sent with A while a refresh installed B gives rejected A != B, success without a
  // request, and the caller's replay sends B.
  if (!rejected.empty() && !access.empty() && rejected != access && !lost) return {};
  if (lost) return Error::New("session already marked lost", ErrKind::kSessionLost);
  // Example: a last refresh at 100 s and a proactive call at 120 s gives 20 s < 30 s, so nothing
  // is sent.
  if (rejected.empty() && last && env_->Now() - *last < kProactiveRefreshGap) return {};
  if (refresh.empty()) return Error::New("no refresh_token available", ErrKind::kSessionLost);

  // A request that cannot be made at all is no refusal and no network error.
  if (auto url = http::ParsedURL::Parse(origin_ + "/token"); !url.ok()) return Error::New(url.error().text());
  auto resp = device::PostTokenRefresh(*env_, ctx, client_, origin_, refresh);
  if (!resp.ok()) {
    return Error::New(fmt::format("token refresh network error: {}", resp.error().text()), ErrKind::kTransient);
  }
  if (resp->status != 200) {
    // Only 400 and 401 end the session; any other non-200 status, such as 500, may succeed on a
    // later attempt.
    const bool permanent = resp->status == 400 || resp->status == 401;
    return Error::New(fmt::format("token refresh refused: HTTP {}", resp->status),
                      permanent ? ErrKind::kSessionLost : ErrKind::kTransient);
  }
  auto answer = device::DecodeGatewayBody<protocol::DeviceTokenResponse>(*resp);
  if (!answer.ok()) {
    return Error::New(fmt::format("decode token response: {}", answer.error().text()), ErrKind::kTransient);
  }
  if (answer->AccessToken.empty()) return Error::New("empty access_token in refresh response", ErrKind::kTransient);

  device::SavedTokens now;
  {
    base::WriterLock lock(mu_);
    access_token_ = answer->AccessToken;
    // An empty refresh token or email in the answer keeps the stored one, for gateways that do not
    // rotate refresh tokens.
    if (!answer->RefreshToken.empty()) refresh_token_ = answer->RefreshToken;
    if (!answer->UserEmail.empty()) user_email_ = answer->UserEmail;
    last_refresh_at_ = env_->Now();
    now = device::SavedTokens{access_token_, refresh_token_, user_email_};
  }
  // Runs with mu_ released but while the refresh is still marked, since the deferred unmark runs
  // only on return; waiters in SettledTokens therefore see the tokens only after this callback.
  if (on_refreshed_) on_refreshed_(now);
  logger_.FileInfo("Session access token refreshed");
  return {};
}

bool GatewaySession::TryRestore(const base::Context& ctx, const std::string& rejected) {
  // The refresh keeps the request's deadline but not its cancellation: the
  // channel's stop must not cut off a refresh whose answer may carry the
  // only refresh token the gateway still takes (one that rotates them), and
  // the offline report at shutdown waits for it.
  const std::optional<base::Clock::time_point> deadline = ctx.Deadline();
  Error err;
  {
    // The scoped context ends with the block, before the outcome is logged or the session is
    // marked lost.
    base::ScopedContext refresh_ctx = deadline ? base::Context::WithDeadline(base::Context::Background(), *deadline)
                                               : base::Context::WithCancel(base::Context::Background());
    err = Refresh(refresh_ctx, rejected);
  }
  if (err.ok()) return true;
  if (err.Is(ErrKind::kTransient)) {
    logger_.Warnf("Token refresh temporarily failed ({}); keeping tunnel alive for retry", err.text());
    return false;
  }
  // Every error that is not transient loses the session, including an unbuildable request.
  MarkLost(err.text());
  return false;
}

void GatewaySession::MarkLost(const std::string& cause) {
  bool already = false;
  {
    base::WriterLock lock(mu_);
    already = lost_;
    lost_ = true;
  }
  // The error is logged only on the first transition to lost, while on_lost_ below is called on
  // every MarkLost.
  if (!already) {
    logger_.Logf("ERROR", "Session expired and token refresh failed ({}); run 'kelvor login' to re-authenticate",
                 cause);
  }
  if (on_lost_) on_lost_();
}

std::string CallPath(const std::string& call_id, std::string_view action, const std::string& device_id) {
  // The call id is escaped as a path segment and the device id as a query value, so reserved
  // characters in either cannot alter the path or add parameters.
  return fmt::format("/device/calls/{}/{}?device_id={}", http::PathEscape(call_id), action,
                     http::QueryEscape(device_id));
}

}  // namespace kelvor::remoteagent::channel
