/*
 * Maps the case of UTF-8 text for comparisons against ASCII words. ToLower takes a fast path
 * through base::LowerASCII for pure ASCII; otherwise it decodes each rune, maps it through
 * LowerRune and re-encodes it. ToUpperAsciiFold also decodes rune by rune, but copies unmapped
 * bytes unchanged.
 */
#include "protocol/unicode_text.h"

#include <cstdint>

#include "base/ascii.h"
#include "base/utf8.h"

namespace kelvor::protocol::text {

namespace {

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

char32_t LowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 0x20;
  if (r < 0x80) return r;
  // Latin-1 capitals sit 0x20 below their lower case, so U+00C9 becomes U+00E9; U+00D7, the
  // multiplication sign, lies inside the range and is left alone.
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;  // Latin-1
  if (r == 0x130) return 'i';
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 0x20;  // Greek
  // This block lowers by 0x50, so U+0400 becomes U+0450.
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;                // Cyrillic Ѐ..Џ
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;                // Cyrillic А..Я
  if (r == 0x212A) return 'k';
  if (r == 0x212B) return 0xE5;
  return r;
}

}  // namespace

std::string ToLower(std::string_view s) {
  if (IsAscii(s)) return base::LowerASCII(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    base::utf8::Rune r = base::utf8::Decode(s, i);
    base::utf8::AppendRune(out, LowerRune(r.value));  // an invalid byte decodes as U+FFFD
    i += r.size;
  }
  return out;
}

std::string ToUpperAsciiFold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    base::utf8::Rune r = base::utf8::Decode(s, i);
    if (r.value >= 'a' && r.value <= 'z') {
      out.push_back(static_cast<char>(r.value - 0x20));
    } else if (r.valid && r.value == 0x131) {
      out.push_back('I');
    } else if (r.valid && r.value == 0x17F) {
      out.push_back('S');
    } else {
      // The source bytes are copied rather than re-encoded, so invalid UTF-8 passes through
      // unchanged here, unlike in ToLower.
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace kelvor::protocol::text
