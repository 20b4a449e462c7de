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
  if (n > 0 && p[n - 1] == '\r') --n;
  return std::string_view(p, n);
}

}  // namespace

LineReader::LineReader(int fd, int wake_fd, std::string name, size_t initial_buffer, size_t max_buffer)
    : fd_(fd), wake_fd_(wake_fd), name_(std::move(name)), max_(max_buffer) {
  buf_.resize(std::min(std::max<size_t>(initial_buffer, 1), max_));
}

bool LineReader::Next(std::string_view* line) {
  for (;;) {
    if (scan_ < end_) {
      const void* p = std::memchr(buf_.data() + scan_, '\n', end_ - scan_);
      if (p != nullptr) {
        const size_t nl = static_cast<const char*>(p) - buf_.data();
        *line = dropCR(buf_.data() + start_, nl - start_);
        start_ = scan_ = nl + 1;
        return true;
      }
      scan_ = end_;
    }
    if (eof_) {
      if (start_ == end_) return false;
      *line = dropCR(buf_.data() + start_, end_ - start_);
      start_ = scan_ = end_;
      return true;
    }
    if (!err_.ok() || woken_) return false;

    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scan_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= max_) {
        err_ = base::Error::New("bufio.Scanner: token too long");
        return false;
      }
      buf_.resize(std::min(buf_.size() * 2, max_));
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
    const ssize_t got = base::ReadRetry(fd_, buf_.data() + end_, buf_.size() - end_);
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
