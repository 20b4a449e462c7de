#include "localtools/read/file_io.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace kelvor::localtools::read {

using base::Error;
using base::Result;

Error NotRegularFileError(std::string_view path) {
  return Error::New(fmt::format("path {} is not a regular file", path));
}

ReadOnlyFile::ReadOnlyFile(int fd, std::string path, const struct stat& st)
    : fd_(fd), path_(std::move(path)), st_(st), size_(static_cast<int64_t>(st.st_size)) {}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), st_(other.st_), size_(other.size_) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    st_ = other.st_;
    size_ = other.size_;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the
  // fstat below then refuses it before any read.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::FromErrno("stat", path, err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Error::FromErrno("read", path, EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return NotRegularFileError(path);
  }
  return ReadOnlyFile(fd, path, st);
}

Result<size_t> ReadOnlyFile::Read(char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Error::FromErrno("read", path_, errno);
  }
}

Error ReadOnlyFile::Seek(int64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return Error::FromErrno("seek", path_, errno);
  return {};
}

Result<bool> ReadOnlyFile::ReadAllLimited(int64_t limit, std::string* out) {
  const size_t want = static_cast<size_t>(limit) + 1;
  const size_t start = out->size();
  // Start from the reported size (plus the probe byte) so the usual case
  // reads into one allocation; files such as those in /proc report 0.
  size_t reserve = size_ > 0 && size_ <= limit ? static_cast<size_t>(size_) + 1 : 4096;
  out->reserve(start + reserve);
  size_t have = 0;
  while (have < want) {
    if (out->size() == start + have) {
      const size_t grow = std::min(want - have, std::max<size_t>(4096, have));
      out->resize(start + have + grow);
    }
    auto got = Read(out->data() + start + have, out->size() - start - have);
    if (!got.ok()) {
      out->resize(start + have);
      return got.error();
    }
    if (*got == 0) break;
    have += *got;
  }
  out->resize(start + have);
  return have > static_cast<size_t>(limit);
}

Result<std::string> ReadRegularFile(const std::string& path, int64_t limit) {
  auto file = ReadOnlyFile::Open(path);
  if (!file.ok()) return file.error();
  std::string data;
  auto over = file->ReadAllLimited(limit, &data);
  if (!over.ok()) return over.error();
  if (*over) return Error::New(fmt::format("file {} is larger than {} bytes", path, limit));
  return data;
}

struct Sha256Stream::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256Stream::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::string Sha256Stream::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace kelvor::localtools::read
