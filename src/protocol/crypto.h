// The device's key material and the envelope key: Ed25519 signing keys and
// X25519 key-agreement keys made from the system's cryptographic random
// source, HKDF-SHA-256, and the derivation of the 32-byte AES-256-GCM envelope
// key from the device's X25519 private key, the gateway's X25519 public key
// and the device id. Keys travel as unpadded base64url text (DeviceKeyPair);
// the Ed25519 private key is the 64-byte form, seed followed by public key.
//
// Pure functions over OpenSSL, safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/protocol.h"

namespace kelvor::protocol {

// The HKDF info of the envelope key; the gateway's end uses the same text.
inline constexpr std::string_view kEnvelopeKeyLabel = "kelvor-device-envelope1";

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed, then public key
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kX25519KeySize = 32;

// A parsed X25519 private key: its 32 raw bytes.
class X25519PrivateKey {
 public:
  // Fails unless raw holds exactly 32 bytes.
  static base::Result<X25519PrivateKey> FromBytes(std::string_view raw);
  const std::string& bytes() const { return raw_; }

 private:
  explicit X25519PrivateKey(std::string raw) : raw_(std::move(raw)) {}
  std::string raw_;
};

// n bytes from the system's cryptographic random source; fails only when the
// source does.
base::Result<std::string> RandomBytes(size_t n);
// A random (version 4) UUID in its canonical lower-case text,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", from the same source.
base::Result<std::string> RandomUUID();

// A new key pair, both halves from the cryptographic random source. Fails
// with "generate ed25519 key: %w" or "generate x25519 key: %w".
base::Result<DeviceKeyPair> GenerateDeviceKeyPair();

// The 32-byte envelope key: HKDF-SHA-256 over the X25519 shared secret of
// the device's private key and the gateway's public key (unpadded base64url),
// salted with the device id's bytes, with kEnvelopeKeyLabel as info. Fails
// with "decode x25519 private key: %w", "parse x25519 private key: %w",
// "decode peer x25519 public key: %w", "parse peer x25519 public key: %w" or
// "x25519 ECDH failed: %w" (a low-order peer key gives an all-zero secret,
// which is refused).
base::Result<std::string> DeriveEnvelopeKey(const X25519PrivateKey& device_private, std::string_view gateway_public_b64,
                                            std::string_view device_id);
// The same with the private key as its unpadded base64url text.
base::Result<std::string> DeriveEnvelopeKey(std::string_view device_private_b64, std::string_view gateway_public_b64,
                                            std::string_view device_id);

// HKDF with HMAC-SHA-256 (RFC 5869): extract with salt (an empty salt is 32
// zero bytes), expand with info to length bytes. Fails only for a length
// beyond 255 blocks (8160 bytes).
base::Result<std::string> hkdfSHA256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length);

// The 64-byte Ed25519 signature of message by the 64-byte private key. The
// key's public half must be the public key of its seed: a mismatched half,
// or any other length, fails with "invalid ed25519 private key".
base::Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message);

namespace internal {

// The raw X25519 shared secret of two 32-byte keys; fails on an all-zero
// result (a low-order public key).
base::Result<std::string> X25519(std::string_view private_key, std::string_view public_key);
// The 32-byte X25519 public key of a 32-byte private key.
base::Result<std::string> X25519PublicKey(std::string_view private_key);
// The 32-byte Ed25519 public key of a 32-byte seed.
base::Result<std::string> Ed25519PublicKey(std::string_view seed);
// Whether signature is a valid Ed25519 signature of message under the
// 32-byte public key.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace internal
}  // namespace kelvor::protocol
