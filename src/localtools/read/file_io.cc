#include "localtools/read/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace kelvor::localtools::read {

using base::Error;
using base::Result;

Error NotRegularFileError(std::string_view path) {
  return Error::New(fmt::format("path {} is not a regular file", path), base::ErrKind::kNotRegular);
}

Error ReadToolError(const Error& err, std::string_view path) {
  return err.Is(base::ErrKind::kNotRegular) ? NotRegularFileError(path) : err;
}

Result<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path) {
  Result<base::RegularFile> file = base::OpenRegularFile(path);
  if (!file.ok()) return ReadToolError(file.error(), path);
  return ReadOnlyFile(std::move(file).value(), path);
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
  const size_t hint = size() > 0 ? static_cast<size_t>(size()) : 0;
  if (int e = base::ReadAppend(file_.fd.get(), out, static_cast<size_t>(limit) + 1, hint)) {
    return Error::FromErrno("read", path_, e);
  }
  return out->size() - start > static_cast<size_t>(limit);
}

}  // namespace kelvor::localtools::read
