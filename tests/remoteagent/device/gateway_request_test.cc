/*
 * Tests SendGatewayRequest against a fake gateway that is shared across tests and records each
 * request it receives as an event carrying a verdict, the bearer, the body and the headers. Each
 * fixture test registers a freshly generated key pair under one device id. It takes a mark of the
 * gateway's event log before sending, so that waits and searches only see events that came after
 * that mark. Further tests cover a signer whose key does not decode, which must fail before any
 * transport call. They also cover SkewHook, which feeds the Date header of every response, a
 * refused redirect's included, to a clock skew tracker.
 */
#include "remoteagent/device/gateway_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "env/fake_env.h"
#include "http/http_server.h"
#include "protocol/clock.h"
#include "protocol/crypto.h"
#include "protocol/protocol.h"
#include "testutil/fake_gateway.h"

namespace kelvor::remoteagent::device {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testutil::FakeGateway;

constexpr char kDeviceId[] = "dev-req-1";

class GatewayRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gw_.ok()) << gw_.error();
    // Keys are generated anew for each test and registered before any request, so the gateway can
    // check signatures made with Signer(); value() assumes generation succeeded.
    keys_ = protocol::GenerateDeviceKeyPair().value();
    gw_.RegisterDeviceKeys(kDeviceId, keys_.Ed25519PublicB64, keys_.X25519PublicB64);
  }

  // The signer carries the device id and the base64 ed25519 private key; its third member is left
  // null.
  RequestSigner Signer() const { return RequestSigner{kDeviceId, keys_.Ed25519PrivateB64, nullptr}; }

  // This is a reference to one process-wide gateway, not a per-test one, which is why every test
  // works from a mark.
  FakeGateway& gw_ = FakeGateway::Shared();
  protocol::DeviceKeyPair keys_;
  // A client with a 10 s timeout that does not follow redirects and has no response hook.
  http::HTTPClient client_ = http::NewNoRedirectHTTPClientWithOptions(10s, nullptr, true);
};

TEST_F(GatewayRequestTest, SignedRequestsVerifyAtTheGatewayWithTheirBearerAndBody) {
  struct Case {
    std::string method, path, endpoint;
    std::optional<std::string> body;
  } cases[] = {
      {"GET", std::string("/device/policy?device_id=") + kDeviceId, "device-policy", std::nullopt},
      {"POST", "/device/status", "device-status", std::string(R"({"device_id":"dev-req-1","status":"online"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The mark is taken before sending, so WaitFor cannot match a request left over from an
    // earlier case or test.
    const size_t mark = gw_.Mark();
    GatewayRequest req;
    req.method = c.method;
    req.url = gw_.origin() + c.path;
    req.json_body = c.body;
    req.bearer = "tok-1";
    req.signer = Signer();
    auto resp = SendGatewayRequest(env::Default(), base::Context::Background(), client_, req);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    auto ev = gw_.WaitFor(FakeGateway::RequestTo(c.endpoint), 10s, mark);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(FakeGateway::Str(*ev, "verdict"), "ok");
    EXPECT_EQ(FakeGateway::Str(*ev, "bearer"), "tok-1");
    // A GET without a body must reach the gateway with an empty body, not some placeholder.
    EXPECT_EQ(FakeGateway::Str(*ev, "body"), c.body.value_or(""));
    const Value* headers = ev->Find("headers");
    ASSERT_NE(headers, nullptr);
    const Value* ctype = headers->Find("content-type");
    // Content-Type is application/json exactly when a JSON body is sent, and absent otherwise.
    if (c.body) {
      ASSERT_NE(ctype, nullptr);
      EXPECT_EQ(ctype->as_string(), "application/json");
    } else {
      EXPECT_EQ(ctype, nullptr);
    }
  }
}

TEST_F(GatewayRequestTest, AnonymousRequestCarriesNeitherBearerNorSignature) {
  const size_t mark = gw_.Mark();
  GatewayRequest req;
  // Neither method, bearer nor signer is set, so this is the request with default fields.
  req.url = gw_.origin() + "/api/mcp-info";
  auto resp = SendGatewayRequest(env::Default(), base::Context::Background(), client_, req);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  // DecodeGatewayBody parses the response body into the typed MCP info message.
  auto info = DecodeGatewayBody<protocol::MCPInfoResponse>(*resp);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->ServerX25519PublicKey, gw_.server_public_key());
  auto ev = gw_.WaitFor(FakeGateway::RequestTo("mcp-info"), 10s, mark);
  ASSERT_TRUE(ev.has_value());
  // A request with no signature is recorded as "unsigned", and its bearer field is present but
  // null, not left out.
  EXPECT_EQ(FakeGateway::Str(*ev, "verdict"), "unsigned");
  const Value* bearer = ev->Find("bearer");
  ASSERT_NE(bearer, nullptr);
  EXPECT_TRUE(bearer->is_null());
}

TEST_F(GatewayRequestTest, ABadKeyFailsBeforeAnythingIsSent) {
  const size_t mark = gw_.Mark();
  GatewayRequest req;
  req.method = "POST";
  req.url = gw_.origin() + "/device/status";
  req.json_body = "{}";
  req.signer = RequestSigner{kDeviceId, "not-a-key", nullptr};
  // A FakeEnv counts transport exchanges, so a zero count shows signing failed before anything
  // left the process.
  env::FakeEnv env;
  auto resp = SendGatewayRequest(env, base::Context::Background(), client_, req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().text(), "invalid ed25519 private key");
  EXPECT_EQ(env.exchanges(), 0);             // the transport was never asked
  gw_.Command(R"({"cmd":"sleep","ms":0})");  // every event written so far has arrived
  // Find only looks at events after the mark; an empty result means no device-status request
  // arrived.
  EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("device-status"), mark).empty());
}

