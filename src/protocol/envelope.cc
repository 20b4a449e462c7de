#include "protocol/envelope.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/mutex.h"
#include "protocol/crypto.h"

namespace kelvor::protocol {
namespace {

using base::Error;
using base::Result;

constexpr int kDeflateLevel = 3;
constexpr int kRawDeflateWindow = -15;  // negative: no zlib or gzip framing
// Worth compressing only when it saves more than this many bytes.
constexpr size_t kCompressMinSaving = 8;
// Idle objects a pool keeps; more concurrent envelopes allocate afresh.
constexpr size_t kMaxIdle = 16;
// zlib and the EVP update calls take 32-bit lengths; feed them in slices.
constexpr size_t kSlice = size_t{1} << 30;

const Error& KeySizeError() {
  static const Error err = Error::New("AES-256-GCM requires a 32-byte key");
  return err;
}

Error AuthError() {
  return Error::Wrap("AES-256-GCM authentication failed (tampered ciphertext or AAD mismatch)",
                     Error::New("message authentication failed"));
}

// A small free list shared by all calls.
template <class T>
class Pool {
 public:
  std::unique_ptr<T> Take() {
    base::MutexLock lock(mu_);
    if (idle_.empty()) return nullptr;
    std::unique_ptr<T> item = std::move(idle_.back());
    idle_.pop_back();
    return item;
  }
  void Give(std::unique_ptr<T> item) {
    base::MutexLock lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(item));
  }

 private:
  base::Mutex mu_;
  std::vector<std::unique_ptr<T>> idle_ GUARDED_BY(mu_);
};

// One zlib call over the next slices of in and out (zlib counts in 32
// bits), told whether its input slice is the last; advances both offsets by
// what it consumed and produced.
template <class Call>
int ZlibSlice(z_stream& strm, std::string_view in, size_t& in_off, char* out, size_t out_size, size_t& out_off,
              Call call) {
  const size_t in_slice = std::min(in.size() - in_off, kSlice);
  const size_t out_slice = std::min(out_size - out_off, kSlice);
  strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + in_off));
  strm.avail_in = static_cast<uInt>(in_slice);
  strm.next_out = reinterpret_cast<Bytef*>(out + out_off);
  strm.avail_out = static_cast<uInt>(out_slice);
  const int rc = call(in_off + in_slice == in.size());
  in_off += in_slice - strm.avail_in;
  out_off += out_slice - strm.avail_out;
  return rc;
}

// A raw DEFLATE compressor at level 3, reset for each use.
class Deflater {
 public:
  Deflater() {
    std::memset(&strm_, 0, sizeof(strm_));
    ok_ = deflateInit2(&strm_, kDeflateLevel, Z_DEFLATED, kRawDeflateWindow, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&strm_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return ok_; }
  bool Reset() { return ok_ && deflateReset(&strm_) == Z_OK; }

  // Compresses in completely into out; the size written, or nullopt when it
  // does not fit in out_size bytes or zlib fails.
  std::optional<size_t> Run(std::string_view in, char* out, size_t out_size) {
    size_t in_off = 0;
    size_t out_off = 0;
    for (;;) {
      const int rc = ZlibSlice(strm_, in, in_off, out, out_size, out_off,
                               [&](bool last) { return deflate(&strm_, last ? Z_FINISH : Z_NO_FLUSH); });
      if (rc == Z_STREAM_END) return out_off;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
      if (out_off == out_size) return std::nullopt;  // no smaller than the limit
    }
  }

 private:
  z_stream strm_;
  bool ok_ = false;
};

Pool<Deflater>& Deflaters() {
  static auto* pool = new Pool<Deflater>;  // outlives every caller, even at exit
  return *pool;
}

// The bytes an envelope seals, laid out as its body will be: room for the
// nonce, the payload, room for the tag. Sealing then works in place.
struct Body {
  std::unique_ptr<char[]> bytes;  // left uninitialised: only what is written becomes resident
  size_t payload = 0;

