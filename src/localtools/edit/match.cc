#include "localtools/edit/match.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "localtools/edit/indent.h"
#include "localtools/edit/text_util.h"

namespace kelvor::localtools::edit {

using base::Error;
using base::Result;

namespace {

constexpr size_t kAmbiguousLinesListed = 10;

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
  resolvedByteSpan s;
  s.editIndex = edit_index;
  s.startByte = src.lineStarts[first];
  s.endByte = src.lineStarts[first + k - 1] + src.lines[first + k - 1].size();
  s.startLine = static_cast<int>(first) + 1;
  s.endLine = static_cast<int>(first + k);
  s.replacement = std::move(replacement);
  s.tier = std::string(tier);
  return s;
}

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

}  // namespace

EditSource::EditSource(std::string_view normalized) : text(normalized), lines(splitLines(normalized)) {
  lineStarts.reserve(lines.size());
  size_t offset = 0;
  for (std::string_view line : lines) {
    lineStarts.push_back(offset);
    offset += line.size() + 1;
  }
}

int EditSource::LineOf(size_t offset) const {
  auto it = std::upper_bound(lineStarts.begin(), lineStarts.end(), offset);
  return static_cast<int>(it - lineStarts.begin());
}

Result<ResolvedEdit> resolveSingleEdit3Tier(const EditSource& src, int expected, std::string_view old_text,
                                            std::string_view new_text, int edit_index) {
  // An empty needle occurs everywhere; callers refuse it before, and the
  // matcher never searches for it.
  if (old_text.empty()) return noMatch();

  // Tier "exact".
  std::vector<size_t> offsets;
  for (size_t pos = 0;;) {
    size_t at = src.text.find(old_text, pos);
    if (at == std::string_view::npos) break;
    offsets.push_back(at);
    pos = at + old_text.size();
  }
  if (!offsets.empty()) {
    const int found = static_cast<int>(offsets.size());
    if (found != expected) {
      std::vector<int> lines;
      for (size_t i = 0; i < offsets.size() && i < kAmbiguousLinesListed; ++i) lines.push_back(src.LineOf(offsets[i]));
      return Error::New(fmt::format(
          "[ERR_EDIT_AMBIGUOUS] expected {} occurrence(s) of old_string, found {} at lines {}; add surrounding "
          "context or set expected_replacements={}",
          expected, found, formatIntList(lines), found));
    }
    const int lf_in_old = static_cast<int>(std::count(old_text.begin(), old_text.end(), '\n'));
    std::vector<resolvedByteSpan> spans;
    for (size_t at : offsets) {
      resolvedByteSpan s;
      s.editIndex = edit_index;
      s.startByte = at;
      s.endByte = at + old_text.size();
      s.startLine = src.LineOf(at);
      s.endLine = s.startLine + lf_in_old;
      s.replacement = std::string(new_text);
      s.tier = std::string(kTierExact);
      spans.push_back(std::move(s));
    }
    return fromSpans(std::move(spans), kTierExact);
  }

  std::vector<std::string_view> old_lines = splitLines(old_text);
  const size_t k = old_lines.size();
  const size_t n = src.lines.size();
  if (n < k) return noMatch();

  // Tier "trailing_ws_normalized": non-overlapping windows, left to right.
  std::vector<std::string_view> old_rtrimmed(k);
  for (size_t i = 0; i < k; ++i) old_rtrimmed[i] = base::TrimRight(old_lines[i], " \t");
  std::vector<size_t> windows;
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
  if (!windows.empty()) {
    const int found = static_cast<int>(windows.size());
    if (found != expected) {
      std::vector<int> lines;
      for (size_t w : windows) lines.push_back(static_cast<int>(w) + 1);
      return Error::New(fmt::format(
          "[ERR_EDIT_AMBIGUOUS] expected {} occurrence(s) (trailing-whitespace normalized), found {} at lines {}; "
          "provide more context or set expected_replacements={}",
          expected, found, formatIntList(lines), found));
    }
    std::vector<resolvedByteSpan> spans;
    for (size_t w : windows) spans.push_back(lineSpan(src, w, k, edit_index, std::string(new_text), kTierTrailingWs));
    return fromSpans(std::move(spans), kTierTrailingWs);
  }

  // Tier "indent_aligned": one block only, and a quote with some content.
  const bool has_content =
      std::any_of(old_lines.begin(), old_lines.end(), [](std::string_view l) { return !base::IsBlank(l); });
  if (expected == 1 && has_content) {
    std::vector<int> candidates = findIndentAlignedMatches(src.lines, old_lines);
    if (candidates.size() > 1) {
      std::vector<int> lines;
      for (int c : candidates) lines.push_back(c + 1);
      return Error::New(fmt::format(
          "[ERR_EDIT_AMBIGUOUS] ambiguous indentation-aligned match: found {} candidate blocks at lines {}; include "
          "more surrounding context",
          candidates.size(), formatIntList(lines)));
    }
    if (candidates.size() == 1) {
      const size_t first = static_cast<size_t>(candidates[0]);
      std::vector<std::string_view> window(src.lines.begin() + static_cast<long>(first),
                                           src.lines.begin() + static_cast<long>(first + k));
      auto reindented = reindentReplacement(src.lines, window, old_lines, splitLines(new_text));
      if (!reindented.ok()) return reindented.error();
      std::vector<resolvedByteSpan> spans;
      spans.push_back(lineSpan(src, first, k, edit_index, joinLines(*reindented), kTierIndentAligned));
      return fromSpans(std::move(spans), kTierIndentAligned);
    }
  }
  return noMatch();
}

std::optional<std::string_view> parseLineNumberPrefix(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  size_t digits = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    ++i;
    ++digits;
  }
  if (digits < 1 || digits > 7) return std::nullopt;
  if (i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size() || line[i] != '|') return std::nullopt;
  ++i;
  if (i < line.size() && line[i] == ' ') ++i;
  return line.substr(i);
}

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
  if (prefixed == 0) return std::string(text);
  if (prefixed == non_blank) return stripAllLineNumberPrefixes(text).text;
  return Error::New(
      "detected read_file line-number prefixes (e.g. '42 | ') on old_string and only some lines of new_string; remove "
      "'N | ' line-number prefixes from both old_string and new_string");
}

Result<ResolvedEdit> resolveSingleEditWithPrefixRecovery(const EditSource& src, int expected,
                                                         std::string_view old_text, std::string_view new_text,
                                                         int edit_index) {
  auto first = resolveSingleEdit3Tier(src, expected, old_text, new_text, edit_index);
  if (first.ok()) return first;
  StrippedPrefixes stripped = stripAllLineNumberPrefixes(old_text);
  // Prefixes with nothing after them would leave an empty needle.
  if (!stripped.allPrefixed || stripped.text.empty()) return first;
  auto replacement = normalizeReplacementLineNumberPrefixes(new_text);
  if (!replacement.ok()) return replacement.error();
  auto second = resolveSingleEdit3Tier(src, expected, stripped.text, *replacement, edit_index);
  if (!second.ok()) return second;
  second->tier += kTierPrefixSuffix;
  for (auto& s : second->spans) s.tier += kTierPrefixSuffix;
  return second;
}

}  // namespace kelvor::localtools::edit
