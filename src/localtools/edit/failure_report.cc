#include "localtools/edit/failure_report.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "localtools/edit/text_util.h"
#include "localtools/guard/text.h"

namespace kelvor::localtools::edit {

namespace {

constexpr int kContextLines = 8;

// Share of b's tokens present in the sorted token list of a.
double overlapSorted(const std::vector<std::string_view>& a_sorted, const std::vector<std::string_view>& b) {
  if (a_sorted.empty() || b.empty()) return 0;
  size_t hits = 0;
  for (std::string_view t : b) {
    if (std::binary_search(a_sorted.begin(), a_sorted.end(), t)) ++hits;
  }
  return static_cast<double>(hits) / static_cast<double>(b.size());
}

}  // namespace

double tokenOverlap(std::string_view a, std::string_view b) {
  std::vector<std::string_view> ta = base::Fields(a);
  std::sort(ta.begin(), ta.end());
  return overlapSorted(ta, base::Fields(b));
}

int findBestAnchorLine(const std::vector<std::string>& file_lines, std::string_view needle) {
  std::vector<std::string_view> queries;
  size_t pos = 0;
  while (pos <= needle.size()) {
    size_t lf = needle.find('\n', pos);
    if (lf == std::string_view::npos) lf = needle.size();
    std::string_view q = base::TrimSpace(needle.substr(pos, lf - pos));
    if (!q.empty()) queries.push_back(q);
    pos = lf + 1;
  }
  if (queries.empty()) return -1;

  // The file side is trimmed and tokenised once, not once per needle line.
  struct Candidate {
    int index;
    std::string_view trimmed;
    std::vector<std::string_view> sorted_tokens;
    bool tokenised = false;
  };
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < file_lines.size(); ++i) {
    std::string_view t = base::TrimSpace(file_lines[i]);
    if (!t.empty()) candidates.push_back({static_cast<int>(i), t, {}, false});
  }

  int best = -1;
  double best_score = 0;
  for (std::string_view q : queries) {
    const double w = q.size() > 2 ? 1.0 : 0.25;
    std::vector<std::string_view> q_tokens = base::Fields(q);
    for (Candidate& c : candidates) {
      double score = 0;
      if (c.trimmed == q) {
        score = w;
      } else if (q.size() > 4 && (c.trimmed.find(q) != std::string_view::npos || q.find(c.trimmed) != std::string_view::npos)) {
        score = 0.9 * w;
      } else {
        if (!c.tokenised) {
          c.sorted_tokens = base::Fields(c.trimmed);
          std::sort(c.sorted_tokens.begin(), c.sorted_tokens.end());
          c.tokenised = true;
        }
        double o = overlapSorted(c.sorted_tokens, q_tokens);
        if (o >= 0.4) score = 0.8 * o * w;
      }
      if (score > best_score) {
        best_score = score;
        best = c.index;
      }
    }
  }
  return best;
}

std::string formatEditFailureContext(std::string_view text, std::string_view needle, std::string_view path,
                                     std::string_view short_digest, int edit_index, std::string_view reason) {
  std::vector<std::string> lines = guard::splitLogicalLines(text);
  std::string out = fmt::format("edit_block failed at edit #{} on {} (total {} lines, sha256={}):\n{}", edit_index,
                                path, lines.size(), short_digest, reason);
  int anchor = findBestAnchorLine(lines, needle);
  if (anchor < 0) return out;
  out += fmt::format("\nClosest match around line {}:", anchor + 1);
  int from = std::max(0, anchor - kContextLines);
  int to = std::min(static_cast<int>(lines.size()) - 1, anchor + kContextLines);
  for (int i = from; i <= to; ++i) out += fmt::format("\n{:4d} | {}", i + 1, lines[static_cast<size_t>(i)]);
  return out;
}

}  // namespace kelvor::localtools::edit
