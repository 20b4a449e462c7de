#include "localtools/read/binary.h"

#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace kelvor::localtools::read {

bool isLikelyBinary(std::string_view data) {
  if (data.empty()) return false;
  const size_t n = data.size() < kBinarySampleBytes ? data.size() : kBinarySampleBytes;
  const auto* s = reinterpret_cast<const uint8_t*>(data.data());
  if (std::memchr(s, 0, n) != nullptr) return true;
  const std::string_view sample = data.substr(0, n);
  for (size_t i = 0; i < n;) {
    // Eight ASCII bytes at a time: text is mostly ASCII.
    if (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const base::utf8::Rune r = base::utf8::Decode(sample, i);
    if (r.valid) {
      i += r.size;
      continue;
    }
    // Only the sample's end can cut a sequence short; that is no sign of binary.
    return !base::utf8::CutShort(sample.substr(i));
  }
  return false;
}

}  // namespace kelvor::localtools::read
