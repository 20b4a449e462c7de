/*
 * Each Write, under the mutex, adds to the byte count, to the spill copy up to kSpillLimit, to the
 * head until it is full, and then into the circular tail at tail_pos_. Render rebuilds the text
 * from these: the plain head and tail while nothing was dropped, else the ring rotated to its
 * oldest byte and trimmed at UTF-8 boundaries. tail_full_ links Write to SpillBytes.
 */
#include "localtools/exec/head_tail_buffer.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"

namespace kelvor::localtools::exec {

headTailBuffer::headTailBuffer(int64_t budget) {
  // The head rounds down: a budget of 1024 gives 256 and 768, and 1025 gives 256 and 769.
  size_t b = budget > 0 ? static_cast<size_t>(budget) : 0;
  head_limit_ = b / 4;
  tail_limit_ = b - head_limit_;
  head_.reserve(std::min<size_t>(head_limit_, 4096));
  tail_.assign(tail_limit_, '\0');
}

std::unique_ptr<headTailBuffer> newHeadTailBuffer(int64_t budget) { return std::make_unique<headTailBuffer>(budget); }

size_t headTailBuffer::Write(std::string_view p) {
  base::MutexLock lk(mu_);
  const size_t n_all = p.size();
  total_ += static_cast<int64_t>(n_all);

  if (spill_.size() < kSpillLimit) {
    spill_.append(p.substr(0, kSpillLimit - spill_.size()));
  }

  if (head_.size() < head_limit_) {
    size_t take = std::min(head_limit_ - head_.size(), p.size());
    head_.append(p.substr(0, take));
    p.remove_prefix(take);
  }
  if (!p.empty() && tail_limit_ > 0) {
    size_t n = p.size();
    // Worked wrap: with a tail of 768, tail_pos_ 700 and 100 bytes, 68 go to 700..767 and 32 go to
    // 0..31, and tail_pos_ becomes 32.
    if (n < tail_limit_) {
      size_t first = std::min(n, tail_limit_ - tail_pos_);
      std::copy_n(p.data(), first, tail_.data() + tail_pos_);
      std::copy_n(p.data() + first, n - first, tail_.data());
      tail_pos_ = (tail_pos_ + n) % tail_limit_;
    } else {
      // Only the chunk's last tail_limit_ bytes can survive; they fill the ring from index 0,
      // which again holds the oldest byte.
      std::copy_n(p.data() + (n - tail_limit_), tail_limit_, tail_.data());
      tail_pos_ = 0;
    }
  }
  // Set once some byte has fallen out of both head and ring; SpillBytes returns nothing until
  // then.
  if (static_cast<uint64_t>(total_) > head_limit_ + tail_limit_) tail_full_ = true;
  return n_all;
}

headTailBuffer::Rendered headTailBuffer::Render() const {
  base::MutexLock lk(mu_);
  Rendered r;
  r.total = total_;
  const uint64_t total = static_cast<uint64_t>(total_);
  if (total <= head_limit_) {
    r.text = head_;
    return r;
  }
  if (total <= head_limit_ + tail_limit_) {
    // Nothing lost: the ring has not wrapped, its first bytes follow the head.
    r.text = head_;
    r.text.append(tail_.data(), static_cast<size_t>(total) - head_limit_);
    return r;
  }

  std::string ring;
  ring.reserve(tail_limit_);
  // The oldest byte sits at tail_pos_, so the ring is read from there to its end and then from 0.
  ring.append(tail_, tail_pos_, std::string::npos);
  ring.append(tail_, 0, tail_pos_);

  // The head ends where the budget did, which may be inside a character:
  // shown, its first bytes would be a broken sequence, and they are hidden.
  std::string_view head = head_;
  head.remove_suffix(base::utf8::CutShortSuffix(head));
  const size_t head_end = head.size();
  if (!head.empty() && !base::utf8::Valid(head)) head = head.substr(base::utf8::SkipContinuation(head, 0));
  std::string_view tail = std::string_view(ring).substr(base::utf8::SkipContinuation(ring, 0));

  r.tail_from = total_ - static_cast<int64_t>(tail.size());
  // Example with head 256 and tail 768: after 2000 bytes and no trimming, tail_from is 1232 and
  // hidden is 976. Bytes trimmed at the head's end or the tail's start count as hidden.
  int64_t hidden = r.tail_from - static_cast<int64_t>(head_end);
  if (hidden < 0) hidden = 0;

  r.text.reserve(head.size() + tail.size() + 64);
  r.text.append(head);
  r.text.append(fmt::format("\n... [truncated {} bytes from middle] ...\n", hidden));
  r.text.append(tail);
  r.truncated = true;
  return r;
}

std::string headTailBuffer::SpillBytes() const {
  base::MutexLock lk(mu_);
  if (!tail_full_) return {};
  return spill_;
}

}  // namespace kelvor::localtools::exec
