// The lines of a file's text as the reading tools count them, served as
// views into the one buffer that holds the text: nothing is copied per line
// and no list of all lines is built, so a window of a large file costs a
// count of its line ends and the lines it shows.
//
// A TextLines refers to text it does not own; keep the text alive and
// unchanged while it is used. Not safe for concurrent use (it remembers the
// last line it found, to find the next ones from there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvor::localtools::read {

class TextLines {
 public:
  // The lines of `text` as splitLogicalLines splits it: none for the empty
  // text; otherwise one final LF is dropped and the rest split on LF (CR
  // bytes stay in their lines).
  explicit TextLines(std::string_view text);

  int64_t size() const { return count_; }
  std::string_view text() const { return text_; }

  // Where line `i` (0 <= i <= size()) starts; size() gives the text's end.
  size_t startOf(int64_t i);
  // The line that starts at byte `at` (a line start before the text's end),
  // without its LF; `*next` is set to where the following line starts.
  std::string_view lineAt(size_t at, size_t* next) const;

 private:
  std::string_view text_;
  int64_t count_ = 0;
  // The last line found by startOf, where later ones are looked for from.
  int64_t known_line_ = 0;
  size_t known_at_ = 0;
};

}  // namespace kelvor::localtools::read
