#include "localtools/read/search_content.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <deque>

#include "base/text.h"
#include "localtools/read/outline.h"
#include "localtools/read/search_results.h"

namespace kelvor::localtools::read {

namespace {

RE2::Options MatcherOptions() {
  RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

// Whether the expression behaves over a whole text, with multi-line anchors
// and no match across a line end, exactly as over each line on its own.
// Text anchors, any-byte escapes and a switch back to single-line anchors
// would not, nor would an expression that never compiles.
bool SafeOverWholeText(std::string_view expr) {
  if (expr.find("\\A") != std::string_view::npos || expr.find("\\z") != std::string_view::npos ||
      expr.find("\\C") != std::string_view::npos) {
    return false;
  }
  for (size_t at = expr.find("(?"); at != std::string_view::npos; at = expr.find("(?", at + 2)) {
    bool negated = false;
    for (size_t i = at + 2; i < expr.size(); ++i) {
      char c = expr[i];
      if (c == '-') {
        negated = true;
      } else if (c == 'm' && negated) {
        return false;
      } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
        break;
      }
    }
  }
  return true;
}

// The start of the line that holds position p (lo is a line start <= p).
size_t LineStartOf(std::string_view data, size_t lo, size_t p) {
  if (p <= lo) return lo;
  const void* hit = memrchr(data.data() + lo, '\n', p - lo);
  return hit ? static_cast<const char*>(hit) - data.data() + 1 : lo;
}

size_t CountLF(std::string_view data, size_t lo, size_t hi) { return base::CountByte(data.substr(lo, hi - lo), '\n'); }

// Whether a line of [lo, hi) (hi a line start) is longer than the limit.
bool HasOverlongLine(std::string_view data, size_t lo, size_t hi) {
  while (lo < hi) {
    const void* nl = memchr(data.data() + lo, '\n', hi - lo);
    size_t end = nl ? static_cast<const char*>(nl) - data.data() : hi;
    if (end - lo + 1 > kMaxContentLineBytes) return true;
    lo = end + 1;
  }
  return false;
}

void AppendNumber(std::string* s, size_t n) {
  char buf[24];
  char* p = buf + sizeof(buf);
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  s->append(p, buf + sizeof(buf) - p);
}

// Builds one result line in `*line`.
void ResultLine(std::string* line, std::string_view path, size_t num, char sep, std::string_view text) {
  line->clear();
  line->append(path);
  *line += sep;
  AppendNumber(line, num);
  *line += sep;
  *line += ' ';
  if (text.size() > kMaxResultLineChars) {
    *line += CutRunes(text, kMaxResultLineChars);
  } else {
    line->append(text);
  }
}

// How common a byte is in source text, roughly: the literal finder looks
// for the rarest byte of its text, which fast memchr passes skip to.
int ByteCommonness(unsigned char c) {
  static constexpr std::string_view kLetterOrder = "etaoinshrdlcumwfgypbvkjxqz";
  if (c == ' ') return 255;
  if (c == '\t' || c == '\n') return 250;
  if (c >= 'a' && c <= 'z') return 245 - 2 * static_cast<int>(kLetterOrder.find(static_cast<char>(c)));
  if (c >= 'A' && c <= 'Z') return 170 - 2 * static_cast<int>(kLetterOrder.find(static_cast<char>(c - 'A' + 'a')));
  if (c != 0 && std::strchr("();,._=*/-\"{}", c) != nullptr) return 180;
  if (c >= '0' && c <= '9') return 150;
  if (c >= 0x80) return 40;
  return 100;
}

// The first position at or after `from` where `needle` (not empty) occurs
// in `hay`, or npos. `first` is the index of the needle's rarest byte and
// `second` that of another one (equal to `first` for a one-byte needle):
// sixteen positions at a time are screened by both bytes at once, and only
// where both agree is the needle compared in full.
size_t FindLiteral(std::string_view hay, size_t from, std::string_view needle, size_t first, size_t second) {
  const size_t m = needle.size();
  if (hay.size() < m || from > hay.size() - m) return std::string_view::npos;
  const size_t last = hay.size() - m;  // the last position the needle fits at
  const char* const h = hay.data();
  size_t p = from;
  if (m == 1) {
    const void* hit = std::memchr(h + p, needle[0], hay.size() - p);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - h) : std::string_view::npos;
  }
#if defined(__SSE2__)
  const __m128i want_first = _mm_set1_epi8(needle[first]);
  const __m128i want_second = _mm_set1_epi8(needle[second]);
  // Positions p..p+15 are screened while both loads stay inside the text.
  const size_t reach = std::max(first, second) + 16;
  for (; p + reach <= hay.size() && p <= last; p += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + p + first));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + p + second));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, want_first), _mm_cmpeq_epi8(b, want_second))));
    for (; mask != 0; mask &= mask - 1) {
      const size_t start = p + static_cast<size_t>(__builtin_ctz(mask));
      if (start <= last && std::memcmp(h + start, needle.data(), m) == 0) return start;
    }
  }
