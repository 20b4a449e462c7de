// UTF-8 as Go reads it: a character (rune) is a shortest-form sequence of at
// most four bytes for a code point up to U+10FFFF that is not a surrogate;
// anything else (a stray continuation byte, an overlong or truncated
// sequence, an encoded surrogate) decodes as U+FFFD one byte wide. Every
// function here follows that one rule. Pure functions, safe from any thread;
// Decode is inline because tokenisers and encoders call it per character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvor::base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
// The encoding of U+FFFD.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// The longest encoding of a character.
inline constexpr size_t kUTFMax = 4;

// One decoded character.
struct Rune {
  char32_t value = kRuneError;  // kRuneError when not valid
  size_t size = 1;              // bytes taken: 1 for an invalid byte
  bool valid = false;           // whether the bytes encode a character
};

// Whether `c` is a continuation byte (10xxxxxx), which never starts a
// character.
inline bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The first index at or after `i` that holds no continuation byte, so that
// text resumed there does not start inside a character; s.size() when none.
inline size_t SkipContinuation(std::string_view s, size_t i) {
  while (i < s.size() && IsContinuation(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// utf8.DecodeRuneInString of s[i:]; `i` must be below s.size().
inline Rune Decode(std::string_view s, size_t i = 0) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t left = s.size() - i;
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1, true};
  // The allowed range of the second byte rules out overlong forms,
  // surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  size_t need;
  char32_t r;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2, r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3, r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4, r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  if (left < need || p[1] < lo || p[1] > hi) return {};
  r = (r << 6) | (p[1] & 0x3F);
  for (size_t k = 2; k < need; ++k) {
    if (!IsContinuation(p[k])) return {};
    r = (r << 6) | (p[k] & 0x3F);
  }
  return {r, need, true};
}

// utf8.DecodeLastRuneInString: the character that ends a non-empty `s`.
Rune DecodeLast(std::string_view s);

// Whether a non-empty `s` is the valid beginning of a multi-byte character
// that its end cuts short (one to three bytes), as at the end of a sample.
bool CutShort(std::string_view s);

// How many bytes at the end of `s` are the valid beginning of a multi-byte
// character that the end cuts short (CutShort): 0 to 3.
size_t CutShortSuffix(std::string_view s);

// utf8.ValidString.
bool Valid(std::string_view s);

// `s` with each invalid byte replaced by U+FFFD, as Go's JSON reader and
// writer do (strings.ToValidUTF8 would merge a run of them into one).
std::string Sanitize(std::string_view s);

// utf8.RuneCountInString: characters in `s`, an invalid byte counting as one.
size_t RuneCount(std::string_view s);

// The byte offset just past the first `n` characters of `s` (an invalid
// byte counting as one); s.size() when `s` has no more than `n`.
size_t RuneOffset(std::string_view s, size_t n);

// The first `n` bytes of `s`, moved back to the start of a character that
// the cut would split (by at most three bytes: a cut inside text that is not
// UTF-8 stays at `n`); `s` itself when it is not longer than `n`.
std::string_view CutAtBoundary(std::string_view s, size_t n);

// Appends the encoding of `r`, which must be a code point up to U+10FFFF.
void AppendRune(std::string& out, char32_t r);

}  // namespace kelvor::base::utf8
