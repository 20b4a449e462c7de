/*
 * Reads a file from its start in 64 KiB chunks, splits it on line feeds and keeps only the last n
 * lines in a sliding window. TakeLines carries an unfinished line from one chunk to the next in
 * `partial` and checks the length bound against the carried and new bytes together. ReadLastLines
 * stops at end of file, on a read error or on an overlong line, and in each case returns what the
 * window holds plus the final read position.
 */
#include "remoteagent/device/log_tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <deque>

#include <fmt/format.h>

#include "base/file.h"

namespace kelvor::remoteagent::device {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

class Window {
 public:
  explicit Window(size_t n) : n_(n) {}
  void Add(std::string_view line) {
    // With n 0 nothing is kept, so the result has no lines.
    if (n_ == 0) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The oldest line is evicted first: with n 2 and lines a, b, c, the window ends as b, c.
    if (lines_.size() == n_) lines_.pop_front();
    lines_.emplace_back(line);
  }
  std::vector<std::string> Take() {
    return {std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end())};
  }

 private:
  size_t n_;
  std::deque<std::string> lines_;
};

// Adds the lines that `data` completes to the window and keeps the rest in
// `partial`; false when a line grows past `max_line`.
bool TakeLines(std::string_view data, size_t max_line, std::string& partial, Window& window) {
  for (;;) {
    const size_t nl = data.find('\n');
    const size_t piece = nl == std::string_view::npos ? data.size() : nl;
    // The bound is checked before appending and excludes the line feed: with max_line 4, a partial
    // "ab" plus a piece "cde" makes 5 and fails.
    if (partial.size() + piece > max_line) return false;
    if (nl == std::string_view::npos) {
      partial.append(data);
      return true;
    }
    // A line wholly inside this chunk goes straight to the window without passing through
    // `partial`.
    if (partial.empty()) {
      window.Add(data.substr(0, nl));
    } else {
      partial.append(data.substr(0, nl));
      window.Add(partial);
      partial.clear();
    }
    data.remove_prefix(nl + 1);
  }
}

}  // namespace

LogTail ReadLastLines(const std::string& path, size_t n, size_t max_line) {
  LogTail tail;
  auto file = base::OpenRegularFile(path);
  if (!file.ok()) {
    tail.error = file.error();
    return tail;
  }
  const int fd = file->fd.get();
  Window window(n);
  std::string partial;  // the line read so far
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    const ssize_t got = base::ReadRetry(fd, chunk.data(), chunk.size());
    if (got < 0) {
      tail.error = base::Error::FromErrno("read", path, errno);
      break;
    }
    if (got == 0) {
      // A last line without a line feed still counts.
      if (!partial.empty()) window.Add(partial);
      break;
    }
    if (!TakeLines(std::string_view(chunk.data(), static_cast<size_t>(got)), max_line, partial, window)) {
      tail.error = base::Error::New(fmt::format("line longer than {} bytes", max_line));
      break;
    }
  }
  tail.lines = window.Take();
  // The offset is how far reading got, which falls short of the file's size when reading stopped
  // early; 0 if lseek fails.
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  tail.size = end < 0 ? 0 : end;
  return tail;
}

}  // namespace kelvor::remoteagent::device
