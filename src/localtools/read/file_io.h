// Opening and reading files for the reading tools without ever blocking on,
// or being flooded by, what is not a regular file: a FIFO, a device such as
// /dev/zero or a socket is refused before a byte is read, and every whole-file
// read stops one byte past its limit. Also an incremental SHA-256 for digests
// of files that are read in pieces.
//
// ReadOnlyFile is a move-only owner of one descriptor; use one per thread.
// The free functions are safe for concurrent use.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvor::localtools::read {

// "path <p> is not a regular file": the refusal of a FIFO, device or socket.
base::Error NotRegularFileError(std::string_view path);

// Whether a stat result describes a regular file.
inline bool IsRegular(const struct stat& st) { return S_ISREG(st.st_mode); }

class ReadOnlyFile {
 public:
  // Opens `path` read-only without blocking (O_NONBLOCK, close-on-exec) and
  // checks what it opened: a directory fails as Go's "read <p>: is a
  // directory", any other non-regular file with NotRegularFileError. Open
  // failures read "open <p>: <errno text>" and keep their kind.
  static base::Result<ReadOnlyFile> Open(const std::string& path);

  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // The size that fstat reported at open.
  int64_t size() const { return size_; }
  const struct stat& stat() const { return st_; }

  // Reads up to `n` bytes; 0 at end of file. Retries on EINTR. Failure:
  // "read <p>: <errno text>".
  base::Result<size_t> Read(char* buf, size_t n);
  // Positions the next read at `offset` from the start. Failure: "seek <p>: ...".
  base::Error Seek(int64_t offset);
  // Reads to the end, at most `limit` + 1 bytes in all, appending to `*out`.
  // Returns whether more than `limit` bytes were there (then `*out` holds
  // limit + 1 bytes of them).
  base::Result<bool> ReadAllLimited(int64_t limit, std::string* out);

 private:
  ReadOnlyFile(int fd, std::string path, const struct stat& st);
  int fd_ = -1;
  std::string path_;
  struct stat st_ {};
  int64_t size_ = 0;
};

// The whole content of the regular file at `path`, or an error; a file that
// holds more than `limit` bytes fails with "file <p> is larger than <limit>
// bytes" (it may have grown since it was stat-ed).
base::Result<std::string> ReadRegularFile(const std::string& path, int64_t limit);

// SHA-256 over data given in pieces; the hexadecimal digest matches
// sha256FullHex of the concatenation.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view data);
  // The 64 lower-case hexadecimal digits; call once.
  std::string FinishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvor::localtools::read
