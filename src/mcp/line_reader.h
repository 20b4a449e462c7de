// LineReader frames LF-delimited lines from a file descriptor the way the
// stdio server reads them: a CR before the LF is dropped, a last line without
// LF is still returned, and a line must fit, with its LF, into a buffer that
// starts small and doubles up to a maximum (a buffer grown beyond what it
// may keep goes back to its first size once its line has been taken, so
// that one large line does not hold its memory for good). A wake
// descriptor lets another
// thread stop a reader that is waiting for input, and a hook runs just
// before the reader waits, for work that should wait no longer than the
// input already read (answers kept to be written together).
//
// Not safe for concurrent use: one thread reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvor::mcp {

class LineReader {
 public:
  // Reads from fd; wake_fd (or -1) becoming readable stops the reader. `name`
  // names the input in read errors. A buffer larger than `kept_buffer` is
  // given back before the reader waits for the next line.
  LineReader(int fd, int wake_fd, std::string name, size_t initial_buffer, size_t max_buffer,
             size_t kept_buffer = SIZE_MAX);

  // The next line without its LF. The view is valid until the next call.
  // False at end of input, on a failure (see err) or when woken.
  bool Next(std::string_view* line);

  // Runs `hook` each time the reader has no complete line left and is about
  // to wait for input, on the reading thread.
  void SetBeforeWait(std::function<void()> hook) { before_wait_ = std::move(hook); }

  // Whether input beyond the line last returned has been read already: the
  // start of another line, maybe all of it.
  bool Buffered() const { return end_ > start_; }

  // Why Next returned false: no error at end of input or when woken,
  // "bufio.Scanner: token too long" for a line that does not fit, or the
  // failed read.
  const base::Error& err() const { return err_; }
  bool woken() const { return woken_; }
  // The buffer's size now.
  size_t capacity() const { return cap_; }

 private:
  // Reads more input after end_; false on failure or when woken.
  bool fill();
  // A buffer of `cap` bytes holding the unread input, which starts it.
  void reallocate(size_t cap);

  int fd_;
  int wake_fd_;
  std::string name_;
  std::function<void()> before_wait_;
  size_t initial_;
  size_t max_;
  size_t kept_;
  // Not zeroed: only what was read into it is ever looked at.
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0;  // first byte of the current line
  size_t scan_ = 0;   // bytes before this hold no LF
  size_t end_ = 0;    // end of buffered input
  bool eof_ = false;
  bool woken_ = false;
  base::Error err_;
};

}  // namespace kelvor::mcp
