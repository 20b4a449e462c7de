// Envelopes as a gateway may send them. Input parts: the additional data,
// a payload, an envelope text.
//
// The envelope text is opened under a fixed key: it fails with one of the
// documented texts or opens. The payload is sealed as it is under the
// compressed prefix, so that any bytes reach the capped inflate, and the
// outcome is checked against zlib's own raw inflate read the same way (at
// most 32 MiB + 1 bytes: more is refused, a broken or cut stream fails, a
// whole one opens to its bytes, whatever follows its end). The payload also
// seals and opens back unchanged, compressed or not as the size rule says.
// The base64url reader is held to a second reading of Go's RawURLEncoding
// written here (a bit accumulator; CR and LF skipped; the unused bits
// free; a lone last character refused).
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "fuzz_util.h"
#include "protocol/envelope.h"

namespace {

namespace protocol = kelvor::protocol;
namespace base = kelvor::base;
using kelvor::fuzz::Show;

constexpr std::string_view kTag = "envelope";
constexpr std::string_view kBase64Tag = "base64url";

const std::string& Key() {
  static const std::string key = [] {
    std::string k;
    for (int i = 0; i < 32; i++) k.push_back(static_cast<char>(0xA0 + i));
    return k;
  }();
  return key;
}

std::optional<std::string> GoRawURLDecode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t chars = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    chars++;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (chars % 4 == 1) return std::nullopt;
  return out;
}

enum class Inflated { kOk, kTooBig, kFailed };

// zlib's raw inflate of `in`, reading at most `cap` bytes.
Inflated ZlibInflate(std::string_view in, size_t cap, std::string* out) {
  z_stream s;
  std::memset(&s, 0, sizeof s);
  if (inflateInit2(&s, -15) != Z_OK) std::abort();
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  Inflated result = Inflated::kFailed;
  char buf[1 << 16];
  for (;;) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    const int rc = inflate(&s, Z_NO_FLUSH);
    out->append(buf, sizeof buf - s.avail_out);
    if (out->size() >= cap) {
      result = Inflated::kTooBig;
      break;
    }
    if (rc == Z_STREAM_END) {
      result = Inflated::kOk;
      break;
    }
    if (rc != Z_OK) break;  // a broken stream, or one that stops short (no progress: Z_BUF_ERROR)
  }
  inflateEnd(&s);
  return result;
}

bool Documented(const std::string& e) {
  for (std::string_view t : {"missing enc:v1: or enc:v1z: envelope prefix", "ciphertext shorter than GCM nonce",
                             "decompressed envelope exceeds maximum allowed size"}) {
    if (e == t) return true;
  }
  for (std::string_view p : {"decode envelope base64: ", "decompress envelope failed: ",
                             "AES-256-GCM authentication failed (tampered ciphertext or AAD mismatch): "}) {
    if (e.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = kelvor::fuzz::SplitParts(kelvor::fuzz::AsText(data, size), 3);
  const std::string_view aad = parts[0], payload = parts[1], text = parts[2];

  auto opened = protocol::DecryptEnvelope(Key(), text, aad);
  FUZZ_CHECK(opened.ok() || Documented(opened.error().text()), kTag,
             "an undocumented failure: " + opened.error().text());

  // Any bytes as the compressed body.
  const std::string sealed = protocol::internal::SealEnvelopePayload(Key(), true, payload, aad).value();
  auto inflated = protocol::DecryptEnvelope(Key(), sealed, aad);
  std::string want;
  switch (ZlibInflate(payload, protocol::kEnvelopeMaxInflated + 1, &want)) {
    case Inflated::kOk:
      FUZZ_CHECK(inflated.ok() && *inflated == want, kTag,
                 "a whole stream did not open to its bytes (" +
                     (inflated.ok() ? "other bytes" : inflated.error().text()) + "): " + Show(payload));
      break;
    case Inflated::kTooBig:
      FUZZ_CHECK(!inflated.ok() && inflated.error().text() == "decompressed envelope exceeds maximum allowed size",
                 kTag, "a stream over the limit: " + (inflated.ok() ? "opened" : inflated.error().text()));
      break;
    case Inflated::kFailed:
      FUZZ_CHECK(!inflated.ok() && inflated.error().text().starts_with("decompress envelope failed: "), kTag,
                 "a broken stream: " + (inflated.ok() ? "opened" : inflated.error().text()) + " for " + Show(payload));
      break;
  }

  // The payload as a plaintext: sealed and opened back.
  const std::string round = protocol::EncryptEnvelope(Key(), payload, aad).value();
  FUZZ_CHECK(round.starts_with(protocol::kEnvelopePrefix) || (round.starts_with(protocol::kCompressedEnvelopePrefix) &&
                                                              payload.size() >= protocol::kEnvelopeCompressMin),
             kTag, "compressed below the size rule");
  auto back = protocol::DecryptEnvelope(Key(), round, aad);
  FUZZ_CHECK(back.ok() && *back == payload, kTag, "a sealed plaintext does not open back: " + Show(payload));

  // The base64url reader.
  const std::optional<std::string> got = base::Base64URLDecode(text);
  const std::optional<std::string> oracle = GoRawURLDecode(text);
  FUZZ_CHECK(got == oracle, kBase64Tag, "base64url read otherwise than Go reads it: " + Show(text));
  FUZZ_CHECK(base::Base64URLDecode(base::Base64URLEncode(payload)) == std::string(payload), kBase64Tag,
             "base64url does not round-trip: " + Show(payload));
  return 0;
}
