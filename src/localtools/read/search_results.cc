#include "localtools/read/search_results.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace kelvor::localtools::read {

namespace {

// A store's first block is small, since most files give a line or two, and
// each next one twice as large up to this size.
constexpr size_t kFirstBlockBytes = 256;
constexpr size_t kLargestBlockBytes = 256 << 10;

}  // namespace

void ResultLines::push_back(std::string_view line) {
  if (blocks_.empty() || blocks_.back().cap - blocks_.back().size < line.size()) {
    const size_t grown = blocks_.empty() ? kFirstBlockBytes : std::min(blocks_.back().cap * 2, kLargestBlockBytes);
    const size_t cap = std::max(grown, line.size());
    blocks_.push_back(Block{std::unique_ptr<char[]>(new char[cap]), 0, cap});
  }
  Block& b = blocks_.back();
  char* at = b.data.get() + b.size;
  if (!line.empty()) memcpy(at, line.data(), line.size());
  b.size += line.size();
  lines_.emplace_back(at, line.size());
  bytes_ += ResultLineBytes(line);
}

void ResultLines::Splice(ResultLines&& other) {
  if (other.bytes_ < kLargestBlockBytes) {
    // A few lines are copied, so that the small, part-filled blocks of many
    // files do not pile up here.
    for (std::string_view line : other.lines_) push_back(line);
    other.clear();
    return;
  }
  // Many lines move with their blocks, whose views stay valid.
  blocks_.insert(blocks_.end(), std::make_move_iterator(other.blocks_.begin()),
                 std::make_move_iterator(other.blocks_.end()));
  lines_.insert(lines_.end(), other.lines_.begin(), other.lines_.end());
  bytes_ += other.bytes_;
  other.clear();
}

void ResultLines::clear() {
  std::vector<Block>().swap(blocks_);
  std::vector<std::string_view>().swap(lines_);
  bytes_ = 0;
}

std::vector<std::string> ResultLines::Lines() const { return std::vector<std::string>(lines_.begin(), lines_.end()); }

bool ResultBudget::TryTake(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > total_ || used > total_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

}  // namespace kelvor::localtools::read
