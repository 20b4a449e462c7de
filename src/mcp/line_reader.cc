/*
 * Splits bytes read from a descriptor into LF-ended lines held in one growable buffer. Next
 * searches only the bytes not yet scanned for an LF. When it finds none, it compacts or shrinks
 * the buffer, doubles it if full, and calls fill for more input. fill runs the before-wait hook,
 * then polls the input and the wake descriptor together. Returned views point into the buffer, so
 * any later Next may move or free the bytes behind them.
 */
#include "mcp/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.h"

namespace kelvor::mcp {

namespace {

std::string_view dropCR(const char* p, size_t n) {
  // Only one CR before the LF is dropped: "a\r\r" gives "a\r", and a lone "\r" becomes an empty
  // line.
  if (n > 0 && p[n - 1] == '\r') --n;
  return std::string_view(p, n);
}

}  // namespace

// initial_ is clamped to 1..max_buffer: an initial size of 0 becomes 1, and 100 with a maximum of
// 64 becomes 64.
LineReader::LineReader(int fd, int wake_fd, std::string name, size_t initial_buffer, size_t max_buffer,
                       size_t kept_buffer)
    : fd_(fd),
      wake_fd_(wake_fd),
      name_(std::move(name)),
      initial_(std::min(std::max<size_t>(initial_buffer, 1), max_buffer)),
      max_(max_buffer),
      kept_(kept_buffer) {
  reallocate(initial_);
}

void LineReader::reallocate(size_t cap) {
  auto buf = std::make_unique_for_overwrite<char[]>(cap);
  if (end_ > start_) std::memcpy(buf.get(), buf_.get() + start_, end_ - start_);
  end_ -= start_;
  scan_ -= start_;
  start_ = 0;
  buf_ = std::move(buf);
  cap_ = cap;
}

bool LineReader::Next(std::string_view* line) {
  for (;;) {
    if (scan_ < end_) {
      const void* p = std::memchr(buf_.get() + scan_, '\n', end_ - scan_);
      if (p != nullptr) {
        const size_t nl = static_cast<const char*>(p) - buf_.get();
        *line = dropCR(buf_.get() + start_, nl - start_);
        // scan_ restarts at the new line's start, because memchr stopped at the first LF and the
        // bytes after it have not been searched.
        start_ = scan_ = nl + 1;
        return true;
      }
      scan_ = end_;
    }
    if (eof_) {
      if (start_ == end_) return false;
      *line = dropCR(buf_.get() + start_, end_ - start_);
      start_ = scan_ = end_;
      return true;
    }
    if (!err_.ok() || woken_) return false;

    // The buffer shrinks only when the leftover bytes fit the first size, e.g. kept 64 KiB and
    // capacity 1 MiB after a long line, with 10 bytes left over.
    if (cap_ > kept_ && end_ - start_ < initial_) {
      reallocate(initial_);  // the large line has been taken
    } else if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      scan_ -= start_;
      start_ = 0;
    }
    // With an initial size of 4 and a maximum of 16, a 20-byte line grows the buffer to 8, then
    // 16, then fails as too long.
    if (end_ == cap_) {
      if (cap_ >= max_) {
        err_ = base::Error::New("bufio.Scanner: token too long");
        return false;
      }
      reallocate(std::min(cap_ * 2, max_));
    }
    if (!fill()) return false;
  }
}

bool LineReader::fill() {
  if (before_wait_) before_wait_();
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const nfds_t n = wake_fd_ >= 0 ? 2 : 1;
    if (base::PollRetry(fds, n, -1) < 0) {
      err_ = base::Error::FromErrno("read", name_, errno);
      return false;
    }
    if (n == 2 && fds[1].revents != 0) {
      woken_ = true;
      return false;
    }
    if (fds[0].revents == 0) continue;
    const ssize_t got = base::ReadRetry(fd_, buf_.get() + end_, cap_ - end_);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
      return true;
    }
    if (got == 0) {
      eof_ = true;
      return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
    err_ = base::Error::FromErrno("read", name_, errno);
    return false;
  }
}

}  // namespace kelvor::mcp
