/*
 * Implements the out-of-line UTF-8 helpers on top of the inline Decode, so that every function
 * reads bytes by the same rule. Valid and Sanitize skip ASCII runs with AsciiRun and call Decode
 * only at non-ASCII bytes. RuneCount, RuneOffset and DecodeLast step by Decode's size, which is at
 * least 1. CutShort and CutShortSuffix use LeadOf, which repeats Decode's lead-byte ranges, to
 * tell a sequence cut off by the text's end from a wrong one.
 */
#include "base/utf8.h"

#include <algorithm>

namespace kelvor::base::utf8 {

namespace {

// The length a lead byte announces and the allowed range of the byte after
// it; need 0 for a byte that cannot start a multi-byte character.
struct Lead {
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

Lead LeadOf(unsigned char c0) {
  if (c0 >= 0xC2 && c0 <= 0xDF) return {2, 0x80, 0xBF};
  if (c0 >= 0xE0 && c0 <= 0xEF)
    return {3, static_cast<unsigned char>(c0 == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(c0 == 0xED ? 0x9F : 0xBF)};
  if (c0 >= 0xF0 && c0 <= 0xF4)
    return {4, static_cast<unsigned char>(c0 == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(c0 == 0xF4 ? 0x8F : 0xBF)};
  return {};
}

// The length of the ASCII run at the start of s.
size_t AsciiRun(std::string_view s, size_t i) {
  const size_t start = i;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i - start;
}

}  // namespace

Rune DecodeLast(std::string_view s) {
  const size_t end = s.size();
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<unsigned char>(s[start]), 1, true};
  // The walk back stops at most four bytes from the end. For "a\x82" it reaches the 'a', which
  // decodes one byte wide and so does not end at s.size(); the result is U+FFFD, one byte wide.
  const size_t lim = end > kUTFMax ? end - kUTFMax : 0;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  Rune r = Decode(s, start);
  if (start + r.size != end) return {};
  return r;
}

bool CutShort(std::string_view s) {
  const Lead lead = LeadOf(static_cast<unsigned char>(s[0]));
  // A lead byte with all its bytes present is not cut short: Decode decides it.
  if (lead.need == 0 || s.size() >= lead.need) return false;
  for (size_t k = 1; k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if (b < (k == 1 ? lead.lo : 0x80) || b > (k == 1 ? lead.hi : 0xBF)) return false;
  }
  return true;
}

size_t CutShortSuffix(std::string_view s) {
  // Longest suffix first. For "x\xF0\x9F\x98" the three-byte tail passes and 3 is returned.
  for (size_t k = std::min(s.size(), kUTFMax - 1); k > 0; --k) {
    if (CutShort(s.substr(s.size() - k))) return k;
  }
  return 0;
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    i += AsciiRun(s, i);
    if (i == s.size()) break;
    Rune r = Decode(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  for (size_t i = 0; i < s.size();) {
    i += AsciiRun(s, i);
    if (i == s.size()) break;
    Rune r = Decode(s, i);
    if (!r.valid) {
      out.append(s.substr(copied, i - copied));
      out.append(kReplacement);
      // An invalid byte is one byte wide, so each one gets its own U+FFFD. Valid bytes are copied
      // later, in one append per run.
      copied = i + 1;
    }
    i += r.size;
  }
  out.append(s.substr(copied));
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += Decode(s, i).size;
  return n;
}

size_t RuneOffset(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += Decode(s, i).size;
  return i;
}

std::string_view CutAtBoundary(std::string_view s, size_t n) {
  if (n >= s.size()) return s;
  size_t cut = n;
  // For "h\xE2\x82\xAC" and n = 2, the cut moves back over 0x82 to the lead 0xE2 at 1, and the
  // result is "h".
  for (int k = 0; k < 3 && cut > 0 && IsContinuation(static_cast<unsigned char>(s[cut])); ++k) --cut;
  if (IsContinuation(static_cast<unsigned char>(s[cut]))) cut = n;  // not UTF-8 anyway
  return s.substr(0, cut);
}

void AppendRune(std::string& out, char32_t r) {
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

}  // namespace kelvor::base::utf8
