#include "protocol/signature.h"

#include <chrono>
#include <optional>

#include "base/encoding.h"
#include "base/sha256.h"
#include "protocol/crypto.h"

namespace kelvor::protocol {

namespace {

constexpr size_t kNonceSize = 16;

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string canonicalSignaturePayload(std::string_view device_id, std::string_view method, std::string_view request_uri,
                                      std::string_view timestamp, std::string_view nonce, std::string_view body) {
  std::string out;
  for (std::string_view line : {kSignatureVersionTag, device_id}) {
    out.append(line);
    out.push_back('\n');
  }
  out += UpperASCII(method);
  for (std::string_view line : {request_uri, timestamp, nonce}) {
    out.push_back('\n');
    out.append(line);
  }
  out.push_back('\n');
  out += base::Sha256Hex(body);
  return out;
}

base::Error SignDeviceRequest(const HeaderSetter& set_header, std::string_view device_id,
                              std::string_view ed25519_private_b64, std::string_view method,
                              std::string_view request_uri, std::string_view body, base::SysTime now) {
  std::optional<std::string> key = base::Base64URLDecode(ed25519_private_b64);
  if (!key || key->size() != kEd25519PrivateKeySize) return base::Error::New("invalid ed25519 private key");

  auto nonce_bytes = RandomBytes(kNonceSize);
  if (!nonce_bytes.ok()) return nonce_bytes.error();
  const std::string nonce = base::Base64URLEncode(*nonce_bytes);
  const std::string timestamp =
      std::to_string(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());

  auto signature = Ed25519Sign(*key, canonicalSignaturePayload(device_id, method, request_uri, timestamp, nonce, body));
  if (!signature.ok()) return signature.error();

  set_header(kDeviceIdHeader, device_id);
  set_header(kTimestampHeader, timestamp);
  set_header(kNonceHeader, nonce);
  set_header(kSignatureHeader, base::Base64URLEncode(*signature));
  return {};
}

}  // namespace kelvor::protocol
