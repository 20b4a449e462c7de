// HTTPClient, the client of every request to the gateway: each request goes
// over an exchange of its own, which starts on an idle connection of the
// client's pool made for the same kind of request and leaves its own there
// (the process's pool unless told otherwise, so that every gateway client
// shares it; no connection carries two requests at once), is bounded by the
// client's time-out, refuses every redirect without contacting its target
// (unless the client was given a redirect check, which decides each one),
// and takes its proxy from the environment unless told not to. A hook, when
// set, is told of the head of every response (a refused redirect's too), so
// that a listener such as the clock-skew tracker can read its Date. One
// client is safe for any number of concurrent requests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/dial.h"
#include "http/exchange.h"
#include "http/headers.h"
#include "http/pool.h"
#include "http/proxy.h"
#include "http/url.h"

namespace kelvor::http {

// The error text that ends every refused redirect of the gateway clients.
inline constexpr std::string_view kRedirectsForbidden = "HTTP redirects are forbidden on remote device endpoints";

// Told of a response head, on the thread of the request.
using ResponseHeadHook = std::function<void(const ResponseHead&)>;

// One request of a client. Build it with NewHTTPRequest or fill it in;
// `url` is parsed once, so a signature over url.RequestURI() and the body
// covers exactly what is sent.
struct HTTPRequest {
  std::string method = "GET";
  ParsedURL url;
  HeaderList headers;
  std::optional<std::string> body;  // sent byte for byte
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  // When set, receives the body instead of the response (downloads).
  std::function<base::Error(std::string_view)> body_sink;
  // When set, told of the head of the response whose body is read (not of
  // a redirect that is followed), before that body.
  ResponseHeadHook on_head;
};

// A request for `method` and an absolute http or https URL. Fails with
// "parse %q: <reason>" for a URL that does not parse, and "unsupported
// protocol scheme %q" for another scheme.
base::Result<HTTPRequest> NewHTTPRequest(std::string method, std::string_view url,
                                         std::optional<std::string> body = std::nullopt);

// Decides one redirect of a client that may follow them (Go's
// CheckRedirect): `next` is the request about to be made, `via` the requests
// made so far, oldest first. An error refuses it and ends the request.
using CheckRedirectFunc = std::function<base::Error(const ParsedURL& next, const std::vector<ParsedURL>& via)>;

// What a client is made of.
struct HTTPClientOptions {
  std::chrono::milliseconds timeout{0};  // per request, reading the body included; 0: none
  // Told of every response head, a redirect's included; may be empty.
  ResponseHeadHook on_head;
  bool no_proxy = false;                 // no proxy at all
  const ProxyConfig* proxies = nullptr;  // the proxy rules; null: the process's variables
  DialFunc dial;                         // empty: DialContextPreferIPv4
  // Idle connections to reuse (see Request::pool); null: a fresh connection
  // for every request.
  ConnectionPool* pool = &ConnectionPool::Process();
  // Empty: every redirect is refused (kRedirectsForbidden). Set: a redirect
  // it allows is followed as Go's client follows it (301, 302 and 303 turn
  // into a GET without body; credentials and cookies stay on their host).
  CheckRedirectFunc check_redirect;
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions options);

  // Sends the request within the client's time-out and the context, and
  // reads the whole response (within the request's cap). Any status is a
  // response. Fails with `<Method> "<url>": <cause>`: a transport failure,
  // the context's or the time-out's error, a body that broke off, or, for
  // any redirect, kRedirectsForbidden, or the redirect check's refusal (the
  // url then being the redirect's target), or "unsupported protocol scheme
  // %q" for a redirect to another scheme than http or https.
  base::Result<Response> Do(const base::Context& ctx, const HTTPRequest& req) const;

  std::chrono::milliseconds timeout() const { return options_.timeout; }
  bool no_proxy() const { return options_.no_proxy; }

 private:
  HTTPClientOptions options_;
};

// NewNoRedirectHTTPClientWithOptions(timeout, on_head, IsNoProxyEnabled()).
HTTPClient NewNoRedirectHTTPClient(std::chrono::milliseconds timeout, ResponseHeadHook on_head);
// A gateway client: time-out per request (0 for none), the head hook (may
// be empty), and no proxy at all when `no_proxy` is set (else the process's
// proxy variables). Dials with DialContextPreferIPv4 and keeps its idle
// connections in ConnectionPool::Process().
HTTPClient NewNoRedirectHTTPClientWithOptions(std::chrono::milliseconds timeout, ResponseHeadHook on_head,
                                              bool no_proxy);

}  // namespace kelvor::http
