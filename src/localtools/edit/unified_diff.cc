/*
 * Renders a diff with a single hunk. renderSimpleUnifiedDiff strips the common prefix and suffix,
 * keeps up to `context` lines of each, and hands the changed middle to alignMiddle. alignMiddle
 * aligns it with a longest-common-subsequence table or, when that table would be too large, lists
 * all removals and then all additions. DiffLine entries point into the caller's vectors and are
 * used within the same call.
 */
#include "localtools/edit/unified_diff.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace kelvor::localtools::edit {

namespace {

// mark is ' ', '-' or '+'; text points at a line in the old or new vector.
struct DiffLine {
  char mark;
  const std::string* text;
};

// Aligns the changed middles old[ob, ob+n) and new[nb, nb+m) and appends
// their lines to `out`.
void alignMiddle(const std::vector<std::string>& old_lines, size_t ob, size_t n,
                 const std::vector<std::string>& new_lines, size_t nb, size_t m, std::vector<DiffLine>& out) {
  // With one side empty, or too many cells for the table, there is nothing
  // to align: removals first, then additions (the walk below gives the same
  // for an empty side).
  if (n == 0 || m == 0 || static_cast<uint64_t>(n) * m > kMaxDiffTableCells) {
    for (size_t i = 0; i < n; ++i) out.push_back({'-', &old_lines[ob + i]});
    for (size_t j = 0; j < m; ++j) out.push_back({'+', &new_lines[nb + j]});
    return;
  }
  // lcs[i * w + j]: longest common subsequence of old middle from i and new
  // middle from j.
  const size_t w = m + 1;
  // The table has (n+1)(m+1) cells. The last row and column stay 0 as the base case, and the size
  // is bounded by the kMaxDiffTableCells check above.
  std::vector<uint32_t> lcs((n + 1) * w, 0);
  // Filled from the bottom-right so each cell reads only cells already computed.
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      if (old_lines[ob + i] == new_lines[nb + j]) {
        lcs[i * w + j] = lcs[(i + 1) * w + j + 1] + 1;
      } else {
        lcs[i * w + j] = std::max(lcs[(i + 1) * w + j], lcs[i * w + j + 1]);
      }
    }
  }
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    // Matching lines are emitted as context and both sides advance.
    if (i < n && j < m && old_lines[ob + i] == new_lines[nb + j]) {
      out.push_back({' ', &old_lines[ob + i]});
      ++i;
      ++j;
    } else if (j >= m) {
      out.push_back({'-', &old_lines[ob + i++]});
    } else if (i >= n) {
      out.push_back({'+', &new_lines[nb + j++]});
    } else if (lcs[(i + 1) * w + j] > lcs[i * w + j + 1]) {
      out.push_back({'-', &old_lines[ob + i++]});
    } else {
      out.push_back({'+', &new_lines[nb + j++]});
    }
  }
}

}  // namespace

std::string renderSimpleUnifiedDiff(std::string_view old_name, std::string_view new_name,
                                    const std::vector<std::string>& old_lines, int context,
                                    const std::vector<std::string>& new_lines) {
  const size_t old_count = old_lines.size();
  const size_t new_count = new_lines.size();
  // A negative context is treated as 0.
  const size_t ctx = context < 0 ? 0 : static_cast<size_t>(context);

  size_t prefix = 0;
  while (prefix < old_count && prefix < new_count && old_lines[prefix] == new_lines[prefix]) ++prefix;
  size_t suffix = 0;
  // The bound keeps the suffix from overlapping the prefix. For old [a b a] and new [a a], the
  // prefix is 1 and the suffix 1, leaving the middles [b] and [].
  while (suffix < old_count - prefix && suffix < new_count - prefix &&
         old_lines[old_count - 1 - suffix] == new_lines[new_count - 1 - suffix]) {
    ++suffix;
  }

  std::vector<DiffLine> lines;
  const size_t lead_from = prefix > ctx ? prefix - ctx : 0;
  for (size_t i = lead_from; i < prefix; ++i) lines.push_back({' ', &old_lines[i]});
  alignMiddle(old_lines, prefix, old_count - suffix - prefix, new_lines, prefix, new_count - suffix - prefix, lines);
  const size_t trail_from = old_count - suffix;
  const size_t trail_end = std::min(trail_from + ctx, old_count);
  for (size_t i = trail_from; i < trail_end; ++i) lines.push_back({' ', &old_lines[i]});

  // The prefix is shared, so the hunk starts at the same line on both sides.
  const int64_t start = static_cast<int64_t>(lead_from) + 1;
  const int64_t old_len = std::max<int64_t>(static_cast<int64_t>(trail_end) - (start - 1), 0);
  const int64_t new_len =
      std::max<int64_t>(old_len + static_cast<int64_t>(new_count) - static_cast<int64_t>(old_count), 0);

  std::string out =
      fmt::format("--- {}\n+++ {}\n@@ -{},{} +{},{} @@\n", old_name, new_name, start, old_len, start, new_len);
  // Two extra bytes per line cover the mark and the newline.
  size_t size = out.size();
  for (const DiffLine& l : lines) size += l.text->size() + 2;
  out.reserve(size);
  for (const DiffLine& l : lines) {
    out += l.mark;
    out += *l.text;
    out += '\n';
  }
  return out;
}

}  // namespace kelvor::localtools::edit
