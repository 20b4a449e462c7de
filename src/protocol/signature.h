// Signed gateway requests: proof that a request comes from the holder of the
// device's Ed25519 key. The signature covers a canonical text of seven
// LF-joined lines (version tag, device id, method, request URI, timestamp,
// nonce, body digest) and travels, with the values it was made of, in four
// request headers.
//
// Pure functions, safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gofmt.h"

namespace kelvor::protocol {

// Line 1 of every signed payload; the gateway's end uses the same text.
inline constexpr std::string_view kSignatureVersionTag = "kelvor-sig-v1";

inline constexpr std::string_view kDeviceIdHeader = "X-Kelvor-Device-Id";
inline constexpr std::string_view kTimestampHeader = "X-Kelvor-Timestamp";
inline constexpr std::string_view kNonceHeader = "X-Kelvor-Nonce";
inline constexpr std::string_view kSignatureHeader = "X-Kelvor-Signature";

// Sets one request header, replacing any earlier value of the same name.
using HeaderSetter = std::function<void(std::string_view name, std::string_view value)>;

// Signs a request for the device and sets the four signature headers
// through set_header. request_uri is the escaped path, followed by "?" and
// the raw query when there is one; body is exactly the bytes sent (empty for
// none); now is the skew-corrected time. Fails with "invalid ed25519 private
// key" unless the key text decodes to 64 bytes whose second half is the
// public key of the first, or when the random source fails; no header is set
// then.
base::Error SignDeviceRequest(const HeaderSetter& set_header, std::string_view device_id,
                              std::string_view ed25519_private_b64, std::string_view method,
                              std::string_view request_uri, std::string_view body, base::SysTime now);

// The canonical text that is signed: the version tag, the device id, the
// method in upper case, the request URI, the timestamp text, the nonce text
// and the lowercase hex SHA-256 of body, joined by LF without a final LF.
std::string canonicalSignaturePayload(std::string_view device_id, std::string_view method, std::string_view request_uri,
                                      std::string_view timestamp, std::string_view nonce, std::string_view body);

}  // namespace kelvor::protocol
