// The result lines of a search, kept compactly, and the byte budget that all
// kept searches share. A ResultLines packs its lines into a few large blocks
// with one view per line, so what it holds in memory is what Bytes() says:
// the lines' bytes plus kResultLineCost each. A ResultBudget counts the bytes
// that every kept search holds against one total.
//
// A ResultLines is a value used from one thread at a time (the session's
// lock guards the session's); a ResultBudget is safe for concurrent use.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor::localtools::read {

// What one kept line costs beyond its bytes: its view.
inline constexpr size_t kResultLineCost = sizeof(std::string_view);

// The bytes a line costs when kept.
inline constexpr size_t ResultLineBytes(std::string_view line) { return line.size() + kResultLineCost; }

class ResultLines {
 public:
  ResultLines() = default;
  ResultLines(ResultLines&&) noexcept = default;
  ResultLines& operator=(ResultLines&&) noexcept = default;

  size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  std::string_view operator[](size_t i) const { return lines_[i]; }
  // The bytes of the lines held, each counted as ResultLineBytes.
  size_t Bytes() const { return bytes_; }

  void push_back(std::string_view line);
  // Moves every line of `other` to the end of this store, leaving it empty.
  void Splice(ResultLines&& other);
  // Empties the store and gives its memory back.
  void clear();
  // A copy of the lines (tests and the benchmark).
  std::vector<std::string> Lines() const;

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t cap = 0;
  };
  std::vector<Block> blocks_;
  std::vector<std::string_view> lines_;
  size_t bytes_ = 0;
};

// The bytes that all kept searches may hold together.
class ResultBudget {
 public:
  explicit ResultBudget(size_t total) : total_(total) {}
  // Takes `n` bytes; false, taking nothing, when they would pass the total.
  bool TryTake(size_t n);
  void Release(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  size_t Total() const { return total_; }

 private:
  const size_t total_;
  std::atomic<size_t> used_{0};
};

}  // namespace kelvor::localtools::read
