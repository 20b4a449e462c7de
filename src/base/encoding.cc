#include "base/encoding.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kelvor::base {

namespace {

// Encoding and decoding are table-driven, with no branch per byte: encoding
// turns each 12 bits into two characters with one look-up, 24 bytes a
// step; decoding turns four characters into three bytes with four look-ups
// whose values are already in memory order, and tests sixteen characters
// for validity at once. Loads and stores go through memcpy, so that nothing
// assumes alignment, and byte order is handled explicitly.

constexpr bool kLittle = std::endian::native == std::endian::little;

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

// Reverses the byte order of v in one instruction (the shifts and masks
// spelled out are not always recognised).
inline uint64_t ByteSwap64(uint64_t v) { return __builtin_bswap64(v); }

// The eight bytes at p read as a big-endian number.
inline uint64_t LoadBigEndian64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (kLittle) v = ByteSwap64(v);
  return v;
}

// Encodes the first 48 bits of `v` (from its top) as eight characters.
inline void EncodeSix(const PairTable& t, uint64_t v, char* out) {
  std::memcpy(out, &t.pairs[(v >> 52) & 0xfff], 2);
  std::memcpy(out + 2, &t.pairs[(v >> 40) & 0xfff], 2);
  std::memcpy(out + 4, &t.pairs[(v >> 28) & 0xfff], 2);
  std::memcpy(out + 6, &t.pairs[(v >> 16) & 0xfff], 2);
}

// Encodes data into out, which has room for (n + 2) / 3 * 4 characters;
// returns the count written.
size_t EncodeInto(std::string_view data, const char* alphabet, const PairTable& t, bool pad, char* out) {
  const size_t n = data.size();
  const char* in = data.data();
  char* o = out;
  size_t i = 0;
  // Eight bytes are loaded for every six encoded: stop while two remain.
  for (; i + 26 <= n; i += 24, o += 32) {
    EncodeSix(t, LoadBigEndian64(in + i), o);
    EncodeSix(t, LoadBigEndian64(in + i + 6), o + 8);
    EncodeSix(t, LoadBigEndian64(in + i + 12), o + 16);
    EncodeSix(t, LoadBigEndian64(in + i + 18), o + 24);
  }
  for (; i + 8 <= n; i += 6, o += 8) EncodeSix(t, LoadBigEndian64(in + i), o);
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
  return static_cast<size_t>(o - out);
}

std::string Encode(std::string_view data, const char* alphabet, const PairTable& t, bool pad) {
  std::string out((data.size() + 2) / 3 * 4, '\0');
  out.resize(EncodeInto(data, alphabet, t, pad, out.data()));
  return out;
}

// Each character's six bits placed for its position in a group of four,
// already where its bits lie in the three decoded bytes as they stand in
// memory (so that the OR of a group's four look-ups is stored as it is); a
// byte outside the alphabet carries kBad, in the fourth byte, in every
// position.
constexpr uint32_t kBad = kLittle ? 0x80000000u : 0x80u;

struct DecodeTable {
  std::array<uint32_t, 256> at[4];
  std::array<int8_t, 256> value;  // the six bits, or -1
};

// The three bytes of a 24-bit value, first byte on top, in memory order.
constexpr uint32_t InMemoryOrder(uint32_t v) {
  if constexpr (kLittle) return ((v >> 16) & 0xff) | (v & 0xff00) | ((v & 0xff) << 16);
  return v << 8;
}

DecodeTable MakeDecodeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& a : t.at) a.fill(kBad);
  t.value.fill(-1);
  for (uint32_t v = 0; v < 64; ++v) {
    const auto c = static_cast<uint8_t>(alphabet[v]);
    for (int k = 0; k < 4; ++k) t.at[k][c] = InMemoryOrder(v << (18 - 6 * k));
    t.value[c] = static_cast<int8_t>(v);
  }
  return t;
}

// The three bytes of four characters in memory order, with kBad set when
// one is outside the alphabet.
inline uint32_t DecodeFour(const DecodeTable& t, const unsigned char* p) {
  return t.at[0][p[0]] | t.at[1][p[1]] | t.at[2][p[2]] | t.at[3][p[3]];
}

// The six bytes of two valid groups (DecodeFour's values) stored with one
// eight-byte store: two bytes of room are needed past them.
inline void StoreSix(uint32_t a, uint32_t b, char* out) {
  uint64_t v;
  if constexpr (kLittle) {
    v = a | (static_cast<uint64_t>(b) << 24);
  } else {
    v = (static_cast<uint64_t>(a) << 32) | (static_cast<uint64_t>(b) << 8);
  }
  std::memcpy(out, &v, 8);
}

// Stores a 24-bit value, first byte on top.
inline void StoreThree(uint32_t v, char* out) {
  out[0] = static_cast<char>(v >> 16);
  out[1] = static_cast<char>(v >> 8);
  out[2] = static_cast<char>(v);
}

// Decodes whole groups of four characters from text[*i] on into out[*o] on,
// while every character is in the alphabet; stops before the first group
// that is not. Sixteen characters a step with one test of validity, so
// `out` has two bytes of room past what is decoded.
void DecodeGroups(const DecodeTable& t, std::string_view text, size_t* i, char* out, size_t* o) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t pos = *i, at = *o;
  for (; pos + 16 <= text.size(); pos += 16, at += 12) {
    const uint32_t a = DecodeFour(t, in + pos), b = DecodeFour(t, in + pos + 4);
    const uint32_t c = DecodeFour(t, in + pos + 8), d = DecodeFour(t, in + pos + 12);
    if ((a | b | c | d) & kBad) break;
    StoreSix(a, b, out + at);
    StoreSix(c, d, out + at + 6);
  }
  for (; pos + 4 <= text.size(); pos += 4, at += 3) {
    const uint32_t a = DecodeFour(t, in + pos);
    if (a & kBad) break;
    std::memcpy(out + at, &a, 3);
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

// The tables of one alphabet, made once.
struct Codec {
  const char* alphabet;
  PairTable pairs;
  DecodeTable decode;
};

const Codec& StdCodec() {
  static const Codec c{kStdAlphabet, MakePairTable(kStdAlphabet), MakeDecodeTable(kStdAlphabet)};
  return c;
}

const Codec& URLCodec() {
  static const Codec c{kURLAlphabet, MakePairTable(kURLAlphabet), MakeDecodeTable(kURLAlphabet)};
  return c;
}

}  // namespace

std::string Base64StdEncode(std::string_view data) {
  const Codec& c = StdCodec();
  return Encode(data, c.alphabet, c.pairs, true);
}

std::optional<std::string> Base64StdDecode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  return DecodeStrict(text.substr(0, text.size() - pad), StdCodec().decode);
}

std::string Base64URLEncode(std::string_view data) {
  const Codec& c = URLCodec();
  return Encode(data, c.alphabet, c.pairs, false);
}

void Base64URLAppend(std::string* out, std::string_view data) {
  const Codec& c = URLCodec();
  const size_t at = out->size();
  out->resize(at + (data.size() + 2) / 3 * 4);
  out->resize(at + EncodeInto(data, c.alphabet, c.pairs, false, out->data() + at));
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  const DecodeTable& t = URLCodec().decode;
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
