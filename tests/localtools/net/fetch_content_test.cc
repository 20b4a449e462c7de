// FetchURL against a loopback server, with the private-network flag off:
// what comes back for text, images, sizes, statuses, headers and time-outs.
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/encoding.h"
#include "fetch_fixtures.h"
#include "http/http_server.h"
#include "localtools/net/fetch.h"
#include "localtools/net/fetch_env.h"

namespace kelvor::localtools::net {
namespace {

using http::testing::HttpRequest;
using http::testing::HttpServer;
using testing::DialMap;
using testing::FakeResolver;
using testing::TempConfig;

// Each test gets its own configuration, fake resolver and dial map, and Fetch hands them to
// FetchURLWithEnv through TestEnv, so a test steers name resolution by adding entries to resolver_
// before fetching.
class FetchContentTest : public ::testing::Test {
 protected:
  base::Result<mcp::CallToolResult> Fetch(FetchURLOptions opts,
                                          const base::Context& ctx = base::Context::Background()) {
    return FetchURLWithEnv(ctx, config_.manager(), opts, testing::TestEnv(resolver_, dials_));
  }
  base::Result<mcp::CallToolResult> Fetch(const std::string& url) { return Fetch(FetchURLOptions{url}); }

  TempConfig config_;
  FakeResolver resolver_;
  DialMap dials_;
};

// Folds a result into one string for comparison: errors become "error: " plus their text, a result
// with other than exactly one content block reports its block count, and otherwise the first
// block's text is returned, which is empty for an image block.
std::string TextOf(const base::Result<mcp::CallToolResult>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  if (r->Content.size() != 1) return "blocks: " + std::to_string(r->Content.size());
  return r->Content[0].Text;
}

std::string DecodeBase64(const std::string& b64) { return base::Base64StdDecode(b64).value_or("<bad base64>"); }

// Repeats the alphabet so a truncated body can be compared with a prefix of the original;
// Pattern(28) is "abcdefghijklmnopqrstuvwxyzab".
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(FetchContentTest, TextBodyBehindOneLineHeader) {
  HttpServer srv([](const HttpRequest&, HttpServer::Conn& c) {
    c.Write(HttpServer::Response(200, "text/html; charset=utf-8", "<p>hi</p>\n"));
  });
  // Surrounding spaces and the tab are trimmed from the URL, the header line shows the media type
  // without its charset parameter, and Bytes: 10 is the length of "<p>hi</p>\n".
  auto r = Fetch("  " + srv.URL("/page?q=1") + "\t");
  EXPECT_EQ(TextOf(r),
            "[URL: " + srv.URL("/page?q=1") + " | HTTP 200 | Content-Type: text/html | Bytes: 10]\n<p>hi</p>\n");
  EXPECT_FALSE(r->IsError);
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].method, "GET");
  EXPECT_EQ(srv.requests()[0].target, "/page?q=1");
}

TEST_F(FetchContentTest, ErrorStatusesAreNormalResults) {
  HttpServer srv([](const HttpRequest& req, HttpServer::Conn& c) {
    int status = req.target == "/missing" ? 404 : 500;
    c.Write(HttpServer::Response(status, "Text/Plain", "nope"));
  });
  // 4xx and 5xx answers come back as ordinary content rather than errors, and the Content-Type
  // keeps the server's own casing.
  EXPECT_EQ(TextOf(Fetch(srv.URL("/missing"))),
            "[URL: " + srv.URL("/missing") + " | HTTP 404 | Content-Type: Text/Plain | Bytes: 4]\nnope");
  EXPECT_EQ(TextOf(Fetch(srv.URL("/boom"))),
            "[URL: " + srv.URL("/boom") + " | HTTP 500 | Content-Type: Text/Plain | Bytes: 4]\nnope");
}

TEST_F(FetchContentTest, TextIsCutAtTheByteLimit) {
  const std::string body = Pattern(300000);
  HttpServer srv(
      [&](const HttpRequest&, HttpServer::Conn& c) { c.Write(HttpServer::Response(200, "text/plain", body)); });
  struct Case {
    int64_t max_bytes;
    size_t shown;
    bool truncated;
  };
  // 262144 bytes is 256 KiB, and the cases at and one below the body's 300000 bytes show the
  // truncation marker appears only when bytes are actually dropped.
  const std::vector<Case> cases = {
      {0, 262144, true},                                                  // default
      {-5, 262144, true},                                                 // below 1: default
      {300000, 300000, false},                                            // exactly the body
      {299999, 299999, true},  {10, 10, true}, {9000000, 300000, false},  // capped at 2 MiB, body smaller
  };
  for (const auto& c : cases) {
    FetchURLOptions o{srv.URL("/big")};
    o.MaxBytes = c.max_bytes;
    std::string text = TextOf(Fetch(o));
    std::string header = "[URL: " + srv.URL("/big") +
                         " | HTTP 200 | Content-Type: text/plain | Bytes: " + std::to_string(c.shown) +
                         (c.truncated ? " (truncated)" : "") + "]\n";
    EXPECT_EQ(text.substr(0, header.size()), header) << "max_bytes " << c.max_bytes;
    EXPECT_EQ(text.size(), header.size() + c.shown) << "max_bytes " << c.max_bytes;
    EXPECT_EQ(text.substr(header.size()), body.substr(0, c.shown)) << "max_bytes " << c.max_bytes;
  }
}

