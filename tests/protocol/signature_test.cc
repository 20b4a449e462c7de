#include "protocol/signature.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "protocol/crypto.h"

namespace kelvor::protocol {
namespace {

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(CanonicalSignaturePayloadTest, SevenLinesWithoutAFinalLineFeed) {
  struct Case {
    const char* name;
    std::string method, uri, body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GET of the policy with its query", "GET", "/device/policy?device_id=dev-1", "",
       std::string("kelvor-sig-v1\ndev-1\nGET\n/device/policy?device_id=dev-1\n1700000000\nbm9uY2U\n") + kEmptyDigest},
      {"lower-case method", "post", "/device/status", "{\"device_id\":\"dev-1\",\"status\":\"online\"}",
       "kelvor-sig-v1\ndev-1\nPOST\n/device/status\n1700000000\nbm9uY2U\n"
       "ecfe17373588161fba45290ef208b98bfb131296949230fc04862dceed2f6278"},
      {"escaped path segment and raw query", "Post", "/device/calls/call%2F1/claim?device_id=a%20b", "{}",
       "kelvor-sig-v1\ndev-1\nPOST\n/device/calls/call%2F1/claim?device_id=a%20b\n1700000000\nbm9uY2U\n"
       "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},
      {"body bytes as sent, NUL included", "PUT", "/x", std::string("a\0b", 3),
       "kelvor-sig-v1\ndev-1\nPUT\n/x\n1700000000\nbm9uY2U\n"
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalSignaturePayload("dev-1", c.method, c.uri, "1700000000", "bm9uY2U", c.body), c.want) << c.name;
  }
  EXPECT_EQ(kSignatureVersionTag.size(), 13u);
}

class SignDeviceRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = GenerateDeviceKeyPair().value();
    public_key_ = base::Base64URLDecode(keys_.Ed25519PublicB64).value();
  }

  // Signs and returns the headers set, each name once.
  std::map<std::string, std::string> Sign(std::string_view method, std::string_view uri, std::string_view body,
                                          base::SysTime now, base::Error* err = nullptr) {
    std::map<std::string, std::string> headers;
    base::Error e = SignDeviceRequest(
        [&](std::string_view name, std::string_view value) {
          EXPECT_EQ(headers.count(std::string(name)), 0u) << name;
          headers[std::string(name)] = std::string(value);
        },
        "dev-1", keys_.Ed25519PrivateB64, method, uri, body, now);
    if (err != nullptr) *err = e;
    EXPECT_TRUE(err != nullptr || e.ok()) << e.text();
    return headers;
  }

  // Whether the headers carry a valid signature of this request.
  bool Verifies(const std::map<std::string, std::string>& h, std::string_view method, std::string_view uri,
                std::string_view body) {
    auto sig = base::Base64URLDecode(h.at("X-Kelvor-Signature"));
    if (!sig) return false;
    return internal::Ed25519Verify(public_key_,
                                   canonicalSignaturePayload(h.at("X-Kelvor-Device-Id"), method, uri,
                                                             h.at("X-Kelvor-Timestamp"), h.at("X-Kelvor-Nonce"), body),
                                   *sig);
  }

  DeviceKeyPair keys_;
  std::string public_key_;
};

TEST_F(SignDeviceRequestTest, SetsFourHeadersWhoseSignatureVerifiesOverTheRequest) {
  const base::SysTime now = base::SysTime(std::chrono::seconds(1700000000) + std::chrono::milliseconds(999));
  const std::string body = "{\"device_id\":\"dev-1\",\"version\":3}";
  auto h = Sign("post", "/device/policy/ack", body, now);
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h["X-Kelvor-Device-Id"], "dev-1");
  EXPECT_EQ(h["X-Kelvor-Timestamp"], "1700000000");  // whole seconds, not rounded
  EXPECT_EQ(h["X-Kelvor-Nonce"].size(), 22u);
  EXPECT_EQ(base::Base64URLDecode(h["X-Kelvor-Nonce"]).value().size(), 16u);
  EXPECT_EQ(h["X-Kelvor-Signature"].size(), 86u);

  // The method line is upper case whatever the caller passed.
  EXPECT_TRUE(Verifies(h, "POST", "/device/policy/ack", body));
  // A tampered body, another URI or another method do not verify.
  EXPECT_FALSE(Verifies(h, "POST", "/device/policy/ack", body + " "));
  EXPECT_FALSE(Verifies(h, "POST", "/device/status", body));
  EXPECT_FALSE(Verifies(h, "PUT", "/device/policy/ack", body));
}

TEST_F(SignDeviceRequestTest, TwoSignaturesOfOneRequestDifferInNonceAndSignature) {
  const base::SysTime now = base::Now();
  auto a = Sign("GET", "/device/calls/pending?device_id=dev-1", "", now);
  auto b = Sign("GET", "/device/calls/pending?device_id=dev-1", "", now);
  EXPECT_NE(a["X-Kelvor-Nonce"], b["X-Kelvor-Nonce"]);
  EXPECT_NE(a["X-Kelvor-Signature"], b["X-Kelvor-Signature"]);
  EXPECT_TRUE(Verifies(a, "GET", "/device/calls/pending?device_id=dev-1", ""));
  EXPECT_TRUE(Verifies(b, "GET", "/device/calls/pending?device_id=dev-1", ""));
}

TEST_F(SignDeviceRequestTest, TimestampFollowsTheTimeGiven) {
  const base::SysTime local = base::Now();
  auto h = Sign("GET", "/ws/v1/device?device_id=dev-1&fast_path=1", "", local + std::chrono::seconds(400));
  const auto local_seconds = std::chrono::floor<std::chrono::seconds>(local.time_since_epoch()).count();
  EXPECT_EQ(h["X-Kelvor-Timestamp"], std::to_string(local_seconds + 400));
}

TEST_F(SignDeviceRequestTest, RefusesKeysThatAreNotTheSixtyFourByteForm) {
  const std::string priv = base::Base64URLDecode(keys_.Ed25519PrivateB64).value();
  const DeviceKeyPair other = GenerateDeviceKeyPair().value();
  const std::string other_public = base::Base64URLDecode(other.Ed25519PublicB64).value();
  const std::vector<std::pair<const char*, std::string>> keys = {
      {"seed alone", base::Base64URLEncode(priv.substr(0, 32))},
      {"public half of another key", base::Base64URLEncode(priv.substr(0, 32) + other_public)},
      {"padded text", keys_.Ed25519PrivateB64 + "="},
      {"standard base64", base::Base64StdEncode(priv)},
      {"empty", ""},
  };
  for (const auto& [name, key] : keys) {
    int set = 0;
    base::Error err = SignDeviceRequest([&](std::string_view, std::string_view) { ++set; }, "dev-1", key, "GET", "/",
                                        "", base::Now());
    EXPECT_EQ(err.text(), "invalid ed25519 private key") << name;
    EXPECT_EQ(set, 0) << name;
  }
}

}  // namespace
}  // namespace kelvor::protocol
