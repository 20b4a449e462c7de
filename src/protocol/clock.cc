#include "protocol/clock.h"

#include <array>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/text.h"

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

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over date text; every step consumes on success only.
class DateText {
 public:
  explicit DateText(std::string_view s) : s_(s) {}
  bool done() const { return s_.empty(); }

  bool Lit(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // One of `names` (ASCII case ignored); its index, or -1.
  template <size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; i++) {
      std::string_view n = names[i];
      if (s_.size() >= n.size() && base::LowerASCII(s_.substr(0, n.size())) == base::LowerASCII(n)) {
        s_.remove_prefix(n.size());
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  // A number of `min` to `max` digits; -1 when there is none.
  int Num(size_t min, size_t max) {
    size_t n = 0;
    int v = 0;
    while (n < max && n < s_.size() && s_[n] >= '0' && s_[n] <= '9') v = v * 10 + (s_[n++] - '0');
    if (n < min) return -1;
    s_.remove_prefix(n);
    return v;
  }
  // "15:04:05" with an optional fraction of a second after "." or ",".
  bool Clock(int* h, int* m, int* sec, int32_t* nanos) {
    *h = Num(1, 2);
    if (*h < 0 || !Lit(":") || (*m = Num(2, 2)) < 0 || !Lit(":") || (*sec = Num(2, 2)) < 0) return false;
    *nanos = 0;
    if (s_.size() >= 2 && (s_[0] == '.' || s_[0] == ',') && s_[1] >= '0' && s_[1] <= '9') {
      s_.remove_prefix(1);
      int64_t scale = 100000000;
      while (!s_.empty() && s_[0] >= '0' && s_[0] <= '9') {
        *nanos += static_cast<int32_t>((s_[0] - '0') * scale);
        scale /= 10;
        s_.remove_prefix(1);
      }
    }
    return true;
  }
  // A zone abbreviation: three to five upper-case letters.
  bool Zone() {
    size_t n = 0;
    while (n < s_.size() && n < 5 && s_[n] >= 'A' && s_[n] <= 'Z') n++;
    if (n < 3) return false;
    s_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view s_;
};

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && IsLeap(year) ? 29 : kDays[month];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian; month 1-12).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Fields {
  int64_t year = -1;
  int month = -1;  // 0-11
  int day = -1, hour = -1, minute = -1, second = -1;
  int32_t nanos = 0;
};

std::optional<HTTPDate> ToDate(const Fields& f) {
  if (f.year < 0 || f.month < 0 || f.day < 1 || f.day > DaysIn(f.month, f.year) || f.hour > 23 || f.minute > 59 ||
      f.second > 59) {
    return std::nullopt;
  }
  int64_t days = DaysFromCivil(f.year, f.month + 1, f.day);
  return HTTPDate{days * 86400 + f.hour * 3600 + f.minute * 60 + f.second, f.nanos};
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<HTTPDate> ParseIMFFixdate(std::string_view s) {
  DateText t(s);
  Fields f;
  if (t.Name(kShortDays) < 0 || !t.Lit(", ") || (f.day = t.Num(2, 2)) < 0 || !t.Lit(" ") ||
      (f.month = t.Name(kMonths)) < 0 || !t.Lit(" ") || (f.year = t.Num(4, 4)) < 0 || !t.Lit(" ") ||
      !t.Clock(&f.hour, &f.minute, &f.second, &f.nanos) || !t.Lit(" GMT") || !t.done()) {
    return std::nullopt;
  }
  return ToDate(f);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<HTTPDate> ParseRFC850(std::string_view s) {
  DateText t(s);
  Fields f;
  int yy = -1;
  if (t.Name(kLongDays) < 0 || !t.Lit(", ") || (f.day = t.Num(2, 2)) < 0 || !t.Lit("-") ||
      (f.month = t.Name(kMonths)) < 0 || !t.Lit("-") || (yy = t.Num(2, 2)) < 0 || !t.Lit(" ") ||
      !t.Clock(&f.hour, &f.minute, &f.second, &f.nanos) || !t.Lit(" ") || !t.Zone() || !t.done()) {
    return std::nullopt;
  }
  f.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return ToDate(f);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<HTTPDate> ParseAsctime(std::string_view s) {
  DateText t(s);
  Fields f;
  if (t.Name(kShortDays) < 0 || !t.Lit(" ") || (f.month = t.Name(kMonths)) < 0 || !t.Lit(" ")) return std::nullopt;
  t.Lit(" ");  // a one-digit day is space-padded
  if ((f.day = t.Num(1, 2)) < 0 || !t.Lit(" ") || !t.Clock(&f.hour, &f.minute, &f.second, &f.nanos) || !t.Lit(" ") ||
      (f.year = t.Num(4, 4)) < 0 || !t.done()) {
    return std::nullopt;
  }
  return ToDate(f);
}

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
  if (auto d = ParseIMFFixdate(value)) return d;
  if (auto d = ParseRFC850(value)) return d;
  return ParseAsctime(value);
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
      if (resp->body_error) return http::WrapURLError(req.method, r.url.Redacted(), resp->body_error);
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
      if (!refused && !next->is_http()) {
        refused = base::Error::New(fmt::format("unsupported protocol scheme {}", base::Quote(next->written_scheme())));
      }
    }
    if (refused) {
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
