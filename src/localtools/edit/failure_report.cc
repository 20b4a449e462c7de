#include "localtools/edit/failure_report.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"
#include "localtools/edit/failure_report_automaton.h"

namespace kelvor::localtools::edit {

namespace {

constexpr int kContextLines = 8;
// Query text given to one substring automaton (about 17 MiB of tables); a
// longer needle takes one more pass over the file per automaton.
constexpr size_t kAutomatonChunkBytes = 128u << 10;

// Share of b's tokens present in the sorted token list of a.
double overlapSorted(const std::vector<std::string_view>& a_sorted, const std::vector<std::string_view>& b) {
  if (a_sorted.empty() || b.empty()) return 0;
  size_t hits = 0;
  for (std::string_view t : b) {
    if (std::binary_search(a_sorted.begin(), a_sorted.end(), t)) ++hits;
  }
  return static_cast<double>(hits) / static_cast<double>(b.size());
}

// The file's lines as the anchor search walks them: forEach(fn) calls
// fn(index, trimmed) for every line not blank, in order, until fn returns
// false.
class TextLines {
 public:
  // The logical lines of `text`: one final LF does not start another line.
  explicit TextLines(std::string_view text) : text_(text) {}
  template <class Fn>
  void forEach(Fn&& fn) const {
    int index = 0;
    for (size_t pos = 0; pos < text_.size(); ++index) {
      size_t lf = text_.find('\n', pos);
      if (lf == std::string_view::npos) lf = text_.size();
      std::string_view t = base::TrimSpace(text_.substr(pos, lf - pos));
      if (!t.empty() && !fn(index, t)) return;
      pos = lf + 1;
    }
  }

 private:
  std::string_view text_;
};

class VectorLines {
 public:
  explicit VectorLines(const std::vector<std::string>& lines) : lines_(lines) {}
  template <class Fn>
  void forEach(Fn&& fn) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
      std::string_view t = base::TrimSpace(lines_[i]);
      if (!t.empty() && !fn(static_cast<int>(i), t)) return;
    }
  }

 private:
  const std::vector<std::string>& lines_;
};

// The closest-line search. Each needle line (a query) scores every file line
// in order, and the file line with the highest score wins, the earliest
// (query first, then file line) among equal scores; so a query equal to an
// earlier one can never win, and once a score is reached no query whose
// weight cannot beat it needs looking at. What a query can still reach is
// looked up, not scanned: its first equal line from one pass over the file
// for all queries, its first line in a containment relation from a suffix
// automaton of the queries run over the file, its best token overlap from
// the posting lists of the queries' tokens. The result is the same as that
// of scoring every pair.
template <class Lines>
class AnchorSearch {
 public:
  AnchorSearch(const Lines& lines, std::string_view needle) : lines_(lines) {
    std::unordered_set<std::string_view> seen;
    size_t pos = 0;
    while (pos <= needle.size()) {
      size_t lf = needle.find('\n', pos);
      if (lf == std::string_view::npos) lf = needle.size();
      std::string_view q = base::TrimSpace(needle.substr(pos, lf - pos));
      if (!q.empty() && seen.insert(q).second) queries_.push_back(q);
      pos = lf + 1;
    }
  }

  int Run() {
    if (queries_.empty()) return -1;
    findEqualLines();
    int best = -1;
    double best_score = 0;
    for (size_t qi = 0; qi < queries_.size(); ++qi) {
      const std::string_view q = queries_[qi];
      const double w = weight(q);
      if (!(w > best_score)) continue;
      if (equal_[qi] >= 0) {
        best = equal_[qi];
        best_score = w;
        if (best_score >= 1.0) break;  // nothing scores above a long exact hit
        continue;
      }
      if (q.size() > 4) {
        // Containment scores 0.9 of the weight; token overlap at most 0.8.
        if (!(0.9 * w > best_score)) continue;
        if (int line = containingLine(qi); line >= 0) {
          best = line;
          best_score = 0.9 * w;
          continue;
        }
      }
      if (auto [line, score] = bestOverlap(qi, w, best_score); line >= 0) {
        best = line;
        best_score = score;
      }
    }
    return best;
  }

