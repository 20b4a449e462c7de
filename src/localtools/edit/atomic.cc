#include "localtools/edit/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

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

namespace {

// The judged handle of the directory of `path` (none created). A refusal
// comes back as the sandbox gave it, with `*refused` set; any other failure
// as "<op> <path>: ..." with the errno of the directory's open.
Result<base::UniqueFd> openTargetDir(const guard::ConfigManager& config, std::string_view shown,
                                     const std::string& path, std::string_view op, bool* refused) {
  auto dir = config.OpenCheckedDir(shown, paths::Dir(path), std::nullopt, refused);
  if (!dir.ok() && !*refused && dir.error().errnum() != 0) return Error::FromErrno(op, path, dir.error().errnum());
  return dir;
}

}  // namespace

Result<std::string> resolveWriteTarget(const guard::ConfigManager& config, std::string_view path) {
  std::string p(path);
  // The status and the link are read relative to the judged directory, so a
  // link swapped in above the file cannot pass another file off as this one.
  bool refused = false;
  auto dir = openTargetDir(config, p, p, "lstat", &refused);
  if (!dir.ok()) {
    if (refused) return dir.error();
    if (dir.error().IsNotExist()) return p;
    return Error::Wrap("lstat target path", dir.error());
  }
  const std::string name = paths::Base(p);
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    Error err = Error::FromErrno("lstat", p, errno);
    if (err.IsNotExist()) return p;
    return Error::Wrap("lstat target path", err);
  }
  if (!S_ISLNK(st.st_mode)) return p;
  // Where the link leads now: the kernel's name for what it reaches.
  base::UniqueFd reached(::openat(dir->get(), name.c_str(), O_PATH | O_CLOEXEC));
  if (!reached.ok()) {
    return Error::Wrap("resolve symlink target", Error::FromErrno("lstat", p, errno));
  }
  auto resolved = base::HandlePath(reached.get());
  if (resolved.ok()) return config.ValidatePath(*resolved);
  // No usable name (no /proc): the resolution of the path.
  char* real = ::realpath(p.c_str(), nullptr);
  if (real == nullptr) {
    return Error::Wrap("resolve symlink target", Error::FromErrno("lstat", p, errno));
  }
  std::string by_path(real);
  std::free(real);
  return config.ValidatePath(by_path);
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
  // The bits and owner to keep, and the write permission, are those of the
  // file in the judged directory: never lent by a file that a link swapped
  // in along the path leads to.
  bool refused = false;
  auto dir = openTargetDir(config, path, target, "stat", &refused);
  struct stat st {};
  Error status;
  if (!dir.ok()) {
    if (refused) return dir.error();
    status = dir.error();
  } else if (::fstatat(dir->get(), paths::Base(target).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    status = Error::FromErrno("stat", target, errno);
  }
  if (status.ok()) {
    if (S_ISDIR(st.st_mode)) return Error::New(fmt::format("target path is a directory: {}", target));
    // A link found here now (put in place since the name was resolved) is
    // replaced by the rename, as any file would be; it lends nothing.
    if (!S_ISLNK(st.st_mode)) {
      // The rename needs only the directory's write permission; the file's
      // own is what a direct write by this user would meet.
      if (::faccessat(dir->get(), paths::Base(target).c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 &&
          errno == EACCES) {
        return Error::FromErrno("open", target, EACCES);
      }
      opts.mode = st.st_mode & 0777;
      if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) opts.owner = {st.st_uid, st.st_gid};
    }
  } else if (!status.IsNotExist()) {
    return Error::Wrap("stat target file", status);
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
