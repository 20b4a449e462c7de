/*
 * Turns a GatewayRequest into an HTTP request and sends it through the environment's exchange. The
 * request carries an optional bearer, a JSON content type when there is a body, and an optional
 * device signature over the method, request URI and body. SkewHook reports each response's Date
 * header to a clock-skew tracker.
 */
#include "remoteagent/device/gateway_request.h"

#include "base/defer.h"
#include "http/headers.h"
#include "protocol/signature.h"

namespace kelvor::remoteagent::device {

http::ResponseHeadHook SkewHook(std::shared_ptr<protocol::ClockSkewTracker> tracker) {
  // A null tracker gives a null hook, so no Date header is observed.
  if (!tracker) return nullptr;
  return [tracker = std::move(tracker)](const http::ResponseHead& head) {
    const std::string* date = head.Header("Date");
    // A missing Date header is still reported, as an empty string.
    tracker->ObserveDateHeader(date == nullptr ? "" : *date);
  };
}

base::Result<http::Response> SendGatewayRequest(env::Env& env, const base::Context& ctx, const http::HTTPClient& client,
                                                const GatewayRequest& req) {
  // Copies the request so that the lending overload can move the body out and back without
  // touching the caller's const request.
  GatewayRequest copy = req;
  return SendGatewayRequest(env, ctx, client, &copy);
}

base::Result<http::Response> SendGatewayRequest(env::Env& env, const base::Context& ctx, const http::HTTPClient& client,
                                                GatewayRequest* lent) {
  const GatewayRequest& req = *lent;
  auto built = http::NewHTTPRequest(req.method, req.url);
  if (!built.ok()) return built.error();
  http::HTTPRequest& hreq = *built;
  // The body is moved rather than copied; the Defer below hands it back even on the early error
  // returns, so the lent request keeps its body afterwards.
  hreq.body = std::move(lent->json_body);
  // The body goes back to the caller however this ends.
  base::Defer give_back([&] { lent->json_body = std::move(hreq.body); });
  const bool has_body = hreq.body.has_value();
  hreq.max_body_bytes = req.max_body_bytes;
  if (req.bearer) http::SetHeader(&hreq.headers, "Authorization", "Bearer " + *req.bearer);
  if (has_body) http::SetHeader(&hreq.headers, "Content-Type", "application/json");
  if (req.signer) {
    const base::SysTime now = req.signer->now ? req.signer->now() : base::Now();
    auto set = [&hreq](std::string_view name, std::string_view value) {
      http::SetHeader(&hreq.headers, std::string(name), std::string(value));
    };
    base::Error err =
        protocol::SignDeviceRequest(set, req.signer->device_id, req.signer->ed25519_private, hreq.method,
                                    hreq.url.RequestURI(), has_body ? std::string_view(*hreq.body) : "", now);
    if (!err.ok()) return err;
  }
  return env.Exchange(ctx, client, hreq);
}

}  // namespace kelvor::remoteagent::device
