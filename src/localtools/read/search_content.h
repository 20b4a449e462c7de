// The content matcher of the background search: which lines of a file match
// the search's expression, and the result lines (matches, context lines and
// "--" separators) that one file contributes.
//
// Lines are tested one by one as the search defines them (LF ends a line,
// one CR before it is dropped). To stay fast on large trees a matcher may
// also find, in a file's whole text, the first position at or after a line
// start where a match can begin; the lines before it are then skipped
// without being tested, and the candidate line is still tested on its own.
// This skipping is used only where it cannot change which lines match.
//
// A ContentMatcher is immutable after construction but owns its compiled
// expressions; give each thread its own (they are cheap to build) so that
// threads do not share the expressions' caches.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor::localtools::read {

class ResultLines;

// Result line texts are cut after this many characters.
inline constexpr size_t kMaxResultLineChars = 500;
// A line longer than this (its LF included) ends the scan of its file.
inline constexpr size_t kMaxContentLineBytes = 1 << 20;

// The expression of a content search, as the search compiled it.
struct ContentPattern {
  std::string expr;      // RE2 text of the expression
  bool literal = false;  // true when the expression matches exactly the lines that contain `text`
  std::string text;      // that literal text
};

class ContentMatcher {
 public:
  // With `skip` false every line is tested on its own (the reference form).
  ContentMatcher(const ContentPattern& pattern, bool skip);
  ContentMatcher(const ContentMatcher&) = delete;
  ContentMatcher& operator=(const ContentMatcher&) = delete;

  // False when the expression does not compile.
  bool ok() const { return ok_; }
  // Whether one line's text (without its line end) matches.
  bool MatchLine(std::string_view line) const;
  // Whether NextCandidate may be used on this file's text.
  bool CanSkip(std::string_view data) const;
  // The first position at or after `pos` (a line start) where a match can
  // begin, or npos. No line between `pos` and that position's line matches.
  size_t NextCandidate(std::string_view data, size_t pos) const;

 private:
  bool ok_ = false;
  bool literal_ = false;
  std::string text_;
  size_t rare_index_ = 0;    // the literal's byte that NextCandidate looks for first
  size_t second_index_ = 0;  // and the one it screens with it
  std::unique_ptr<RE2> line_re_;
  // The expression over a whole text: multi-line anchors, never across a
  // line end. Null when the expression could behave differently there.
  std::unique_ptr<RE2> text_re_;
  bool has_dollar_ = false;
};

// How many result lines, and how many of their bytes (ResultLineBytes), a
// scan may gather.
struct ScanRoom {
  size_t lines = 0;
  size_t bytes = 0;
};

enum class ScanEnd {
  kDone,     // the file's end
  kCut,      // the room was full: the file may hold more
  kStopped,  // `*stop` was set
};

// Appends to `*out` the result lines that the file at `path` with content
// `data` contributes: "<path>:<n>: <text>" for a match, "<path>-<n>- <text>"
// for a context line and "--" between groups, with `context_lines` lines of
// context (0 to 5) around each match, while `*out` holds fewer lines and
// bytes than `room`: the line that reaches the byte room is the last kept.
// The lines found until the scan ended stay in `*out`.
ScanEnd ScanContent(const ContentMatcher& matcher, std::string_view data, std::string_view path, int context_lines,
                    ScanRoom room, const std::atomic<bool>* stop, ResultLines* out);

}  // namespace kelvor::localtools::read
