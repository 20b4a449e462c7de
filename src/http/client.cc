/*
 * Builds HTTP requests and sends them through Exchange, following redirects in its own loop. Do
 * copies an HTTPRequest into a Request with the client's dialer, proxies, pool and timeouts, and
 * sets Exchange to hand redirects back instead of following them. For each redirect it resolves
 * the Location against the current URL, lets check_redirect approve it given the chain so far,
 * rewrites the method and body and drops credentials across hosts. The factory functions build
 * clients without check_redirect, so redirects are refused.
 */
#include "http/client.h"

#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "http/prefer_ipv4.h"

namespace kelvor::http {

namespace {

// The gateway connection: the IPv4 attempt and the fallback dial each have
// their own bound; the TLS handshake gets 10 s on top.
constexpr std::chrono::milliseconds kGatewayConnectTimeout{5000 + 12000 + 10000};

// Whether a request header carries credentials that stay on their own host
// when a redirect leaves it.
bool IsSensitiveHeader(std::string_view name) {
  const std::string lower = base::LowerASCII(name);
  return lower == "authorization" || lower == "www-authenticate" || lower == "cookie" || lower == "cookie2";
}

}  // namespace

base::Result<HTTPRequest> NewHTTPRequest(std::string method, std::string_view url, std::optional<std::string> body) {
  auto parsed = ParsedURL::Parse(url);
  if (!parsed.ok()) return base::Error::Wrap(fmt::format("parse {}", base::Quote(url)), parsed.error());
  // Only URLs that ParsedURL reports as HTTP are accepted; the error quotes the scheme as it was
  // written.
  if (!parsed->is_http()) {
    return base::Error::New(fmt::format("unsupported protocol scheme {}", base::Quote(parsed->written_scheme())));
  }
  HTTPRequest req;
  req.method = std::move(method);
  req.url = std::move(parsed).value();
  req.body = std::move(body);
  return req;
}

HTTPClient::HTTPClient(HTTPClientOptions options) : options_(std::move(options)) {
  // A client without its own proxy config uses the process-wide one, and one without a dialer uses
  // the IPv4-first dialer.
  if (options_.proxies == nullptr) options_.proxies = &ProxyConfig::Process();
  if (!options_.dial) options_.dial = DialContextPreferIPv4;
}

base::Result<Response> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& req) const {
  base::ScopedContext timed;
  // A single deadline covers the whole redirect chain; with a zero or negative timeout only ctx
  // applies.
  if (options_.timeout.count() > 0) timed = base::Context::WithTimeout(ctx, options_.timeout);
  const base::Context& rctx = options_.timeout.count() > 0 ? timed : ctx;
  const bool follow = static_cast<bool>(options_.check_redirect);

  Request r;
  r.method = req.method;
  r.url = req.url;
  r.headers = req.headers;
  r.body = req.body;
  // Redirects are returned to this loop only when check_redirect is set; otherwise Exchange
  // refuses them with kRedirectsForbidden.
  r.redirects = follow ? RedirectPolicy::kReturn : RedirectPolicy::kRefuse;
  r.redirect_refusal = std::string(kRedirectsForbidden);
  r.dial = options_.dial;
  r.proxies = options_.no_proxy ? nullptr : options_.proxies;
  r.pool = options_.pool;
  r.connect_timeout = kGatewayConnectTimeout;
  r.max_body_bytes = req.max_body_bytes;
  r.body_sink = req.body_sink;
  // The client's hook sees every response head. The request's hook skips the heads of redirects
  // this loop will go on to resolve, so it sees the final response.
  r.on_head = [&](const ResponseHead& head) {
    if (options_.on_head) options_.on_head(head);
    const bool followed = follow && IsRedirectStatus(head.status) && head.RedirectLocation() != nullptr;
    if (req.on_head && !followed) req.on_head(head);
  };

  std::vector<ParsedURL> via;
  for (;;) {
    auto resp = Exchange(rctx, r);
    // location is non-null only for a successful redirect with a Location header while following
    // is on; every other result ends the loop.
    const std::string* location =
        resp.ok() && follow && IsRedirectStatus(resp->status) ? resp->RedirectLocation() : nullptr;
    if (location == nullptr) {
      if (!resp.ok()) return WrapURLError(req.method, r.url.Redacted(), resp.error());
      // A response whose body failed to read is returned as an error, not as a response.
      if (!resp->body_error.ok()) return WrapURLError(req.method, r.url.Redacted(), resp->body_error);
      return resp;
    }
    auto next = r.url.Resolve(*location);
    base::Error refused;
    if (!next.ok()) {
      refused = base::Error::New(
          fmt::format("failed to parse Location header {}: {}", base::Quote(*location), next.error().text()));
    } else {
      // via lists every URL requested so far, oldest first, and check_redirect sees it together
      // with the target.
      via.push_back(r.url);
      refused = options_.check_redirect(*next, via);
      if (refused.ok() && !next->is_http()) {
        refused = base::Error::New(fmt::format("unsupported protocol scheme {}", base::Quote(next->written_scheme())));
      }
    }
    // The error names the redirect target when it parsed, else the URL that sent the redirect.
    if (!refused.ok()) return WrapURLError(req.method, next.ok() ? next->Redacted() : r.url.Redacted(), refused);
    // Only 307 and 308 keep the method and body. Any other redirect turns the request into a GET
    // without a body, and HEAD stays HEAD.
    if (resp->status != 307 && resp->status != 308) {
      if (r.method != "HEAD") r.method = "GET";
      r.body.reset();
    }
    // Hosts are compared ignoring ASCII case. Once a redirect changes host, credential headers are
    // dropped for the rest of the chain.
    if (base::LowerASCII(next->host()) != base::LowerASCII(r.url.host())) {
      std::erase_if(r.headers, [](const auto& h) { return IsSensitiveHeader(h.first); });
    }
    r.url = std::move(next).value();
  }
}

HTTPClient NewNoRedirectHTTPClient(std::chrono::milliseconds timeout, ResponseHeadHook on_head) {
  // The proxy setting comes from IsNoProxyEnabled.
  return NewNoRedirectHTTPClientWithOptions(timeout, std::move(on_head), IsNoProxyEnabled());
}

HTTPClient NewNoRedirectHTTPClientWithOptions(std::chrono::milliseconds timeout, ResponseHeadHook on_head,
                                              bool no_proxy) {
  // check_redirect stays unset, so clients built here refuse redirects.
  HTTPClientOptions o;
  o.timeout = timeout;
  o.on_head = std::move(on_head);
  o.no_proxy = no_proxy;
  return HTTPClient(std::move(o));
}

}  // namespace kelvor::http
