#include "protocol/clock.h"

#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/text.h"
#include "base/timeparse.h"

namespace kelvor::protocol {

namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNanos = std::numeric_limits<int64_t>::min();
constexpr int64_t kThresholdNanos = std::chrono::duration_cast<nanoseconds>(kClockSkewThreshold).count();

// The gateway connection: the IPv4 attempt and the fallback dial each have
// their own bound; the TLS handshake gets 10 s on top.
constexpr std::chrono::milliseconds kGatewayConnectTimeout{5000 + 12000 + 10000};
constexpr std::chrono::milliseconds kDialTimeout{12000};
constexpr std::chrono::seconds kKeepAlive{30};

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMaxNanos : kMinNanos;
  return sum;
}

// parsed - local in nanoseconds, saturated at the range of int64.
int64_t SkewNanos(const HTTPDate& parsed, system_clock::time_point local) {
  auto local_ns = std::chrono::duration_cast<nanoseconds>(local.time_since_epoch()).count();
  int64_t local_s = local_ns / kNanosPerSecond;
  int64_t local_frac = local_ns % kNanosPerSecond;
  int64_t secs = parsed.unix_seconds - local_s;  // both far inside int64's range
  if (secs > kMaxNanos / kNanosPerSecond - 1) return kMaxNanos;
  if (secs < kMinNanos / kNanosPerSecond + 1) return kMinNanos;
  return secs * kNanosPerSecond + (parsed.nanos - local_frac);
}

}  // namespace

ClockSkewTracker::ClockSkewTracker(SkewCallback on_skew, LocalClock local)
    : onSkew_(std::move(on_skew)), local_(local ? std::move(local) : LocalClock([] { return system_clock::now(); })) {}

void ClockSkewTracker::ObserveDateHeader(std::string_view value) {
  if (value.empty()) return;
  auto parsed = ParseHTTPDate(value);
  if (!parsed) return;
  int64_t skew = SkewNanos(*parsed, local_());
  if (skew <= kThresholdNanos && skew >= -kThresholdNanos) {
    offsetNanos_.store(0);
    corrected_.store(false);
    return;
  }
  offsetNanos_.store(skew);
  bool expected = false;
  if (corrected_.compare_exchange_strong(expected, true) && onSkew_) onSkew_(nanoseconds(skew));
}

system_clock::time_point ClockSkewTracker::Now() const {
  auto local_ns = std::chrono::duration_cast<nanoseconds>(local_().time_since_epoch()).count();
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(nanoseconds(SaturatingAdd(local_ns, offsetNanos_.load()))));
}

nanoseconds ClockSkewTracker::Offset() const { return nanoseconds(offsetNanos_.load()); }

bool ClockSkewTracker::Corrected() const { return corrected_.load(); }

std::shared_ptr<ClockSkewTracker> NewClockSkewTracker(ClockSkewTracker::SkewCallback on_skew) {
  return std::make_shared<ClockSkewTracker>(std::move(on_skew));
}

std::optional<HTTPDate> ParseHTTPDate(std::string_view value) {
  for (std::string_view layout : {base::kLayoutHTTP, base::kLayoutRFC850, base::kLayoutANSIC}) {
    base::Result<base::ParsedTime> t = base::ParseTime(layout, value);
    if (t.ok()) return HTTPDate{t->unix_seconds, t->nanos};
  }
  return std::nullopt;
}