#endif
  // The rest (or, without vectors, all): the rarest byte, then the needle.
  while (p <= last) {
    const void* hit = std::memchr(h + p + first, needle[first], last - p + 1);
    if (hit == nullptr) break;
    const size_t start = static_cast<size_t>(static_cast<const char*>(hit) - h) - first;
    if (std::memcmp(h + start, needle.data(), m) == 0) return start;
    p = start + 1;
  }
  return std::string_view::npos;
}

struct QueuedLine {
  size_t num;
  std::string_view text;
};

}  // namespace

ContentMatcher::ContentMatcher(const ContentPattern& pattern, bool skip)
    : literal_(pattern.literal), text_(pattern.text) {
  line_re_ = std::make_unique<RE2>(pattern.expr, MatcherOptions());
  ok_ = line_re_->ok();
  for (size_t i = 1; i < text_.size(); ++i) {
    if (ByteCommonness(text_[i]) < ByteCommonness(text_[rare_index_])) rare_index_ = i;
  }
  second_index_ = rare_index_ == 0 ? text_.size() - 1 : 0;
  for (size_t i = 0; i < text_.size(); ++i) {
    if (i != rare_index_ && ByteCommonness(text_[i]) < ByteCommonness(text_[second_index_])) second_index_ = i;
  }
  if (!ok_ || !skip || literal_) return;
  has_dollar_ = pattern.expr.find('$') != std::string::npos;
  if (!SafeOverWholeText(pattern.expr)) return;
  RE2::Options opts = MatcherOptions();
  opts.set_never_nl(true);
  auto text_re = std::make_unique<RE2>("(?m)" + pattern.expr, opts);
  if (text_re->ok()) text_re_ = std::move(text_re);
}

bool ContentMatcher::MatchLine(std::string_view line) const {
  if (literal_) {
    return text_.empty() || memmem(line.data(), line.size(), text_.data(), text_.size()) != nullptr;
  }
  return RE2::PartialMatch(line, *line_re_);
}

bool ContentMatcher::CanSkip(std::string_view data) const {
  if (literal_) return !text_.empty();
  if (text_re_ == nullptr) return false;
  // Over the whole text "$" does not match before the CR of a CR LF line end,
  // while over the line (whose CR is dropped) it does.
  return !(has_dollar_ && memchr(data.data(), '\r', data.size()) != nullptr);
}

size_t ContentMatcher::NextCandidate(std::string_view data, size_t pos) const {
  if (literal_) return FindLiteral(data, pos, text_, rare_index_, second_index_);
  re2::StringPiece text(data.data(), data.size());
  re2::StringPiece match;
  if (!text_re_->Match(text, pos, data.size(), RE2::UNANCHORED, &match, 1)) return std::string_view::npos;
  return match.data() - data.data();
}

