// Inside the JSON layer (json.cc, json_parse.cc, json_write.cc): the pieces
// that the reader, the writer and the binder share. Not for use elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"

namespace kelvor::base::json::detail {

// Sets what the parser records on the values it builds.
struct ValueAccess {
  static void Place(Value& v, size_t offset, size_t size) {
    // Places are kept for texts below 4 GiB; larger ones keep none.
    if (offset + size > UINT32_MAX) return;
    v.off_ = static_cast<uint32_t>(offset);
    v.len_ = static_cast<uint32_t>(size);
  }
  static uint8_t Flags(const Value& v) { return v.flags_; }
  static void AddFlags(Value& v, uint8_t flags) { v.flags_ |= flags; }
  static void ClearFlags(Value& v, uint8_t flags) { v.flags_ &= static_cast<uint8_t>(~flags); }
  static constexpr uint8_t kOutOfRange = Value::kOutOfRange;
  static constexpr uint8_t kSpaceInside = Value::kSpaceInside;
};

// Where a run of bytes that a string copies as they are may end: the index
// of the first byte at or after `i` (below `n`) that is a control character,
// '"' or '\\', with kHigh also any byte from 0x80 and with kHtml also '<' '>'
// and '&'; or an index near the end from which the caller goes on byte by
// byte. Sixteen bytes at a time where the machine has SSE2.
template <bool kHigh, bool kHtml>
inline size_t SkipPlainBytes(const char* d, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control));
    if constexpr (kHtml) {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    }
    int mask = _mm_movemask_epi8(hit);
    if constexpr (kHigh) mask |= _mm_movemask_epi8(v);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  return i;
}

// Appends the compact form of one JSON text (no white space between
// tokens): with `escape`, '<' '>' '&' U+2028 U+2029 escaped and invalid
// UTF-8 as \ufffd, as Go writes a json.RawMessage; without, every other byte
// as it is. False, with *out as it was, when the text is not one JSON value.
bool AppendCompact(std::string* out, std::string_view text, bool escape);

}  // namespace kelvor::base::json::detail
