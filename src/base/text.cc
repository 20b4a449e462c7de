/*
 * Text helpers over string views: white-space trimming and splitting that recognise Unicode spaces
 * (decoded as UTF-8) as well as ASCII ones, byte-set trimming, shell quoting, escaping of terminal
 * controls, positions, byte counting and logical-line splitting. The views that the Trim functions
 * and Fields return point into their input and live only as long as it. CountByte and AfterNthByte
 * share a blockwise counter whose one-byte lanes are summed every 255 steps. The logical-line
 * helpers take a final newline as the end of the last line, not the start of an empty one.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "base/utf8.h"

namespace kelvor::base {

namespace {

// The width of the white-space character that starts s, or 0.
size_t LeadingSpaceWidth(std::string_view s) {
  if (s.empty()) return 0;
  // ASCII bytes are judged without decoding; an invalid UTF-8 sequence counts as no space at all.
  if (static_cast<unsigned char>(s[0]) < 0x80) return IsASCIISpace(s[0]) ? 1 : 0;
  utf8::Rune r = utf8::Decode(s);
  return r.valid && IsSpace(r.value) ? r.size : 0;
}

// The width of the white-space character that ends s, or 0.
size_t TrailingSpaceWidth(std::string_view s) {
  if (s.empty()) return 0;
  if (static_cast<unsigned char>(s.back()) < 0x80) return IsASCIISpace(s.back()) ? 1 : 0;
  utf8::Rune r = utf8::DecodeLast(s);
  return r.valid && IsSpace(r.value) ? r.size : 0;
}

}  // namespace

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    // The code points after the ASCII ones are NEL, no-break space and Unicode space separators;
    // U+2000 through U+200A are taken by the range in the default branch.
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Whole characters are stripped from each end, one at a time; an invalid sequence at an end stops
// the trimming there.
std::string_view TrimSpace(std::string_view s) {
  while (size_t w = LeadingSpaceWidth(s)) s.remove_prefix(w);
  while (size_t w = TrailingSpaceWidth(s)) s.remove_suffix(w);
  return s;
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::string_view TrimASCIISpace(std::string_view s) { return Trim(s, kASCIISpace); }

std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  size_t e = s.find_last_not_of(cutset);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

// Splits on runs of white space. For example, " a  b\t" gives {"a", "b"}, and empty or all-space
// input gives no fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;  // start of the current field
  for (size_t i = 0; i < s.size();) {
    size_t w = LeadingSpaceWidth(s.substr(i));
    if (w > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += w;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    // Characters that are not spaces are stepped over by their decoded width, so a multibyte space
    // is never entered midway.
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8::Decode(s, i).size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Bytes outside kBare, or empty input, force single quotes, and each quote becomes '\'' (close,
// escaped quote, reopen). For example, it's gives 'it'\''s' and empty input gives ''.
std::string ShellQuote(std::string_view s) {
  static constexpr std::string_view kBare = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%+,-./:=@_";
  if (!s.empty() && s.find_first_not_of(kBare) == std::string_view::npos) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::string_view f : Fields(s)) {
    if (!out.empty()) out.push_back(' ');
    out.append(f);
  }
  return out;
}

std::string EscapeTerminalControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // C0 controls other than tab and newline, and DEL, become \xNN; for example, ESC becomes
      // \x1b.
      if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(s, i);
    if (!r.valid) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else if (r.value <= 0x9F) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(r.value));
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

TextPosition PositionAt(std::string_view text, size_t offset) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  const size_t lf = before.rfind('\n');
  TextPosition pos;
  pos.line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  pos.column = 1 + utf8::RuneCount(lf == std::string_view::npos ? before : before.substr(lf + 1));
  return pos;
}

namespace {

// CountByte works in blocks of up to 255 steps of 16 lanes: a one-byte
// counter per lane cannot overflow within a block, and the compiler turns
// the inner loop into vector compares.
constexpr size_t kCountLanes = 16;
// 255 steps of 16 lanes, so one block spans 4080 bytes.
constexpr size_t kCountBlock = 255 * kCountLanes;

// The matches of c in the first steps * 16 bytes of p (steps <= 255).
size_t CountLanes(const unsigned char* p, size_t steps, unsigned char c) {
  // Each lane gains at most one per step, so after 255 steps it holds at most 255 and fits in an
  // unsigned char.
  unsigned char acc[kCountLanes] = {};
  for (size_t i = 0; i < steps * kCountLanes; i += kCountLanes) {
    for (size_t j = 0; j < kCountLanes; ++j) acc[j] += p[i + j] == c ? 1 : 0;
  }
  size_t n = 0;
  for (unsigned char a : acc) n += a;
  return n;
}

size_t CountBlock(const unsigned char* p, unsigned char c) { return CountLanes(p, 255, c); }

}  // namespace

size_t CountByte(std::string_view s, char c) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto b = static_cast<unsigned char>(c);
  size_t len = s.size();
  size_t n = 0;
  for (; len >= kCountBlock; p += kCountBlock, len -= kCountBlock) n += CountBlock(p, b);
  // After the whole blocks, len is below 4080, so steps is at most 254; the last len % 16 bytes
  // are counted one by one.
  const size_t steps = len / kCountLanes;
  n += CountLanes(p, steps, b);
  p += steps * kCountLanes;
  len -= steps * kCountLanes;
  for (size_t i = 0; i < len; ++i) n += p[i] == b ? 1 : 0;
  return n;
}

// Returns the offset just past the nth c, 0 when n is 0, and npos when fewer than n occur. For
// example, "a,b,c" with ',' and n = 2 gives 4.
size_t AfterNthByte(std::string_view s, char c, size_t n) {
  if (n == 0) return 0;
  const auto* data = reinterpret_cast<const unsigned char*>(s.data());
  const auto b = static_cast<unsigned char>(c);
  size_t at = 0;
  // Whole blocks are counted, not searched, until the block that holds it.
  while (s.size() - at >= kCountBlock) {
    const size_t here = CountBlock(data + at, b);
    // This block holds the nth match, so memchr searches from the block's start with n still
    // counting the matches inside it.
    if (here >= n) break;
    n -= here;
    at += kCountBlock;
  }
  for (;;) {
    const void* hit = std::memchr(s.data() + at, c, s.size() - at);
    if (hit == nullptr) return std::string_view::npos;
    at = static_cast<size_t>(static_cast<const char*>(hit) - s.data()) + 1;
    if (--n == 0) return at;
  }
}

// A lone CR is kept. For example, "a\r\r\nb" becomes "a\r\nb".
std::string CRLFToLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Runs up to each CR are copied whole; only a CR right before an LF is left out.
  size_t from = 0;
  for (;;) {
    const size_t cr = text.find('\r', from);
    if (cr == std::string_view::npos) break;
    const bool pair = cr + 1 < text.size() && text[cr + 1] == '\n';
    out.append(text.substr(from, pair ? cr - from : cr + 1 - from));
    from = cr + 1;
  }
  out.append(text.substr(from));
  return out;
}

int64_t countLogicalLinesBytes(std::string_view data) {
  if (data.empty()) return 0;
  const auto n = static_cast<int64_t>(CountByte(data, '\n'));
  // Unterminated text has one more line than newlines. For example, "a\nb" and "a\nb\n" both give
  // 2, and "\n" gives 1.
  return data.back() == '\n' ? n : n + 1;
}

std::vector<std::string> splitLogicalLines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  // Dropping one final newline keeps it from adding an empty last line. For example, "a\n\n" gives
  // {"a", ""}.
  if (text.back() == '\n') text.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace kelvor::base