ScanEnd ScanContent(const ContentMatcher& matcher, std::string_view data, std::string_view path, int context_lines,
                    ScanRoom room, const std::atomic<bool>* stop, ResultLines* out) {
  const size_t n = data.size();
  const size_t ctx = static_cast<size_t>(std::max(context_lines, 0));
  const bool skip = matcher.CanSkip(data);
  std::deque<QueuedLine> queue;
  size_t pos = 0, num = 0, last_shown = 0, after = 0;
  // Lines that start before clean_until are known not to match.
  size_t clean_until = 0;
  size_t lines_since_check = 0;

  // Adds one result line while the room is not full; false once it is. The
  // line that fills the byte room is kept: whoever commits the lines
  // decides whether it fits.
  std::string line;
  auto full = [&] { return out->size() >= room.lines || out->Bytes() >= room.bytes; };
  auto add = [&](std::string_view l) {
    if (full()) return false;
    out->push_back(l);
    return !full();
  };
  auto add_line = [&](size_t at, char sep, std::string_view text) {
    ResultLine(&line, path, at, sep, text);
    return add(line);
  };
  if (full()) return ScanEnd::kCut;

  while (pos < n) {
    if (++lines_since_check >= 1024) {
      lines_since_check = 0;
      if (stop && stop->load(std::memory_order_relaxed)) return ScanEnd::kStopped;
    }
    if (skip && pos >= clean_until) {
      if (stop && stop->load(std::memory_order_relaxed)) return ScanEnd::kStopped;
      size_t p = matcher.NextCandidate(data, pos);
      clean_until = p == std::string_view::npos ? n : LineStartOf(data, pos, std::min(p, n));
    }
    if (skip && after == 0 && pos < clean_until) {
      // Nothing before the candidate line can show except the context
      // lines just above it.
      if (clean_until == n) break;
      if (clean_until - pos >= kMaxContentLineBytes && HasOverlongLine(data, pos, clean_until)) break;
      size_t skipped = CountLF(data, pos, clean_until);
      if (skipped > ctx) {
        size_t q = clean_until;
        for (size_t i = 0; i < ctx; ++i) q = LineStartOf(data, pos, q - 1);
        num += skipped - ctx;
        pos = q;
        queue.clear();
      }
    }

    const char* nl = static_cast<const char*>(memchr(data.data() + pos, '\n', n - pos));
    size_t end = nl ? nl - data.data() : n;
    if (nl ? end - pos + 1 > kMaxContentLineBytes : end - pos >= kMaxContentLineBytes) break;
    size_t text_end = end;
    if (text_end > pos && data[text_end - 1] == '\r') --text_end;
    std::string_view text = data.substr(pos, text_end - pos);
    bool known_clean = skip && pos < clean_until;
    pos = nl ? end + 1 : n;
    ++num;

    if (!known_clean && matcher.MatchLine(text)) {
      if (ctx > 0) {
        size_t first = queue.empty() ? num : queue.front().num;
        if (last_shown > 0 && last_shown + 1 < first && !add("--")) return ScanEnd::kCut;
        for (const QueuedLine& q : queue) {
          if (q.num <= last_shown) continue;
          if (!add_line(q.num, '-', q.text)) return ScanEnd::kCut;
          last_shown = q.num;
        }
        queue.clear();
      }
      if (!add_line(num, ':', text)) return ScanEnd::kCut;
      last_shown = num;
      after = ctx;
      continue;
    }
    if (ctx == 0) continue;
    if (after > 0) {
      if (num > last_shown) {
        if (!add_line(num, '-', text)) return ScanEnd::kCut;
        last_shown = num;
      }
      --after;
    } else {
      queue.push_back(QueuedLine{num, text});
      if (queue.size() > ctx) queue.pop_front();
    }
  }
  return ScanEnd::kDone;
}

}  // namespace kelvor::localtools::read
