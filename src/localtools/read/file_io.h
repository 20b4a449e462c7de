// Opening files for the reading tools without ever blocking on, or being
// flooded by, what is not a regular file: a FIFO, a device such as /dev/zero
// or a socket is refused before a byte is read (by base's OpenRegularFile),
// and every whole-file read stops one byte past its limit. The reading tools
// word that refusal as "path <p> is not a regular file".
//
// ReadOnlyFile is a move-only owner of one descriptor and ReadBuffer a
// growable byte buffer reused from read to read; use each from one thread at
// a time. The free functions are safe for concurrent use.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/file.h"
#include "localtools/guard/sandbox.h"

namespace kelvor::localtools::read {

// "path <p> is not a regular file": the refusal of a FIFO, device or socket.
base::Error NotRegularFileError(std::string_view path);

// `err` of a read of `path`, with base's refusal of a special file given as
// NotRegularFileError.
base::Error ReadToolError(const base::Error& err, std::string_view path);

// Whether a stat result describes a regular file.
inline bool IsRegular(const struct stat& st) { return S_ISREG(st.st_mode); }

// Bytes read whole from a file, in a buffer that is kept from read to read
// and never zero-filled first.
class ReadBuffer {
 public:
  static constexpr int kOverLimit = -1;

  ReadBuffer() = default;
  // A moved-from buffer is empty.
  ReadBuffer(ReadBuffer&& o) noexcept : data_(std::move(o.data_)), cap_(o.cap_), size_(o.size_) {
    o.cap_ = o.size_ = 0;
  }
  ReadBuffer& operator=(ReadBuffer&& o) noexcept {
    data_ = std::move(o.data_);
    cap_ = o.cap_;
    size_ = o.size_;
    o.cap_ = o.size_ = 0;
    return *this;
  }

  std::string_view view() const { return std::string_view(data_.get(), size_); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  // Reads `fd` from its current offset to its end into the emptied buffer.
  // `size_hint` is the size fstat reported: a file of that size takes one
  // read of size + 1 bytes, whose short count shows the end. Returns 0 when
  // the end came within `limit` bytes, kOverLimit when the file holds more
  // (the buffer then holds limit + 1 bytes), or the errno of a failed read.
  int ReadAll(int fd, size_t limit, size_t size_hint);
  // ReadAll without emptying the buffer first: the bytes read are appended,
  // and `limit` and `size_hint` count the bytes already held.
  int ReadMore(int fd, size_t limit, size_t size_hint);
  void append(std::string_view bytes);
  void clear() { size_ = 0; }
  // The bytes the buffer holds room for.
  size_t capacity() const { return cap_; }
  // Empties the buffer and gives its memory back.
  void Release() {
    data_.reset();
    cap_ = size_ = 0;
  }

 private:
  void reserve(size_t n);
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t size_ = 0;
};

class ReadOnlyFile {
 public:
  // Opens `path` as base::OpenRegularFile does: a directory fails as Go's
  // "read <p>: is a directory", any other non-regular file with
  // NotRegularFileError. Open failures read "open <p>: <errno text>" and
  // keep their kind.
  static base::Result<ReadOnlyFile> Open(const std::string& path);
  // Opens the file that the handle (base::OpenPathHandle) holds, whose
  // status is `st`, as Open opens `path`: the same refusals and errors.
  static base::Result<ReadOnlyFile> Reopen(const base::UniqueFd& handle, const struct stat& st,
                                           const std::string& path);
  // Opens the file that the sandbox checked (guard::CheckedPath), as Open
  // opens its path: the same refusals and errors.
  static base::Result<ReadOnlyFile> Open(const guard::CheckedPath& checked);

  // The size that fstat reported at open.
  int64_t size() const { return static_cast<int64_t>(file_.st.st_size); }
  const struct stat& stat() const { return file_.st; }
  int fd() const { return file_.fd.get(); }

  // Reads up to `n` bytes; 0 at end of file. Retries on EINTR. Failure:
  // "read <p>: <errno text>".
  base::Result<size_t> Read(char* buf, size_t n);
  // Positions the next read at `offset` from the start. Failure: "seek <p>: ...".
  base::Error Seek(int64_t offset);
  // Reads to the end, at most `limit` + 1 bytes in all, appending to `*out`.
  // Returns whether more than `limit` bytes were there (then `*out` holds
  // limit + 1 bytes of them).
  base::Result<bool> ReadAllLimited(int64_t limit, std::string* out);
  // The same into `*out`, emptied first, with one read for a file of the
  // size fstat reported at open.
  base::Result<bool> ReadAllLimited(int64_t limit, ReadBuffer* out);
  // The same, appending to what `*out` already holds (which counts toward
  // the limit).
  base::Result<bool> ReadMoreLimited(int64_t limit, ReadBuffer* out);

 private:
  ReadOnlyFile(base::RegularFile file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  base::RegularFile file_;
  std::string path_;
};

}  // namespace kelvor::localtools::read
