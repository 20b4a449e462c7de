// The device credentials as the short exchanges outside the running channel
// use them (the offline report, logout, the status snapshot): the signing
// key read straight from the identity file, and the token refresh request,
// which carries neither bearer nor signature.
//
// Plain functions, safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "env/env.h"
#include "http/client.h"
#include "http/exchange.h"
#include "protocol/clock.h"
#include "remoteagent/device/gateway_request.h"

namespace kelvor::remoteagent::device {

// The body of POST /token: exactly these two members, in this order.
struct TokenRefreshRequest {
  static constexpr std::string_view kJsonTypeName = "remoteagent.TokenRefreshRequest";

  std::string grant_type = "refresh_token";
  std::string refresh_token;

  template <class V>
  void JsonFields(V& v) {
    v.Field("grant_type", grant_type);
    v.Field("refresh_token", refresh_token);
  }
};

// A signer for `device_id` with the Ed25519 key of the identity file beside
// `session_path` (the default session file when empty), stamped with the
// tracker's time (the local clock when null). None when the id is empty,
// or the file is missing, unreadable, does not decode or has no private
// key: requests then go out unsigned.
std::optional<RequestSigner> SignerFromIdentityFile(std::string_view session_path, std::string_view device_id,
                                                    std::shared_ptr<protocol::ClockSkewTracker> tracker);

// POST origin + "/token" with the refresh body and Content-Type
// application/json, on `client` within `ctx`. Any status is a response;
// fails as SendGatewayRequest does. Sent through `env`'s transport.
base::Result<http::Response> PostTokenRefresh(env::Env& env, const base::Context& ctx, const http::HTTPClient& client,
                                              std::string_view origin, std::string_view refresh_token);

}  // namespace kelvor::remoteagent::device
