#include "base/encoding.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kelvor::base {

namespace {

// Encoding and decoding are table-driven and take several bytes per step:
// encoding turns each 12 bits into two characters with one look-up, and
// decoding turns four characters into three bytes with four look-ups and
// one validity test. Loads and stores go through memcpy, so that nothing
// assumes alignment, and byte order is handled explicitly.

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two characters for every 12-bit value, stored in memory order.
struct PairTable {
  std::array<uint16_t, 4096> pairs;
};

PairTable MakePairTable(const char* alphabet) {
  PairTable t{};
  for (int v = 0; v < 4096; ++v) {
    const char two[2] = {alphabet[v >> 6], alphabet[v & 63]};
    std::memcpy(&t.pairs[v], two, 2);
  }
  return t;
}

// Reverses the byte order of v; compilers make one instruction of it.
inline uint64_t ByteSwap64(uint64_t v) {
  v = ((v & 0x00ff00ff00ff00ffULL) << 8) | ((v >> 8) & 0x00ff00ff00ff00ffULL);
  v = ((v & 0x0000ffff0000ffffULL) << 16) | ((v >> 16) & 0x0000ffff0000ffffULL);
  return (v << 32) | (v >> 32);
}

// The eight bytes at p read as a big-endian number.
inline uint64_t LoadBigEndian64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = ByteSwap64(v);
  return v;
}

// Encodes the first 48 bits of `v` (from its top) as eight characters.
inline void EncodeSix(const PairTable& t, uint64_t v, char* out) {
  std::memcpy(out, &t.pairs[(v >> 52) & 0xfff], 2);
  std::memcpy(out + 2, &t.pairs[(v >> 40) & 0xfff], 2);
  std::memcpy(out + 4, &t.pairs[(v >> 28) & 0xfff], 2);
  std::memcpy(out + 6, &t.pairs[(v >> 16) & 0xfff], 2);
}

std::string Encode(std::string_view data, const char* alphabet, const PairTable& t, bool pad) {
  const size_t n = data.size();
  std::string out((n + 2) / 3 * 4, '\0');
  const char* in = data.data();
  char* o = out.data();
  size_t i = 0;
  // Eight bytes are loaded for every six encoded: stop while two remain.
  for (; i + 14 <= n; i += 12, o += 16) {
    EncodeSix(t, LoadBigEndian64(in + i), o);
    EncodeSix(t, LoadBigEndian64(in + i + 6), o + 8);
  }
  for (; i + 3 <= n; i += 3, o += 4) {
    const uint32_t v =
        (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    std::memcpy(o, &t.pairs[v >> 12], 2);
    std::memcpy(o + 2, &t.pairs[v & 0xfff], 2);
  }
  const size_t rest = n - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = alphabet[(v >> 6) & 63];
    if (pad) {
      *o++ = '=';
      if (rest == 1) *o++ = '=';
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

// Each character's six bits placed for its position in a group of four; a
// byte outside the alphabet carries kBad in every position.
constexpr uint32_t kBad = 0x80000000u;

struct DecodeTable {
  std::array<uint32_t, 256> at[4];
  std::array<int8_t, 256> value;  // the six bits, or -1
};

DecodeTable MakeDecodeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& a : t.at) a.fill(kBad);
  t.value.fill(-1);
  for (uint32_t v = 0; v < 64; ++v) {
    const auto c = static_cast<uint8_t>(alphabet[v]);
    t.at[0][c] = v << 18;
    t.at[1][c] = v << 12;
    t.at[2][c] = v << 6;
    t.at[3][c] = v;
    t.value[c] = static_cast<int8_t>(v);
  }
  return t;
}

// The 24 bits of four characters, with kBad set when one is outside the
// alphabet.
inline uint32_t DecodeFour(const DecodeTable& t, const unsigned char* p) {
  return t.at[0][p[0]] | t.at[1][p[1]] | t.at[2][p[2]] | t.at[3][p[3]];
}

inline void StoreThree(uint32_t v, char* out) {
  out[0] = static_cast<char>(v >> 16);
  out[1] = static_cast<char>(v >> 8);
  out[2] = static_cast<char>(v);
}

// Decodes whole groups of four characters from text[*i] on into out[*o] on,
// while every character is in the alphabet; stops before the first group
// that is not. Eight characters a step, whose six bytes are written by one
// eight-byte store, so `out` has two bytes of room past what is decoded.
void DecodeGroups(const DecodeTable& t, std::string_view text, size_t* i, char* out, size_t* o) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t pos = *i, at = *o;
  for (; pos + 8 <= text.size(); pos += 8, at += 6) {
    const uint32_t a = DecodeFour(t, in + pos);
    const uint32_t b = DecodeFour(t, in + pos + 4);
    if ((a | b) & kBad) break;
    uint64_t v = (static_cast<uint64_t>(a) << 40) | (static_cast<uint64_t>(b) << 16);
    if constexpr (std::endian::native == std::endian::little) v = ByteSwap64(v);
    std::memcpy(out + at, &v, 8);
  }
  for (; pos + 4 <= text.size(); pos += 4, at += 3) {
    const uint32_t a = DecodeFour(t, in + pos);
    if (a & kBad) break;
    StoreThree(a, out + at);
  }
  *i = pos;
  *o = at;
}

