/*
 * Finds where one quoted old text sits in a file's unedited text and builds the byte spans that
 * replace it. resolve3Tier first runs the exact search on the raw text; only when that finds
 * nothing does it take the line table, built at most once by LazyEditSource, for the
 * trailing-whitespace and indentation tiers. Each placement is a list of resolvedByteSpan (byte
 * range, 1-based lines, replacement, tier) that fromSpans gathers into a ResolvedEdit. If every
 * tier fails and each non-blank quote line has a read_file line-number prefix, the prefixes are
 * stripped and the tiers run again with a marked tier name.
 */
#include "localtools/edit/match.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.h"
#include "localtools/edit/indent.h"
#include "localtools/edit/text_util.h"

namespace kelvor::localtools::edit {

using base::Error;
using base::Result;

namespace {

// Caps how many line numbers the exact tier's ambiguity message lists, however many occurrences
// were found.
constexpr size_t kAmbiguousLinesListed = 10;

// Each LF ends a part, so the result is never empty: "" gives [""], "a\nb" gives ["a","b"] and
// "a\n" gives ["a",""].
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
}

// The inverse of splitLines: parts are joined by LF with no final LF added, so an empty vector
// gives "".
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The span covering whole lines [first, first + k).
resolvedByteSpan lineSpan(const EditSource& src, size_t first, size_t k, int edit_index, std::string replacement,
                          std::string_view tier) {
  // The end stops after the last line's content and leaves its LF out. For lines "ab","cd" with
  // first=0 and k=2, startByte is 0, endByte is 3+2=5, and the lines are 1 to 2.
  resolvedByteSpan s;
  s.editIndex = edit_index;
  s.startByte = src.LineStart(first);
  s.endByte = src.LineStart(first + k - 1) + src.lines[first + k - 1].size();
  s.startLine = static_cast<int>(first) + 1;
  s.endLine = static_cast<int>(first + k);
  s.replacement = std::move(replacement);
  s.tier = std::string(tier);
  return s;
}

// Needs at least one span; the edit's line range is the first block's, and count is the number of
// blocks.
ResolvedEdit fromSpans(std::vector<resolvedByteSpan> spans, std::string_view tier) {
  ResolvedEdit r;
  r.tier = std::string(tier);
  r.startLine = spans.front().startLine;
  r.endLine = spans.front().endLine;
  r.count = static_cast<int>(spans.size());
  r.spans = std::move(spans);
  return r;
}

Error noMatch() { return Error::New("[ERR_EDIT_NO_MATCH] old_string not found"); }

// 1-based line numbers of ascending offsets, counted as they come: the exact
// tier needs no line table.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  // Offsets must not decrease: only the LFs between the last offset asked and this one are
  // counted. In "a\nb\nc", At(2) gives 2, then At(4) gives 3.
  int At(size_t offset) {
    line_ += static_cast<int>(
        std::count(text_.begin() + static_cast<long>(counted_), text_.begin() + static_cast<long>(offset), '\n'));
    counted_ = offset;
    return line_;
  }

 private:
  std::string_view text_;
  size_t counted_ = 0;
  int line_ = 1;
};

