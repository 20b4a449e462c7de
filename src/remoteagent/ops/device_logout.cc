/*
 * Revokes the saved device session at the gateway and deletes the local credentials only after the
 * gateway confirms. Logout checks the origin, resolves the session path and takes its file lock,
 * then starts one deadline context and calls RevokeSaved. RevokeSaved reads device.json, checks
 * that it holds a session for this origin, and posts the revoke. A 401 while a refresh token is
 * saved leads to one refresh, a save of the rotated tokens and one more revoke. Only a 200 whose
 * body decodes with Success set deletes the identity file, then device.json, then earlier identity
 * files.
 */
#include "remoteagent/ops/device_logout.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "http/client.h"
#include "protocol/clock.h"
#include "protocol/protocol.h"
#include "remoteagent/device/device_credentials.h"
#include "remoteagent/device/device_dir.h"
#include "remoteagent/device/gateway_request.h"
#include "remoteagent/device/identity.h"
#include "remoteagent/device/lockfile.h"
#include "remoteagent/device/origin.h"
#include "remoteagent/device/persisted_config.h"
#include "remoteagent/device/session_file.h"

namespace kelvor::remoteagent::ops {

namespace {

using base::Error;

// What one revoke got back: the HTTP status, and success, which is true only when the body decoded
// and its Success field was set.
struct RevokeOutcome {
  long status = 0;
  bool success = false;
};

// Revokes the session saved in `path` (whose lock the caller holds) at
// `origin`, and deletes the credentials once the gateway confirms.
Error RevokeSaved(env::Env& env, const base::Context& ctx, const std::string& origin, const std::string& path) {
  // A missing session file means there is nothing to revoke, so logout succeeds without sending
  // any request.
  auto text = base::ReadRegularFile(path);
  if (!text.ok()) {
    if (text.error().IsNotExist()) return Error();
    return Error::Wrap("read saved credentials", text.error());
  }
  auto config = device::DecodePersistedConfig(*text);
  // The decode error itself is dropped from the message, and nothing on disk is touched.
  if (!config.ok()) return Error::New("saved device.json is corrupted; credentials were kept");
  if (config->device_id.empty() || !config->session || config->session->access_token.empty()) {
    return Error::New("no usable saved session; revoke from dashboard");
  }
  // Any saved origin that differs refuses, an empty one included; a config without an auth context
  // sends the token to the validated origin.
  if (config->auth_context && config->auth_context->server_origin != origin) {
    return Error::New(fmt::format("saved session belongs to {}, refusing to send token to {}",
                                  config->auth_context->server_origin, origin));
  }
  // A reference into config, so a rotated token written below is the one WriteSessionFile saves
  // and the second revoke sends.
  device::SavedTokens& session = *config->session;
  const std::string device_id = config->device_id;

  // The signer and the client's hook share one skew tracker, whose time source is the Env's wall
  // clock.
  auto tracker = protocol::NewClockSkewTracker(nullptr, [&env] { return env.WallNow(); });
  const std::optional<device::RequestSigner> signer = device::SignerFromIdentityFile(path, device_id, tracker);
  // This is each request's own time-out, converted from the Env's duration and rounded up to whole
  // milliseconds; the context bounds all of them together.
  const http::HTTPClient client = http::NewNoRedirectHTTPClient(
      std::chrono::ceil<std::chrono::milliseconds>(env.RealDuration(kLogoutClientTimeout)), device::SkewHook(tracker));
  protocol::DeviceRevokeRequest revoke_body;
  revoke_body.DeviceID = device_id;
  const std::string body = base::json::Encode(revoke_body);

  // A transport failure comes back as an error. Any HTTP answer, even one whose body does not
  // decode, is an outcome, with success false in that case.
  const auto revoke = [&](const std::string& token) -> base::Result<RevokeOutcome> {
    device::GatewayRequest req;
    req.method = "POST";
    req.url = origin + "/device/revoke";
    req.json_body = body;
    req.bearer = token;
    req.signer = signer;
    auto resp = device::SendGatewayRequest(env, ctx, client, req);
    if (!resp.ok()) return resp.error();
    protocol::DeviceRevokeResponse answer;
    const bool decoded = base::json::Decode(resp->body, answer, protocol::DeviceRevokeResponse::kJsonTypeName).ok();
    return RevokeOutcome{resp->status, decoded && answer.Success};
  };

  std::string lost_session;
  auto outcome = revoke(session.access_token);
  // Only a 401 with a saved refresh token gets a refresh, and only one. Every other status goes
  // straight to the check below.
  if (outcome.ok() && outcome->status == 401 && !session.refresh_token.empty()) {
    auto answered = device::PostTokenRefresh(env, ctx, client, origin, session.refresh_token);
    protocol::DeviceTokenResponse rotated;
    // An undecodable refresh answer is reset to empty, just as a failed refresh leaves it, so the
    // 401 outcome stands and is reported.
    if (answered.ok() &&
        !base::json::Decode(answered->body, rotated, protocol::DeviceTokenResponse::kJsonTypeName).ok()) {
      rotated = protocol::DeviceTokenResponse();
    }
    if (!rotated.AccessToken.empty()) {
      session.access_token = rotated.AccessToken;
      // An answer without a refresh token keeps the saved one.
      if (!rotated.RefreshToken.empty()) session.refresh_token = rotated.RefreshToken;
      // The revoke goes ahead with the new token either way; a failed save
      // matters only when the credentials are kept.
      if (auto saved = device::WriteSessionFile(path, *config); !saved.ok()) {
        lost_session = device::SessionMayBeLostText(path, saved.error());
      }
      outcome = revoke(session.access_token);
    }
  }

  if (outcome.ok() && outcome->status == 200 && outcome->success) {
    // The identity file may be gone already.
    if (auto identity = device::IdentityFilePath(path, device_id); identity.ok()) (void)::unlink(identity->c_str());
    // The gateway has already revoked at this point, so this error leaves a device.json whose
    // session no longer works.
    if (::unlink(path.c_str()) != 0) return Error::FromErrno("remove", path, errno);
    (void)device::RemoveEarlierIdentityFiles(path);  // leftovers only; the session is already removed
    return Error();
  }
  // A transport failure reads "HTTP 0" with its error text; an HTTP answer reads its status with
  // "err=<nil>", for example "HTTP 401, err=<nil>" when the second revoke is refused too.
  std::string refusal =
      fmt::format("backend did not confirm device revocation (HTTP {}, err={}); local credentials kept for retry",
                  outcome.ok() ? outcome->status : 0, outcome.ok() ? std::string("<nil>") : outcome.error().text());
  if (!lost_session.empty()) refusal += "; but " + lost_session;
  return Error::New(std::move(refusal));
}

}  // namespace

base::Error Logout(std::string_view address, std::string_view session_path, env::Env& env) {
  auto origin = device::ValidateServerOrigin(address);
  if (!origin.ok()) return origin.error();
  auto path = device::SessionPathOrDefault(session_path);
  if (!path.ok()) return path.error();
  // The lock is kept in scope until Logout returns, so the read, the requests and the deletions
  // all run under it.
  auto lock = remoteagent::device::AcquireFileLock(env, *path, device::kSessionLockWait);
  if (!lock.ok()) return lock.error();
  // The deadline starts with the lock, whose age is what makes it stale.
  base::ScopedContext ctx = env.WithTimeout(base::Context::Background(), kLogoutNetworkDeadline);
  return RevokeSaved(env, ctx, *origin, *path);
}

}  // namespace kelvor::remoteagent::ops
