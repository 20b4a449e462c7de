/*
 * Device key generation, envelope-key derivation, HKDF and Ed25519 signing and verification, built
 * on OpenSSL's EVP raw-key calls. Keys move between functions as raw byte strings. OpenSSL objects
 * sit in unique_ptrs with matching free functors, so each early return releases them. Failures
 * pass through OpenSslError, which empties the thread's OpenSSL error queue. GenerateDeviceKeyPair
 * and DeriveEnvelopeKey combine RandomBytes, hkdfSHA256 and the internal X25519 and Ed25519
 * helpers, and cleanse the intermediate secrets they hold before a successful return.
 */
#include "protocol/crypto.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "base/encoding.h"

namespace kelvor::protocol {
namespace {

using base::Error;
using base::Result;

// Deleters that let unique_ptr free each OpenSSL object on whichever path leaves the function.
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL takes unsigned char pointers. The const overload views inputs; the mutable one gives a
// writable pointer into an output string that was sized beforehand.
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// An error of what, with OpenSSL's reason when it queued one. The queue is
// emptied so that no stale entry confuses a later call on this thread.
Error OpenSslError(std::string_view what) {
  std::string text(what);
  // The newest entry is peeked, not popped, so its reason is read before the whole queue is
  // cleared below.
  if (unsigned long code = ERR_peek_last_error(); code != 0) {
    if (const char* reason = ERR_reason_error_string(code)) {
      text += ": ";
      text += reason;
    }
  }
  ERR_clear_error();
  return Error::New(std::move(text));
}

// Zeroes a secret held in a string before it is freed.
void Wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

// Builds a key of the given EVP type from raw private bytes and reads its raw public half. Both
// X25519 and Ed25519 public keys are 32 bytes, so any other length counts as a failure.
Result<std::string> RawPublicKey(int type, std::string_view private_key, std::string_view what) {
  PKey key(EVP_PKEY_new_raw_private_key(type, nullptr, Bytes(private_key), private_key.size()));
  if (!key) return OpenSslError(what);
  std::string pub(32, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), Bytes(pub), &len) != 1 || len != pub.size()) return OpenSslError(what);
  return pub;
}

// Only decodes. The caller checks the decoded length, which lets it report the expected and actual
// byte counts.
Result<std::string> DecodeKeyText(std::string_view text) {
  auto raw = base::Base64URLDecode(text);
  if (!raw) return Error::New("illegal unpadded base64url data");
  return std::move(*raw);
}

Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  // HMAC takes the key length as int, so a longer key is refused rather than cast and truncated.
  if (key.size() > INT_MAX) return Error::New("hmac-sha256 key too long");
  std::string mac(32, '\0');
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), Bytes(data), data.size(), Bytes(mac), &len) ==
          nullptr ||
      len != mac.size()) {
    return OpenSslError("hmac-sha256");
  }
  return mac;
}

}  // namespace

// Copies raw. A caller holding a secret copy of its own still wipes it, as the base64 overload of
// DeriveEnvelopeKey does.
Result<X25519PrivateKey> X25519PrivateKey::FromBytes(std::string_view raw) {
  if (raw.size() != kX25519KeySize) {
    return Error::New(fmt::format("x25519 private key must be {} bytes, got {}", kX25519KeySize, raw.size()));
  }
  return X25519PrivateKey(std::string(raw));
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > INT_MAX) return Error::New("random read too long");
  // RAND_bytes takes an int count, which the INT_MAX check above keeps in range.
  if (RAND_bytes(Bytes(out), static_cast<int>(n)) != 1) return OpenSslError("read cryptographic random source");
  return out;
}

