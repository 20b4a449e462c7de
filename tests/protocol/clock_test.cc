// Clock skew from the gateway's Date headers, the gateway HTTP clients
// (redirects refused, every Date observed, time-out, proxy or none) and the
// IPv4-first dialer.
#include "protocol/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "http/http_server.h"
#include "http/netns.h"
#include "testutil/scoped_env.h"

namespace kelvor::protocol {
namespace {

using http::testing::HttpRequest;
using http::testing::HttpServer;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2024-03-10 12:00:00 UTC, a whole second.
const system_clock::time_point kLocal = system_clock::time_point(seconds(1710072000));

std::string Format(system_clock::time_point t, const char* layout) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}
std::string IMF(system_clock::time_point t) { return Format(t, "%a, %d %b %Y %H:%M:%S GMT"); }
std::string RFC850(system_clock::time_point t) { return Format(t, "%A, %d-%b-%y %H:%M:%S GMT"); }
std::string Asctime(system_clock::time_point t) {
  std::string s = Format(t, "%a %b %e %H:%M:%S %Y");  // %e pads the day with a space
  return s;
}

using testutil::ScopedEnv;

TEST(ClockSkewTrackerTest, SkewTable) {
  int calls = 0;
  std::chrono::nanoseconds last_skew{0};
  ClockSkewTracker tracker(
      [&](std::chrono::nanoseconds skew) {
        calls++;
        last_skew = skew;
      },
      [] { return kLocal; });
  struct Step {
    std::string date;
    int64_t want_offset_s;
    int want_calls;
  };
  const std::vector<Step> steps = {
      {IMF(kLocal + seconds(299)), 0, 0},
      {RFC850(kLocal + seconds(300)), 0, 0},  // exactly the threshold is agreement
      {Asctime(kLocal + seconds(301)), 301, 1},
      {IMF(kLocal + seconds(301)), 301, 1},  // the same excursion: no second call
      {"2024-03-10T12:10:00Z", 301, 1},      // not an HTTP date: ignored
      {"", 301, 1},
      {RFC850(kLocal - seconds(10)), 0, 1},      // back within: offset reset
      {Asctime(kLocal + seconds(400)), 400, 2},  // a new excursion calls again
      {IMF(kLocal - seconds(301)), -301, 2},
  };
  for (const auto& s : steps) {
    tracker.ObserveDateHeader(s.date);
    EXPECT_EQ(tracker.Offset(), seconds(s.want_offset_s)) << s.date;
    EXPECT_EQ(tracker.Now(), kLocal + seconds(s.want_offset_s)) << s.date;
    EXPECT_EQ(tracker.Corrected(), s.want_offset_s != 0) << s.date;
    EXPECT_EQ(calls, s.want_calls) << s.date;
  }
  EXPECT_EQ(last_skew, seconds(400));
}

TEST(ClockSkewTrackerTest, FarDatesSaturateInsteadOfOverflowing) {
  ClockSkewTracker tracker(nullptr, [] { return kLocal; });
  tracker.ObserveDateHeader("Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(tracker.Offset().count(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(tracker.Now(), system_clock::time_point::max());
  tracker.ObserveDateHeader("Mon, 01 Jan 0001 00:00:00 GMT");
  EXPECT_EQ(tracker.Offset().count(), std::numeric_limits<int64_t>::min());
  // A positive local time plus the most negative offset still fits.
  EXPECT_EQ(tracker.Now().time_since_epoch(),
            kLocal.time_since_epoch() + std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()));
  ClockSkewTracker real_clock;
  real_clock.ObserveDateHeader("Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(real_clock.Now(), system_clock::time_point::max());
}

TEST(ClockSkewTrackerTest, ConcurrentExcursionCallsOnce) {
  std::atomic<int> calls{0};
  ClockSkewTracker tracker([&](std::chrono::nanoseconds) { calls++; });
  std::string ahead = IMF(system_clock::now() + seconds(3600));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; j++) tracker.ObserveDateHeader(ahead);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
}

struct DateCase {
  std::string text;
  int64_t unix_seconds;  // -1: refused
};

void ExpectDates(const std::vector<DateCase>& cases) {
  for (const auto& c : cases) {
    auto d = ParseHTTPDate(c.text);
    if (c.unix_seconds < 0) {
      EXPECT_FALSE(d.has_value()) << c.text;
    } else {
      ASSERT_TRUE(d.has_value()) << c.text;
      EXPECT_EQ(d->unix_seconds, c.unix_seconds) << c.text;
    }
  }
}

TEST(HTTPDateTest, TheThreeFormsAndWhatIsRefused) {
  const int64_t want = 784111777;  // 1994-11-06 08:49:37 UTC
  const std::vector<DateCase> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", want},
      {"Sunday, 06-Nov-94 08:49:37 GMT", want},
      {"Sun Nov  6 08:49:37 1994", want},
      {"Sun Nov 6 08:49:37 1994", want},
      {"sun, 06 nov 1994 08:49:37 GMT", want},   // names in any case
      {"Mon, 06 Nov 1994 08:49:37 GMT", want},   // the weekday is not checked against the date
      {"Sunday, 06-Nov-94 08:49:37 PST", want},  // zone abbreviations read as UTC
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},   // 69 and later: 19xx
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      {"Sat, 29 Feb 2020 00:00:00 GMT", 1582934400},
      {"Sun, 06 Nov 1994 08:49:37 PST", -1},  // IMF-fixdate is GMT only
      {"Sun, 6 Nov 1994 08:49:37 GMT", -1},   // two-digit day
      {"Sun, 31 Nov 1994 08:49:37 GMT", -1},  // no such day
      {"Sat, 29 Feb 2019 00:00:00 GMT", -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", -1},  // trailing text
      {"1994-11-06T08:49:37Z", -1},
      {"Funday, 06-Nov-94 08:49:37 GMT", -1},
      {"", -1},
  };
  ExpectDates(cases);
  auto frac = ParseHTTPDate("Sun, 06 Nov 1994 08:49:37.25 GMT");
  ASSERT_TRUE(frac.has_value());
  EXPECT_EQ(frac->nanos, 250000000);
}

