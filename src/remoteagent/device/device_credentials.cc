/*
 * Builds the credentials that short exchanges outside the running channel rely on: a request
 * signer loaded from the device's identity file, and the POST /token refresh request sent through
 * the gateway request path.
 */
#include "remoteagent/device/device_credentials.h"

#include "base/file.h"
#include "base/json.h"
#include "remoteagent/device/device_dir.h"
#include "remoteagent/device/identity.h"

namespace kelvor::remoteagent::device {

std::optional<RequestSigner> SignerFromIdentityFile(std::string_view session_path, std::string_view device_id,
                                                    std::shared_ptr<protocol::ClockSkewTracker> tracker) {
  // Every failure below (no file word for the id, unreadable file, undecodable JSON, empty private
  // key) gives none rather than an error, so the caller simply sends unsigned.
  auto path = IdentityFilePath(session_path, device_id);
  if (!path.ok()) return std::nullopt;
  auto text = base::ReadRegularFile(*path);
  if (!text.ok()) return std::nullopt;
  DeviceIdentityFile identity;
  if (!base::json::Decode(*text, identity, DeviceIdentityFile::kJsonTypeName).ok()) return std::nullopt;
  if (identity.keys.Ed25519PrivateB64.empty()) return std::nullopt;
  RequestSigner signer{std::string(device_id), identity.keys.Ed25519PrivateB64, nullptr};
  // With a tracker, the signer stamps requests with the tracker's time; without one `now` stays
  // null and SendGatewayRequest falls back to base::Now().
  if (tracker) signer.now = [tracker] { return base::SysTime(tracker->Now()); };
  return signer;
}

base::Result<http::Response> PostTokenRefresh(env::Env& env, const base::Context& ctx, const http::HTTPClient& client,
                                              std::string_view origin, std::string_view refresh_token) {
  // grant_type keeps its default of "refresh_token"; no bearer or signer is set on the request.
  TokenRefreshRequest body;
  body.refresh_token = std::string(refresh_token);
  GatewayRequest req;
  req.method = "POST";
  req.url = std::string(origin) + "/token";
  req.json_body = base::json::Encode(body);
  return SendGatewayRequest(env, ctx, client, req);
}

}  // namespace kelvor::remoteagent::device
