// End-to-end envelopes of tool-call arguments and results: AES-256-GCM under
// the 32-byte envelope key (see crypto.h) with a random 12-byte nonce and the
// caller's additional data, which binds an envelope to its call. The text is
// "enc:v1:" followed by the unpadded base64url of nonce, ciphertext and tag;
// plaintexts from 512 bytes that shrink by more than 8 bytes under raw
// DEFLATE (level 3) are sealed compressed and marked "enc:v1z:".
//
// Safe for concurrent use: the only shared state is a pool of compressors,
// guarded by its own mutex.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvor::protocol {

inline constexpr std::string_view kEnvelopePrefix = "enc:v1:";
inline constexpr std::string_view kCompressedEnvelopePrefix = "enc:v1z:";
inline constexpr size_t kEnvelopeKeySize = 32;
inline constexpr size_t kEnvelopeNonceSize = 12;
inline constexpr size_t kEnvelopeTagSize = 16;
// Plaintexts from this size are tried compressed.
inline constexpr size_t kEnvelopeCompressMin = 512;
// The most bytes a compressed envelope may inflate to (32 MiB).
inline constexpr size_t kEnvelopeMaxInflated = size_t{32} << 20;

// The envelope text of plaintext under key with aad as additional data.
// Fails with "AES-256-GCM requires a 32-byte key" before anything else, or
// when the random source fails. A failed compression keeps the plain form.
base::Result<std::string> EncryptEnvelope(std::string_view key, std::string_view plaintext, std::string_view aad);
// The same envelope from a plaintext the caller gives up: sealed in its own
// buffer when it goes out uncompressed, freed once compressed, so that no
// second buffer of its size lives while the text is made. plaintext is left
// unspecified. The text's buffer has room for `spare` bytes more, so that
// the caller can set it inside a larger text (a request body) in place.
base::Result<std::string> EncryptEnvelopeInPlace(std::string_view key, std::string&& plaintext, std::string_view aad,
                                                 size_t spare = 0);

// The plaintext of an envelope sealed under key with aad. Fails with
// "AES-256-GCM requires a 32-byte key" before anything else; then
// "missing enc:v1: or enc:v1z: envelope prefix", "decode envelope base64: %w",
// "ciphertext shorter than GCM nonce", "AES-256-GCM authentication failed
// (tampered ciphertext or AAD mismatch): %w" (also for a body too short to
// hold its tag), "decompress envelope failed: %w" or "decompressed envelope
// exceeds maximum allowed size" (more than kEnvelopeMaxInflated bytes).
base::Result<std::string> DecryptEnvelope(std::string_view key, std::string_view envelope, std::string_view aad);

namespace internal {

// Seals payload as it is, marked compressed or plain, without deciding on
// compression: the envelope of arbitrary payloads for tests.
base::Result<std::string> SealEnvelopePayload(std::string_view key, bool compressed, std::string_view payload,
                                              std::string_view aad);

}  // namespace internal
}  // namespace kelvor::protocol