// An HTTP date `offset` away from now.
std::string DateFromNow(std::chrono::seconds offset) {
  // Formats now plus offset as an HTTP date in GMT, for example -7200s gives a Date two hours
  // behind the local clock.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Every response of a gateway client reaches the tracker, a refused
// redirect's too, and concurrent answers of one excursion call its callback
// once.
TEST(SkewHookTest, EveryResponseOfTheClientFeedsTheTracker) {
  using http::testing::HttpRequest;
  using http::testing::HttpServer;
  std::atomic<int> skew_calls{0};
  // The callback counts how often the tracker reports a skew excursion; the reported duration is
  // ignored.
  auto tracker = protocol::NewClockSkewTracker([&](std::chrono::nanoseconds) { skew_calls++; });
  const std::string behind = DateFromNow(-7200s);
  const std::string ahead = DateFromNow(1000s);
  // /moved answers 302 with a Date about 1000 s ahead; every other path answers 200 with a Date
  // about 7200 s behind.
  HttpServer gateway([&](const HttpRequest& req, HttpServer::Conn& c) {
    if (req.target == "/moved") {
      c.Write(HttpServer::Response(302, "text/plain", "", "Location: /elsewhere\r\nDate: " + ahead + "\r\n"));
      return;
    }
    c.Write(HttpServer::Response(200, "application/json", "{}", "Date: " + behind + "\r\n"));
  });
  const http::HTTPClient client = http::NewNoRedirectHTTPClientWithOptions(10s, SkewHook(tracker), true);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([&] {
      GatewayRequest req;
      req.url = gateway.URL("/api/mcp-info");
      EXPECT_TRUE(SendGatewayRequest(env::Default(), base::Context::Background(), client, req).ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(skew_calls.load(), 1);
  // Below -7000 s rather than -7200 s, to allow for request time and the whole-second resolution
  // of HTTP dates.
  EXPECT_LT(tracker->Offset(), -7000s);

  GatewayRequest moved;
  moved.url = gateway.URL("/moved");
  // The client refuses the redirect, so the send fails, but the 302's Date still moves the offset
  // past 900 s, that is 1000 s less slack.
  EXPECT_FALSE(SendGatewayRequest(env::Default(), base::Context::Background(), client, moved).ok());
  EXPECT_GT(tracker->Offset(), 900s) << "the redirect's Date is observed too";
  EXPECT_EQ(skew_calls.load(), 1) << "one excursion, though it changed sides";
  // A null tracker gives an empty hook.
  EXPECT_FALSE(SkewHook(nullptr));
}

}  // namespace
}  // namespace kelvor::remoteagent::device
