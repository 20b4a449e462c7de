/*
 * Builds a suffix automaton over the patterns joined by LF and records the prefix state of every
 * pattern position. It then freezes the automaton: the edge lists become per-state ranges of one
 * flat array, each pattern is attached to the state of its whole text, and the suffix-link tree is
 * numbered in preorder. Scan walks a text through the frozen automaton. After each character
 * reportContained collects the patterns that end there, and when the whole text has matched,
 * reportContaining collects the patterns that hold it. Reported items are skipped through
 * path-compressed pointers (up_, entry_next_) that persist across Scan calls, so each pattern
 * index comes at most once per relation.
 */
#include "localtools/edit/failure_report_automaton.h"

#include <algorithm>

namespace kelvor::localtools::edit {

SubstringAutomaton::SubstringAutomaton(const std::vector<std::string_view>& patterns) {
  // Root transitions live in a dense 256-entry array; it must be all -1 before the first extend
  // reads it.
  root_next_.fill(-1);
  size_t total = 0;
  for (std::string_view p : patterns) total += p.size() + 1;
  // A suffix automaton of m characters has at most 2m - 1 states, so this covers the patterns plus
  // their separators.
  states_.reserve(2 * total + 1);
  states_.push_back(State{});

  // The patterns joined by LF, which no scanned text holds; the prefix state
  // of every position, and the pattern it lies in.
  std::vector<int> pos_state, pos_pattern;
  pos_state.reserve(total);
  pos_pattern.reserve(total);
  for (size_t k = 0; k < patterns.size(); ++k) {
    if (k > 0) {
      // The separator gets a position like any character but with pattern -1, so no entry is made
      // for it later.
      extend('\n');
      pos_state.push_back(last_);
      pos_pattern.push_back(-1);
    }
    for (char c : patterns[k]) {
      extend(static_cast<unsigned char>(c));
      // Each extend creates a fresh state, so every position has its own prefix state and later
      // owns its own entry.
      pos_state.push_back(last_);
      pos_pattern.push_back(static_cast<int>(k));
    }
  }
  const size_t n = states_.size();

  // The edges laid out state by state, for the scans; the lists go.
  edge_begin_.assign(n + 1, 0);
  // The root is left out because its edges stay in root_next_. Counts go to slot st + 1, so the
  // prefix sum below turns them into start offsets: counts [0,0,2,1] become [0,0,2,3].
  for (size_t st = 1; st < n; ++st) {
    for (int e = states_[st].edges; e >= 0; e = edges_[static_cast<size_t>(e)].next) ++edge_begin_[st + 1];
  }
  for (size_t st = 0; st < n; ++st) edge_begin_[st + 1] += edge_begin_[st];
  flat_edges_.resize(edges_.size());
  for (size_t st = 1; st < n; ++st) {
    uint32_t at = edge_begin_[st];
    for (int e = states_[st].edges; e >= 0; e = edges_[static_cast<size_t>(e)].next) {
      flat_edges_[at++] = {edges_[static_cast<size_t>(e)].c, edges_[static_cast<size_t>(e)].to};
    }
  }
  edges_ = {};
  // From here on next() reads flat_edges_, since edges_ has been released.
  frozen_ = true;

  // Each pattern at the state of its whole text.
  for (size_t k = 0; k < patterns.size(); ++k) {
    int s = 0;
    // Every pattern is a substring of the joined text, so this walk never meets -1.
    for (char c : patterns[k]) s = next(s, static_cast<unsigned char>(c));
    terms_.push_back({s, static_cast<int>(patterns[k].size()), static_cast<uint32_t>(k)});
  }
  // Within a state, shorter patterns come first, so reportContained can consume from the front
  // while the length fits the match.
  std::sort(terms_.begin(), terms_.end(),
            [](const Term& a, const Term& b) { return a.state != b.state ? a.state < b.state : a.len < b.len; });
  term_front_.assign(n, 0);
  term_end_.assign(n, 0);
  // Walking backwards leaves each state's lowest index as its front. A state without patterns
  // keeps front = end = 0, which reads as empty.
  for (size_t i = terms_.size(); i-- > 0;) term_front_[terms_[i].state] = static_cast<int>(i);
  for (size_t i = 0; i < terms_.size(); ++i) term_end_[terms_[i].state] = static_cast<int>(i) + 1;
  up_.resize(n);
  for (size_t s = 0; s < n; ++s) {
    // up_ points at the state itself while it owns unreported patterns, else at its link. The
    // root's link is -1, so every chain ends at -1.
    up_[s] = term_front_[s] < term_end_[s] ? static_cast<int>(s) : states_[s].link;
  }

  // The tree of suffix links in preorder.
  std::vector<int> child_begin(n + 1, 0), children(n > 0 ? n - 1 : 0);
  // Children are grouped by parent with a counting sort; every non-root state has exactly one
  // parent, its link.
  for (size_t s = 1; s < n; ++s) ++child_begin[static_cast<size_t>(states_[s].link) + 1];
  for (size_t s = 0; s < n; ++s) child_begin[s + 1] += child_begin[s];
  std::vector<int> fill(child_begin.begin(), child_begin.end() - 1);
  for (size_t s = 1; s < n; ++s)
    children[static_cast<size_t>(fill[static_cast<size_t>(states_[s].link)]++)] = static_cast<int>(s);
  tin_.assign(n, 0);
  tout_.assign(n, 0);
  // Iterative preorder: each stack entry is a state and its next child index. tin_ is set on entry
  // and tout_ on exit, so the subtree of s is exactly [tin_[s], tout_[s]).
  std::vector<std::pair<int, int>> stack = {{0, child_begin[0]}};
  int order = 0;
  tin_[0] = order++;
  while (!stack.empty()) {
    auto& [s, child] = stack.back();
    if (child < child_begin[static_cast<size_t>(s) + 1]) {
      const int c = children[static_cast<size_t>(child++)];
      tin_[static_cast<size_t>(c)] = order++;
      stack.emplace_back(c, child_begin[static_cast<size_t>(c)]);
    } else {
      tout_[static_cast<size_t>(s)] = order;
      stack.pop_back();
    }
  }

  entry_pattern_.assign(n, -1);
  pattern_entries_.resize(patterns.size());
  // An entry is the preorder number of a position's prefix state. Distinct positions have distinct
  // prefix states, so no entry is written twice.
  for (size_t i = 0; i < pos_state.size(); ++i) {
    if (pos_pattern[i] < 0) continue;
    const int entry = tin_[static_cast<size_t>(pos_state[i])];
    entry_pattern_[static_cast<size_t>(entry)] = pos_pattern[i];
    pattern_entries_[static_cast<size_t>(pos_pattern[i])].push_back(static_cast<uint32_t>(entry));
  }
  entry_next_.resize(n + 1);
  for (size_t i = 0; i <= n; ++i) {
    // Entries without a pattern point one step on. Index n points at itself and is the sentinel
    // where aliveEntry stops.
    entry_next_[i] = static_cast<uint32_t>(i < n && entry_pattern_[i] >= 0 ? i : i + 1);
  }
  entry_next_[n] = static_cast<uint32_t>(n);
}

// Returns -1 when s has no edge on c.
int SubstringAutomaton::next(int s, unsigned char c) const {
  if (s == 0) return root_next_[c];
  if (frozen_) {
    const auto us = static_cast<size_t>(s);
    for (uint32_t e = edge_begin_[us]; e < edge_begin_[us + 1]; ++e) {
      if (flat_edges_[e].c == c) return flat_edges_[e].to;
    }
    return -1;
  }
  for (int e = states_[static_cast<size_t>(s)].edges; e >= 0; e = edges_[static_cast<size_t>(e)].next) {
    if (edges_[static_cast<size_t>(e)].c == c) return edges_[static_cast<size_t>(e)].to;
  }
  return -1;
}

void SubstringAutomaton::setNext(int s, unsigned char c, int to) {
  if (s == 0) {
    root_next_[c] = to;
    return;
  }
  State& st = states_[static_cast<size_t>(s)];
  for (int e = st.edges; e >= 0; e = edges_[static_cast<size_t>(e)].next) {
    if (edges_[static_cast<size_t>(e)].c == c) {
      edges_[static_cast<size_t>(e)].to = to;
      return;
    }
  }
  // A new edge is prepended to the state's list.
  edges_.push_back({to, st.edges, c});
  st.edges = static_cast<int>(edges_.size()) - 1;
}

// The classic online construction: one new state per character, a clone
// where an existing state would otherwise stand for strings of different
// end positions.
void SubstringAutomaton::extend(unsigned char c) {
  const int cur = static_cast<int>(states_.size());
  states_.push_back({states_[static_cast<size_t>(last_)].len + 1, -1, -1});
  int p = last_;
  // Every state on the link path of the old last state that lacks c gets an edge to the new state.
  while (p >= 0 && next(p, c) < 0) {
    setNext(p, c, cur);
    p = states_[static_cast<size_t>(p)].link;
  }
  // No state on the path had c, so c is new to the text and the link goes to the root.
  if (p < 0) {
    states_[static_cast<size_t>(cur)].link = 0;
  } else {
    const int q = next(p, c);
    // If q's longest string is exactly one longer than p's, q can serve as the link; otherwise a
    // clone of q with that length takes over.
    if (states_[static_cast<size_t>(p)].len + 1 == states_[static_cast<size_t>(q)].len) {
      states_[static_cast<size_t>(cur)].link = q;
    } else {
      const int clone = static_cast<int>(states_.size());
      states_.push_back({states_[static_cast<size_t>(p)].len + 1, states_[static_cast<size_t>(q)].link, -1});
      for (int e = states_[static_cast<size_t>(q)].edges; e >= 0; e = edges_[static_cast<size_t>(e)].next) {
        const Edge copy = edges_[static_cast<size_t>(e)];
        edges_.push_back({copy.to, states_[static_cast<size_t>(clone)].edges, copy.c});
        states_[static_cast<size_t>(clone)].edges = static_cast<int>(edges_.size()) - 1;
      }
      // States on the path that led to q through c are redirected to the clone.
      while (p >= 0 && next(p, c) == q) {
        setNext(p, c, clone);
        p = states_[static_cast<size_t>(p)].link;
      }
      states_[static_cast<size_t>(q)].link = clone;
      states_[static_cast<size_t>(cur)].link = clone;
    }
  }
  last_ = cur;
}

// Finds the first state at or above s whose up_ points to itself, then points every state on the
// way straight at it.
int SubstringAutomaton::aliveAncestor(int s) {
  int root = s;
  while (root >= 0 && up_[static_cast<size_t>(root)] != root) root = up_[static_cast<size_t>(root)];
  while (s >= 0 && up_[static_cast<size_t>(s)] != s) {
    const int parent = up_[static_cast<size_t>(s)];
    up_[static_cast<size_t>(s)] = root;
    s = parent;
  }
  return root;
}

// Same find-and-compress over entry_next_; it returns n when no live entry is left at or after i.
size_t SubstringAutomaton::aliveEntry(size_t i) {
  size_t root = i;
  while (entry_next_[root] != root) root = entry_next_[root];
  while (entry_next_[i] != i) {
    const size_t parent = entry_next_[i];
    entry_next_[i] = static_cast<uint32_t>(root);
    i = parent;
  }
  return root;
}

// At state s, matched over max_len characters: the patterns of s no longer
// than the match, and every pattern of the states on its link path, are
// suffixes of the match.
void SubstringAutomaton::reportContained(int s, int max_len, std::vector<size_t>* found) {
  const auto us = static_cast<size_t>(s);
  // A state's strings are suffixes of one another, so a pattern of s fits only if it is no longer
  // than the match. For patterns "xab" and "ab", the state holds "b" and "ab"; scanning "b"
  // matches 1 character, so "ab" (length 2) stays unreported.
  if (term_front_[us] < term_end_[us] && terms_[static_cast<size_t>(term_front_[us])].len <= max_len) {
    while (term_front_[us] < term_end_[us] && terms_[static_cast<size_t>(term_front_[us])].len <= max_len) {
      found->push_back(terms_[static_cast<size_t>(term_front_[us]++)].pattern);
    }
    // Once all of s's patterns are out, up_ sends later searches past s.
    if (term_front_[us] == term_end_[us]) up_[us] = states_[us].link;
  }
  // Every string of a link ancestor is shorter than the match, so all of its patterns are suffixes
  // of it and are taken whole.
  for (int x = aliveAncestor(states_[us].link); x >= 0; x = aliveAncestor(states_[static_cast<size_t>(x)].link)) {
    const auto ux = static_cast<size_t>(x);
    while (term_front_[ux] < term_end_[ux]) found->push_back(terms_[static_cast<size_t>(term_front_[ux]++)].pattern);
    up_[ux] = states_[ux].link;
  }
}

// Every pattern with an end position in the subtree of s holds its strings.
void SubstringAutomaton::reportContaining(int s, std::vector<size_t>* found) {
  const auto us = static_cast<size_t>(s);
  const auto end = static_cast<size_t>(tout_[us]);
  // aliveEntry skips entries whose pattern was already reported, up to the subtree's end.
  for (size_t i = aliveEntry(static_cast<size_t>(tin_[us])); i < end; i = aliveEntry(i)) {
    const auto k = static_cast<size_t>(entry_pattern_[i]);
    found->push_back(k);
    // All positions of the reported pattern are marked dead, so a later position of the same
    // pattern in this or another subtree does not report it again.
    for (uint32_t e : pattern_entries_[k]) entry_next_[e] = e + 1;
  }
}

void SubstringAutomaton::Scan(std::string_view text, std::vector<size_t>* found) {
  int s = 0;
  size_t matched = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The match falls back along suffix links until c can extend it, and matched shrinks to the
    // longest string of the fallback state.
    while (s != 0 && next(s, c) < 0) {
      s = states_[static_cast<size_t>(s)].link;
      matched = static_cast<size_t>(states_[static_cast<size_t>(s)].len);
    }
    const int to = next(s, c);
    // Only the root can get here without an edge, so the match restarts empty.
    if (to < 0) {
      matched = 0;
      continue;
    }
    s = to;
    ++matched;
    reportContained(s, static_cast<int>(matched), found);
  }
  // Matched all along: s is the state of the whole text. (A text with LF
  // would be matched across the patterns' separators.)
  if (!text.empty() && matched == text.size() && text.find('\n') == std::string_view::npos) {
    reportContaining(s, found);
  }
}

}  // namespace kelvor::localtools::edit
