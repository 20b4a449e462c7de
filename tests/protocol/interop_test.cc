// Keys, envelopes and request signatures against the fake gateway, a separate
// implementation in node: envelopes sealed here open there to the same bytes
// and the reverse, requests signed here verify there when sent over loopback
// HTTP, and every altered envelope or request fails on the other side.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/sha256.h"
#include "protocol/crypto.h"
#include "protocol/envelope.h"
#include "protocol/signature.h"
#include "testutil/fake_gateway.h"

namespace kelvor::protocol {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testutil::FakeGateway;

// Registered as the current device in every test; it also salts the derived envelope key and is
// embedded in most additional-data texts.
constexpr std::string_view kDeviceId = "dev-interop-1";
// Compared as a prefix with rfind(..., 0), because kelvor's full error text adds more after it.
constexpr std::string_view kAuthFailure = "AES-256-GCM authentication failed (tampered ciphertext or AAD mismatch)";
// The gateway's refusal text for the same failures, compared exactly.
constexpr std::string_view kGatewayAuthFailure =
    "authentication failed (wrong key, tampered body or another additional data text)";

// The additional-data texts of call arguments and results, for kDeviceId.
const std::vector<std::string> kAadTexts = {
    "args:call-1:dev-interop-1:read_file", "result:call-1:dev-interop-1:completed",
    "result:call-1:dev-interop-1:failed",
    "args:call-2::exec_command",  // an inline call without device id
};

// Pads by repetition and cuts to exactly size bytes, as in the envelope tests.
std::string Repeated(std::string_view unit, size_t size) {
  std::string out;
  while (out.size() < size) out.append(unit);
  out.resize(size);
  return out;
}

// One plaintext sent in both directions; the test sealing in kelvor checks the prefix, and the
// test sealing at the gateway checks the gateway's compressed flag.
struct Payload {
  const char* name;
  std::string bytes;
  bool compressed;  // the form either side's automatic choice must take
};

// 3 << 19 is 1572864 bytes (1.5 MiB) and 2 << 20 is 2097152 bytes; callers pair payload i with
// kAadTexts[i % 4], so every text is used.
std::vector<Payload> Payloads() {
  return {
      {"empty", "", false},
      {"one byte", "x", false},
      {"UTF-8 result text", R"({"content":[{"type":"text","text":"grüße, 世界 <&>"}],"isError":false})", false},
      {"511 compressible bytes", std::string(511, 'a'), false},
      {"512 compressible bytes", std::string(512, 'a'), true},
      {"512 random bytes", RandomBytes(512).value(), false},
      {"600 random bytes", RandomBytes(600).value(), false},
      {"4 KiB of repeated text", Repeated("the same line again\n", 4096), true},
      {"1.5 MiB of repeated text", Repeated("0123456789abcdef\n", 3 << 19), true},
      {"2 MiB random", RandomBytes(2 << 20).value(), false},
  };
}

// ----------------------------------------------------------- loopback HTTP

using Headers = std::vector<std::pair<std::string, std::string>>;

// Replaces the value of the first header with exactly this name, or appends one; the comparison is
// case-sensitive, so "content-type" and "Content-Type" would become two headers.
void SetHeader(Headers& headers, std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers) {
    if (n == name) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

// The request as it will be written; Host, Connection and Content-Length are added by Exchange and
// are not part of headers.
struct Outgoing {
  std::string method, target, body;
  Headers headers;
};

// Sends one HTTP/1.1 request to 127.0.0.1:port with "Connection: close" and
// returns the answer's status code, or 0 when no answer came within 5 s.
int Exchange(int port, const Outgoing& req) {
  // "Connection: close" makes the gateway close the socket after answering, which is what ends the
  // read loop below.
  std::string text = req.method + " " + req.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\nContent-Length: " + std::to_string(req.body.size()) + "\r\n";
  for (const auto& [name, value] : req.headers) text += name + ": " + value + "\r\n";
  text += "\r\n" + req.body;

  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 0;

  // One deadline covers both sending and reading; the blocking connect before it is not bounded by
  // it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // True only when time is left and poll reports the socket ready; a timeout, a poll error or an
  // expired deadline all give false.
  auto wait = [&](short events) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd.get(), events, 0};
    return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1;
  };
  for (size_t off = 0; off < text.size();) {
    if (!wait(POLLOUT)) return 0;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd.get(), text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    off += static_cast<size_t>(n);
  }
  std::string answer;
  char chunk[8192];
  // Reads until the gateway closes the connection (recv returns 0), an error occurs or the
  // deadline passes; a partial answer is still parsed.
  while (wait(POLLIN)) {
    ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  // "HTTP/1.1 200 OK": the three digits after the first space.
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  // "HTTP/1.1 " is nine characters, so the size check ensures the three status digits are present.
  return std::stoi(answer.substr(9, 3));
}

// ------------------------------------------------------------------ fixture

class InteropTest : public ::testing::Test {
 protected:
  // The gateway is shared, so every test re-registers a fresh key pair under kDeviceId and derives
  // the envelope key from its own X25519 private key, the gateway's public key and the device id.
  void SetUp() override {
    ASSERT_TRUE(gw_.ok()) << gw_.error();
    keys_ = GenerateDeviceKeyPair().value();
    Register(kDeviceId, keys_);
    auto key = DeriveEnvelopeKey(keys_.X25519PrivateB64, gw_.server_public_key(), kDeviceId);
    ASSERT_TRUE(key.ok()) << key.error().text();
    envelope_key_ = *key;
  }

