// The device's notion of the gateway's time, and the HTTP clients that talk
// to the gateway. ClockSkewTracker learns the offset between the local clock
// and the gateway's from the Date header of every gateway response, so that
// signature timestamps follow the gateway's clock; it is safe for concurrent
// use (atomics, no lock) and tells its callback once per excursion beyond
// 300 s. HTTPClient sends each request over an exchange of its own (no
// connection shared), refuses every redirect without contacting its target
// (unless it was given a redirect check, which decides each one), feeds
// every response head to its tracker, bounds each request by its time-out,
// and takes its proxy from the environment unless told not to; one client is
// safe for any number of concurrent requests. DialContextPreferIPv4 is the
// dialer of these clients and of the tunnel's WebSocket dial.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/dial.h"
#include "http/exchange.h"
#include "http/headers.h"
#include "http/proxy.h"
#include "http/url.h"

namespace kelvor::protocol {

// Skews up to this size, either way, count as agreement.
inline constexpr std::chrono::seconds kClockSkewThreshold{300};

// The error text that ends every refused redirect of the gateway clients.
inline constexpr std::string_view kRedirectsForbidden = "HTTP redirects are forbidden on remote device endpoints";

class ClockSkewTracker {
 public:
  using SkewCallback = std::function<void(std::chrono::nanoseconds skew)>;
  // The local clock; a seam for tests.
  using LocalClock = std::function<std::chrono::system_clock::time_point()>;

  // Offset 0, no excursion. `on_skew` may be empty; `local` empty means the
  // system clock.
  explicit ClockSkewTracker(SkewCallback on_skew = nullptr, LocalClock local = nullptr);
  ClockSkewTracker(const ClockSkewTracker&) = delete;
  ClockSkewTracker& operator=(const ClockSkewTracker&) = delete;

  // Feeds one Date header value. Empty or unparsable values change nothing.
  // A skew beyond the threshold becomes the offset (saturated at the range
  // of 64-bit nanoseconds) and calls the callback on the calling thread when
  // it starts an excursion; one within it resets the offset to 0.
  void ObserveDateHeader(std::string_view value);
  // Local time plus the offset (saturated at the clock's range).
  std::chrono::system_clock::time_point Now() const;
  // Gateway time minus local time; 0 while the clocks agree.
  std::chrono::nanoseconds Offset() const;
  // Whether an excursion beyond the threshold is in progress.
  bool Corrected() const;

 private:
  std::atomic<int64_t> offsetNanos_{0};
  std::atomic<bool> corrected_{false};
  SkewCallback onSkew_;
  LocalClock local_;
};

// A shared tracker with the given callback (or none).
std::shared_ptr<ClockSkewTracker> NewClockSkewTracker(ClockSkewTracker::SkewCallback on_skew);

// An instant of an HTTP date, in UTC.
struct HTTPDate {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;
};
// Go's http.ParseTime: the three HTTP date forms tried in this order with
// time.Parse's rules (base/timeparse.h): IMF-fixdate ("Sun, 06 Nov 1994
// 08:49:37 GMT", the zone "GMT" exactly), the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT", a two-digit year from 69 meaning 19xx,
// any zone abbreviation Go takes, its clock read as UTC) and asctime ("Sun
// Nov  6 08:49:37 1994"). A blank matches a run of blanks ("Sun,  06 Nov
// ..."), names match in any case, the weekday is checked for its spelling
// only, and the whole text must match. nullopt when no form takes it.
std::optional<HTTPDate> ParseHTTPDate(std::string_view value);

// Whether KELVOR_NO_PROXY, trimmed and lower-cased, is "1", "on", "yes" or
// "true".
bool IsNoProxyEnabled();

// One request of a gateway client. Build it with NewHTTPRequest or fill it
// in; `url` is parsed once, so a signature over url.RequestURI() and the
// body covers exactly what is sent.
struct HTTPRequest {
  std::string method = "GET";
  http::ParsedURL url;
  http::HeaderList headers;
  std::optional<std::string> body;  // sent byte for byte
  size_t max_body_bytes = http::kDefaultMaxBodyBytes;
  // When set, receives the body instead of the response (downloads).
  std::function<base::Error(std::string_view)> body_sink;
  // When set, told of the head of the response whose body is read (not of
  // a redirect that is followed), before that body.
  std::function<void(const http::ResponseHead&)> on_head;
};

// A request for `method` and an absolute http or https URL. Fails with
// "parse %q: <reason>" for a URL that does not parse, and "unsupported
// protocol scheme %q" for another scheme.
base::Result<HTTPRequest> NewHTTPRequest(std::string method, std::string_view url,
                                         std::optional<std::string> body = std::nullopt);

// Decides one redirect of a client that may follow them (Go's
// CheckRedirect): `next` is the request about to be made, `via` the requests
// made so far, oldest first. An error refuses it and ends the request.
using CheckRedirectFunc =
    std::function<base::Error(const http::ParsedURL& next, const std::vector<http::ParsedURL>& via)>;

// What a gateway client is made of.
struct HTTPClientOptions {
  std::chrono::milliseconds timeout{0};        // per request, reading the body included; 0: none
  std::shared_ptr<ClockSkewTracker> tracker;   // fed every response's Date; may be null
  bool no_proxy = false;                       // no proxy at all
  const http::ProxyConfig* proxies = nullptr;  // the proxy rules; null: the process's variables
  http::DialFunc dial;                         // empty: DialContextPreferIPv4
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
  base::Result<http::Response> Do(const base::Context& ctx, const HTTPRequest& req) const;

  std::chrono::milliseconds timeout() const { return options_.timeout; }
  const std::shared_ptr<ClockSkewTracker>& tracker() const { return options_.tracker; }
  bool no_proxy() const { return options_.no_proxy; }

 private:
  HTTPClientOptions options_;
};

// NewNoRedirectHTTPClientWithOptions(timeout, tracker, IsNoProxyEnabled()).
HTTPClient NewNoRedirectHTTPClient(std::chrono::milliseconds timeout, std::shared_ptr<ClockSkewTracker> tracker);
// A gateway client: time-out per request (0 for none), tracker or null,
// and no proxy at all when `no_proxy` is set (else the process's proxy
// variables). Dials with DialContextPreferIPv4.
HTTPClient NewNoRedirectHTTPClientWithOptions(std::chrono::milliseconds timeout,
                                              std::shared_ptr<ClockSkewTracker> tracker, bool no_proxy);

// Dials "tcp" IPv4 first: for at most 5 s (or within the caller's deadline
// when that is at most 6 s away), then, unless the caller's context has
// ended, the requested network as asked. KELVOR_PREFER_IPV6 exactly "1", or
// another network, dials as asked at once. Connect time-out 12 s, TCP
// keep-alive 30 s. Has the shape of http::DialFunc.
base::Result<http::Conn> DialContextPreferIPv4(const base::Context& ctx, std::string_view network,
                                               std::string_view address);

namespace internal {

struct PreferIPv4Timing {
  std::chrono::milliseconds first_attempt{5000};   // the IPv4 attempt's own bound
  std::chrono::milliseconds short_deadline{6000};  // a caller deadline this close keeps its context
};
// DialContextPreferIPv4 over `dial`, with the IPv6 preference given.
base::Result<http::Conn> DialPreferIPv4(const base::Context& ctx, std::string_view network, std::string_view address,
                                        const http::DialFunc& dial, bool prefer_ipv6, PreferIPv4Timing timing = {});
// Whether KELVOR_PREFER_IPV6 is exactly "1".
bool PreferIPv6FromEnv();

}  // namespace internal

}  // namespace kelvor::protocol
