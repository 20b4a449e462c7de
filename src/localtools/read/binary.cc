#include "localtools/read/binary.h"

#include <cstdint>
#include <cstring>

namespace kelvor::localtools::read {

namespace {

// Outcome of decoding one UTF-8 sequence at the start of a byte range.
enum class Seq { kValid, kInvalid, kCutShort };

// Decodes the sequence at s[0..n) (n >= 1) with the strict rules: no
// overlong forms, no surrogates, nothing above U+10FFFF. `len` receives its
// length when valid. kCutShort means the range ends inside a sequence whose
// bytes so far are a valid beginning.
Seq DecodeOne(const uint8_t* s, size_t n, size_t* len) {
  const uint8_t b0 = s[0];
  if (b0 < 0x80) {
    *len = 1;
    return Seq::kValid;
  }
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return Seq::kInvalid;
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= n) return Seq::kCutShort;
    const uint8_t b = s[i];
    const uint8_t min = i == 1 ? lo : 0x80;
    const uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return Seq::kInvalid;
  }
  *len = need;
  return Seq::kValid;
}

}  // namespace

bool isLikelyBinary(std::string_view data) {
  if (data.empty()) return false;
  const size_t n = data.size() < kBinarySampleBytes ? data.size() : kBinarySampleBytes;
  const auto* s = reinterpret_cast<const uint8_t*>(data.data());
  if (std::memchr(s, 0, n) != nullptr) return true;
  size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    switch (DecodeOne(s + i, n - i, &len)) {
      case Seq::kValid:
        i += len;
        break;
      case Seq::kCutShort:
        return false;  // only the sample's end can cut a sequence short
      case Seq::kInvalid:
        return true;
    }
  }
  return false;
}

}  // namespace kelvor::localtools::read