  void Register(std::string_view device_id, const DeviceKeyPair& keys) {
    Value cmd = Value::EmptyObject();
    cmd.Set("cmd", "register_device");
    cmd.Set("device_id", device_id);
    cmd.Set("ed25519_public", keys.Ed25519PublicB64);
    cmd.Set("x25519_public", keys.X25519PublicB64);
    // Only kDeviceId is marked current; the gateway reports "current" as the key it used when
    // opening its envelopes.
    cmd.Set("current", std::string_view(device_id) == kDeviceId);
    Command(cmd);
  }

  // Sends one JSON command and waits up to 30 s for its answer.
  Value Command(const Value& cmd) { return gw_.Command(base::json::Encode(cmd), 30s); }

  // The gateway's seal of bytes for kDeviceId; the ack.
  Value GatewaySeal(std::string_view bytes, std::string_view aad, std::string_view compress = "auto") {
    Value cmd = Value::EmptyObject();
    cmd.Set("cmd", "seal");
    cmd.Set("device_id", kDeviceId);
    cmd.Set("aad", aad);
    cmd.Set("plaintext_b64", base::Base64URLEncode(bytes));
    cmd.Set("compress", compress);
    return Command(cmd);
  }

  // What the gateway makes of an envelope for kDeviceId, under the key it
  // derives itself: the `opened` record, or its refusal.
  Value GatewayOpen(std::string_view envelope, std::string_view aad) {
    Value cmd = Value::EmptyObject();
    cmd.Set("cmd", "open");
    cmd.Set("device_id", kDeviceId);
    cmd.Set("envelope", envelope);
    cmd.Set("aad", aad);
    auto ack = gw_.Send(base::json::Encode(cmd), 30s);
    EXPECT_TRUE(ack.has_value()) << "no ack for open; gateway output: " << gw_.Stderr();
    return ack.value_or(Value());
  }

