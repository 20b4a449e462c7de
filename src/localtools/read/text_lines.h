// The lines of a file's text as the reading tools count them, served as
// views into the one buffer that holds the text: nothing is copied per line
// and no list of all lines is built. The line ends are counted once per
// block of kBlockBytes, so that the start of any line is then found within
// one block, and a window of a large file costs little more than that count.
//
// A TextLines refers to text it does not own; keep the text alive and
// unchanged while it is used. Immutable once built: safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kelvor::localtools::read {

// The LF counts of the blocks of kBlockBytes of `text` (the last one may be
// shorter), as the second TextLines constructor takes them.
std::vector<uint32_t> BlockLineFeeds(std::string_view text);

class TextLines {
 public:
  static constexpr size_t kBlockBytes = 64 << 10;

  // The lines of `text` as splitLogicalLines splits it: none for the empty
  // text; otherwise one final LF is dropped and the rest split on LF (CR
  // bytes stay in their lines).
  explicit TextLines(std::string_view text);
  // The same, with the LF counts of the text's blocks of kBlockBytes (the
  // last one may be shorter) already known to the caller.
  TextLines(std::string_view text, const std::vector<uint32_t>& block_lfs);

  int64_t size() const { return count_; }
  std::string_view text() const { return text_; }

  // Where line `i` (0 <= i <= size()) starts; size() gives the text's end.
  size_t StartOf(int64_t i) const;
  // The line that starts at byte `at` (a line start before the text's end),
  // without its LF; `*next` is set to where the following line starts.
  std::string_view LineAt(size_t at, size_t* next) const;

 private:
  void index(const std::vector<uint32_t>& block_lfs);

  std::string_view text_;
  int64_t count_ = 0;
  // LFs before each block, and one last entry with all of them.
  std::vector<uint64_t> lfs_before_;
};

}  // namespace kelvor::localtools::read
