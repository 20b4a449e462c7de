// One authenticated or anonymous request to the gateway, as every caller of
// its HTTP API sends it: an optional bearer token, an optional JSON body
// (with its Content-Type), and an optional request signature over exactly
// the method, request URI, body bytes and skew-corrected time that go out.
// The running channel, pairing, the offline report, logout and the status
// snapshot all send through SendGatewayRequest on their own clients, which
// tell the clock-skew tracker of every response through SkewHook.
// Stateless; safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "env/env.h"
#include "http/client.h"
#include "http/exchange.h"
#include "protocol/clock.h"

namespace kelvor::remoteagent::device {

// The device identity that signs a request.
struct RequestSigner {
  std::string device_id;
  std::string ed25519_private;         // unpadded base64url, 64-byte form
  std::function<base::SysTime()> now;  // skew-corrected time; empty: the local clock
};

struct GatewayRequest {
  std::string method = "GET";
  std::string url;                       // absolute, path segments and query already escaped
  std::optional<std::string> json_body;  // sent byte for byte as application/json
  std::optional<std::string> bearer;     // "Authorization: Bearer <token>", also for an empty token
  std::optional<RequestSigner> signer;   // the four signature headers
  size_t max_body_bytes = http::kDefaultMaxBodyBytes;
};

// A head hook of the gateway clients that feeds the Date of every response
// to `tracker`; empty when the tracker is null.
http::ResponseHeadHook SkewHook(std::shared_ptr<protocol::ClockSkewTracker> tracker);

// Builds, signs and sends the request on `client` through `env`'s
// transport. Any status is a response. Fails with the URL parse error, the
// signing error (nothing is sent then) or the client's transport error.
base::Result<http::Response> SendGatewayRequest(env::Env& env, const base::Context& ctx, const http::HTTPClient& client,
                                                const GatewayRequest& req);
// The same with the body lent rather than copied (a large result): it is
// back in `req` when this returns.
base::Result<http::Response> SendGatewayRequest(env::Env& env, const base::Context& ctx, const http::HTTPClient& client,
                                                GatewayRequest* req);

// Decodes a response body as the record T (Go's json.Unmarshal rules).
template <class T>
base::Result<T> DecodeGatewayBody(const http::Response& resp) {
  T out{};
  if (base::Error err = base::json::Decode(resp.body, out); !err.ok()) return err;
  return out;
}

}  // namespace kelvor::remoteagent::device
