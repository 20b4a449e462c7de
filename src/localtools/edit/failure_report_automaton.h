// The containment test of the edit failure report, for many needle lines at
// once: a suffix automaton of the needle lines (the patterns) that tells,
// for each file line scanned through it in time linear in the line, which
// patterns occur in the line and in which patterns the line occurs. Its
// tables take up to about 130 bytes per byte of pattern text. Not safe for
// concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kelvor::localtools::edit {

class SubstringAutomaton {
 public:
  // `patterns`: non-empty, without LF; the automaton keeps no view of them.
  explicit SubstringAutomaton(const std::vector<std::string_view>& patterns);

  // Appends to `found` the index of every pattern that occurs in `text` or
  // in which `text` occurs (a text holding LF lies in none), leaving out
  // those already reported for the same relation by an earlier Scan; a
  // pattern may come twice, once for each relation. Scanning texts in order,
  // a pattern is first reported for the first text that holds it or lies in
  // it.
  void Scan(std::string_view text, std::vector<size_t>* found);

 private:
  struct State {
    int len = 0;
    int link = -1;
    int edges = -1;  // first edge; the root uses root_next_
  };
  struct Edge {
    int to;
    int next;
    unsigned char c;
  };
  struct Term {
    int state;
    int len;
    uint32_t pattern;
  };

  int next(int s, unsigned char c) const;
  void setNext(int s, unsigned char c, int to);
  void extend(unsigned char c);
  int aliveAncestor(int s);     // nearest state on the link path with patterns unreported (contained), or -1
  size_t aliveEntry(size_t i);  // first entry index >= i whose pattern is unreported (containing)
  void reportContained(int s, int max_len, std::vector<size_t>* found);
  void reportContaining(int s, std::vector<size_t>* found);

  struct FlatEdge {
    unsigned char c;
    int to;
  };

  std::vector<State> states_;
  std::vector<Edge> edges_;  // while building
  // Once built: the edges of state s at [edge_begin_[s], edge_begin_[s + 1]).
  bool frozen_ = false;
  std::vector<uint32_t> edge_begin_;
  std::vector<FlatEdge> flat_edges_;
  std::array<int, 256> root_next_;
  int last_ = 0;

  // Patterns occurring in a text: each pattern sits at the state of its whole
  // text; terms_ sorted by (state, len), state s owning [term_begin_[s],
  // term_end_[s]), the unreported ones from term_front_[s] on. up_ skips the
  // states with none left.
  std::vector<Term> terms_;
  std::vector<int> term_front_, term_end_;
  std::vector<int> up_;

  // Patterns a text occurs in: the end positions of a text's occurrences are
  // the positions whose prefix states lie in its state's subtree of suffix
  // links, a range [tin_, tout_) of the subtree order; entry_pattern_ maps
  // that order to the pattern of a position (-1 for none), entry_next_ skips
  // the entries of reported patterns.
  std::vector<int> tin_, tout_;
  std::vector<int> entry_pattern_;
  std::vector<uint32_t> entry_next_;
  std::vector<std::vector<uint32_t>> pattern_entries_;
};

}  // namespace kelvor::localtools::edit