// Decodes unpadded text (no CR or LF); rejects a dangling sextet and
// non-zero spare bits.
std::optional<std::string> DecodeStrict(std::string_view text, const DecodeTable& t) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 8, '\0');
  size_t i = 0, o = 0;
  DecodeGroups(t, text, &i, out.data(), &o);
  const size_t rest = text.size() - i;
  if (rest >= 4) return std::nullopt;  // a group with a byte outside the alphabet
  uint32_t acc = 0;
  for (size_t k = 0; k < rest; ++k) {
    const int8_t v = t.value[static_cast<uint8_t>(text[i + k])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
  }
  if (rest == 2) {
    if (acc & 0xf) return std::nullopt;
    out[o++] = static_cast<char>(acc >> 4);
  } else if (rest == 3) {
    if (acc & 0x3) return std::nullopt;
    out[o++] = static_cast<char>(acc >> 10);
    out[o++] = static_cast<char>(acc >> 2);
  }
  out.resize(o);
  return out;
}

const PairTable& StdPairs() {
  static const PairTable t = MakePairTable(kStdAlphabet);
  return t;
}

const PairTable& URLPairs() {
  static const PairTable t = MakePairTable(kURLAlphabet);
  return t;
}

const DecodeTable& StdDecodeTable() {
  static const DecodeTable t = MakeDecodeTable(kStdAlphabet);
  return t;
}

const DecodeTable& URLDecodeTable() {
  static const DecodeTable t = MakeDecodeTable(kURLAlphabet);
  return t;
}

}  // namespace

std::string Base64StdEncode(std::string_view data) { return Encode(data, kStdAlphabet, StdPairs(), true); }

std::optional<std::string> Base64StdDecode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  return DecodeStrict(text.substr(0, text.size() - pad), StdDecodeTable());
}

std::string Base64URLEncode(std::string_view data) { return Encode(data, kURLAlphabet, URLPairs(), false); }

std::optional<std::string> Base64URLDecode(std::string_view text) {
  const DecodeTable& t = URLDecodeTable();
  std::string out(text.size() / 4 * 3 + 8, '\0');
  size_t i = 0, o = 0;
  uint32_t acc = 0;
  int sextets = 0;
  while (i < text.size()) {
    // Whole groups go the fast way; a CR or LF, a byte outside the alphabet
    // or the last few characters go one at a time until a group is whole.
    if (sextets == 0) {
      DecodeGroups(t, text, &i, out.data(), &o);
      if (i == text.size()) break;
    }
    const char c = text[i++];
    if (c == '\r' || c == '\n') continue;
    const int8_t v = t.value[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++sextets == 4) {
      StoreThree(acc, out.data() + o);
      o += 3;
      acc = 0;
      sextets = 0;
    }
  }
  // The bits past the last whole byte are dropped unread.
  switch (sextets) {
    case 1:
      return std::nullopt;
    case 2:
      out[o++] = static_cast<char>(acc >> 4);
      break;
    case 3:
      out[o++] = static_cast<char>(acc >> 10);
      out[o++] = static_cast<char>((acc >> 2) & 0xff);
      break;
    default:
      break;
  }
  out.resize(o);
  return out;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    auto b = static_cast<uint8_t>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace kelvor::base
