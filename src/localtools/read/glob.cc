/*
 * Matches a name against a shell-style pattern in which '*' and '?' never cross '/', with '[...]'
 * classes (negated by '^', with ranges) and backslash escapes. ScanChunk splits the pattern into
 * chunks, each a run of stars followed by star-free text. MatchChunk tries each chunk at the
 * name's current start, or, after a star, at each later position up to the next '/'. A malformed
 * pattern yields false.
 */
#include "localtools/read/glob.h"

#include <cstdint>

#include "base/utf8.h"

namespace kelvor::localtools::read {

namespace {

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
    // A backslash skips the next character, so an escaped '*' does not end the chunk and an
    // escaped '[' or ']' does not change class state.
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
  // A leading '-' or ']' is refused, so '-' must be escaped to be a member, and "[]" is malformed.
  if (c.empty() || c[0] == '-' || c[0] == ']') return false;
  if (c[0] == '\\') {
    c.remove_prefix(1);
    if (c.empty()) return false;
  }
  const base::utf8::Rune rune = base::utf8::Decode(c);
  if (!rune.valid) return false;
  *r = rune.value;
  c.remove_prefix(rune.size);
  // A class that runs to the chunk's end without ']' is malformed; this check also means chunk[0]
  // is readable after a successful call.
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
    // After a mismatch, matching stops but scanning continues, so a later malformed class still
    // gives kBadPattern.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        uint32_t r = 0;
        if (!failed) {
          const base::utf8::Rune rune = base::utf8::Decode(s);
          r = rune.value;
          s.remove_prefix(rune.size);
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
        // match == negated is exactly the failing case: no member matched in a plain class, or one
        // matched in a negated class.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          // '?' takes one UTF-8 character other than '/'.
          if (s[0] == '/') failed = true;
          s.remove_prefix(base::utf8::Decode(s).size);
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
    // A match is kept unless this is the last chunk and it leaves text over; a star may then still
    // place the chunk later.
    if (res == ChunkResult::kMatch && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (res == ChunkResult::kBadPattern) return false;
    bool advanced = false;
    if (star) {
      // Lets the star swallow name[0..i], never past a '/': for "*.c" against "a.b.c", ".c" fails
      // at offsets 0 to 3 and matches at 3, leaving nothing.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        res = MatchChunk(chunk, name.substr(i + 1), &rest);
        if (res == ChunkResult::kMatch) {
          // The last chunk must end the name; earlier chunks take the first position that matches,
          // with no backtracking.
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