Result<std::string> RandomUUID() {
  auto raw = RandomBytes(16);
  if (!raw.ok()) return raw.error();
  std::string& b = *raw;
  // The high nibble of byte 6 becomes 4, and the top two bits of byte 8 become 10. For example,
  // 0xAB becomes 0x4B and 0xFF becomes 0xBF, so the hex digit at offset 16 is always 8, 9, a or b.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // The 16 bytes give 32 hex characters, which are split into groups of 8, 4, 4, 4 and 12.
  const std::string hex = base::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

Result<DeviceKeyPair> GenerateDeviceKeyPair() {
  auto seed = RandomBytes(kEd25519SeedSize);
  if (!seed.ok()) return Error::Wrap("generate ed25519 key", seed.error());
  auto ed_public = internal::Ed25519PublicKey(*seed);
  if (!ed_public.ok()) return Error::Wrap("generate ed25519 key", ed_public.error());
  auto x_private = RandomBytes(kX25519KeySize);
  if (!x_private.ok()) return Error::Wrap("generate x25519 key", x_private.error());
  auto x_public = internal::X25519PublicKey(*x_private);
  if (!x_public.ok()) return Error::Wrap("generate x25519 key", x_public.error());

  DeviceKeyPair pair;
  pair.Ed25519PublicB64 = base::Base64URLEncode(*ed_public);
  // This is the 64-byte private form, seed then public key, which is the layout Ed25519Sign
  // checks.
  std::string ed_private = *seed + *ed_public;
  pair.Ed25519PrivateB64 = base::Base64URLEncode(ed_private);
  pair.X25519PublicB64 = base::Base64URLEncode(*x_public);
  pair.X25519PrivateB64 = base::Base64URLEncode(*x_private);
  // Only the raw copies are cleansed. The base64 private texts in pair remain secret and belong to
  // the caller.
  Wipe(*seed);
  Wipe(ed_private);
  Wipe(*x_private);
  return pair;
}

Result<std::string> DeriveEnvelopeKey(const X25519PrivateKey& device_private, std::string_view gateway_public_b64,
                                      std::string_view device_id) {
  auto peer = DecodeKeyText(gateway_public_b64);
  if (!peer.ok()) return Error::Wrap("decode peer x25519 public key", peer.error());
  // The length is checked here so that a wrong-sized peer key fails as a parse error carrying both
  // byte counts, not inside the ECDH.
  if (peer->size() != kX25519KeySize) {
    return Error::Wrap(
        "parse peer x25519 public key",
        Error::New(fmt::format("x25519 public key must be {} bytes, got {}", kX25519KeySize, peer->size())));
  }
  auto shared = internal::X25519(device_private.bytes(), *peer);
  if (!shared.ok()) return Error::Wrap("x25519 ECDH failed", shared.error());
  // The device id is the HKDF salt and kEnvelopeKeyLabel is the info. The 32-byte output is an
  // AES-256 key.
  auto key = hkdfSHA256(*shared, device_id, kEnvelopeKeyLabel, 32);
  Wipe(*shared);
  return key;
}

Result<std::string> DeriveEnvelopeKey(std::string_view device_private_b64, std::string_view gateway_public_b64,
                                      std::string_view device_id) {
  auto raw = DecodeKeyText(device_private_b64);
  if (!raw.ok()) return Error::Wrap("decode x25519 private key", raw.error());
  auto parsed = X25519PrivateKey::FromBytes(*raw);
  // The decoded bytes are wiped before the parse result is checked, so they are cleared on both
  // the success and failure paths.
  Wipe(*raw);
  if (!parsed.ok()) return Error::Wrap("parse x25519 private key", parsed.error());
  return DeriveEnvelopeKey(*parsed, gateway_public_b64, device_id);
}

Result<std::string> hkdfSHA256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length) {
  constexpr size_t kHashLen = 32;
  // The 255 limit comes from the one-byte block counter, which caps output at 255 blocks of 32
  // bytes, or 8160 bytes.
  if (length > 255 * kHashLen) return Error::New("hkdf: entropy limit reached");
  const std::string zero_salt(kHashLen, '\0');
  // Extract step: PRK is HMAC(salt, ikm). An empty salt is replaced by 32 zero bytes.
  auto prk = HmacSha256(salt.empty() ? std::string_view(zero_salt) : salt, ikm);
  if (!prk.ok()) return prk.error();

  std::string out;
  std::string block;  // T(i-1), empty for i = 1
  // Expand step: T(i) is HMAC(PRK, T(i-1) followed by info and the byte i). For length 40, i=1
  // appends all 32 bytes of T(1), and i=2 appends the first 8 bytes of T(2).
  for (unsigned i = 1; out.size() < length; ++i) {
    std::string input = block;
    input.append(info);
    input.push_back(static_cast<char>(i));
    auto next = HmacSha256(*prk, input);
    if (!next.ok()) return next.error();
    block = std::move(*next);
    // Only the last block is cut short, to the bytes still missing.
    out.append(block, 0, std::min(block.size(), length - out.size()));
    Wipe(input);
  }
  Wipe(block);
  Wipe(*prk);
  return out;
}

Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  const Error invalid = Error::New("invalid ed25519 private key");
  // Only the 64-byte form is accepted; a bare 32-byte seed is refused.
  if (private_key.size() != kEd25519PrivateKeySize) return invalid;
  std::string_view seed = private_key.substr(0, kEd25519SeedSize);
  std::string_view stated_public = private_key.substr(kEd25519SeedSize);

  // The key is built from the seed alone. Its public half is derived here and compared with the
  // stated half.
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  if (!key) return OpenSslError("invalid ed25519 private key");
  // The signature hashes the public key; a stated half that is not the
  // seed's own would make signatures that never verify, and signatures of
  // one message under two public keys would give the secret scalar away.
  unsigned char derived[kEd25519PublicKeySize];
  size_t len = sizeof(derived);
  // CRYPTO_memcmp compares in time independent of where the bytes differ.
  if (EVP_PKEY_get_raw_public_key(key.get(), derived, &len) != 1 || len != sizeof(derived) ||
      CRYPTO_memcmp(derived, stated_public.data(), sizeof(derived)) != 0) {
    // This path returns the fixed error, not OpenSslError, so the queue is cleared here instead.
    ERR_clear_error();
    return invalid;
  }

  MdCtx ctx(EVP_MD_CTX_new());
  std::string sig(kEd25519SignatureSize, '\0');
  size_t sig_len = sig.size();
  // With Ed25519, EVP takes no digest (the null arguments) and signs in one DigestSign call over
  // the whole message.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), Bytes(sig), &sig_len, Bytes(message), message.size()) != 1 || sig_len != sig.size()) {
    return OpenSslError("ed25519 sign");
  }
  return sig;
}

