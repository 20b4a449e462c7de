/*
 * Tests SendGatewayRequest against a fake gateway that records each request with a verdict on its
 * signature, its bearer, body and headers. The fixture registers a fresh key pair under a fixed
 * device id, so requests signed with the private key can verify. Signed GET and POST requests must
 * verify and carry their bearer and body, an unsigned request carries neither bearer nor
 * signature, and a malformed private key fails before anything is sent.
 */
#include "remoteagent/gateway_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "protocol/crypto.h"
#include "protocol/protocol.h"
#include "testutil/fake_gateway.h"

namespace kelvor::remoteagent {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testutil::FakeGateway;

constexpr char kDeviceId[] = "dev-req-1";

class GatewayRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gw_.ok()) << gw_.error();
    // New keys in every test; only the public halves are registered with the gateway.
    keys_ = protocol::GenerateDeviceKeyPair().value();
    gw_.RegisterDeviceKeys(kDeviceId, keys_.Ed25519PublicB64, keys_.X25519PublicB64);
  }

  // Signs as kDeviceId with the base64 Ed25519 private key the gateway knows the public half of.
  RequestSigner Signer() const { return RequestSigner{kDeviceId, keys_.Ed25519PrivateB64, nullptr}; }

  FakeGateway gw_;
  protocol::DeviceKeyPair keys_;
  protocol::HTTPClient client_ = protocol::NewNoRedirectHTTPClientWithOptions(10s, nullptr, true);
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
    // Events are searched from this mark so each case sees only its own request.
    const size_t mark = gw_.Mark();
    GatewayRequest req;
    req.method = c.method;
    req.url = gw_.origin() + c.path;
    req.json_body = c.body;
    req.bearer = "tok-1";
    req.signer = Signer();
    auto resp = SendGatewayRequest(base::Context::Background(), client_, req);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    auto ev = gw_.WaitFor(FakeGateway::RequestTo(c.endpoint), 10s, mark);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(FakeGateway::Str(*ev, "verdict"), "ok");
    EXPECT_EQ(FakeGateway::Str(*ev, "bearer"), "tok-1");
    EXPECT_EQ(FakeGateway::Str(*ev, "body"), c.body.value_or(""));
    const Value* headers = ev->Find("headers");
    ASSERT_NE(headers, nullptr);
    const Value* ctype = headers->Find("content-type");
    // A content type of application/json is sent only with a body; a GET without one carries no
    // content-type header.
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
  req.url = gw_.origin() + "/api/mcp-info";
  auto resp = SendGatewayRequest(base::Context::Background(), client_, req);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  auto info = DecodeGatewayBody<protocol::MCPInfoResponse>(*resp);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->ServerX25519PublicKey, gw_.server_public_key());
  auto ev = gw_.WaitFor(FakeGateway::RequestTo("mcp-info"), 10s, mark);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(FakeGateway::Str(*ev, "verdict"), "unsigned");
  const Value* bearer = ev->Find("bearer");
  ASSERT_NE(bearer, nullptr);
  // The gateway records the missing bearer as null, not as an empty string.
  EXPECT_TRUE(bearer->is_null());
}

TEST_F(GatewayRequestTest, ABadKeyFailsBeforeAnythingIsSent) {
  const size_t mark = gw_.Mark();
  GatewayRequest req;
  req.method = "POST";
  req.url = gw_.origin() + "/device/status";
  req.json_body = "{}";
  req.signer = RequestSigner{kDeviceId, "not-a-key", nullptr};
  auto resp = SendGatewayRequest(base::Context::Background(), client_, req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().text(), "invalid ed25519 private key");
  // Waits 300 ms and expects no request at all, since signing failed before sending.
  EXPECT_FALSE(gw_.WaitFor(FakeGateway::RequestTo("device-status"), 300ms, mark).has_value());
}

}  // namespace
}  // namespace kelvor::remoteagent