  // A request signed for device_id with key (the device's own by default),
  // its timestamp `shift` from now; sent as signed unless altered.
  Outgoing Signed(std::string_view method, std::string target, std::string body, std::chrono::seconds shift = 0s,
                  std::string_view device_id = kDeviceId, std::string_view key = {}) {
    Outgoing req{std::string(method), std::move(target), std::move(body), {}};
    for (char& c : req.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    SetHeader(req.headers, "Authorization", "Bearer interop-token");
    if (!req.body.empty()) SetHeader(req.headers, "Content-Type", "application/json");
    // The signer writes its headers through the callback, replacing any earlier header with the
    // same name; the timestamp is base::Now() plus shift.
    base::Error err = SignDeviceRequest([&](std::string_view n, std::string_view v) { SetHeader(req.headers, n, v); },
                                        device_id, key.empty() ? keys_.Ed25519PrivateB64 : key, method, req.target,
                                        req.body, base::Now() + shift);
    EXPECT_TRUE(err.ok()) << err.text();
    return req;
  }

  // Sends req and returns its request event, with the HTTP status as
  // member "http_status".
  Value Send(const Outgoing& req) {
    const size_t since = gw_.Mark();
    const int status = Exchange(gw_.port(), req);
    auto ev = gw_.WaitFor(FakeGateway::EventIs("request"), 10s, since);
    EXPECT_TRUE(ev.has_value()) << "no request event for " << req.method << " " << req.target;
    if (!ev) return Value();
    ev->Set("http_status", status);
    return *ev;
  }

  // One gateway process for every test, so registrations and config commands from earlier tests
  // stay in effect.
  FakeGateway& gw_ = FakeGateway::Shared();
  DeviceKeyPair keys_;
  std::string envelope_key_;
};

std::string Member(const Value& v, std::string_view key) { return FakeGateway::Str(v, std::string(key)); }

// False when v is not an object, lacks the member, or holds a non-boolean.
bool Flag(const Value& v, std::string_view key) {
  const Value* m = v.is_object() ? v.Find(key) : nullptr;
  return m != nullptr && m->is_bool() && m->as_bool();
}

// The envelope with byte `index` of its decoded body flipped (a negative
// index counts from the end), re-encoded so that it stays valid base64url.
std::string FlipBodyByte(const std::string& envelope, long index) {
  const size_t body_at = envelope.find(':', 4) + 1;
  std::string body = base::Base64URLDecode(envelope.substr(body_at)).value();
  body[index < 0 ? body.size() + index : static_cast<size_t>(index)] ^= 0x01;
  return envelope.substr(0, body_at) + base::Base64URLEncode(body);
}

// ---------------------------------------------------------------- envelopes

TEST_F(InteropTest, BothSidesDeriveTheSameEnvelopeKeyPerDevice) {
  const DeviceKeyPair other = GenerateDeviceKeyPair().value();
  Register("dev-interop-2", other);
  struct Case {
    std::string device_id;
    const DeviceKeyPair* keys;
  };
  for (const Case& c : {Case{std::string(kDeviceId), &keys_}, Case{"dev-interop-2", &other}}) {
    Value cmd = Value::EmptyObject();
    cmd.Set("cmd", "derive_key");
    cmd.Set("device_id", c.device_id);
    const Value ack = Command(cmd);
    auto ours = DeriveEnvelopeKey(c.keys->X25519PrivateB64, gw_.server_public_key(), c.device_id);
    ASSERT_TRUE(ours.ok()) << ours.error().text();
    EXPECT_EQ(Member(ack, "key_b64"), base::Base64URLEncode(*ours)) << c.device_id;
    EXPECT_EQ(Member(ack, "server_x25519_public"), gw_.server_public_key());
  }
  // The same X25519 key under another device id (the salt) gives another key.
  auto salted = DeriveEnvelopeKey(keys_.X25519PrivateB64, gw_.server_public_key(), "dev-interop-2");
  ASSERT_TRUE(salted.ok());
  EXPECT_NE(*salted, envelope_key_);
}

// Each payload is sealed here, opened by the gateway, and checked by form, key, length, SHA-256
// and the echoed bytes.
TEST_F(InteropTest, KelvorEnvelopesOpenAtTheGatewayToTheSameBytes) {
  const std::vector<Payload> payloads = Payloads();
  for (size_t i = 0; i < payloads.size(); ++i) {
    const Payload& p = payloads[i];
    const std::string& aad = kAadTexts[i % kAadTexts.size()];
    auto sealed = EncryptEnvelope(envelope_key_, p.bytes, aad);
    ASSERT_TRUE(sealed.ok()) << p.name << ": " << sealed.error().text();
    EXPECT_EQ(sealed->rfind(p.compressed ? kCompressedEnvelopePrefix : kEnvelopePrefix, 0), 0u) << p.name;

    const Value opened = GatewayOpen(*sealed, aad);
    ASSERT_TRUE(Flag(opened, "ok")) << p.name << " with \"" << aad << "\": " << Member(opened, "error");
    EXPECT_EQ(Flag(opened, "compressed"), p.compressed) << p.name;
    EXPECT_EQ(Member(opened, "key"), "current") << p.name;
    EXPECT_EQ(FakeGateway::Num(opened, "plaintext_len"), static_cast<double>(p.bytes.size())) << p.name;
    EXPECT_EQ(Member(opened, "plaintext_sha256"), base::Sha256Hex(p.bytes)) << p.name;
    const std::string b64 = Member(opened, "plaintext_b64");
    // Decoding with the standard alphabet first and base64url second accepts the echoed bytes in
    // either alphabet; an empty text decodes to empty.
    auto echoed = base::Base64StdDecode(b64);
    if (!echoed) echoed = base::Base64URLDecode(b64);
    EXPECT_TRUE(echoed.has_value() && *echoed == p.bytes) << p.name << ": the gateway's bytes differ";
  }
}

// The reverse direction: the gateway seals with its automatic choice, and kelvor must open the
// result to the same bytes.
TEST_F(InteropTest, GatewayEnvelopesOpenInKelvorToTheSameBytes) {
  const std::vector<Payload> payloads = Payloads();
  for (size_t i = 0; i < payloads.size(); ++i) {
    const Payload& p = payloads[i];
    const std::string& aad = kAadTexts[i % kAadTexts.size()];
    const Value ack = GatewaySeal(p.bytes, aad);
    const std::string envelope = Member(ack, "envelope");
    EXPECT_EQ(Flag(ack, "compressed"), p.compressed) << p.name;
    auto opened = DecryptEnvelope(envelope_key_, envelope, aad);
    ASSERT_TRUE(opened.ok()) << p.name << " with \"" << aad << "\": " << opened.error().text();
    EXPECT_TRUE(*opened == p.bytes) << p.name << ": " << opened->size() << " bytes, want " << p.bytes.size();
  }
  // Forms the automatic choice would not take still open: compressed below
  // the threshold, plain above it.
  struct Forced {
    const char* name;
    std::string bytes, compress, want_prefix;
  };
  const std::vector<Forced> forced = {
      {"100 bytes compressed", std::string(100, 'b'), "always", "enc:v1z:"},
      {"random bytes compressed", RandomBytes(700).value(), "always", "enc:v1z:"},
      {"4 KiB of text plain", Repeated("plain text\n", 4096), "never", "enc:v1:"},
  };
  // Forced forms show that opening goes by the prefix, not by whether compression would have been
  // chosen for that size.
  for (const auto& f : forced) {
    const std::string envelope = Member(GatewaySeal(f.bytes, kAadTexts[1], f.compress), "envelope");
    EXPECT_EQ(envelope.rfind(f.want_prefix, 0), 0u) << f.name << ": " << envelope.substr(0, 10);
    auto opened = DecryptEnvelope(envelope_key_, envelope, kAadTexts[1]);
    ASSERT_TRUE(opened.ok()) << f.name << ": " << opened.error().text();
    EXPECT_TRUE(*opened == f.bytes) << f.name;
  }
}

// For the limit and one byte more, the gateway seals with forced compression and kelvor opens,
// then kelvor seals with its own choice and the gateway opens.
TEST_F(InteropTest, BothSidesInflateExactly32MiBAndRefuseOneByteMore) {
  const std::string aad = kAadTexts[1];
  for (const size_t size : {kEnvelopeMaxInflated, kEnvelopeMaxInflated + 1}) {
    const bool fits = size == kEnvelopeMaxInflated;
    Value cmd = Value::EmptyObject();
    cmd.Set("cmd", "seal");
    cmd.Set("device_id", kDeviceId);
    cmd.Set("aad", aad);
    // plaintext_repeat has the gateway build the text from "a" times count itself, so the 32 MiB
    // plaintext is never sent in the command.
    Value repeat = Value::EmptyObject();
    repeat.Set("text", "a");
    repeat.Set("count", static_cast<int64_t>(size));
    cmd.Set("plaintext_repeat", repeat);
    cmd.Set("compress", "always");
    auto opened = DecryptEnvelope(envelope_key_, Member(Command(cmd), "envelope"), aad);
    if (fits) {
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      EXPECT_EQ(opened->size(), size);
      EXPECT_EQ(opened->find_first_not_of('a'), std::string::npos);
    } else {
      ASSERT_FALSE(opened.ok()) << size << " bytes opened";
      EXPECT_EQ(opened.error().text(), "decompressed envelope exceeds maximum allowed size");
    }

    const std::string plaintext(size, 'a');
    auto sealed = EncryptEnvelope(envelope_key_, plaintext, aad);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text();
    const Value at_gateway = GatewayOpen(*sealed, aad);
    EXPECT_EQ(Flag(at_gateway, "ok"), fits) << size << " bytes: " << Member(at_gateway, "error");
    if (fits) {
      EXPECT_EQ(Member(at_gateway, "plaintext_sha256"), base::Sha256Hex(plaintext));
    } else {
      EXPECT_EQ(Member(at_gateway, "error"), "inflated envelope exceeds 32 MiB");
    }
  }
}

// Every alteration is tried on an envelope sealed here and opened at the gateway, then on one
// sealed at the gateway and opened here.
TEST_F(InteropTest, AlteredEnvelopesFailOnTheOtherSide) {
  const std::string aad = "result:call-1:dev-interop-1:completed";
  const std::string text = Repeated("a result that compresses well; ", 2048);
  const DeviceKeyPair other = GenerateDeviceKeyPair().value();
  Register("dev-interop-2", other);
  const std::string other_key =
      DeriveEnvelopeKey(other.X25519PrivateB64, gw_.server_public_key(), "dev-interop-2").value();

  struct Case {
    const char* name;
    // Cases that return the envelope unchanged rely on open_aad differing from the sealing text
    // instead.
    std::function<std::string(const std::string& sealed)> alter;  // of an envelope of `text` under aad
    std::string open_aad;
    std::string want_gateway;  // the gateway's refusal of a kelvor envelope
  };
  const std::vector<Case> cases = {
      {"flipped nonce byte", [](const std::string& e) { return FlipBodyByte(e, 0); }, aad,
       std::string(kGatewayAuthFailure)},
      {"flipped ciphertext byte", [](const std::string& e) { return FlipBodyByte(e, 20); }, aad,
       std::string(kGatewayAuthFailure)},
      {"flipped tag byte", [](const std::string& e) { return FlipBodyByte(e, -1); }, aad,
       std::string(kGatewayAuthFailure)},
      {"another status in the result text", [](const std::string& e) { return e; },
       "result:call-1:dev-interop-1:failed", std::string(kGatewayAuthFailure)},
      {"another call id", [](const std::string& e) { return e; }, "result:call-2:dev-interop-1:completed",
       std::string(kGatewayAuthFailure)},
      {"argument text for a result", [](const std::string& e) { return e; }, "args:call-1:dev-interop-1:completed",
       std::string(kGatewayAuthFailure)},
      {"body cut to nonce and tag less one",
       [](const std::string& e) {
         const size_t at = e.find(':', 4) + 1;
         // 27 bytes are one short of a 12-byte nonce and a 16-byte tag; the gateway names the
         // length, while kelvor reports it as an authentication failure.
         return e.substr(0, at) + base::Base64URLEncode(base::Base64URLDecode(e.substr(at))->substr(0, 27));
       },
       aad, "envelope body of 27 bytes is shorter than nonce and tag"},
      {"another version prefix", [](const std::string& e) { return "enc:v2:" + e.substr(e.find(':', 4) + 1); }, aad,
       "missing enc:v1: or enc:v1z: envelope prefix"},
  };
  for (const auto& c : cases) {
    // kelvor seals, the gateway refuses the altered envelope.
    const std::string ours = c.alter(EncryptEnvelope(envelope_key_, text, aad).value());
    const Value at_gateway = GatewayOpen(ours, c.open_aad);
    EXPECT_FALSE(Flag(at_gateway, "ok")) << c.name << ": the gateway opened it";
    EXPECT_EQ(Member(at_gateway, "error"), c.want_gateway) << c.name;

    // The gateway seals, kelvor refuses the altered envelope.
    const std::string theirs = c.alter(Member(GatewaySeal(text, aad), "envelope"));
    auto in_kelvor = DecryptEnvelope(envelope_key_, theirs, c.open_aad);
    ASSERT_FALSE(in_kelvor.ok()) << c.name << ": kelvor opened it";
    // kelvor gives the authentication prefix both for tampering and for a body too short for nonce
    // and tag; other refusals must match the gateway's text exactly.
    if (c.want_gateway == kGatewayAuthFailure || c.want_gateway.find("shorter") != std::string::npos) {
      EXPECT_EQ(in_kelvor.error().text().rfind(kAuthFailure, 0), 0u) << c.name << ": " << in_kelvor.error().text();
    } else {
      EXPECT_EQ(in_kelvor.error().text(), c.want_gateway) << c.name;
    }
  }

  // Sealed for another device: neither that device's key opens ours, nor
  // ours the gateway's envelope for that device.
  auto foreign = EncryptEnvelope(other_key, text, aad);
  ASSERT_TRUE(foreign.ok());
  EXPECT_EQ(Member(GatewayOpen(*foreign, aad), "error"), kGatewayAuthFailure);
  Value cmd = Value::EmptyObject();
  cmd.Set("cmd", "seal");
  cmd.Set("device_id", "dev-interop-2");
  cmd.Set("aad", aad);
  // The plain "plaintext" member is used here instead of base64url, since the text is plain ASCII.
  cmd.Set("plaintext", text);
  const std::string for_other = Member(Command(cmd), "envelope");
  EXPECT_TRUE(DecryptEnvelope(other_key, for_other, aad).ok());
  auto wrong = DecryptEnvelope(envelope_key_, for_other, aad);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text().rfind(kAuthFailure, 0), 0u) << wrong.error().text();
}

// --------------------------------------------------------------- signatures

class SignedRequestTest : public InteropTest {
 protected:
  void SetUp() override {
    InteropTest::SetUp();
    if (HasFatalFailure()) return;
    // Refused requests then answer 401, so the status shows the verdict too.
    gw_.Command(R"({"cmd":"config","require_signatures":true})");
  }