namespace internal {

Result<std::string> X25519(std::string_view private_key, std::string_view public_key) {
  // Both keys must be 32 bytes before OpenSSL sees them.
  if (private_key.size() != kX25519KeySize || public_key.size() != kX25519KeySize) {
    return Error::New("x25519 keys must be 32 bytes");
  }
  PKey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, Bytes(private_key), private_key.size()));
  PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, Bytes(public_key), public_key.size()));
  if (!mine || !peer) return OpenSslError("x25519 key");
  PKeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return OpenSslError("x25519 peer key");
  }
  std::string secret(kX25519KeySize, '\0');
  size_t len = secret.size();
  // The derivation refuses an all-zero result, which is what a low-order
  // peer point gives whatever our key.
  if (EVP_PKEY_derive(ctx.get(), Bytes(secret), &len) != 1 || len != secret.size()) {
    // Every derive failure, not only the all-zero case, is reported with this one message after
    // the queue is cleared.
    ERR_clear_error();
    return Error::New("all-zero shared secret (low-order peer public key)");
  }
  return secret;
}

Result<std::string> X25519PublicKey(std::string_view private_key) {
  if (private_key.size() != kX25519KeySize) return Error::New("x25519 private key must be 32 bytes");
  return RawPublicKey(EVP_PKEY_X25519, private_key, "x25519 key");
}

Result<std::string> Ed25519PublicKey(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return Error::New("ed25519 seed must be 32 bytes");
  return RawPublicKey(EVP_PKEY_ED25519, seed, "ed25519 key");
}

// Returns false for a wrong size, a key or context that could not be made, or a signature that
// does not verify, without telling these apart.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message), message.size()) == 1;
  // The queue is cleared whether or not verification succeeded, so a rejected signature leaves no
  // entry behind.
  ERR_clear_error();
  return ok;
}

}  // namespace internal
}  // namespace kelvor::protocol