 private:
  static double weight(std::string_view q) { return q.size() > 2 ? 1.0 : 0.25; }

  // equal_[q]: the first file line equal to query q, or -1.
  void findEqualLines() {
    equal_.assign(queries_.size(), -1);
    std::unordered_map<std::string_view, size_t> index;
    for (size_t i = 0; i < queries_.size(); ++i) index.emplace(queries_[i], i);
    size_t missing = queries_.size();
    lines_.forEach([&](int line, std::string_view t) {
      auto it = index.find(t);
      if (it == index.end() || equal_[it->second] >= 0) return true;
      equal_[it->second] = line;
      // The first query equal to a line with full weight settles the search.
      if (it->second == 0 && weight(t) >= 1.0) return false;
      return --missing > 0;
    });
  }

  // The first file line that contains query qi or is contained in it.
  int containingLine(size_t qi) {
    if (contained_.empty()) contained_.assign(queries_.size(), kUnknown);
    if (contained_[qi] == kUnknown) findContainingLines(qi);
    return contained_[qi];
  }

  // Fills contained_ for qi and the queries after it that may need it, as
  // many as one automaton takes, in one pass over the file.
  void findContainingLines(size_t from) {
    // A needle line too long for an automaton of its own is compared line
    // by line.
    if (const std::string_view q = queries_[from]; q.size() >= kAutomatonChunkBytes) {
      contained_[from] = -1;
      lines_.forEach([&](int line, std::string_view t) {
        if (t.find(q) == std::string_view::npos && q.find(t) == std::string_view::npos) return true;
        contained_[from] = line;
        return false;
      });
      return;
    }
    std::vector<size_t> chunk;
    std::vector<std::string_view> texts;
    size_t bytes = 0;
    for (size_t j = from; j < queries_.size(); ++j) {
      const std::string_view q = queries_[j];
      if (q.size() <= 4 || q.size() >= kAutomatonChunkBytes || equal_[j] >= 0 || contained_[j] != kUnknown) continue;
      if (!chunk.empty() && bytes + q.size() > kAutomatonChunkBytes) break;
      chunk.push_back(j);
      texts.push_back(q);
      bytes += q.size() + 1;
    }
    for (size_t j : chunk) contained_[j] = -1;
    SubstringAutomaton automaton(texts);
    size_t missing = chunk.size();
    std::vector<size_t> found;
    lines_.forEach([&](int line, std::string_view t) {
      found.clear();
      automaton.Scan(t, &found);
      for (size_t k : found) {
        int& slot = contained_[chunk[k]];
        if (slot < 0) {
          slot = line;
          --missing;
        }
      }
      return missing > 0;
    });
  }

