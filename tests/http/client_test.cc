// The gateway's HTTP client: redirects refused (or decided by a check),
// every response head told to the hook, the time-out over the whole
// request, and the proxy of the environment or none.
#include "http/client.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "http/http_server.h"
#include "http/netns.h"
#include "testutil/scoped_env.h"

namespace kelvor::http {
namespace {

using std::chrono::seconds;
using testing::HttpRequest;
using testing::HttpServer;
using testutil::ScopedEnv;

// The Date of every head a client's hook was told of, in order.
class HeadLog {
 public:
  // The returned callback captures this, so the HeadLog must outlive every client that holds the
  // hook. A head with no Date header is logged as "", so each head still adds exactly one entry.
  ResponseHeadHook Hook() {
    return [this](const ResponseHead& head) {
      const std::string* date = head.Header("Date");
      // The lock is needed because the concurrent test calls this hook from six threads at once.
      std::lock_guard<std::mutex> lock(mu_);
      dates_.push_back(date == nullptr ? "" : *date);
    };
  }
  // Dates returns a copy taken under the lock, so an EXPECT_EQ on it cannot race a hook call still
  // in flight.
  std::vector<std::string> Dates() {
    std::lock_guard<std::mutex> lock(mu_);
    return dates_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> dates_;
};

// Each word is checked twice: once through IsNoProxyEnabled, and once through the no_proxy flag of
// a client built by NewNoRedirectHTTPClient. Surrounding whitespace and letter case are ignored ("
// YES ", "\tyes\n", "True"), while "2", "no", "0" and "yess" leave it off.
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
  // With the variable unset the environment says off, yet the explicit argument to
  // NewNoRedirectHTTPClientWithOptions still turns no_proxy on.
  ScopedEnv unset("KELVOR_NO_PROXY", nullptr);
  EXPECT_FALSE(IsNoProxyEnabled());
  EXPECT_TRUE(NewNoRedirectHTTPClientWithOptions(seconds(1), nullptr, true).no_proxy());
}

// When NewHTTPRequest fails, the test records a failure and gets a default HTTPRequest back, so
// the caller goes on and fails at its own checks.
HTTPRequest Req(std::string method, const std::string& url, std::optional<std::string> body = std::nullopt) {
  auto r = NewHTTPRequest(std::move(method), url, std::move(body));
  EXPECT_TRUE(r.ok()) << url;
  return r.ok() ? *r : HTTPRequest();
}

// Every gateway answer is a 302 to the target server, and neither GET nor POST follows it. The
// error is Go-style: the capitalised method, the quoted URL, then kRedirectsForbidden.
// target.connections() at 0 proves the target was never dialled. Three requests give the hook
// three heads, each with the redirect's Date.
TEST(GatewayClientTest, RedirectIsRefusedWithoutContactingItsTarget) {
  HttpServer target(
      [](const HttpRequest&, HttpServer::Conn& c) { c.Write(HttpServer::Response(200, "text/plain", "")); });
  const std::string date = "Sat, 09 Mar 2024 11:00:00 GMT";
  HttpServer gateway([&](const HttpRequest&, HttpServer::Conn& c) {
    c.Write(HttpServer::Response(302, "text/plain", "moved",
                                 "Location: " + target.URL("/elsewhere") + "\r\nDate: " + date + "\r\n"));
  });
  HeadLog heads;
  HTTPClient client = NewNoRedirectHTTPClientWithOptions(seconds(5), heads.Hook(), true);
  for (const char* method : {"GET", "POST"}) {
    auto resp = client.Do(base::Context::Background(), Req(method, gateway.URL("/device/register"), "{}"));
    ASSERT_FALSE(resp.ok()) << method;
    EXPECT_TRUE(resp.error().text().ends_with(kRedirectsForbidden)) << resp.error().text();
  }
  EXPECT_EQ(client.Do(base::Context::Background(), Req("POST", gateway.URL("/x"))).error().text(),
            "Post \"" + gateway.URL("/x") + "\": HTTP redirects are forbidden on remote device endpoints");
  EXPECT_EQ(target.connections(), 0);
  EXPECT_EQ(gateway.requests().size(), 3u);
  EXPECT_EQ(heads.Dates(), std::vector<std::string>(3, date)) << "the redirect's head is told too";
}

// A client with a redirect check follows what it allows as Go's client does,
// reads only the final body, and tells the request of that final head only.
TEST(GatewayClientTest, RedirectCheckDecidesEachRedirect) {
  // The target echoes the method, target, body and Authorization header, so each case shows what
  // survived the redirect.
  HttpServer target([](const HttpRequest& req, HttpServer::Conn& c) {
    c.Write(HttpServer::Response(
        200, "text/plain",
        req.method + " " + req.target + " body=" + req.body + " auth=" + req.Header("Authorization")));
  });
  HttpServer gateway([&](const HttpRequest& req, HttpServer::Conn& c) {
    // Example: for "/307/d", substr(1, 3) gives the status "307" and substr(4) gives a Location of
    // target.URL("/d"). Paths starting "/loc/" or "/named/" replace the location and always answer
    // 302.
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
  // The check receives the next URL and the chain followed so far. chains records every call for
  // the assertion after the loop. A non-empty Error refuses that hop; an empty Error allows it.
  o.check_redirect = [&](const ParsedURL& next, const std::vector<ParsedURL>& via) {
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
  // Expected outcomes follow Go: 302 and 303 turn POST into a bodiless GET, while 307 and 308 keep
  // the method and body. Authorization survives on the same host and is dropped on another. A
  // refused hop or an unsupported scheme ends in an error.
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
    req.on_head = [&](const ResponseHead& h) { heads.push_back(h.status); };
    auto resp = client.Do(base::Context::Background(), req);
    // A want starting with the Go-style "Get " prefix marks an error case. On such a failure
    // on_head is told nothing, not even the redirect's head.
    if (c.want.starts_with("Get ")) {
      ASSERT_FALSE(resp.ok()) << c.path;
      EXPECT_EQ(resp.error().text(), c.want);
      EXPECT_TRUE(heads.empty()) << c.path;
      continue;
    }
    ASSERT_TRUE(resp.ok()) << c.path << ": " << resp.error().text();
    EXPECT_EQ(resp->body, c.want) << c.path;
    // Only the final 200 head reaches on_head; the intermediate 3xx heads are not reported to the
    // request hook.
    EXPECT_EQ(heads, std::vector<long>{200}) << c.path;
  }
  ASSERT_FALSE(chains.empty());
  // The first check call, for "/302/a", had only the gateway URL in via and the target in next, so
  // via does not yet include the next URL.
  EXPECT_EQ(chains.front(), (std::vector<std::string>{gateway.URL("/302/a"), target.URL("/a")}));
}

// Six threads share one client and one HeadLog, and each posts its own index as the body. A
// success counts only when the echo matches that index, so a body mixed up between requests keeps
// ok below 6.
TEST(GatewayClientTest, ConcurrentRequestsTellTheHookAndKeepTheirBodies) {
  const std::string date = "Sun, 10 Mar 2024 12:00:00 GMT";
  HttpServer gateway([&](const HttpRequest& req, HttpServer::Conn& c) {
    c.Write(HttpServer::Response(req.target == "/missing" ? 404 : 200, "application/json",
                                 "{\"echo\":" + (req.body.empty() ? std::string("null") : req.body) + "}",
                                 "Date: " + date + "\r\n"));
  });
  HeadLog heads;
  HTTPClient client = NewNoRedirectHTTPClientWithOptions(seconds(10), heads.Hook(), true);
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
  EXPECT_EQ(heads.Dates(), std::vector<std::string>(6, date));
  // A 404 comes back as an ok Result carrying the status, not as an error.
  auto missing = client.Do(base::Context::Background(), Req("GET", gateway.URL("/missing")));
  ASSERT_TRUE(missing.ok()) << missing.error().text();
  EXPECT_EQ(missing->status, 404) << "any status is a response";
}

TEST(GatewayClientTest, TimeOutCoversTheWholeRequest) {
  // "/head" sends nothing at all. "/body" sends a head promising 100 bytes, then only 7. The
  // deadline must therefore cover both waiting for the head and reading the body. Sleep ends once
  // the client hangs up, which frees the single server thread for the next path.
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
    // The 3 s bound sits well below the server's 5 s sleep, so passing shows the 300 ms time-out
    // ended the request.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << path;
  }
  // The scheme is checked inside NewHTTPRequest, before any client is involved.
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
  // The lookup lambda replaces the real environment: only HTTP_PROXY has a value, and it names the
  // local proxy server.
  ProxyConfig rules = ProxyConfig::FromEnvironment(
      [&](const char* name) { return std::string(name) == "HTTP_PROXY" ? proxy.URL("") : std::string(); });
  // Both clients share the same rules pointer; the two differ only in no_proxy.
  auto client = [&](bool no_proxy) {
    HTTPClientOptions o;
    o.timeout = seconds(5);
    o.no_proxy = no_proxy;
    o.proxies = &rules;
    return HTTPClient(o);
  };
  auto via = client(false).Do(base::Context::Background(), Req("GET", "http://203.0.113.7/api/mcp-info"));
  ASSERT_TRUE(via.ok()) << via.error().text();
  // The proxy saw the absolute URL as the request target, which proves the request travelled
  // through it.
  EXPECT_EQ(via->body, "proxied http://203.0.113.7/api/mcp-info");

  auto direct = client(true).Do(base::Context::Background(), Req("GET", "http://203.0.113.7/api/mcp-info"));
  EXPECT_FALSE(direct.ok()) << "only lo is up here: a direct dial cannot succeed";
  // The proxy still holds a single request, so the no-proxy client did not fall back to it.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace kelvor::http