  static Body WithRoomFor(size_t payload_capacity) {
    return Body{std::unique_ptr<char[]>(new char[kEnvelopeNonceSize + payload_capacity + kEnvelopeTagSize]), 0};
  }
  char* payload_data() const { return bytes.get() + kEnvelopeNonceSize; }
};

// The raw DEFLATE form of plain, in a body, when it is more than 8 bytes
// shorter; nullopt otherwise or when compression fails.
std::optional<Body> Compress(std::string_view plain) {
  if (plain.size() <= kCompressMinSaving) return std::nullopt;
  std::unique_ptr<Deflater> deflater = Deflaters().Take();
  if (!deflater || !deflater->Reset()) {
    deflater = std::make_unique<Deflater>();
    if (!deflater->ok()) return std::nullopt;
  }
  // Room just short of the saving stops a deflate that cannot reach it.
  const size_t room = plain.size() - kCompressMinSaving - 1;
  Body body = Body::WithRoomFor(room);
  std::optional<size_t> n = deflater->Run(plain, body.payload_data(), room);
  Deflaters().Give(std::move(deflater));
  if (!n) return std::nullopt;
  body.payload = *n;
  return body;
}

// The raw DEFLATE stream in inflated, reading at most the limit plus one.
Result<std::string> Inflate(std::string_view in) {
  z_stream strm;
  std::memset(&strm, 0, sizeof(strm));
  if (inflateInit2(&strm, kRawDeflateWindow) != Z_OK) {
    return Error::Wrap("decompress envelope failed", Error::New("cannot start inflater"));
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&strm, inflateEnd);

  // Grow as output arrives, so that a small envelope never costs the limit.
  const size_t cap = kEnvelopeMaxInflated + 1;
  std::string out(std::min(cap, std::max<size_t>(in.size() * 4, 64 << 10)), '\0');
  size_t in_off = 0;
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) out.resize(std::min(cap, out.size() * 2));
    const int rc =
        ZlibSlice(strm, in, in_off, out.data(), out.size(), produced, [&](bool) { return inflate(&strm, Z_NO_FLUSH); });
    if (produced > kEnvelopeMaxInflated) return Error::New("decompressed envelope exceeds maximum allowed size");
    if (rc == Z_STREAM_END) {
      out.resize(produced);
      return out;
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && in_off == in.size() && strm.avail_out > 0)) {
      // No progress without more input: the stream stops before its end.
      if (in_off == in.size()) return Error::Wrap("decompress envelope failed", Error::New("unexpected EOF"));
      continue;
    }
    if (rc != Z_OK) {
      return Error::Wrap("decompress envelope failed",
                         Error::New(strm.msg != nullptr ? strm.msg : "corrupt deflate stream"));
    }
  }
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Feeds data to an AES-GCM context in slices; out, when given, receives as
// many bytes as go in (GCM is a stream mode). Pass no out for additional data.
bool CipherUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, std::string_view data) {
  for (size_t off = 0; off < data.size();) {
    const size_t slice = std::min(data.size() - off, kSlice);
    int len = 0;
    if (EVP_CipherUpdate(ctx, out ? out + off : nullptr, &len,
                         reinterpret_cast<const unsigned char*>(data.data() + off), static_cast<int>(slice)) != 1) {
      return false;
    }
    off += slice;
  }
  return true;
}

// AES-256-GCM of in into out (as long as in) under key and the 12-byte
// nonce, with aad. Sealing writes the 16-byte tag; opening checks it and
// fails on any mismatch.
bool Gcm(bool seal, std::string_view key, const unsigned char* nonce, std::string_view aad, std::string_view in,
         unsigned char* out, unsigned char* tag) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int final_len = 0;
  const bool ok = ctx &&
                  EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                    reinterpret_cast<const unsigned char*>(key.data()), nonce, seal ? 1 : 0) == 1 &&
                  CipherUpdate(ctx.get(), nullptr, aad) && CipherUpdate(ctx.get(), out, in) &&
                  (seal || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kEnvelopeTagSize, tag) == 1) &&
                  EVP_CipherFinal_ex(ctx.get(), out + in.size(), &final_len) == 1 &&
                  (!seal || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kEnvelopeTagSize, tag) == 1);
  ERR_clear_error();
  return ok;
}

// Opens nonce, ciphertext and tag (body holds at least nonce and tag).
Result<std::string> Open(std::string_view key, std::string_view body, std::string_view aad) {
  std::string_view ciphertext = body.substr(kEnvelopeNonceSize, body.size() - kEnvelopeNonceSize - kEnvelopeTagSize);
  unsigned char tag[kEnvelopeTagSize];
  std::memcpy(tag, body.data() + body.size() - kEnvelopeTagSize, kEnvelopeTagSize);
  std::string plain(ciphertext.size(), '\0');
  if (!Gcm(false, key, reinterpret_cast<const unsigned char*>(body.data()), aad, ciphertext,
           reinterpret_cast<unsigned char*>(plain.data()), tag)) {
    return AuthError();
  }
  return plain;
}