// What Go's http.ParseTime takes beyond the three strict forms, and the
// zones it refuses (base/timeparse_test.cc has the full rules); a Date that
// Go reads must move the skew as Go's would.
TEST(HTTPDateTest, GoRulesOnBlanksAndZones) {
  const int64_t want = 784111777;  // 1994-11-06 08:49:37 UTC
  const std::vector<DateCase> cases = {
      {"Sun,  06 Nov 1994 08:49:37 GMT", want},  // two blanks before the day
      {"Sun, 06 Nov  1994   08:49:37 GMT", want}, {"Sun, 06 Nov 1994 8:49:37 GMT", want},
      {"Sun  Nov  6  08:49:37  1994", want},      {"Sunday, 06-Nov-94 08:49:37 CEST", want},
      {"Sunday, 06-Nov-94 08:49:37 GMT+3", want}, {"Sunday, 06-Nov-94 08:49:37 -04", want},
      {"Sunday, 06-Nov-94 08:49:37 ABCD", -1},  // four letters not ending in T
      {"Sunday, 06-Nov-94 08:49:37 ABCDEF", -1},  {"Sunday, 06-Nov-94 08:49:37 GMT+24", -1},
      {"Sunday, 06-Nov-94 08:49:37 pst", -1},     {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sun,06 Nov 1994 08:49:37 GMT", -1},
  };
  ExpectDates(cases);

  ClockSkewTracker tracker(nullptr, [] { return kLocal; });
  tracker.ObserveDateHeader("Sun,  10 Mar 2024 12:10:00 GMT");
  EXPECT_EQ(tracker.Offset(), seconds(600));
  tracker.ObserveDateHeader("Sunday, 10-Mar-24 12:00:00 ABCD");  // refused: changes nothing
  EXPECT_EQ(tracker.Offset(), seconds(600));
}

TEST(NoProxyTest, EnvironmentWords) {
  const std::map<std::string, bool> words = {
      {" YES ", true}, {"1", true}, {"on", true},  {"True", true}, {"\tyes\n", true},
      {"2", false},    {"", false}, {"no", false}, {"0", false},   {"yess", false},
  };
  for (const auto& [word, on] : words) {
    ScopedEnv env("KELVOR_NO_PROXY", word.c_str());
    EXPECT_EQ(IsNoProxyEnabled(), on) << '"' << word << '"';
    EXPECT_EQ(NewNoRedirectHTTPClient(seconds(1), nullptr).no_proxy(), on) << '"' << word << '"';
  }
  ScopedEnv unset("KELVOR_NO_PROXY", nullptr);
  EXPECT_FALSE(IsNoProxyEnabled());
  EXPECT_TRUE(NewNoRedirectHTTPClientWithOptions(seconds(1), nullptr, true).no_proxy());
}

HTTPRequest Req(std::string method, const std::string& url, std::optional<std::string> body = std::nullopt) {
  auto r = NewHTTPRequest(std::move(method), url, std::move(body));
  EXPECT_TRUE(r.ok()) << url;
  return r.ok() ? *r : HTTPRequest();
}

TEST(GatewayClientTest, RedirectIsRefusedWithoutContactingItsTarget) {
  HttpServer target(
      [](const HttpRequest&, HttpServer::Conn& c) { c.Write(HttpServer::Response(200, "text/plain", "")); });
  const std::string date = IMF(system_clock::now() + seconds(1000));
  HttpServer gateway([&](const HttpRequest&, HttpServer::Conn& c) {
    c.Write(HttpServer::Response(302, "text/plain", "moved",
                                 "Location: " + target.URL("/elsewhere") + "\r\nDate: " + date + "\r\n"));
  });
  auto tracker = NewClockSkewTracker(nullptr);
  HTTPClient client = NewNoRedirectHTTPClientWithOptions(seconds(5), tracker, true);
  for (const char* method : {"GET", "POST"}) {
    auto resp = client.Do(base::Context::Background(), Req(method, gateway.URL("/device/register"), "{}"));
    ASSERT_FALSE(resp.ok()) << method;
    EXPECT_TRUE(resp.error().text().ends_with(kRedirectsForbidden)) << resp.error().text();
  }
  EXPECT_EQ(client.Do(base::Context::Background(), Req("POST", gateway.URL("/x"))).error().text(),
            "Post \"" + gateway.URL("/x") + "\": HTTP redirects are forbidden on remote device endpoints");
  EXPECT_EQ(target.connections(), 0);
  EXPECT_EQ(gateway.requests().size(), 3u);
  EXPECT_GT(tracker->Offset(), seconds(900)) << "the redirect's Date is observed too";
}

// A client with a redirect check follows what it allows as Go's client does,
// reads only the final body, and tells the request of that final head only.
TEST(GatewayClientTest, RedirectCheckDecidesEachRedirect) {
  HttpServer target([](const HttpRequest& req, HttpServer::Conn& c) {
    c.Write(HttpServer::Response(
        200, "text/plain",
        req.method + " " + req.target + " body=" + req.body + " auth=" + req.Header("Authorization")));
  });
  HttpServer gateway([&](const HttpRequest& req, HttpServer::Conn& c) {
    const std::string status = req.target.substr(1, 3);  // "/302/..." redirects with that status
    std::string location = target.URL(req.target.substr(4));
    if (req.target.starts_with("/loc/")) location = req.target.substr(5);
    if (req.target.starts_with("/named/")) location = "http://localhost:" + std::to_string(target.port()) + "/n";
    c.Write(HttpServer::Response(
        req.target.starts_with("/loc/") || req.target.starts_with("/named/") ? 302 : std::stoi(status), "text/plain",
        "moved", "Location: " + location + "\r\n"));
  });
  std::vector<std::vector<std::string>> chains;
  HTTPClientOptions o;
  o.timeout = seconds(10);
  o.no_proxy = true;
  o.check_redirect = [&](const http::ParsedURL& next, const std::vector<http::ParsedURL>& via) {
    std::vector<std::string> chain;
    for (const auto& u : via) chain.push_back(u.text());
    chain.push_back(next.text());
    chains.push_back(chain);
    if (next.RequestURI() == "/refused") return base::Error::New("not there");
    return base::Error();
  };
  HTTPClient client(o);
  struct Case {
    std::string method, path, body;
    std::string want;  // the final body, or the error
  };
  const Case cases[] = {
      {"GET", "/302/a", "", "GET /a body= auth=Bearer t"},
      {"POST", "/302/b", "x", "GET /b body= auth=Bearer t"},
      {"POST", "/303/c", "x", "GET /c body= auth=Bearer t"},
      {"POST", "/307/d", "x", "POST /d body=x auth=Bearer t"},
      {"PUT", "/308/e", "y", "PUT /e body=y auth=Bearer t"},
      {"GET", "/named/", "", "GET /n body= auth="},
      {"GET", "/302/refused", "", "Get \"" + target.URL("/refused") + "\": not there"},
      {"GET", "/loc/file:///etc/passwd", "", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
  };
  for (const Case& c : cases) {
    auto req = Req(c.method, gateway.URL(c.path), c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
    req.headers = {{"Authorization", "Bearer t"}};
    std::vector<long> heads;
    req.on_head = [&](const http::ResponseHead& h) { heads.push_back(h.status); };
    auto resp = client.Do(base::Context::Background(), req);
    if (c.want.starts_with("Get ")) {
      ASSERT_FALSE(resp.ok()) << c.path;
      EXPECT_EQ(resp.error().text(), c.want);
      EXPECT_TRUE(heads.empty()) << c.path;
      continue;
    }
    ASSERT_TRUE(resp.ok()) << c.path << ": " << resp.error().text();
    EXPECT_EQ(resp->body, c.want) << c.path;
    EXPECT_EQ(heads, std::vector<long>{200}) << c.path;
  }
  ASSERT_FALSE(chains.empty());
  EXPECT_EQ(chains.front(), (std::vector<std::string>{gateway.URL("/302/a"), target.URL("/a")}));
}

TEST(GatewayClientTest, ConcurrentRequestsFeedTheTrackerAndKeepTheirBodies) {
  std::atomic<int> skew_calls{0};
  auto tracker = NewClockSkewTracker([&](std::chrono::nanoseconds) { skew_calls++; });
  const std::string date = IMF(system_clock::now() - seconds(7200));
  HttpServer gateway([&](const HttpRequest& req, HttpServer::Conn& c) {
    c.Write(HttpServer::Response(req.target == "/missing" ? 404 : 200, "application/json",
                                 "{\"echo\":" + (req.body.empty() ? std::string("null") : req.body) + "}",
                                 "Date: " + date + "\r\n"));
  });
  HTTPClient client = NewNoRedirectHTTPClientWithOptions(seconds(10), tracker, true);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([&, i] {
      std::string body = std::to_string(i);
      auto req = Req("POST", gateway.URL("/device/status"), body);
      req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
      auto resp = client.Do(base::Context::Background(), req);
      if (resp.ok() && resp->status == 200 && resp->body == "{\"echo\":" + body + "}") ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(skew_calls.load(), 1);
  EXPECT_LT(tracker->Offset(), -seconds(7000));
  auto missing = client.Do(base::Context::Background(), Req("GET", gateway.URL("/missing")));
  ASSERT_TRUE(missing.ok()) << missing.error().text();
  EXPECT_EQ(missing->status, 404) << "any status is a response";
}

TEST(GatewayClientTest, TimeOutCoversTheWholeRequest) {
  HttpServer slow([](const HttpRequest& req, HttpServer::Conn& c) {
    if (req.target == "/body") c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    c.Sleep(std::chrono::seconds(5));
  });
  HTTPClient client = NewNoRedirectHTTPClientWithOptions(std::chrono::milliseconds(300), nullptr, true);
  for (std::string path : {"/head", "/body"}) {
    auto start = std::chrono::steady_clock::now();
    auto resp = client.Do(base::Context::Background(), Req("GET", slow.URL(path)));
    ASSERT_FALSE(resp.ok()) << path;
    EXPECT_EQ(resp.error().text(), "Get \"" + slow.URL(path) + "\": context deadline exceeded") << path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << path;
  }
  EXPECT_EQ(NewHTTPRequest("GET", "ftp://h/x").error().text(), "unsupported protocol scheme \"ftp\"");
}

// The proxy comes from the environment rules unless no-proxy is set. The
// target is not a loopback address (those are never proxied), so this runs
// in a network namespace of its own.
TEST(GatewayClientTest, ProxyFromTheEnvironmentUnlessNoProxy) {
  KELVOR_TEST_IN_OWN_NETNS();
  HttpServer proxy([](const HttpRequest& req, HttpServer::Conn& c) {
    c.Write(HttpServer::Response(200, "text/plain", "proxied " + req.target));
  });
  http::ProxyConfig rules = http::ProxyConfig::FromEnvironment(
      [&](const char* name) { return std::string(name) == "HTTP_PROXY" ? proxy.URL("") : std::string(); });
  auto client = [&](bool no_proxy) {
    HTTPClientOptions o;
    o.timeout = seconds(5);
    o.no_proxy = no_proxy;
    o.proxies = &rules;
    return HTTPClient(o);
  };
  auto via = client(false).Do(base::Context::Background(), Req("GET", "http://203.0.113.7/api/mcp-info"));
  ASSERT_TRUE(via.ok()) << via.error().text();
  EXPECT_EQ(via->body, "proxied http://203.0.113.7/api/mcp-info");

  auto direct = client(true).Do(base::Context::Background(), Req("GET", "http://203.0.113.7/api/mcp-info"));
  EXPECT_FALSE(direct.ok()) << "only lo is up here: a direct dial cannot succeed";
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(PreferIPv4Test, AttemptsByNetworkAndPreference) {
  struct Case {
    std::string name, network;
    bool prefer_ipv6, v4_works;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"v4 answers", "tcp", false, true, {"tcp4"}},
      {"v4 fails, then as asked", "tcp", false, false, {"tcp4", "tcp"}},
      {"KELVOR_PREFER_IPV6=1", "tcp", true, true, {"tcp"}},
      {"tcp6 as asked", "tcp6", false, true, {"tcp6"}},
      {"tcp4 as asked", "tcp4", false, false, {"tcp4"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    http::DialFunc dial = [&](const base::Context&, std::string_view network,
                              std::string_view address) -> base::Result<http::Conn> {
      seen.emplace_back(network);
      EXPECT_EQ(address, "gw.test:443");
      if (network == "tcp4" && !c.v4_works) return base::Error::New("v4 down");
      return http::Conn();
    };
    (void)internal::DialPreferIPv4(base::Context::Background(), c.network, "gw.test:443", dial, c.prefer_ipv6);
    EXPECT_EQ(seen, c.want) << c.name;
  }
}

TEST(PreferIPv4Test, FirstAttemptIsBoundedUnlessTheDeadlineIsNear) {
  using std::chrono::milliseconds;
  internal::PreferIPv4Timing quick{milliseconds(200), milliseconds(6000)};
  std::vector<std::string> seen;
  // The IPv4 attempt hangs until its context ends.
  http::DialFunc dial = [&](const base::Context& ctx, std::string_view network,
                            std::string_view) -> base::Result<http::Conn> {
    seen.emplace_back(network);
    if (network == "tcp4") {
      ctx.WaitFor(seconds(10));
      return base::Error::Wrap("dial tcp4", ctx.Err());
    }
    return http::Conn();
  };
  auto start = std::chrono::steady_clock::now();
  auto far = base::Context::WithTimeout(base::Context::Background(), seconds(30));
  EXPECT_TRUE(internal::DialPreferIPv4(far.first, "tcp", "gw.test:443", dial, false, quick).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
  EXPECT_EQ(seen, (std::vector<std::string>{"tcp4", "tcp"}));
  far.second();

  // A caller deadline this close keeps its context for the IPv4 attempt,
  // and the attempt's failure at the caller's end is the answer.
  seen.clear();
  auto near = base::Context::WithTimeout(base::Context::Background(), milliseconds(300));
  auto r = internal::DialPreferIPv4(near.first, "tcp", "gw.test:443", dial, false, quick);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dial tcp4: context deadline exceeded");
  EXPECT_EQ(seen, std::vector<std::string>{"tcp4"});
  near.second();
}

TEST(PreferIPv4Test, EnvironmentAndARealDial) {
  for (const auto& [value, prefer] :
       std::map<std::string, bool>{{"1", true}, {" 1", false}, {"true", false}, {"0", false}}) {
    ScopedEnv env("KELVOR_PREFER_IPV6", value.c_str());
    EXPECT_EQ(internal::PreferIPv6FromEnv(), prefer) << '"' << value << '"';
  }
  HttpServer srv([](const HttpRequest&, HttpServer::Conn& c) { c.Write(HttpServer::Response(200, "text/plain", "")); });
  for (const char* v6 : {"0", "1"}) {
    ScopedEnv env("KELVOR_PREFER_IPV6", v6);
    auto conn = DialContextPreferIPv4(base::Context::Background(), "tcp", "127.0.0.1:" + std::to_string(srv.port()));
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    EXPECT_TRUE(conn->valid());
  }
}

}  // namespace
}  // namespace kelvor::protocol
