#include "base/unicode_lower.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"

namespace kelvor::base {

namespace {

// Every stride-th code point from lo to hi maps to itself plus delta; those
// between them have no mapping. Sorted by lo, not overlapping.
struct LowerRange {
  char32_t lo, hi;
  uint8_t stride;
  int32_t delta;
};

constexpr LowerRange kLowerRanges[] = {
#include "base/unicode_lower_table.inc"
};

}  // namespace

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  // The last range that starts at or before r.
  const auto* it = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), r,
                                    [](char32_t v, const LowerRange& range) { return v < range.lo; });
  if (it == std::begin(kLowerRanges)) return r;
  const LowerRange& range = *std::prev(it);
  if (r > range.hi || (r - range.lo) % range.stride != 0) return r;
  return static_cast<char32_t>(static_cast<int32_t>(r) + range.delta);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
      ++i;
      continue;
    }
    const utf8::Rune rune = utf8::Decode(s, i);
    utf8::AppendRune(out, ToLowerRune(rune.value));  // an invalid byte: U+FFFD
    i += rune.size;
  }
  return out;
}

}  // namespace kelvor::base
