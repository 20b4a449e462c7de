#include "localtools/edit/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/file.h"
#include "base/paths.h"
#include "base/stale_temps.h"
#include "localtools/guard/config.h"
#include "localtools/guard/file_errors.h"
#include "localtools/guard/filehash.h"

namespace kelvor::localtools::edit {

using base::Error;
using base::Result;
namespace paths = base::paths;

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

void PathLock::Unlock() NO_THREAD_SAFETY_ANALYSIS {
  if (owner_ != nullptr) {
    for (auto it = shards_.rbegin(); it != shards_.rend(); ++it) owner_->shards_[*it].Unlock();
  }
  owner_ = nullptr;
  shards_.clear();
}

PathLock pathLocker::LockPath(std::string_view path) NO_THREAD_SAFETY_ANALYSIS {
  int shard = shardIndex(path);
  shards_[shard].Lock();
  return PathLock(this, {shard});
}

PathLock pathLocker::LockPaths(const std::vector<std::string>& list) NO_THREAD_SAFETY_ANALYSIS {
  if (list.empty()) return PathLock();
  std::vector<int> shards;
  shards.reserve(list.size());
  for (const std::string& p : list) shards.push_back(shardIndex(p));
  std::sort(shards.begin(), shards.end());
  shards.erase(std::unique(shards.begin(), shards.end()), shards.end());
  for (int s : shards) shards_[s].Lock();
  return PathLock(this, std::move(shards));
}

PathLock pathLocker::LockTwoPaths(std::string_view a, std::string_view b) {
  return LockPaths({std::string(a), std::string(b)});
}

Result<std::string> resolveWriteTarget(const guard::ConfigManager& config, std::string_view path) {
  std::string p(path);
  base::Result<struct stat> st = base::Lstat(p);
  if (!st.ok()) {
    if (st.error().IsNotExist()) return p;
    return Error::Wrap("lstat target path", st.error());
  }
  if (!S_ISLNK(st->st_mode)) return p;
  char* real = ::realpath(p.c_str(), nullptr);
  if (real == nullptr) {
    return Error::Wrap("resolve symlink target", Error::FromErrno("lstat", p, errno));
  }
  std::string resolved(real);
  std::free(real);
  return config.ValidatePath(resolved);
}

FileState FileState::Of(const struct stat& st) {
  FileState s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

bool FileState::operator==(const FileState& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

std::optional<FileState> CurrentFileState(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileState::Of(st);
}

std::vector<std::string> MissingParentDirs(const std::string& target) {
  std::vector<std::string> out;
  std::string dir = paths::Dir(target);
  struct stat st;
  while (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    out.push_back(dir);
    std::string parent = paths::Dir(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return out;
}

Result<AtomicWriteResult> writeFilePreservePermAtomic(const guard::ConfigManager& config, const base::WriteFs& fs,
                                                      std::string_view path, std::string_view data,
                                                      UnchangedSinceRead* unchanged) {
  auto resolved = resolveWriteTarget(config, path);
  if (!resolved.ok()) return resolved.error();
  const std::string target = std::move(resolved).value();

  base::AtomicWriteOptions opts;
  opts.mode = 0644;
  opts.parent_mode = 0755;
  opts.temp_prefix = std::string(guard::kAtomicTempPrefix);
  opts.remove_stale_temps = base::kStaleTempAge;
  opts.name_steps = true;
  opts.fs = &fs;
  opts.judge_dir = config.DirJudgeFor(path);
  base::Result<struct stat> st = base::Stat(target);
  if (st.ok()) {
    if (S_ISDIR(st->st_mode)) return Error::New(fmt::format("target path is a directory: {}", target));
    // The rename needs only the directory's write permission; the file's
    // own is what a direct write by this user would meet.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES) {
      return Error::FromErrno("open", target, EACCES);
    }
    opts.mode = st->st_mode & 0777;
    if (st->st_uid != ::geteuid() || st->st_gid != ::getegid()) opts.owner = {st->st_uid, st->st_gid};
  } else if (!st.error().IsNotExist()) {
    return Error::Wrap("stat target file", st.error());
  }
  if (unchanged != nullptr) {
    opts.before_rename = [&target, unchanged](int dir_fd, const std::string& name) -> Error {
      struct stat now {};
      if (::fstatat(dir_fd, name.c_str(), &now, 0) == 0 && FileState::Of(now) == unchanged->read) return Error();
      unchanged->changed = true;
      return Error::New(fmt::format("replace {}: changed since it was read", target));
    };
  }
  if (Error err = base::WriteFileAtomic(target, data, opts); !err.ok()) return err;

  AtomicWriteResult out;
  out.target = target;
  out.perm = opts.mode;
  out.sha256 = guard::sha256ShortHex(data);
  return out;
}

void SetWrittenPerm(const guard::ConfigManager& config, const std::string& path, mode_t perm) {
  (void)config.AtCheckedParent(path, path, "chmod", [perm](int dir, const char* name) {
    return ::fchmodat(dir, name, perm, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  });
}

Result<ReadWithState> ReadCheckedFile(const guard::ConfigManager& config, const std::string& target) {
  auto checked = config.CheckPath(target);
  if (!checked.ok()) return checked.error();
  checked->path = target;  // the name every message of the tools gives
  auto file = checked->OpenRegular();
  if (!file.ok()) return file.error();
  ReadWithState out;
  out.state = FileState::Of(file->st);
  auto data = base::ReadOpenRegularFile(*file, checked->path);
  if (!data.ok()) return data.error();
  out.data = std::move(data).value();
  return out;
}

}  // namespace kelvor::localtools::edit