// Tier "exact"; nothing when the old text does not occur at all.
std::optional<Result<ResolvedEdit>> exactTier(std::string_view text, int expected, std::string_view old_text,
                                              std::string_view new_text, int edit_index) {
  // Only as many offsets are kept as a result or the message can use.
  const size_t kept = std::max(static_cast<size_t>(expected), kAmbiguousLinesListed);
  std::vector<size_t> offsets;
  int found = 0;
  for (size_t pos = 0;;) {
    // The search resumes after each match, so occurrences never overlap: "aa" occurs twice in
    // "aaaa", not three times.
    size_t at = text.find(old_text, pos);
    if (at == std::string_view::npos) break;
    if (offsets.size() < kept) offsets.push_back(at);
    // The count saturates at INT32_MAX instead of wrapping, so found stays comparable with
    // expected.
    if (found < INT32_MAX) ++found;
    pos = at + old_text.size();
  }
  // Only zero occurrences lets the forgiving tiers run; any other mismatch ends the edit with the
  // ambiguity error.
  if (found == 0) return std::nullopt;
  LineCounter lines(text);
  if (found != expected) {
    std::vector<int> listed;
    for (size_t i = 0; i < offsets.size() && i < kAmbiguousLinesListed; ++i) listed.push_back(lines.At(offsets[i]));
    return Error::New(fmt::format(
        "[ERR_EDIT_AMBIGUOUS] expected {} occurrence(s) of old_string, found {} at lines {}; add surrounding "
        "context or set expected_replacements={}",
        expected, found, FormatIntList(listed), found));
  }
  const int lf_in_old = static_cast<int>(std::count(old_text.begin(), old_text.end(), '\n'));
  std::vector<resolvedByteSpan> spans;
  spans.reserve(offsets.size());
  for (size_t at : offsets) {
    resolvedByteSpan s;
    s.editIndex = edit_index;
    s.startByte = at;
    s.endByte = at + old_text.size();
    s.startLine = lines.At(at);
    s.endLine = s.startLine + lf_in_old;
    s.replacement = std::string(new_text);
    s.tier = std::string(kTierExact);
    spans.push_back(std::move(s));
  }
  return fromSpans(std::move(spans), kTierExact);
}

// A text ending in LF without that LF; `ended` says whether it had one.
std::string_view withoutFinalLF(std::string_view text, bool* ended) {
  *ended = !text.empty() && text.back() == '\n';
  // Only one LF is dropped; "a\n\n" becomes "a\n".
  return *ended ? text.substr(0, text.size() - 1) : text;
}