TEST_F(FetchContentTest, EndlessBodyStopsAtTheLimit) {
  HttpServer srv([](const HttpRequest&, HttpServer::Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n");
    const std::string chunk(65536, 'z');
    // The server keeps writing until a write fails, which happens once the client stops reading
    // and closes the connection.
    while (c.Write(chunk)) {
    }
  });
  FetchURLOptions o{srv.URL("/endless")};
  o.MaxBytes = 100000000;  // capped to 2 MiB
  auto start = std::chrono::steady_clock::now();
  std::string text = TextOf(Fetch(o));
  // 2097152 bytes is the 2 MiB cap, and the time bound shows the fetch stops at the cap instead of
  // draining the stream.
  EXPECT_NE(text.find("| Bytes: 2097152 (truncated)]\n"), std::string::npos) << text.substr(0, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(FetchContentTest, ImagesComeBackAsImageBlocks) {
  const std::string one_mib = Pattern(1 << 20);
  const std::string at_limit = Pattern(5242880);
  const std::string six_mib = Pattern(6 << 20);
  HttpServer srv([&](const HttpRequest& req, HttpServer::Conn& c) {
    if (req.target == "/one") c.Write(HttpServer::Response(200, "Image/PNG; x=y", one_mib));
    if (req.target == "/limit") c.Write(HttpServer::Response(200, "image/jpeg", at_limit));
    if (req.target == "/six") c.Write(HttpServer::Response(200, "image/png", six_mib));
  });
  auto r = Fetch(srv.URL("/one"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->Content.size(), 1u);
  EXPECT_EQ(r->Content[0].Type, "image");
  // The media type keeps the server's casing but loses its parameter.
  EXPECT_EQ(r->Content[0].MimeType, "Image/PNG");
  EXPECT_EQ(r->Content[0].Text, "");
  // Padded standard base64 has a length that is a multiple of four.
  EXPECT_EQ(r->Content[0].Data.size() % 4, 0u);
  EXPECT_EQ(DecodeBase64(r->Content[0].Data), one_mib);

  auto limit = Fetch(srv.URL("/limit"));
  ASSERT_TRUE(limit.ok()) << limit.error().text();
  // An image of exactly 5242880 bytes (5 MiB) is accepted, so the image limit is inclusive.
  EXPECT_EQ(DecodeBase64(limit->Content[0].Data).size(), 5242880u);

  // The byte limit of text does not apply to images, their own does.
  FetchURLOptions small{srv.URL("/six")};
  small.MaxBytes = 10;
  // A MaxBytes of 10 would cut a text body, but the 6 MiB image is refused outright by the image
  // limit instead.
  auto six = Fetch(small);
  ASSERT_FALSE(six.ok());
  EXPECT_EQ(six.error().text(), "image response exceeds 5242880 byte limit");
}

TEST_F(FetchContentTest, RequestHeaders) {
  HttpServer srv([](const HttpRequest&, HttpServer::Conn& c) { c.Write(HttpServer::Response(200, "text/plain", "")); });
  ASSERT_TRUE(Fetch(srv.URL()).ok());
  FetchURLOptions o{srv.URL()};
  o.Headers = {{"x-custom-thing", "  v1  "}, {"Host", "evil.test"}, {"user-agent", "Mine/2"}, {"X-Empty", ""}};
  ASSERT_TRUE(Fetch(o).ok());
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Without caller headers the request carries the default User-Agent and asks for gzip.
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Kelvor-Agent-Harness/1.0");
  EXPECT_FALSE(reqs[0].HasHeader("Accept")) << "no Accept unless the caller sets one";
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(reqs[1].Header("User-Agent"), "Mine/2");
  // A caller-supplied Host does not reach the wire: the request still names the server's own
  // address and port.
  EXPECT_EQ(reqs[1].Header("Host"), "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_TRUE(reqs[1].HasHeader("X-Empty"));
  bool found = false;
  for (const auto& [name, value] : reqs[1].headers) {
    if (name == "X-Custom-Thing") {
      found = true;
      // The value was sent with its surrounding spaces trimmed.
      EXPECT_EQ(value, "v1");
    }
  }
  EXPECT_TRUE(found) << "the header name goes out in canonical form";
}

TEST_F(FetchContentTest, BadHeadersFetchNothing) {
  HttpServer srv([](const HttpRequest&, HttpServer::Conn& c) { c.Write(HttpServer::Response(200, "text/plain", "")); });
  FetchURLOptions o{srv.URL()};
  // Seventeen headers is one over the limit of 16.
  for (int i = 0; i < 17; i++) o.Headers["X-H" + std::to_string(i)] = "v";
  EXPECT_EQ(TextOf(Fetch(o)), "error: too many custom headers (max 16)");
  o.Headers = {{"X-A", "v\r\nX-Injected: 1"}};
  EXPECT_EQ(TextOf(Fetch(o)), "error: invalid CR/LF character in header");
  o.Headers = {{"bad name", "v"}};
  // An invalid field name passes the fetcher's own checks and is rejected by the transport, so the
  // error carries the Get prefix.
  EXPECT_EQ(TextOf(Fetch(o)),
            "error: fetch URL failed: Get \"" + srv.URL() + "\": invalid header field name \"bad name\"");
  // No case reaches the server, because each is refused before a connection is opened.
  EXPECT_EQ(srv.connections(), 0);
}

// Wraps data in a gzip stream holding a single stored, uncompressed deflate block, then appends
// the checksum computed in the loop and the input length, each as four little-endian bytes. The
// block length field is 16 bits, so data must be shorter than 65536 bytes.
std::string Gzip(const std::string& data) {
  uint32_t crc = 0xffffffff;
  for (unsigned char b : data) {
    crc ^= b;
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  crc ^= 0xffffffff;
  std::string out = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  uint16_t len = static_cast<uint16_t>(data.size());
  out += '\x01';  // final stored block
  out += static_cast<char>(len & 0xff);
  out += static_cast<char>(len >> 8);
  // The two bytes after the length are its one's complement, which a decoder checks against it.
  out += static_cast<char>(~len & 0xff);
  out += static_cast<char>((~len >> 8) & 0xff);
  out += data;
  for (uint32_t v : {crc, static_cast<uint32_t>(data.size())}) {
    for (int i = 0; i < 4; i++) out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return out;
}

TEST_F(FetchContentTest, GzipIsUndoneUnlessTheCallerChoseAnEncoding) {
  const std::string plain = "hello, compressed world";
  // The server compresses only when the request's Accept-Encoding mentions gzip, so both the
  // default request and the caller-set encoding get a gzip body.
  HttpServer srv([&](const HttpRequest& req, HttpServer::Conn& c) {
    bool gz = req.Header("Accept-Encoding").find("gzip") != std::string::npos;
    c.Write(HttpServer::Response(200, "text/plain", gz ? Gzip(plain) : plain, gz ? "Content-Encoding: gzip\r\n" : ""));
  });
  // With the default encoding the fetcher decompresses, so Bytes: 23 is the length of the plain
  // text.
  EXPECT_EQ(TextOf(Fetch(srv.URL())),
            "[URL: " + srv.URL() + " | HTTP 200 | Content-Type: text/plain | Bytes: 23]\n" + plain);
  FetchURLOptions o{srv.URL()};
  o.Headers = {{"Accept-Encoding", "gzip"}};
  std::string raw = TextOf(Fetch(o));
  // When the caller chose the encoding, the body is left compressed and Bytes is the gzip stream's
  // size.
  EXPECT_NE(raw.find("| Bytes: " + std::to_string(Gzip(plain).size()) + "]"), std::string::npos) << raw;
}

TEST_F(FetchContentTest, TimeoutCoversWaitingAndReading) {
  HttpServer srv([](const HttpRequest& req, HttpServer::Conn& c) {
    if (req.target == "/stall-body") {
      // This path sends headers promising 100 bytes but only the 7 bytes of "partial", so the
      // deadline fires while the body is being read.
      c.Write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\npartial");
    }
    c.Sleep(std::chrono::seconds(5));
  });
  for (std::string path : {"/stall-head", "/stall-body"}) {
    FetchURLOptions o{srv.URL(path)};
    o.TimeoutMs = 300;
    auto start = std::chrono::steady_clock::now();
    std::string text = TextOf(Fetch(o));
    auto took = std::chrono::steady_clock::now() - start;
    // A stalled head fails inside the request itself and carries the Get prefix, while a stalled
    // body fails in the separate body read.
    std::string want = path == "/stall-head"
                           ? "error: fetch URL failed: Get \"" + srv.URL(path) + "\": context deadline exceeded"
                           : "error: read URL body: context deadline exceeded";
    EXPECT_EQ(text, want) << path;
    // 2500 ms is well under the server's 5 s sleep, so passing shows the 300 ms timeout ended the
    // wait.
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << path;
  }
}

TEST_F(FetchContentTest, CancellingTheContextStopsTheFetch) {
  HttpServer srv([](const HttpRequest&, HttpServer::Conn& c) { c.Sleep(std::chrono::seconds(5)); });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The canceller holds its own copy of cancel and fires after 200 ms while Fetch is blocked on
  // the sleeping server. It is joined before any assertion can return early.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Fetch(FetchURLOptions{srv.URL()}, ctx);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "fetch URL failed: Get \"" + srv.URL() + "\": context canceled");
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST_F(FetchContentTest, OversizedResponseHeadersAreRefused) {
  HttpServer srv([](const HttpRequest&, HttpServer::Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\n");
    const std::string line = "X-Fill: " + std::string(100, 'f') + "\r\n";
    // Each line is 110 bytes, so 12000 of them total 1320000 bytes, above the 1048576-byte cap,
    // and writing stops early once the client closes.
    for (int i = 0; i < 12000 && c.Write(line); i++) {
    }
    c.Write("\r\n");
  });
  // Refused by our own 1 MiB cap or by the transport's tighter one, whichever
  // comes first: either way the fetch ends with a bounded refusal.
  std::string text = TextOf(Fetch(srv.URL()));
  std::string prefix = "error: fetch URL failed: Get \"" + srv.URL() + "\": ";
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_TRUE(text.find("server response headers exceeded 1048576 bytes; aborted") != std::string::npos ||
              text.find("Too large response headers") != std::string::npos)
      << text;
}

TEST_F(FetchContentTest, InvalidURLsAndSchemes) {
  struct Case {
    std::string url, error;
  };
  const std::vector<Case> cases = {
      {"not a url", "invalid URL: \"not a url\""},
      {"", "invalid URL: \"\""},
      {"http:///nohost", "invalid URL: \"http:///nohost\""},
      {"file:///etc/passwd", "invalid URL: \"file:///etc/passwd\""},
      {"file://localhost/etc/passwd", "disallowed URL scheme \"file\" (only http and https are permitted)"},
      {"ftp://example.com/x", "disallowed URL scheme \"ftp\" (only http and https are permitted)"},
      {"Gopher://example.com/", "disallowed URL scheme \"Gopher\" (only http and https are permitted)"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextOf(Fetch(c.url)), "error: " + c.error) << c.url;
}

TEST_F(FetchContentTest, UpperCaseSchemeIsAccepted) {
  HttpServer srv(
      [](const HttpRequest&, HttpServer::Conn& c) { c.Write(HttpServer::Response(200, "text/plain", "ok")); });
  // The scheme is matched without regard to case.
  std::string url = "HTTP://127.0.0.1:" + std::to_string(srv.port()) + "/";
  EXPECT_NE(TextOf(Fetch(url)).find("| HTTP 200 |"), std::string::npos);
}

TEST_F(FetchContentTest, FourRedirectsAreFollowedTheFifthIsRefused) {
  // /r1 → /r2 → ... → /r5 → /final
  HttpServer srv([](const HttpRequest& req, HttpServer::Conn& c) {
    if (req.target == "/final") {
      c.Write(HttpServer::Response(200, "text/plain", "done"));
      return;
    }
    // Targets are /r1 to /r5, so the digit at index 2 selects the step: the status table gives /r1
    // a 301 up to /r5 a 308, and /r5 points at /final.
    int n = req.target[2] - '0';
    std::string next = n == 5 ? "/final" : "/r" + std::to_string(n + 1);
    int status = std::vector<int>{0, 301, 302, 303, 307, 308}[n];
    c.Write(HttpServer::Response(status, "text/html", "moved", "Location: " + next + "\r\n"));
  });
  // Starting at /r2 takes four redirects (r2, r3, r4, r5) before /final is fetched. Starting at
  // /r1 needs five, and the error quotes the fifth Location.
  EXPECT_EQ(TextOf(Fetch(srv.URL("/r2"))),
            "[URL: " + srv.URL("/final") + " | HTTP 200 | Content-Type: text/plain | Bytes: 4]\ndone");
  EXPECT_EQ(TextOf(Fetch(srv.URL("/r1"))), "error: fetch URL failed: Get \"/final\": stopped after 5 redirects");
  // A 3xx without Location is an answer, not a redirect.
  HttpServer bare(
      [](const HttpRequest&, HttpServer::Conn& c) { c.Write(HttpServer::Response(302, "text/plain", "x")); });
  EXPECT_NE(TextOf(Fetch(bare.URL())).find("| HTTP 302 |"), std::string::npos);
}

TEST_F(FetchContentTest, RedirectBodyIsNotRead) {
  HttpServer srv([](const HttpRequest& req, HttpServer::Conn& c) {
    if (req.target == "/next") {
      c.Write(HttpServer::Response(200, "text/plain", "arrived"));
      return;
    }
    // The 302 has no length and an endless body, so the test finishes within its time bound only
    // if the redirect is followed without reading that body.
    c.Write("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Type: text/plain\r\n\r\n");
    const std::string chunk(65536, 'r');
    while (c.Write(chunk)) {
    }
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(TextOf(Fetch(srv.URL("/endless-redirect"))).find("\narrived"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(FetchContentTest, CredentialsAreDroppedOnACrossHostRedirect) {
  // Every name resolves to the loopback server; the flag is off.
  HttpServer srv([](const HttpRequest& req, HttpServer::Conn& c) {
    std::string host = req.Header("Host");
    // The Host header carries the port, so this keeps ":port" to build absolute redirect URLs that
    // land on the same server.
    std::string port = host.substr(host.find(':'));
    std::string next;
    if (req.target == "/same") next = "http://a.test" + port + "/sub";
    if (req.target == "/sub") next = "http://api.a.test" + port + "/other";
    if (req.target == "/other") next = "http://b.test" + port + "/back";
    if (req.target == "/back") next = "http://a.test" + port + "/end";
    if (next.empty()) {
      c.Write(HttpServer::Response(200, "text/plain", "end"));
    } else {
      c.Write(HttpServer::Response(302, "", "", "Location: " + next + "\r\n"));
    }
  });
  // Each name is mapped to loopback in the fake resolver so every hop reaches the same server.
  for (std::string name : {"a.test", "api.a.test", "b.test"}) resolver_.Add(name, {"127.0.0.1"});
  FetchURLOptions o{"http://a.test:" + std::to_string(srv.port()) + "/same"};
  o.Headers = {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Other", "kept"}};
  ASSERT_TRUE(Fetch(o).ok());
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 5u);
  // Requests go to a.test, a.test, api.a.test, b.test and a.test. The move to the subdomain
  // api.a.test keeps credentials, the move to b.test drops them, and the return to a.test does not
  // restore them.
  const std::vector<bool> has_credentials = {true, true, true, false, false};  // once dropped, dropped for good
  for (size_t i = 0; i < reqs.size(); i++) {
    EXPECT_EQ(reqs[i].HasHeader("Authorization"), has_credentials[i]) << reqs[i].target;
    EXPECT_EQ(reqs[i].HasHeader("Cookie"), has_credentials[i]) << reqs[i].target;
    EXPECT_EQ(reqs[i].Header("X-Other"), "kept") << reqs[i].target;
  }
}

TEST_F(FetchContentTest, PrivateNetworkFlagComesFromTheConfiguration) {
  HttpServer srv(
      [](const HttpRequest&, HttpServer::Conn& c) { c.Write(HttpServer::Response(200, "text/plain", "ok")); });
  const std::string blocked = "[ERR_SSRF_BLOCKED] blocked metadata, private, or loopback IP address (127.0.0.1)";
  struct Case {
    std::string name, config_json;
    bool blocks;
  };
  // Read-only mode or a non-empty allowedDirectories list turns blocking on without
  // blockPrivateNetwork being set, while an empty list with full access leaves it off.
  const std::vector<Case> cases = {
      {"defaults", "", false},
      {"blockPrivateNetwork", R"({"blockPrivateNetwork": true})", true},
      {"read-only mode", R"({"accessMode": "read_only"})", true},
      {"allowed directories", R"({"allowedDirectories": ["/tmp"]})", true},
      {"empty allowed directories", R"({"allowedDirectories": [], "accessMode": "full"})", false},
  };
  for (const auto& c : cases) {
    // Each case gets its own TempConfig, while the resolver and dial map are the fixture's.
    TempConfig cfg(c.config_json);
    auto r = FetchURLWithEnv(base::Context::Background(), cfg.manager(), FetchURLOptions{srv.URL()},
                             testing::TestEnv(resolver_, dials_));
    EXPECT_EQ(TextOf(r).starts_with("error: " + blocked), c.blocks) << c.name << ": " << TextOf(r);
  }
}

}  // namespace
}  // namespace kelvor::localtools::net
