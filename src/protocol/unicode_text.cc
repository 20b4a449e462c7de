#include "protocol/unicode_text.h"

#include <cstdint>

namespace kelvor::protocol::text {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t r;
  size_t size;
  bool valid;
};

// utf8.DecodeRuneInString: an invalid or truncated sequence is one byte of
// U+FFFD.
Rune Decode(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const size_t left = s.size() - i;
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3, true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4, true};
  }
  return {kRuneError, 1, false};
}

void Append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

char32_t LowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 0x20;
  if (r < 0x80) return r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;  // Latin-1
  if (r == 0x130) return 'i';
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 0x20;  // Greek
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;                // Cyrillic Ѐ..Џ
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;                // Cyrillic А..Я
  if (r == 0x212A) return 'k';
  if (r == 0x212B) return 0xE5;
  return r;
}

}  // namespace

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = Decode(s, start);
    if (!r.valid || !IsSpace(r.r)) break;
    start += r.size;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last rune (at most four bytes).
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<uint8_t>(s[begin]) & 0xC0) == 0x80) --begin;
    Rune r = Decode(s, begin);
    if (!r.valid || begin + r.size != end || !IsSpace(r.r)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_blank = false;
  for (size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    if (r.valid && IsSpace(r.r)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (IsAscii(s)) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c);
    return out;
  }
  for (size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    Append(out, LowerRune(r.r));  // an invalid byte decodes as U+FFFD
    i += r.size;
  }
  return out;
}

std::string ToUpperAsciiFold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    if (r.r >= 'a' && r.r <= 'z') {
      out.push_back(static_cast<char>(r.r - 0x20));
    } else if (r.valid && r.r == 0x131) {
      out.push_back('I');
    } else if (r.valid && r.r == 0x17F) {
      out.push_back('S');
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace kelvor::protocol::text
