/*
 * Reports the device offline to the gateway within kOfflineReportBound, refreshing the token once
 * on a 401. RunBlockingOfflineUpdate fixes one deadline on the Env's clock and a context with the
 * same bound, then calls ReportOffline to post the status update. On a 401 with a refresh token,
 * ReportOffline refreshes, saves the rotated tokens through persistRotatedOfflineToken with a lock
 * wait cut to the time left, and posts again with the new token. A failed save does not stop the
 * second post; it is only described in *lost_session when the caller passes one.
 */
#include "remoteagent/ops/offline_report.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "http/client.h"
#include "protocol/clock.h"
#include "remoteagent/device/device_credentials.h"
#include "remoteagent/device/device_dir.h"
#include "remoteagent/device/gateway_request.h"
#include "remoteagent/device/lockfile.h"
#include "remoteagent/device/persisted_config.h"
#include "remoteagent/device/session_file.h"

namespace kelvor::remoteagent::ops {

namespace {

using base::Error;

// Succeeds on a 200 from either post. Otherwise it reports the first post's error or status, never
// the second's.
Error ReportOffline(env::Env& env, const base::Context& ctx, base::Clock::time_point deadline, std::string_view origin,
                    std::string_view device_id, std::string_view access_token, std::string_view refresh_token,
                    std::string_view session_path, std::string* lost_session) {
  auto tracker = protocol::NewClockSkewTracker(nullptr, [&env] { return env.WallNow(); });
  const std::optional<device::RequestSigner> signer = device::SignerFromIdentityFile(session_path, device_id, tracker);
  const http::HTTPClient client = http::NewNoRedirectHTTPClient(
      std::chrono::ceil<std::chrono::milliseconds>(env.RealDuration(kOfflineReportClientTimeout)),
      device::SkewHook(tracker));
  protocol::DeviceStatusUpdate update;
  update.DeviceID = std::string(device_id);
  update.Status = "offline";
  const std::string body = base::json::Encode(update);

  // A transport failure is an error, and any HTTP answer is its status.
  const auto post = [&](std::string_view token) -> base::Result<long> {
    device::GatewayRequest req;
    req.method = "POST";
    req.url = std::string(origin) + "/device/status";
    req.json_body = body;
    req.bearer = std::string(token);
    req.signer = signer;
    auto resp = device::SendGatewayRequest(env, ctx, client, req);
    if (!resp.ok()) return resp.error();
    return resp->status;
  };

  auto first = post(access_token);
  if (first.ok() && *first == 200) return Error();
  // Any other answer to the first post, or a 401 without a refresh token, goes straight to the
  // failure report below.
  if (first.ok() && *first == 401 && !refresh_token.empty()) {
    auto answered = device::PostTokenRefresh(env, ctx, client, origin, refresh_token);
    protocol::DeviceTokenResponse rotated;
    if (answered.ok() &&
        !base::json::Decode(answered->body, rotated, protocol::DeviceTokenResponse::kJsonTypeName).ok()) {
      // An undecodable refresh answer is reset to empty, just as a failed refresh leaves it, so no
      // second post is made.
      rotated = protocol::DeviceTokenResponse();
    }
    if (!rotated.AccessToken.empty()) {
      // The save's lock wait counts against the same bound as the requests.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - env.Now());
      const auto wait = std::clamp(left, std::chrono::milliseconds(0), device::kRotatedTokenLockWait);
      // With lost_session null a failed save goes unreported. The text names the resolved default
      // path when session_path is empty, otherwise session_path as given.
      if (Error err = internal::persistRotatedOfflineToken(env, session_path, origin, device_id, rotated, wait);
          !err.ok() && lost_session) {
        *lost_session = device::SessionMayBeLostText(
            device::SessionPathOrDefault(session_path).value_or(std::string(session_path)), err);
      }
      // The rotated token is used even when it could not be saved.
      auto second = post(rotated.AccessToken);
      if (second.ok() && *second == 200) return Error();
    }
  }
  // A failed or refused second post falls through here, so a refresh that did not help reads
  // "offline update returned HTTP 401".
  if (!first.ok()) return first.error();
  return Error::New(fmt::format("offline update returned HTTP {}", *first));
}

}  // namespace

base::Error RunBlockingOfflineUpdate(env::Env& env, std::string_view origin, std::string_view device_id,
                                     std::string_view access_token, std::string_view refresh_token,
                                     std::string_view session_path, std::string* lost_session) {
  // The bound's end on the Env's clock, for the lock wait of the save.
  const base::Clock::time_point deadline = env.Now() + kOfflineReportBound;
  // The context bounds the requests and the deadline bounds the lock wait; both start from the
  // same moment with the same length.
  base::ScopedContext ctx = env.WithTimeout(base::Context::Background(), kOfflineReportBound);
  return ReportOffline(env, ctx, deadline, origin, device_id, access_token, refresh_token, session_path,
                       lost_session);
}

namespace internal {

// Writes the rotated tokens into the saved session only while device.json still holds a session
// for this device and its saved origin is empty or equal to `origin`; otherwise the callback
// returns false.
Error persistRotatedOfflineToken(const env::Env& env, std::string_view session_path, std::string_view origin,
                                 std::string_view device_id, const protocol::DeviceTokenResponse& response,
                                 std::chrono::milliseconds lock_wait) {
  auto path = device::SessionPathOrDefault(session_path);
  if (!path.ok()) return path.error();
  return device::UpdateSavedSession(env, *path, lock_wait, [&](device::PersistedConfig& config) {
    if (config.device_id != device_id || !config.session) return false;
    if (config.auth_context && !config.auth_context->server_origin.empty() &&
        config.auth_context->server_origin != origin) {
      return false;
    }
    // The access token is always replaced; an empty refresh token or user email in the answer
    // keeps the saved value.
    config.session->access_token = response.AccessToken;
    if (!response.RefreshToken.empty()) config.session->refresh_token = response.RefreshToken;
    if (!response.UserEmail.empty()) config.session->user_email = response.UserEmail;
    return true;
  });
}

}  // namespace internal

}  // namespace kelvor::remoteagent::ops
