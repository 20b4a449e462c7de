/*
 * Wraps base's regular-file opening for the read tools and rewords its refusal of special files.
 * Also implements bounded whole-file reads. ReadOnlyFile's limited reads delegate to
 * ReadBuffer::ReadMore, or to base::ReadAppend for strings, and ask for at most limit + 1 bytes,
 * so a file over the limit is detected without reading it all. The fstat size taken at open serves
 * as a hint that sizes the first read.
 */
#include "localtools/read/file_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace kelvor::localtools::read {

using base::Error;
using base::Result;

Error NotRegularFileError(std::string_view path) {
  return Error::New(fmt::format("path {} is not a regular file", path), base::ErrKind::kNotRegular);
}

// Only the kNotRegular kind is reworded; every other error passes through unchanged.
Error ReadToolError(const Error& err, std::string_view path) {
  return err.Is(base::ErrKind::kNotRegular) ? NotRegularFileError(path) : err;
}

Result<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path) {
  Result<base::RegularFile> file = base::OpenRegularFile(path);
  if (!file.ok()) return ReadToolError(file.error(), path);
  return ReadOnlyFile(std::move(file).value(), path);
}

Result<ReadOnlyFile> ReadOnlyFile::Reopen(const base::UniqueFd& handle, const struct stat& st,
                                          const std::string& path) {
  Result<base::RegularFile> file = base::ReopenRegularFile(handle.get(), st, path);
  if (!file.ok()) return ReadToolError(file.error(), path);
  return ReadOnlyFile(std::move(file).value(), path);
}

Result<ReadOnlyFile> ReadOnlyFile::Open(const guard::CheckedPath& checked) {
  Result<base::RegularFile> file = checked.OpenRegular();
  if (!file.ok()) return ReadToolError(file.error(), checked.path);
  return ReadOnlyFile(std::move(file).value(), checked.path);
}

Result<size_t> ReadOnlyFile::Read(char* buf, size_t n) {
  const ssize_t got = base::ReadRetry(file_.fd.get(), buf, n);
  if (got < 0) return Error::FromErrno("read", path_, errno);
  return static_cast<size_t>(got);
}

Error ReadOnlyFile::Seek(int64_t offset) {
  if (::lseek(file_.fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return Error::FromErrno("seek", path_, errno);
  return {};
}

Result<bool> ReadOnlyFile::ReadAllLimited(int64_t limit, std::string* out) {
  const size_t start = out->size();
  // A size of zero or less gives no hint.
  const size_t hint = size() > 0 ? static_cast<size_t>(size()) : 0;
  if (int e = base::ReadAppend(file_.fd.get(), out, static_cast<size_t>(limit) + 1, hint)) {
    return Error::FromErrno("read", path_, e);
  }
  // Only the bytes appended by this call are compared with the limit, not what the string already
  // held.
  return out->size() - start > static_cast<size_t>(limit);
}

Result<bool> ReadOnlyFile::ReadAllLimited(int64_t limit, ReadBuffer* out) {
  out->clear();
  return ReadMoreLimited(limit, out);
}

Result<bool> ReadOnlyFile::ReadMoreLimited(int64_t limit, ReadBuffer* out) {
  const size_t hint = size() > 0 ? static_cast<size_t>(size()) : 0;
  // The result is 0, kOverLimit (-1) or an errno, which is positive, so the three cases cannot be
  // confused.
  const int got = out->ReadMore(file_.fd.get(), static_cast<size_t>(limit), hint);
  if (got == ReadBuffer::kOverLimit) return true;
  if (got != 0) return Error::FromErrno("read", path_, got);
  return false;
}

void ReadBuffer::reserve(size_t n) {
  if (n <= cap_) return;
  // Doubling keeps repeated appends linear overall: growing a 64 KiB buffer to hold 65 KiB
  // allocates 128 KiB.
  const size_t cap = std::max(n, cap_ * 2);
  std::unique_ptr<char[]> grown(new char[cap]);
  // Only the held bytes are copied; the spare room is left uninitialized.
  if (size_ > 0) memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  cap_ = cap;
}

int ReadBuffer::ReadAll(int fd, size_t limit, size_t size_hint) {
  size_ = 0;
  return ReadMore(fd, limit, size_hint);
}

void ReadBuffer::append(std::string_view bytes) {
  reserve(size_ + bytes.size());
  if (!bytes.empty()) memcpy(data_.get() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

int ReadBuffer::ReadMore(int fd, size_t limit, size_t size_hint) {
  constexpr size_t kChunk = 64 << 10;
  // A buffer already past the limit from earlier calls is reported without reading.
  if (size_ > limit) return kOverLimit;
  // Room for one byte past the expected size: a file read whole in one call
  // then shows its end by the short count, and one past the limit tells a
  // file that grew past it.
  reserve(std::max(std::min(size_hint, limit), size_) + 1);
  // With a hint of 100 and a limit of 1000, the buffer holds 101 bytes; a read that returns 100 is
  // short and meets the hint, so the loop ends after one read.
  for (;;) {
    // When the room is full, because the file grew or the hint was short, grow by 64 KiB.
    if (cap_ == size_) reserve(size_ + kChunk);
    // Never asks for more than one byte past the limit: with a limit of 10 and 8 bytes held, room
    // is at most 3.
    const size_t room = std::min(limit + 1 - size_, cap_ - size_);
    const ssize_t got = base::ReadRetry(fd, data_.get() + size_, room);
    if (got < 0) return errno;
    if (got == 0) return 0;
    size_ += static_cast<size_t>(got);
    if (size_ > limit) return kOverLimit;
    // A short read of a regular file that has all its expected bytes is its end.
    if (static_cast<size_t>(got) < room && size_ >= size_hint) return 0;
  }
}

}  // namespace kelvor::localtools::read
