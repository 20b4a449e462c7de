// The edit failure report as it was first built: every needle line scored
// against every file line, in order. Kept only as the reference that the
// indexed search is compared with; not built into the program.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "localtools/edit/failure_report.h"

namespace kelvor::localtools::edit::reference {

// Splits the needle on '\n', trims each piece and keeps the non-blank ones as queries. Every query
// is then scored against every non-blank file line, and the function returns the 0-based index of
// the highest score, or -1 when there is no query or nothing scores above zero. Because the
// comparison is strict, the earliest winner stays: first in query order, then in line order.
inline int findBestAnchorLine(const std::vector<std::string>& file_lines, std::string_view needle) {
  std::vector<std::string_view> queries;
  for (size_t start = 0, i = 0; i <= needle.size(); ++i) {
    if (i < needle.size() && needle[i] != '\n') continue;
    if (std::string_view q = base::TrimSpace(needle.substr(start, i - start)); !q.empty()) queries.push_back(q);
    start = i + 1;
  }
  if (queries.empty()) return -1;
  int best = -1;
  double best_score = 0;
  for (std::string_view q : queries) {
    // Queries of 1–2 bytes weigh a quarter. An exact hit scores w, and mutual containment needs a
    // query over 4 bytes and scores 0.9w. Failing those, a token overlap of at least 0.4 scores
    // 0.8·overlap·w, so half the tokens of a long query give 0.4.
    const double w = q.size() > 2 ? 1.0 : 0.25;
    for (size_t i = 0; i < file_lines.size(); ++i) {
      const std::string_view t = base::TrimSpace(file_lines[i]);
      if (t.empty()) continue;
      double score = 0;
      if (t == q) {
        score = w;
      } else if (q.size() > 4 && (t.find(q) != std::string_view::npos || q.find(t) != std::string_view::npos)) {
        score = 0.9 * w;
      } else {
        double o = tokenOverlap(t, q);
        if (o >= 0.4) score = 0.8 * o * w;
      }
      if (score > best_score) {
        best_score = score;
        best = static_cast<int>(i);
      }
    }
  }
  return best;
}

inline std::string formatEditFailureContext(std::string_view text, std::string_view needle, std::string_view path,
                                            std::string_view short_digest, int edit_index, std::string_view reason) {
  std::vector<std::string> lines = base::splitLogicalLines(text);
  std::string out = fmt::format("edit_block failed at edit #{} on {} (total {} lines, sha256={}):\n{}", edit_index,
                                path, lines.size(), short_digest, reason);
  int anchor = reference::findBestAnchorLine(lines, needle);
  if (anchor < 0) return out;
  out += fmt::format("\nClosest match around line {}:", anchor + 1);
  // The excerpt runs up to 8 lines each side of the anchor, clipped to the file, with 1-based
  // numbers right-aligned in at least 4 columns.
  int from = std::max(0, anchor - 8);
  int to = std::min(static_cast<int>(lines.size()) - 1, anchor + 8);
  for (int i = from; i <= to; ++i) out += fmt::format("\n{:4d} | {}", i + 1, lines[static_cast<size_t>(i)]);
  return out;
}

}  // namespace kelvor::localtools::edit::reference