// The two forgiving tiers, after the exact one found nothing.
Result<ResolvedEdit> forgivingTiers(const EditSource& src, int expected, std::string_view old_text,
                                    std::string_view new_text, int edit_index) {
  // A quote of whole lines ends with LF: that LF ends its last line, and the
  // quote is matched against whole lines of the file. One final LF of the
  // new text ends its last line the same way, so the window's own line
  // ending (an LF, or the end of the file) stays as it was.
  bool whole_lines = false;
  // Both "a\nb\n" and "a\nb" give lines ["a","b"]; only the first sets whole_lines.
  std::vector<std::string_view> old_lines = splitLines(withoutFinalLF(old_text, &whole_lines));
  bool new_ended = false;
  // The new text's final LF is dropped only for a whole-line quote, where the window keeps its own
  // line ending.
  const std::string_view new_body = whole_lines ? withoutFinalLF(new_text, &new_ended) : new_text;
  // An empty replacement of whole lines removes them with their line feed.
  const bool removes_lines = whole_lines && new_text.empty();
  const size_t k = old_lines.size();
  // For a whole-line quote, n leaves out the empty part after the file's final LF, so that part
  // can never be matched.
  const size_t n = whole_lines ? src.WholeLines() : src.lines.size();
  if (n < k) return noMatch();

  auto span = [&](size_t first, std::string replacement, std::string_view tier) {
    resolvedByteSpan s = lineSpan(src, first, k, edit_index, std::move(replacement), tier);
    // The removal takes the LF after the window's last line when another part follows it. In
    // "a\nb\n" (parts "a","b",""), removing "b\n" makes first=1 and k=1; 2 < 3, so the LF goes too
    // and "a\n" is left.
    if (removes_lines && first + k < src.lines.size()) ++s.endByte;
    return s;
  };

  // Tier "trailing_ws_normalized": non-overlapping windows, left to right.
  std::vector<std::string_view> old_rtrimmed(k);
  for (size_t i = 0; i < k; ++i) old_rtrimmed[i] = base::TrimRight(old_lines[i], " \t");
  std::vector<size_t> windows;
  // After a match the scan jumps past the whole window, so windows never overlap; otherwise it
  // moves on by one line.
  for (size_t w = 0; w + k <= n;) {
    bool same = true;
    for (size_t i = 0; i < k && same; ++i) same = base::TrimRight(src.lines[w + i], " \t") == old_rtrimmed[i];
    if (same) {
      windows.push_back(w);
      w += k;
    } else {
      ++w;
    }
  }
  // A mismatched count here is an error; it does not fall through to the indentation tier.
  if (!windows.empty()) {
    const int found = static_cast<int>(windows.size());
    if (found != expected) {
      std::vector<int> lines;
      for (size_t w : windows) lines.push_back(static_cast<int>(w) + 1);
      return Error::New(fmt::format(
          "[ERR_EDIT_AMBIGUOUS] expected {} occurrence(s) (trailing-whitespace normalized), found {} at lines {}; "
          "provide more context or set expected_replacements={}",
          expected, found, FormatIntList(lines), found));
    }
    std::vector<resolvedByteSpan> spans;
    for (size_t w : windows) spans.push_back(span(w, std::string(new_body), kTierTrailingWs));
    return fromSpans(std::move(spans), kTierTrailingWs);
  }

  // Tier "indent_aligned": one block only, and a quote with some content.
  const bool has_content =
      std::any_of(old_lines.begin(), old_lines.end(), [](std::string_view l) { return !base::IsBlank(l); });
  // The indentation tier only places a single block, and a quote of blank lines alone never
  // reaches it.
  if (expected == 1 && has_content) {
    std::vector<int> candidates =
        findIndentAlignedMatches(std::span<const std::string_view>(src.lines).first(n), old_lines);
    if (candidates.size() > 1) {
      std::vector<int> lines;
      for (int c : candidates) lines.push_back(c + 1);
      return Error::New(fmt::format(
          "[ERR_EDIT_AMBIGUOUS] ambiguous indentation-aligned match: found {} candidate blocks at lines {}; include "
          "more surrounding context",
          candidates.size(), FormatIntList(lines)));
    }
    if (candidates.size() == 1) {
      const size_t first = static_cast<size_t>(candidates[0]);
      std::vector<std::string_view> window(src.lines.begin() + static_cast<long>(first),
                                           src.lines.begin() + static_cast<long>(first + k));
      std::string replacement;
      // A removal keeps the empty replacement and skips re-indenting; span() then also takes the
      // line feed.
      if (!removes_lines) {
        // Gets the file's lines, the matched window, the quote's lines and the new lines; its
        // error is returned as it stands.
        auto reindented = reindentReplacement(src.lines, window, old_lines, splitLines(new_body));
        if (!reindented.ok()) return reindented.error();
        replacement = joinLines(*reindented);
      }
      std::vector<resolvedByteSpan> spans;
      spans.push_back(span(first, std::move(replacement), kTierIndentAligned));
      return fromSpans(std::move(spans), kTierIndentAligned);
    }
  }
  return noMatch();
}

Result<ResolvedEdit> resolve3Tier(LazyEditSource& src, int expected, std::string_view old_text,
                                  std::string_view new_text, int edit_index) {
  // An empty needle occurs everywhere; callers refuse it before, and the
  // matcher never searches for it.
  if (old_text.empty()) return noMatch();
  // The exact tier works on the raw text, so the line table is built only when the forgiving tiers
  // run.
  if (auto exact = exactTier(src.text(), expected, old_text, new_text, edit_index)) return std::move(*exact);
  return forgivingTiers(src.lines(), expected, old_text, new_text, edit_index);
}

}  // namespace

// The parts are views into `normalized`, which must outlive this source.
EditSource::EditSource(std::string_view normalized) : text(normalized), lines(splitLines(normalized)) {}

size_t EditSource::WholeLines() const {
  if (text.empty()) return 0;
  // "" gives 0, "a" gives 1, and "a\n" (parts "a","") also gives 1.
  return text.back() == '\n' ? lines.size() - 1 : lines.size();
}

const EditSource& LazyEditSource::lines() {
  // A borrowed source is used as is; otherwise the split is built on the first call and reused
  // afterwards.
  if (borrowed_ != nullptr) return *borrowed_;
  if (!owned_) owned_.emplace(text_);
  return *owned_;
}

