/*
 * Builds and reads the line index of TextLines: a running sum of LF counts taken once per block of
 * kBlockBytes. From that sum, StartOf finds the block that holds a line's start by binary search
 * and then scans only that block. LineAt reads one line forward from a known start with memchr.
 * Both constructors end in index, which must run before size, StartOf or LineAt give meaningful
 * answers.
 */
#include "localtools/read/text_lines.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace kelvor::localtools::read {

std::vector<uint32_t> BlockLineFeeds(std::string_view text) {
  std::vector<uint32_t> block_lfs;
  block_lfs.reserve(text.size() / TextLines::kBlockBytes + 1);
  for (size_t at = 0; at < text.size(); at += TextLines::kBlockBytes) {
    block_lfs.push_back(static_cast<uint32_t>(base::CountByte(text.substr(at, TextLines::kBlockBytes), '\n')));
  }
  return block_lfs;
}

TextLines::TextLines(std::string_view text) : text_(text) { index(BlockLineFeeds(text)); }

TextLines::TextLines(std::string_view text, const std::vector<uint32_t>& block_lfs) : text_(text) { index(block_lfs); }

void TextLines::index(const std::vector<uint32_t>& block_lfs) {
  lfs_before_.reserve(block_lfs.size() + 1);
  uint64_t lfs = 0;
  for (uint32_t n : block_lfs) {
    lfs_before_.push_back(lfs);
    lfs += n;
  }
  lfs_before_.push_back(lfs);
  // One line per LF plus one for a last line without a final LF: "a\nb" has 1 LF and 2 lines,
  // "a\nb\n" has 2 LFs and still 2 lines; empty text keeps 0.
  if (!text_.empty()) count_ = static_cast<int64_t>(lfs) + (text_.back() == '\n' ? 0 : 1);
}

size_t TextLines::StartOf(int64_t i) const {
  if (i <= 0) return 0;
  if (i >= count_) return text_.size();
  // Line i starts after the i-th LF, which exists since i < count_; it lies
  // in the last block that has fewer than i LFs before it.
  const auto lf = static_cast<uint64_t>(i);
  // Since 1 <= i and lfs_before_[0] is 0, lower_bound never returns begin, so the block index
  // below cannot underflow.
  const auto after = std::lower_bound(lfs_before_.begin(), lfs_before_.end(), lf);
  const auto block = static_cast<size_t>(after - lfs_before_.begin()) - 1;
  const size_t from = block * kBlockBytes;
  return from + base::AfterNthByte(text_.substr(from), '\n', static_cast<size_t>(lf - lfs_before_[block]));
}

std::string_view TextLines::LineAt(size_t at, size_t* next) const {
  const void* lf = std::memchr(text_.data() + at, '\n', text_.size() - at);
  const size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text_.data()) : text_.size();
  *next = lf ? end + 1 : end;
  return text_.substr(at, end - at);
}

}  // namespace kelvor::localtools::read
