#include "localtools/read/glob.h"

#include <cstdint>

namespace kelvor::localtools::read {

namespace {

constexpr uint32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 character of a non-empty `s`; an invalid byte decodes as
// kRuneError of length 1.
uint32_t DecodeRune(std::string_view s, size_t* len) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  *len = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  uint32_t r;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kRuneError;
  }
  if (s.size() < need) return kRuneError;
  for (size_t i = 1; i < need; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return kRuneError;
    r = (r << 6) | (b & 0x3F);
  }
  *len = need;
  return r;
}

// Splits off the next chunk: leading stars (reported in *star), then the
// text up to the next star outside a class.
std::string_view ScanChunk(std::string_view* pattern, bool* star) {
  std::string_view p = *pattern;
  *star = false;
  while (!p.empty() && p[0] == '*') {
    p.remove_prefix(1);
    *star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  *pattern = p.substr(i);
  return p.substr(0, i);
}

// One character of a class, with its escape; false for a malformed class.
bool GetEsc(std::string_view* chunk, uint32_t* r) {
  std::string_view c = *chunk;
  if (c.empty() || c[0] == '-' || c[0] == ']') return false;
  if (c[0] == '\\') {
    c.remove_prefix(1);
    if (c.empty()) return false;
  }
  size_t n;
  *r = DecodeRune(c, &n);
  if (*r == kRuneError && n == 1 && static_cast<uint8_t>(c[0]) >= 0x80) return false;
  c.remove_prefix(n);
  if (c.empty()) return false;
  *chunk = c;
  return true;
}

enum class ChunkResult { kMatch, kNoMatch, kBadPattern };

// Matches `chunk` (no stars) against the start of `s`; on a match *rest is
// what follows. The whole chunk is checked for validity even after a
// mismatch, so a malformed pattern is always reported.
ChunkResult MatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        uint32_t r = 0;
        if (!failed) {
          size_t n;
          r = DecodeRune(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          uint32_t lo, hi;
          if (!GetEsc(&chunk, &lo)) return ChunkResult::kBadPattern;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetEsc(&chunk, &hi)) return ChunkResult::kBadPattern;
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          size_t n;
          DecodeRune(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::kBadPattern;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkResult::kNoMatch;
  *rest = s;
  return ChunkResult::kMatch;
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk = ScanChunk(&pattern, &star);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view rest;
    ChunkResult res = MatchChunk(chunk, name, &rest);
    if (res == ChunkResult::kMatch && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (res == ChunkResult::kBadPattern) return false;
    bool advanced = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        res = MatchChunk(chunk, name.substr(i + 1), &rest);
        if (res == ChunkResult::kMatch) {
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          advanced = true;
          break;
        }
        if (res == ChunkResult::kBadPattern) return false;
      }
    }
    if (advanced) continue;
    return false;
  }
  return name.empty();
}

}  // namespace kelvor::localtools::read