  // The best token-overlap score of query qi that beats `floor`, with the
  // first file line reaching it; -1 when none does.
  std::pair<int, double> bestOverlap(size_t qi, double w, double floor) {
    const std::vector<std::string_view> tokens = base::Fields(queries_[qi]);
    const size_t n = tokens.size();
    // The fewest shared tokens that score (o at least 0.4) above the floor.
    size_t need = 0;
    for (size_t h = 1; h <= n && need == 0; ++h) {
      const double o = static_cast<double>(h) / static_cast<double>(n);
      if (o >= 0.4 && 0.8 * o * w > floor) need = h;
    }
    if (need == 0) return {-1, 0};
    buildPostings();

    struct Token {
      const std::vector<uint32_t>* lines;
      size_t count;  // how often the query holds it
    };
    std::unordered_map<std::string_view, size_t> counts;
    for (std::string_view t : tokens) ++counts[t];
    std::vector<Token> distinct;
    for (const auto& [text, count] : counts) distinct.push_back({&postings_[token_ids_.at(text)], count});
    std::sort(distinct.begin(), distinct.end(),
              [](const Token& a, const Token& b) { return a.lines->size() < b.lines->size(); });

    // A line sharing `need` tokens holds at least one of the rarest tokens
    // that make up n - need + 1 of the query's: only those lines are counted.
    size_t prefix = 0, covered = 0;
    while (covered < n - need + 1) covered += distinct[prefix++].count;
    std::vector<std::pair<uint32_t, size_t>> partial;
    for (size_t i = 0; i < prefix; ++i) {
      for (uint32_t line : *distinct[i].lines) partial.emplace_back(line, distinct[i].count);
    }
    std::sort(partial.begin(), partial.end());

    int best_line = -1;
    size_t best_hits = 0;
    for (size_t i = 0; i < partial.size();) {
      const uint32_t line = partial[i].first;
      size_t hits = 0;
      for (; i < partial.size() && partial[i].first == line; ++i) hits += partial[i].second;
      for (size_t k = prefix; k < distinct.size(); ++k) {
        if (std::binary_search(distinct[k].lines->begin(), distinct[k].lines->end(), line)) hits += distinct[k].count;
      }
      if (hits > best_hits) {
        best_hits = hits;
        best_line = static_cast<int>(line);
      }
    }
    if (best_hits < need) return {-1, 0};
    const double o = static_cast<double>(best_hits) / static_cast<double>(n);
    return {best_line, 0.8 * o * w};
  }

  // For every token of the queries, the file lines holding it, ascending.
  void buildPostings() {
    if (postings_built_) return;
    postings_built_ = true;
    for (std::string_view q : queries_) {
      for (std::string_view t : base::Fields(q)) token_ids_.emplace(t, token_ids_.size());
    }
    postings_.resize(token_ids_.size());
    lines_.forEach([&](int line, std::string_view t) {
      for (std::string_view token : base::Fields(t)) {
        auto it = token_ids_.find(token);
        if (it == token_ids_.end()) continue;
        std::vector<uint32_t>& list = postings_[it->second];
        if (list.empty() || list.back() != static_cast<uint32_t>(line)) list.push_back(static_cast<uint32_t>(line));
      }
      return true;
    });
  }

  static constexpr int kUnknown = -2;

  const Lines& lines_;
  std::vector<std::string_view> queries_;  // distinct, in needle order
  std::vector<int> equal_;
  std::vector<int> contained_;  // kUnknown until looked up
  bool postings_built_ = false;
  std::unordered_map<std::string_view, size_t> token_ids_;
  std::vector<std::vector<uint32_t>> postings_;
};

}  // namespace

double tokenOverlap(std::string_view a, std::string_view b) {
  std::vector<std::string_view> ta = base::Fields(a);
  std::sort(ta.begin(), ta.end());
  return overlapSorted(ta, base::Fields(b));
}

int findBestAnchorLine(const std::vector<std::string>& file_lines, std::string_view needle) {
  VectorLines lines(file_lines);
  return AnchorSearch<VectorLines>(lines, needle).Run();
}

std::string formatEditFailureContext(std::string_view text, std::string_view needle, std::string_view path,
                                     std::string_view short_digest, int edit_index, std::string_view reason) {
  const int64_t total = base::countLogicalLinesBytes(text);
  std::string out = fmt::format("edit_block failed at edit #{} on {} (total {} lines, sha256={}):\n{}", edit_index,
                                path, total, short_digest, reason);
  const TextLines lines(text);
  const int anchor = AnchorSearch<TextLines>(lines, needle).Run();
  if (anchor < 0) return out;
  out += fmt::format("\nClosest match around line {}:", anchor + 1);
  const int64_t from = std::max(0, anchor - kContextLines);
  const int64_t to = std::min(total - 1, static_cast<int64_t>(anchor) + kContextLines);
  // Walk to line `from`, then show the lines up to `to` as they are.
  size_t pos = 0;
  for (int64_t i = 0; i < from; ++i) pos = text.find('\n', pos) + 1;
  for (int64_t i = from; i <= to; ++i) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    out += fmt::format("\n{:4d} | {}", i + 1, text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return out;
}

}  // namespace kelvor::localtools::edit
