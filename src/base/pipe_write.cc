#include "base/pipe_write.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/file.h"

namespace kelvor::base {

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void IgnoreSigpipe() {
  // Once per process: a write to a pipe whose reader is gone then fails
  // with EPIPE, and no write pays for a signal-mask change. Children get
  // the default disposition back when they start.
  static const bool ignored = [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGPIPE, &sa, nullptr) == 0;
  }();
  (void)ignored;  // evaluated once, for its side effect only
}

ssize_t WriteNoSigpipe(int fd, const char* data, size_t len) {
  IgnoreSigpipe();
  return WriteRetry(fd, data, len);
}

WriteOutcome WriteUntilWoken(int fd, std::string_view data, int wake_fd, Clock::time_point deadline) {
  WriteOutcome out;
  while (out.written < data.size()) {
    ssize_t n = WriteNoSigpipe(fd, data.data() + out.written, data.size() - out.written);
    if (n > 0) {
      out.written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      out.status = WriteStatus::kFailed;
      out.errnum = errno;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      out.status = WriteStatus::kTimedOut;
      break;
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    int timeout = left > 1000000 ? 1000000 : static_cast<int>(left) + 1;
    if (PollRetry(fds, wake_fd >= 0 ? 2 : 1, timeout) < 0) {
      out.status = WriteStatus::kFailed;
      out.errnum = errno;
      break;
    }
    if (wake_fd >= 0 && fds[1].revents != 0) {
      out.status = WriteStatus::kCanceled;
      break;
    }
  }
  return out;
}

WriteOutcome WriteWithDeadline(const Context& ctx, int fd, std::string_view data, Clock::time_point deadline) {
  UniqueFd wake[2];
  if (int e = MakePipe(wake, O_NONBLOCK)) return WriteOutcome{WriteStatus::kFailed, 0, e};
  Context::Registration reg = ctx.OnDone([w = wake[1].get()] {
    char c = 1;
    [[maybe_unused]] ssize_t n = write(w, &c, 1);
  });
  WriteOutcome out;
  if (ctx.Done()) {
    out.status = WriteStatus::kCanceled;
  } else {
    out = WriteUntilWoken(fd, data, wake[0].get(), deadline);
  }
  reg.Reset();  // before the pipe closes: the callback writes to it
  return out;
}

bool IsResourceShortage(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOMEM || errnum == ENOBUFS;
}

}  // namespace kelvor::base
