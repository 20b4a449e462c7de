// headTailBuffer captures one output stream of a child process within a fixed
// byte budget: the first quarter of the budget as the stream's head, the rest
// as a ring of its most recent bytes (the tail). It counts every byte and
// separately keeps the stream's first 4 MiB for a spill file. Rendering shows
// head, a one-line cut marker and tail once bytes were lost.
//
// Safe for concurrent use: one mutex guards every field, so the task that
// copies the child's stream may Write while another renders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace kelvor::localtools::exec {

// The most bytes of a stream kept for its spill file.
inline constexpr size_t kSpillLimit = 4194304;

class headTailBuffer {
 public:
  // head = budget / 4, tail = budget - head. Callers clamp the budget (at
  // least 1024 in practice); a budget below 1 keeps nothing but the count.
  explicit headTailBuffer(int64_t budget);

  headTailBuffer(const headTailBuffer&) = delete;
  headTailBuffer& operator=(const headTailBuffer&) = delete;

  // Takes all of `p`; never fails.
  size_t Write(std::string_view p);

  struct Rendered {
    std::string text;
    int64_t total = 0;       // bytes written in all
    bool truncated = false;  // bytes were lost
    int64_t tail_from = 0;   // when truncated: where in the stream the tail shown starts
  };
  // The text to show: the whole stream when nothing was lost, else head, the
  // marker "\n... [truncated N bytes from middle] ...\n" and the tail. The
  // head ends before a character its end cuts short, and, when it is not
  // UTF-8, starts after its leading continuation bytes; the tail starts
  // after its leading continuation bytes. N counts the bytes of the stream
  // that neither shows, the head's leading ones apart.
  Rendered Render() const;

  // The stream's first 4 MiB when the capture is truncated, else empty.
  std::string SpillBytes() const;

  size_t headLimit() const { return head_limit_; }
  size_t tailLimit() const { return tail_limit_; }

 private:
  mutable base::Mutex mu_;
  size_t head_limit_;  // both fixed by the constructor
  size_t tail_limit_;
  std::string head_ GUARDED_BY(mu_);
  std::string tail_ GUARDED_BY(mu_);  // the ring, allocated in full
  size_t tail_pos_ GUARDED_BY(mu_) = 0;
  bool tail_full_ GUARDED_BY(mu_) = false;
  std::string spill_ GUARDED_BY(mu_);
  int64_t total_ GUARDED_BY(mu_) = 0;
};

// A new capture with the given budget.
std::unique_ptr<headTailBuffer> newHeadTailBuffer(int64_t budget);

}  // namespace kelvor::localtools::exec