// Seals payload into body (which has room for nonce, payload and tag; the
// payload may already lie in place there) and writes the envelope text, in
// a buffer with room for `spare` bytes more.
Result<std::string> SealInto(std::string_view key, bool compressed, std::string_view payload, char* body,
                             std::string_view aad, size_t spare = 0) {
  auto nonce = RandomBytes(kEnvelopeNonceSize);
  if (!nonce.ok()) return nonce.error();
  auto* out = reinterpret_cast<unsigned char*>(body);
  std::memcpy(out, nonce->data(), kEnvelopeNonceSize);
  // GCM is a stream mode: a payload already in place is sealed where it is.
  if (!Gcm(true, key, out, aad, payload, out + kEnvelopeNonceSize, out + kEnvelopeNonceSize + payload.size())) {
    return Error::New("AES-256-GCM seal failed");
  }
  const std::string_view prefix = compressed ? kCompressedEnvelopePrefix : kEnvelopePrefix;
  const std::string_view sealed(body, kEnvelopeNonceSize + payload.size() + kEnvelopeTagSize);
  // Encoded straight into the text: no second copy of its size.
  std::string text;
  text.reserve(prefix.size() + (sealed.size() + 2) / 3 * 4 + spare);
  text.append(prefix);
  base::Base64URLAppend(&text, sealed);
  return text;
}

// The compressed body when compression pays; nullopt for the plain envelope.
std::optional<Body> CompressForEnvelope(std::string_view plaintext) {
  if (plaintext.size() < kEnvelopeCompressMin) return std::nullopt;
  return Compress(plaintext);
}

Result<std::string> SealCompressed(std::string_view key, const Body& body, std::string_view aad, size_t spare = 0) {
  return SealInto(key, true, std::string_view(body.payload_data(), body.payload), body.bytes.get(), aad, spare);
}

}  // namespace

namespace internal {

Result<std::string> SealEnvelopePayload(std::string_view key, bool compressed, std::string_view payload,
                                        std::string_view aad) {
  if (key.size() != kEnvelopeKeySize) return KeySizeError();
  Body body = Body::WithRoomFor(payload.size());
  return SealInto(key, compressed, payload, body.bytes.get(), aad);
}

}  // namespace internal

Result<std::string> EncryptEnvelope(std::string_view key, std::string_view plaintext, std::string_view aad) {
  if (key.size() != kEnvelopeKeySize) return KeySizeError();
  if (std::optional<Body> body = CompressForEnvelope(plaintext)) return SealCompressed(key, *body, aad);
  return internal::SealEnvelopePayload(key, false, plaintext, aad);
}

Result<std::string> EncryptEnvelopeInPlace(std::string_view key, std::string&& plaintext, std::string_view aad,
                                           size_t spare) {
  if (key.size() != kEnvelopeKeySize) return KeySizeError();
  if (std::optional<Body> body = CompressForEnvelope(plaintext)) {
    std::string().swap(plaintext);  // not needed any more: gone before the base64 text is made
    return SealCompressed(key, *body, aad, spare);
  }
  // Sealed in the plaintext's own buffer: moved up past the nonce's room,
  // with the tag's room after it.
  const size_t n = plaintext.size();
  plaintext.resize(kEnvelopeNonceSize + n + kEnvelopeTagSize);
  std::memmove(plaintext.data() + kEnvelopeNonceSize, plaintext.data(), n);
  char* body = plaintext.data();
  return SealInto(key, false, std::string_view(body + kEnvelopeNonceSize, n), body, aad, spare);
}

Result<std::string> DecryptEnvelope(std::string_view key, std::string_view envelope, std::string_view aad) {
  if (key.size() != kEnvelopeKeySize) return KeySizeError();
  bool compressed = false;
  if (envelope.starts_with(kCompressedEnvelopePrefix)) {
    compressed = true;
    envelope.remove_prefix(kCompressedEnvelopePrefix.size());
  } else if (envelope.starts_with(kEnvelopePrefix)) {
    envelope.remove_prefix(kEnvelopePrefix.size());
  } else {
    return Error::New("missing enc:v1: or enc:v1z: envelope prefix");
  }

  std::optional<std::string> body = base::Base64URLDecode(envelope);
  if (!body) return Error::Wrap("decode envelope base64", Error::New("illegal unpadded base64url data"));
  if (body->size() < kEnvelopeNonceSize) return Error::New("ciphertext shorter than GCM nonce");
  // Checked before the body is split: a body without room for its tag
  // cannot authenticate.
  if (body->size() < kEnvelopeNonceSize + kEnvelopeTagSize) return AuthError();

  auto plain = Open(key, *body, aad);
  if (!plain.ok() || !compressed) return plain;
  return Inflate(*plain);
}

}  // namespace kelvor::protocol
