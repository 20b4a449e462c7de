#include "localtools/edit/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "base/paths.h"
#include "localtools/guard/config.h"
#include "localtools/guard/filehash.h"
#include "base/file.h"

namespace kelvor::localtools::edit {

using base::Error;
using base::Result;
namespace paths = base::paths;

namespace {

// A name already taken draws another number; this many draws in a row all
// colliding means something else is wrong.
constexpr int kTempNameAttempts = 10000;

std::string tempName(const std::string& dir) {
  std::random_device rd;
  return paths::Join({dir, std::string(kAtomicTempPrefix) + std::to_string(rd())});
}

}  // namespace

int shardIndex(std::string_view path) {
  uint8_t h = 0xC5;
  for (unsigned char c : paths::Clean(path)) {
    h ^= c;
    h = static_cast<uint8_t>(h * 0x93);
  }
  return h;
}

PathLock::PathLock(PathLock&& other) noexcept : owner_(other.owner_), shards_(std::move(other.shards_)) {
  other.owner_ = nullptr;
  other.shards_.clear();
}

PathLock& PathLock::operator=(PathLock&& other) noexcept {
  if (this != &other) {
    Unlock();
    owner_ = other.owner_;
    shards_ = std::move(other.shards_);
    other.owner_ = nullptr;
    other.shards_.clear();
  }
  return *this;
}

void PathLock::Unlock() {
  if (owner_ != nullptr) {
    for (auto it = shards_.rbegin(); it != shards_.rend(); ++it) owner_->shards_[*it].unlock();
  }
  owner_ = nullptr;
  shards_.clear();
}

PathLock pathLocker::LockPath(std::string_view path) {
  int shard = shardIndex(path);
  shards_[shard].lock();
  return PathLock(this, {shard});
}

PathLock pathLocker::LockPaths(const std::vector<std::string>& list) {
  if (list.empty()) return PathLock();
  std::vector<int> shards;
  shards.reserve(list.size());
  for (const std::string& p : list) shards.push_back(shardIndex(p));
  std::sort(shards.begin(), shards.end());
  shards.erase(std::unique(shards.begin(), shards.end()), shards.end());
  for (int s : shards) shards_[s].lock();
  return PathLock(this, std::move(shards));
}

PathLock pathLocker::LockTwoPaths(std::string_view a, std::string_view b) {
  return LockPaths({std::string(a), std::string(b)});
}

int WriteFs::CreateExclusive(const std::string& path, mode_t mode, int* fd) const {
  int f;
  do {
    f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return errno;
  *fd = f;
  return 0;
}

int WriteFs::WriteAll(int fd, std::string_view data) const {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int WriteFs::Sync(int fd) const { return ::fsync(fd) == 0 ? 0 : errno; }

int WriteFs::Close(int fd) const { return ::close(fd) == 0 ? 0 : errno; }

int WriteFs::Rename(const std::string& from, const std::string& to) const {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

const WriteFs& PosixWriteFs() {
  static const WriteFs fs;
  return fs;
}

Result<std::string> resolveWriteTarget(const guard::ConfigManager& config, std::string_view path) {
  std::string p(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return p;
    return Error::Wrap("lstat target path", Error::FromErrno("lstat", p, e));
  }
  if (!S_ISLNK(st.st_mode)) return p;
  char* real = ::realpath(p.c_str(), nullptr);
  if (real == nullptr) {
    return Error::Wrap("resolve symlink target", Error::FromErrno("lstat", p, errno));
  }
  std::string resolved(real);
  std::free(real);
  return config.ValidatePath(resolved);
}

Result<AtomicWriteResult> writeFilePreservePermAtomic(const guard::ConfigManager& config, const WriteFs& fs,
                                                      std::string_view path, std::string_view data) {
  auto resolved = resolveWriteTarget(config, path);
  if (!resolved.ok()) return resolved.error();
  const std::string target = std::move(resolved).value();

  uint32_t perm = 0644;
  bool existed = false;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error::New(fmt::format("target path is a directory: {}", target));
    perm = st.st_mode & 0777;
    existed = true;
  } else if (errno != ENOENT) {
    return Error::Wrap("stat target file", Error::FromErrno("stat", target, errno));
  }

  const std::string dir = paths::Dir(target);
  if (Error err = base::MkdirAll(dir, 0755)) return Error::Wrap("create parent directories", err);

  std::string tmp;
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    tmp = tempName(dir);
    int e = fs.CreateExclusive(tmp, 0600, &fd);
    if (e == 0) break;
    if (e != EEXIST || attempt + 1 >= kTempNameAttempts) {
      return Error::Wrap("create atomic temp file", Error::FromErrno("open", tmp, e));
    }
  }

  // Every way out before the rename removes the temporary file.
  auto fail = [&](std::string_view step, std::string_view op, const std::string& name, int e) {
    if (fd >= 0) fs.Close(fd);
    ::unlink(tmp.c_str());
    return Error::Wrap(step, Error::FromErrno(op, name, e));
  };
  if (int e = fs.WriteAll(fd, data)) return fail("write atomic temp file", "write", tmp, e);
  // The final bits (and owner) go on before the rename, so the target never
  // shows the temporary file's 0600 nor a foreign owner. Failures here are
  // not fatal: the content is what matters.
  ::fchmod(fd, perm);
  if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    (void)::fchown(fd, st.st_uid, st.st_gid);
    ::fchmod(fd, perm);  // a change of owner may clear set-id bits
  }
  if (int e = fs.Sync(fd)) return fail("fsync atomic temp file", "sync", tmp, e);
  int close_err = fs.Close(fd);
  fd = -1;
  if (close_err != 0) return fail("close atomic temp file", "close", tmp, close_err);
  if (int e = fs.Rename(tmp, target)) return fail("atomic rename", "rename", tmp + " " + target, e);
  base::SyncDir(dir);

  AtomicWriteResult out;
  out.target = target;
  out.perm = perm;
  out.sha256 = guard::sha256ShortHex(data);
  return out;
}

}  // namespace kelvor::localtools::edit