  // A status body naming the device, which the gateway's signature check also compares with the
  // signer.
  static std::string StatusBody(std::string_view device_id) {
    return "{\"device_id\":\"" + std::string(device_id) + "\",\"status\":\"online\"}";
  }
};

// Each request is signed here and sent as signed; the gateway must verify it and record the same
// target, body length and body hash.
TEST_F(SignedRequestTest, KelvorSignaturesVerifyAtTheGateway) {
  const std::string q = "?device_id=" + std::string(kDeviceId);
  struct Case {
    const char* name;
    std::string method, target, body, want_endpoint;
    int want_status;
  };
  const std::vector<Case> cases = {
      {"GET of the policy with its query", "GET", "/device/policy" + q, "", "device-policy", 200},
      {"GET of the pending calls", "GET", "/device/calls/pending" + q, "", "calls-pending", 200},
      {"POST of the status", "POST", "/device/status", StatusBody(kDeviceId), "device-status", 200},
      {"lower-case method", "post", "/device/status", StatusBody(kDeviceId), "device-status", 200},
      {"POST of the policy acknowledgement", "POST", "/device/policy/ack",
       "{\"device_id\":\"dev-interop-1\",\"version\":1}", "device-policy-ack", 200},
      {"escaped call id in the path", "POST", "/device/calls/call%2F7/result" + q,
       R"({"status":"completed","encrypted_result":"enc:v1:AAAA"})", "call-result", 404},
      {"a 256 KiB body", "POST", "/device/status",
       "{\"device_id\":\"dev-interop-1\",\"status\":\"online\",\"pad\":\"" + std::string(256 << 10, 'p') + "\"}",
       "device-status", 200},
  };
  for (const auto& c : cases) {
    const Outgoing req = Signed(c.method, c.target, c.body);
    const Value ev = Send(req);
    EXPECT_EQ(Member(ev, "endpoint"), c.want_endpoint) << c.name;
    EXPECT_EQ(Member(ev, "target"), c.target) << c.name;
    EXPECT_EQ(Member(ev, "verdict"), "ok") << c.name;
    EXPECT_TRUE(Flag(ev, "signed")) << c.name;
    EXPECT_EQ(FakeGateway::Num(ev, "body_len"), static_cast<double>(c.body.size())) << c.name;
    EXPECT_EQ(Member(ev, "body_sha256"), base::Sha256Hex(c.body)) << c.name;
    const Value* sig = ev.Find("signature");
    ASSERT_NE(sig, nullptr) << c.name;
    EXPECT_EQ(Member(*sig, "device_id"), kDeviceId) << c.name;
    EXPECT_EQ(FakeGateway::Num(ev, "http_status"), c.want_status) << c.name;
  }
}

// Each request is signed, then changed by alter before sending, and the gateway must refuse it
// with the given verdict and status 401.
TEST_F(SignedRequestTest, AlteredRequestsFailAtTheGateway) {
  const std::string policy = "/device/policy?device_id=" + std::string(kDeviceId);
  const std::string foreign_key = GenerateDeviceKeyPair().value().Ed25519PrivateB64;
  constexpr std::string_view kNoVerify = "signature does not verify";
  struct Case {
    const char* name;
    Outgoing req;                          // as signed
    std::function<void(Outgoing&)> alter;  // then changed before sending
    std::string want_verdict;              // exact, or a prefix when it ends in "..."
  };
  // For cases whose fault is in the signing itself: timestamp, key or device id.
  const auto same = [](Outgoing&) {};
  const std::vector<Case> cases = {
      {"changed body byte", Signed("POST", "/device/status", StatusBody(kDeviceId)),
       [](Outgoing& r) { r.body[r.body.size() - 3] = 'O'; }, std::string(kNoVerify)},
      {"body added to a GET", Signed("GET", policy, ""), [](Outgoing& r) { r.body = "{}"; }, std::string(kNoVerify)},
      {"another query", Signed("GET", policy, ""), [](Outgoing& r) { r.target += "&x=1"; }, std::string(kNoVerify)},
      {"another path", Signed("GET", "/device/calls/pending?device_id=dev-interop-1", ""),
       [&](Outgoing& r) { r.target = policy; }, std::string(kNoVerify)},
      {"unescaped path", Signed("POST", "/device/calls/call%2F7/claim?device_id=dev-interop-1", "{}"),
       [](Outgoing& r) { r.target = "/device/calls/call%2f7/claim?device_id=dev-interop-1"; }, std::string(kNoVerify)},
      {"another method", Signed("POST", policy, ""), [](Outgoing& r) { r.method = "GET"; }, std::string(kNoVerify)},
      {"timestamp 400 s ahead", Signed("GET", policy, "", 400s), same, "timestamp is ..."},
      {"timestamp 400 s behind", Signed("GET", policy, "", -400s), same, "timestamp is ..."},
      {"another device's key", Signed("GET", policy, "", 0s, kDeviceId, foreign_key), same, std::string(kNoVerify)},
      {"unknown device", Signed("GET", "/device/policy?device_id=dev-nobody", "", 0s, "dev-nobody", foreign_key), same,
       "unknown device \"dev-nobody\" (no ed25519 key registered)"},
      {"another device id in the query", Signed("GET", "/device/policy?device_id=dev-other", ""), same,
       "signed as \"dev-interop-1\" for device_id \"dev-other\""},
      {"nonce header left out", Signed("GET", policy, ""),
       [](Outgoing& r) { std::erase_if(r.headers, [](const auto& h) { return h.first == kNonceHeader; }); },
       "missing header x-kelvor-nonce"},
  };
  for (const auto& c : cases) {
    // A copy, so the case's signed request stays as signed.
    Outgoing req = c.req;
    c.alter(req);
    const Value ev = Send(req);
    const std::string verdict = Member(ev, "verdict");
    if (c.want_verdict.ends_with("...")) {
      const std::string prefix = c.want_verdict.substr(0, c.want_verdict.size() - 3);
      EXPECT_EQ(verdict.rfind(prefix, 0), 0u) << c.name << ": " << verdict;
      // The middle of the timestamp verdict holds the measured offset, which varies run to run, so
      // only its start and end are checked.
      EXPECT_TRUE(verdict.ends_with(" s from the gateway clock (window 300 s)")) << c.name << ": " << verdict;
    } else {
      EXPECT_EQ(verdict, c.want_verdict) << c.name;
    }
    EXPECT_EQ(FakeGateway::Num(ev, "http_status"), 401) << c.name << ": " << verdict;
  }

  // The same signed request twice: the second is a replay.
  const Outgoing once = Signed("GET", policy, "");
  EXPECT_EQ(Member(Send(once), "verdict"), "ok");
  const Value again = Send(once);
  EXPECT_EQ(Member(again, "verdict"), "nonce replayed");
  EXPECT_EQ(FakeGateway::Num(again, "http_status"), 401);
}

TEST_F(SignedRequestTest, TimestampsFollowTheGatewayClockWithinItsWindow) {
  const std::string policy = "/device/policy?device_id=" + std::string(kDeviceId);
  // Well inside the 300 s window either way; the edge itself would depend
  // on when the second turns between signing and checking.
  for (const auto shift : {-290s, 290s}) {
    EXPECT_EQ(Member(Send(Signed("GET", policy, "", shift)), "verdict"), "ok") << shift.count() << " s";
  }
  // A gateway clock 400 s ahead: a timestamp corrected by the same skew is
  // accepted, local time is not.
  gw_.Command(R"({"cmd":"config","date_shift_s":400})");
  EXPECT_EQ(Member(Send(Signed("GET", policy, "", 400s)), "verdict"), "ok");
  const std::string local = Member(Send(Signed("GET", policy, "")), "verdict");
  EXPECT_EQ(local.rfind("timestamp is ", 0), 0u) << local;
}

}  // namespace
}  // namespace kelvor::protocol