Result<ResolvedEdit> resolveSingleEdit3Tier(const EditSource& src, int expected, std::string_view old_text,
                                            std::string_view new_text, int edit_index) {
  // Wrapping the already split source means resolve3Tier never splits the text again.
  LazyEditSource lazy(src);
  return resolve3Tier(lazy, expected, old_text, new_text, edit_index);
}

// "  42 | x" and "42|x" both give "x"; "12345678 | x" (eight digits) and "x" give nothing.
std::optional<std::string_view> parseLineNumberPrefix(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  size_t digits = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    ++i;
    ++digits;
  }
  // Lines with no digits or more than seven are not taken as prefixed.
  if (digits < 1 || digits > 7) return std::nullopt;
  if (i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size() || line[i] != '|') return std::nullopt;
  ++i;
  if (i < line.size() && line[i] == ' ') ++i;
  return line.substr(i);
}

// Blank lines come back empty, losing their white space, and non-blank lines without a prefix are
// kept as they are; a final LF survives because splitLines yields a last empty part.
StrippedPrefixes stripAllLineNumberPrefixes(std::string_view text) {
  StrippedPrefixes out;
  size_t non_blank = 0, prefixed = 0;
  std::vector<std::string> lines;
  for (std::string_view line : splitLines(text)) {
    if (base::IsBlank(line)) {
      lines.emplace_back();
      continue;
    }
    ++non_blank;
    if (auto content = parseLineNumberPrefix(line)) {
      ++prefixed;
      lines.emplace_back(*content);
    } else {
      lines.emplace_back(line);
    }
  }
  // A text of only blank lines is never called all prefixed.
  out.allPrefixed = non_blank > 0 && prefixed == non_blank;
  out.text = joinLines(lines);
  return out;
}

Result<std::string> normalizeReplacementLineNumberPrefixes(std::string_view text) {
  size_t non_blank = 0, prefixed = 0;
  for (std::string_view line : splitLines(text)) {
    if (base::IsBlank(line)) continue;
    ++non_blank;
    if (parseLineNumberPrefix(line)) ++prefixed;
  }
  // With no prefixed line the text is returned byte for byte, blank lines' white space included.
  if (prefixed == 0) return std::string(text);
  if (prefixed == non_blank) return stripAllLineNumberPrefixes(text).text;
  return Error::New(
      "detected read_file line-number prefixes (e.g. '42 | ') on old_string and only some lines of new_string; remove "
      "'N | ' line-number prefixes from both old_string and new_string");
}

Result<ResolvedEdit> resolveSingleEditWithPrefixRecovery(const EditSource& src, int expected, std::string_view old_text,
                                                         std::string_view new_text, int edit_index) {
  LazyEditSource lazy(src);
  return resolveSingleEditWithPrefixRecovery(lazy, expected, old_text, new_text, edit_index);
}

Result<ResolvedEdit> resolveSingleEditWithPrefixRecovery(LazyEditSource& src, int expected, std::string_view old_text,
                                                         std::string_view new_text, int edit_index) {
  auto first = resolve3Tier(src, expected, old_text, new_text, edit_index);
  // A placement found without stripping is kept; the stripped retry is never tried.
  if (first.ok()) return first;
  StrippedPrefixes stripped = stripAllLineNumberPrefixes(old_text);
  // Prefixes with nothing after them would leave an empty needle.
  if (!stripped.allPrefixed || stripped.text.empty()) return first;
  auto replacement = normalizeReplacementLineNumberPrefixes(new_text);
  // A new text where only some lines are prefixed ends the edit, even though the old text could be
  // placed once stripped.
  if (!replacement.ok()) return replacement.error();
  auto second = resolve3Tier(src, expected, stripped.text, *replacement, edit_index);
  // The retry's error replaces the first one.
  if (!second.ok()) return second;
  // The suffix goes on the edit and on every span, e.g. "exact+line_prefix_stripped".
  second->tier += kTierPrefixSuffix;
  for (auto& s : second->spans) s.tier += kTierPrefixSuffix;
  return second;
}

}  // namespace kelvor::localtools::edit