bool IsNoProxyEnabled() {
  const char* v = std::getenv("KELVOR_NO_PROXY");
  if (v == nullptr) return false;
  std::string word = base::LowerASCII(base::TrimSpace(v));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

base::Result<HTTPRequest> NewHTTPRequest(std::string method, std::string_view url, std::optional<std::string> body) {
  auto parsed = http::ParsedURL::Parse(url);
  if (!parsed.ok()) return base::Error::Wrap(fmt::format("parse {}", base::Quote(url)), parsed.error());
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
  if (options_.proxies == nullptr) options_.proxies = &http::ProxyConfig::Process();
  if (!options_.dial) options_.dial = DialContextPreferIPv4;
}

namespace {

// Whether a request header carries credentials that stay on their own host
// when a redirect leaves it.
bool IsSensitiveHeader(std::string_view name) {
  const std::string lower = base::LowerASCII(name);
  return lower == "authorization" || lower == "www-authenticate" || lower == "cookie" || lower == "cookie2";
}

}  // namespace

base::Result<http::Response> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& req) const {
  base::Context rctx = ctx;
  base::CancelFunc cancel;
  if (options_.timeout.count() > 0) std::tie(rctx, cancel) = base::Context::WithTimeout(ctx, options_.timeout);
  const bool follow = static_cast<bool>(options_.check_redirect);

  http::Request r;
  r.method = req.method;
  r.url = req.url;
  r.headers = req.headers;
  r.body = req.body;
  r.redirects = follow ? http::RedirectPolicy::kReturn : http::RedirectPolicy::kRefuse;
  r.redirect_refusal = std::string(kRedirectsForbidden);
  r.dial = options_.dial;
  r.proxies = options_.no_proxy ? nullptr : options_.proxies;
  r.connect_timeout = kGatewayConnectTimeout;
  r.max_body_bytes = req.max_body_bytes;
  r.body_sink = req.body_sink;
  r.on_head = [&](const http::ResponseHead& head) {
    if (const auto& tracker = options_.tracker) {
      const std::string* date = head.Header("Date");
      tracker->ObserveDateHeader(date == nullptr ? "" : *date);
    }
    const bool followed = follow && http::IsRedirectStatus(head.status) && head.RedirectLocation() != nullptr;
    if (req.on_head && !followed) req.on_head(head);
  };

  std::vector<http::ParsedURL> via;
  for (;;) {
    auto resp = http::Exchange(rctx, r);
    const std::string* location =
        resp.ok() && follow && http::IsRedirectStatus(resp->status) ? resp->RedirectLocation() : nullptr;
    if (location == nullptr) {
      if (cancel) cancel();
      if (!resp.ok()) return http::WrapURLError(req.method, r.url.Redacted(), resp.error());
      if (!resp->body_error.ok()) return http::WrapURLError(req.method, r.url.Redacted(), resp->body_error);
      return resp;
    }
    auto next = r.url.Resolve(*location);
    base::Error refused;
    if (!next.ok()) {
      refused = base::Error::New(
          fmt::format("failed to parse Location header {}: {}", base::Quote(*location), next.error().text()));
    } else {
      via.push_back(r.url);
      refused = options_.check_redirect(*next, via);
      if (refused.ok() && !next->is_http()) {
        refused = base::Error::New(fmt::format("unsupported protocol scheme {}", base::Quote(next->written_scheme())));
      }
    }
    if (!refused.ok()) {
      if (cancel) cancel();
      return http::WrapURLError(req.method, next.ok() ? next->Redacted() : r.url.Redacted(), refused);
    }
    if (resp->status != 307 && resp->status != 308) {
      if (r.method != "HEAD") r.method = "GET";
      r.body.reset();
    }
    if (base::LowerASCII(next->host()) != base::LowerASCII(r.url.host())) {
      std::erase_if(r.headers, [](const auto& h) { return IsSensitiveHeader(h.first); });
    }
    r.url = std::move(next).value();
  }
}

HTTPClient NewNoRedirectHTTPClient(std::chrono::milliseconds timeout, std::shared_ptr<ClockSkewTracker> tracker) {
  return NewNoRedirectHTTPClientWithOptions(timeout, std::move(tracker), IsNoProxyEnabled());
}

HTTPClient NewNoRedirectHTTPClientWithOptions(std::chrono::milliseconds timeout,
                                              std::shared_ptr<ClockSkewTracker> tracker, bool no_proxy) {
  HTTPClientOptions o;
  o.timeout = timeout;
  o.tracker = std::move(tracker);
  o.no_proxy = no_proxy;
  return HTTPClient(std::move(o));
}

base::Result<http::Conn> DialContextPreferIPv4(const base::Context& ctx, std::string_view network,
                                               std::string_view address) {
  static const http::Dialer dialer{kDialTimeout, kKeepAlive, nullptr};
  http::DialFunc dial = [](const base::Context& c, std::string_view n, std::string_view a) {
    return dialer.Dial(c, n, a);
  };
  return internal::DialPreferIPv4(ctx, network, address, dial, internal::PreferIPv6FromEnv());
}

namespace internal {

base::Result<http::Conn> DialPreferIPv4(const base::Context& ctx, std::string_view network, std::string_view address,
                                        const http::DialFunc& dial, bool prefer_ipv6, PreferIPv4Timing timing) {
  if (network == "tcp" && !prefer_ipv6) {
    auto deadline = ctx.Deadline();
    bool short_deadline = deadline && *deadline - base::Clock::now() <= timing.short_deadline;
    base::Result<http::Conn> v4 = base::Error::New("no attempt");
    if (short_deadline) {
      v4 = dial(ctx, "tcp4", address);
    } else {
      auto [sub, cancel] = base::Context::WithTimeout(ctx, timing.first_attempt);
      v4 = dial(sub, "tcp4", address);
      cancel();
    }
    if (v4.ok() || ctx.Done()) return v4;
  }
  return dial(ctx, network, address);
}

bool PreferIPv6FromEnv() {
  const char* v = std::getenv("KELVOR_PREFER_IPV6");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace internal

}  // namespace kelvor::protocol
