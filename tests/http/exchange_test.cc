// The general exchange against a loopback server: methods and exact bodies,
// the request target a signature covers, redirect policies, the dial hook
// (also through a proxy), bounded bodies and the response head.
#include "http/exchange.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "http/dial.h"
#include "http/http_server.h"

namespace kelvor::http {
namespace {

using testing::HttpRequest;
using testing::HttpServer;

// A URL that fails to parse fails the test and leaves url default-constructed, but a Request is
// still returned so the caller can go on.
Request Req(const std::string& method, const std::string& url) {
  Request r;
  r.method = method;
  auto parsed = ParsedURL::Parse(url);
  EXPECT_TRUE(parsed.ok()) << url;
  if (parsed.ok()) r.url = *parsed;
  return r;
}

TEST(ExchangeTest, MethodsSendTheirBodyByteForByte) {
  HttpServer srv([](const HttpRequest& req, HttpServer::Conn& c) {
    c.Write(HttpServer::Response(200, "application/json", "{\"ok\":true}", "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
  });
  // The body mixes a JSON escape sequence with raw non-ASCII bytes. Any re-encoding of the body on
  // the way would show up as a mismatch at the server.
  const std::string body = "{\"a\":\"\\u003c\xc3\xa9\",\"n\":1}";
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string want_length;  // "" for none
  };
  // POST without a body still sends Content-Length: 0, while GET and DELETE without a body send no
  // length. Only requests that carry a body get Content-Type.
  const std::vector<Case> cases = {
      {"GET", std::nullopt, ""},
      {"POST", body, std::to_string(body.size())},
      {"PUT", body, std::to_string(body.size())},
      {"POST", std::nullopt, "0"},
      {"DELETE", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Request r = Req(c.method, srv.URL("/device/x?device_id=a%20b&z=1"));
    r.body = c.body;
    r.headers = {{"Authorization", "Bearer t"}};
    if (c.body) r.headers.emplace_back("Content-Type", "application/json");
    auto resp = Exchange(base::Context::Background(), r);
    ASSERT_TRUE(resp.ok()) << c.method << ": " << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "{\"ok\":true}");
    // Header lookup ignores case: "date" and "DATE" both find the server's Date header.
    ASSERT_NE(resp->Header("date"), nullptr);
    EXPECT_EQ(*resp->Header("DATE"), "Sun, 06 Nov 1994 08:49:37 GMT");

    HttpRequest seen = srv.requests().back();
    EXPECT_EQ(seen.method, c.method);
    // The server records the raw target from the request line. It must equal RequestURI, escaped
    // query "a%20b" included, so a signature computed over RequestURI matches what arrives.
    EXPECT_EQ(seen.target, r.url.RequestURI()) << "the signed request URI is the one sent";
    EXPECT_EQ(seen.body, c.body.value_or("")) << c.method;
    EXPECT_EQ(seen.Header("Content-Length"), c.want_length) << c.method;
    EXPECT_EQ(seen.Header("Content-Type"), c.body ? "application/json" : "") << c.method;
    EXPECT_FALSE(seen.HasHeader("Accept")) << c.method;
    EXPECT_EQ(seen.Header("Authorization"), "Bearer t");
  }
  // RequestURI is taken after dot segments are resolved, while the escaped "%2F" in the query
  // stays as written.
  EXPECT_EQ(Req("GET", srv.URL("/a/../b?q=x%2Fy")).url.RequestURI(), "/b?q=x%2Fy");
}

TEST(ExchangeTest, RedirectsAreReturnedOrRefusedNeverFollowed) {
  HttpServer target(
      [](const HttpRequest&, HttpServer::Conn& c) { c.Write(HttpServer::Response(200, "text/plain", "t")); });
  HttpServer srv([&](const HttpRequest&, HttpServer::Conn& c) {
    c.Write(HttpServer::Response(302, "text/plain", "moved", "Location: " + target.URL("/landed") + "\r\n"));
  });
  // By default a 3xx is returned with its Location, and the body comes back empty even though the
  // server sent "moved".
  auto returned = Exchange(base::Context::Background(), Req("GET", srv.URL()));
  ASSERT_TRUE(returned.ok()) << returned.error().text();
  EXPECT_EQ(returned->status, 302);
  ASSERT_NE(returned->RedirectLocation(), nullptr);
  EXPECT_EQ(*returned->RedirectLocation(), target.URL("/landed"));
  EXPECT_EQ(returned->body, "");

  Request r = Req("POST", srv.URL());
  r.body = "{}";
  // With kRefuse the redirect becomes an error whose text is exactly redirect_refusal, and on_head
  // has already seen the 302.
  r.redirects = RedirectPolicy::kRefuse;
  r.redirect_refusal = "no redirects here";
  std::vector<long> heads;
  r.on_head = [&](const ResponseHead& head) { heads.push_back(head.status); };
  auto refused = Exchange(base::Context::Background(), r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "no redirects here");
  EXPECT_EQ(heads, std::vector<long>{302}) << "the head is seen before the refusal";
  EXPECT_EQ(target.connections(), 0);
}

TEST(ExchangeTest, DialHookMakesEveryConnection) {
  HttpServer srv([](const HttpRequest& req, HttpServer::Conn& c) {
    c.Write(HttpServer::Response(200, "text/plain", "via " + req.target + " host " + req.Header("Host")));
  });
  std::vector<std::string> dials;
  // The hook records the network and address it was asked for, then always connects to the local
  // server. The URL's host name therefore never has to resolve.
  DialFunc to_server = [&](const base::Context& ctx, std::string_view network, std::string_view address) {
    dials.push_back(std::string(network) + " " + std::string(address));
    return ConnectTCP(ctx, Endpoint{IPAddr::V4(127, 0, 0, 1), srv.port()}, std::chrono::seconds(5),
                      std::chrono::seconds(0));
  };
  // A name no resolver knows: the hook alone decides where it goes.
  Request r = Req("GET", "http://gateway.invalid:8443/x");
  r.dial = to_server;
  auto direct = Exchange(base::Context::Background(), r);
  ASSERT_TRUE(direct.ok()) << direct.error().text();
  // The Host header keeps the URL's name and port, not the address the hook actually connected to.
  EXPECT_EQ(direct->body, "via /x host gateway.invalid:8443");
  EXPECT_EQ(dials, std::vector<std::string>{"tcp gateway.invalid:8443"});

  // The hook may connect over another family than the placeholder's.
  HttpServer v6(
      [](const HttpRequest&, HttpServer::Conn& c) { c.Write(HttpServer::Response(200, "text/plain", "six")); }, true);
  Request r6 = Req("GET", "http://gateway.invalid/");
  // This hook ignores its arguments and connects to ::1; the exchange uses whatever connection the
  // hook returns.
  r6.dial = [&](const base::Context& ctx, std::string_view, std::string_view) {
    return ConnectTCP(ctx, Endpoint{*IPAddr::Parse("::1"), v6.port()}, std::chrono::seconds(5),
                      std::chrono::seconds(0));
  };
  auto over_v6 = Exchange(base::Context::Background(), r6);
  ASSERT_TRUE(over_v6.ok()) << over_v6.error().text();
  EXPECT_EQ(over_v6->body, "six");

  // Through a proxy the hook dials the proxy, and its failure is the proxy's.
  ProxyConfig proxies = ProxyConfig::FromEnvironment(
      [](const char* name) { return std::string(name) == "HTTP_PROXY" ? "http://proxy.invalid:3128" : ""; });
  // With a proxy configured, the hook is asked for the proxy's address and the request line
  // carries the absolute URL. The hook still reaches the local server, which plays the proxy.
  r.proxies = &proxies;
  dials.clear();
  auto proxied = Exchange(base::Context::Background(), r);
  ASSERT_TRUE(proxied.ok()) << proxied.error().text();
  EXPECT_EQ(proxied->body, "via http://gateway.invalid:8443/x host gateway.invalid:8443");
  EXPECT_EQ(dials, std::vector<std::string>{"tcp proxy.invalid:3128"});

  r.dial = [](const base::Context&, std::string_view, std::string_view) -> base::Result<Conn> {
    return base::Error::New("no route");
  };
  auto failed = Exchange(base::Context::Background(), r);
  ASSERT_FALSE(failed.ok());
  // A dial failure through a proxy gains a "proxyconnect tcp: " prefix. Without proxies, the
  // hook's own error text is returned unchanged.
  EXPECT_EQ(failed.error().text(), "proxyconnect tcp: no route");
  r.proxies = nullptr;
  EXPECT_EQ(Exchange(base::Context::Background(), r).error().text(), "no route");
}

TEST(ExchangeTest, BodiesAreBoundedOrStreamed) {
  const std::string body(100000, 'b');
  HttpServer srv(
      [&](const HttpRequest&, HttpServer::Conn& c) { c.Write(HttpServer::Response(200, "text/plain", body)); });
  Request r = Req("GET", srv.URL());
  // Example: the body is 100000 bytes and the cap is 1000. Exchange keeps the first 1000 bytes and
  // sets body_capped instead of failing.
  r.max_body_bytes = 1000;
  auto capped = Exchange(base::Context::Background(), r);
  ASSERT_TRUE(capped.ok()) << capped.error().text();
  EXPECT_EQ(capped->body.size(), 1000u);
  EXPECT_TRUE(capped->body_capped);

  // The cap is one byte above the body size, so it cannot trigger. With body_sink set, the pieces
  // go to the sink and resp.body stays empty.
  r.max_body_bytes = body.size() + 1;
  std::string streamed;
  int pieces = 0;
  r.body_sink = [&](std::string_view piece) {
    streamed.append(piece);
    pieces++;
    return base::Error();
  };
  auto sunk = Exchange(base::Context::Background(), r);
  ASSERT_TRUE(sunk.ok()) << sunk.error().text();
  EXPECT_EQ(sunk->body, "");
  EXPECT_FALSE(sunk->body_capped);
  EXPECT_TRUE(sunk->body_error.ok());
  EXPECT_EQ(streamed, body);

  // A sink error does not fail the exchange: the status is still returned, and the sink's error
  // lands in body_error.
  r.body_sink = [](std::string_view) { return base::Error::New("disk full"); };
  auto refused = Exchange(base::Context::Background(), r);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 200);
  EXPECT_EQ(refused->body_error.text(), "disk full");
}

TEST(ExchangeTest, OnlyHttpAndHttpsAndSendableHeaders) {
  Request ftp = Req("GET", "ftp://example.com/x");
  // Schemes other than http and https are refused with a fixed "unsupported URL" text.
  EXPECT_EQ(Exchange(base::Context::Background(), ftp).error().text(), "unsupported URL");
  Request bad = Req("GET", "http://127.0.0.1:9/");
  // A newline in a header value could split the header on the wire. It is refused, with the
  // header's name quoted in the error.
  bad.headers = {{"X-A", "a\nb"}};
  EXPECT_EQ(Exchange(base::Context::Background(), bad).error().text(), "invalid header field value for \"X-A\"");
}

TEST(WrapURLErrorTest, GoTextForFailedRequests) {
  // Only the first letter of the method stays capital, giving Go's "Post" and "Get" prefixes, and
  // the URL is quoted verbatim.
  EXPECT_EQ(WrapURLError("POST", "http://h/x", base::Error::New("boom")).text(), "Post \"http://h/x\": boom");
  EXPECT_EQ(WrapURLError("GET", "u", base::Error::New("e")).text(), "Get \"u\": e");
}

}  // namespace
}  // namespace kelvor::http
