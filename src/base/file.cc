#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <random>

#include <fmt/format.h>

#include "base/eintr.h"
#include "base/paths.h"
#include "base/stale_temps.h"

namespace kelvor::base {

namespace {

// A name already taken draws another number; this many draws in a row all
// colliding means something else is wrong.
constexpr int kTempNameAttempts = 10000;

Error NotRegularFile(const std::string& path) {
  return Error::New(fmt::format("read {}: not a regular file", path), ErrKind::kNotRegular);
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// ---------------------------------------------------------------- system calls

int OpenRetry(const char* path, int flags, mode_t mode) {
  return RetryOnEintr([&] { return ::open(path, flags, mode); });
}

ssize_t ReadRetry(int fd, void* buf, size_t n) {
  return RetryOnEintr([&] { return ::read(fd, buf, n); });
}

ssize_t PreadRetry(int fd, void* buf, size_t n, off_t offset) {
  return RetryOnEintr([&] { return ::pread(fd, buf, n, offset); });
}

ssize_t WriteRetry(int fd, const void* buf, size_t n) {
  return RetryOnEintr([&] { return ::write(fd, buf, n); });
}

int PollRetry(pollfd* fds, nfds_t n, int timeout_ms) {
  return RetryOnEintr([&] { return ::poll(fds, n, timeout_ms); });
}

int MakePipe(UniqueFd (&ends)[2], int flags) {
  int fds[2];
  if (::pipe2(fds, flags | O_CLOEXEC) != 0) return errno;
  ends[0].reset(fds[0]);
  ends[1].reset(fds[1]);
  return 0;
}

Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
  int fd = OpenRetry(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  return UniqueFd(fd);
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = WriteRetry(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return EIO;  // nothing taken and no reason given: never spin
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    pollfd p{fd, POLLOUT, 0};
    PollRetry(&p, 1, -1);
  }
  return 0;
}

int ReadAppend(int fd, std::string* out, size_t max, size_t size_hint) {
  const size_t start = out->size();
  // The hint plus one probe byte, so that the usual case reads into one
  // allocation; files such as those in /proc report 0.
  const size_t reserve = size_hint > 0 && size_hint < max ? size_hint + 1 : 4096;
  out->reserve(start + std::min(reserve, max));
  size_t have = 0;
  while (have < max) {
    if (out->size() == start + have) {
      // Fill what is reserved (the hinted size) before growing past it: the
      // doubling alone would reallocate a file of the hinted size to twice
      // its size just for the probe byte that finds its end.
      const size_t room = out->capacity() - out->size();
      const size_t grow = std::min(max - have, room > 0 ? room : std::max<size_t>(4096, have));
      out->resize(start + have + grow);
    }
    const ssize_t got = ReadRetry(fd, out->data() + start + have, out->size() - start - have);
    if (got < 0) {
      const int e = errno;
      out->resize(start + have);
      return e;
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  out->resize(start + have);
  return 0;
}

// ---------------------------------------------------------------- reading files

Result<RegularFile> OpenRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the
  // type check below then refuses it before any read.
  const int fd = OpenRetry(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  RegularFile file{UniqueFd(fd)};
  if (::fstat(fd, &file.st) != 0) return Error::FromErrno("stat", path, errno);
  if (S_ISDIR(file.st.st_mode)) return Error::FromErrno("read", path, EISDIR);
  if (!S_ISREG(file.st.st_mode)) return NotRegularFile(path);
  return file;
}

Result<UniqueFd> OpenPathHandle(const std::string& path) {
  const int fd = OpenRetry(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  return UniqueFd(fd);
}

namespace {

// openat2(2) of `name` under `dir` with `flags`, following no link of any
// kind on the way: -1 and errno ELOOP where a component is a link.
int OpenAtWithoutLinks(int dir, const char* name, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = RetryOnEintr([&] { return ::syscall(SYS_openat2, dir, name, &how, sizeof how); });
  return static_cast<int>(fd);
}

int OpenAtRetry(int dir, const char* name, int flags) {
  return RetryOnEintr([&] { return ::openat(dir, name, flags | O_CLOEXEC); });
}

}  // namespace

Result<UniqueFd> OpenPathHandleWithoutLinks(const std::string& path) {
  const int fd = OpenAtWithoutLinks(AT_FDCWD, path.c_str(), O_PATH);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  return UniqueFd(fd);
}

namespace {

std::string procFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

Result<std::string> HandlePath(int fd) {
  const std::string link = procFdPath(fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n < 0) return Error::FromErrno("readlink", link, errno);
  if (static_cast<size_t>(n) >= sizeof target) return Error::FromErrno("readlink", link, ENAMETOOLONG);
  std::string buf(target, static_cast<size_t>(n));
  // A removed file reads "/p (deleted)", one beyond this process's root
  // "(unreachable)/p": neither names the file any more.
  constexpr std::string_view kDeleted = " (deleted)";
  const bool deleted =
      buf.size() >= kDeleted.size() && buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
  if (buf.empty() || buf[0] != '/' || deleted) return Error::New("readlink " + link + ": no usable path: " + buf);
  return buf;
}

Result<RegularFile> ReopenRegularFile(int handle, const struct stat& st, const std::string& name) {
  if (S_ISDIR(st.st_mode)) return Error::FromErrno("read", name, EISDIR);
  if (!S_ISREG(st.st_mode)) return NotRegularFile(name);
  // The /proc entry of an O_PATH handle opens the file it holds, with the
  // access checks of an open by path.
  const int fd = OpenRetry(procFdPath(handle).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", name, errno);
  return RegularFile{UniqueFd(fd), st};
}

Result<std::string> ReadRegularFile(const std::string& path, int64_t limit) {
  auto file = OpenRegularFile(path);
  if (!file.ok()) return file.error();
  return ReadOpenRegularFile(*file, path, limit);
}

Result<std::string> ReadOpenRegularFile(RegularFile& file, const std::string& path, int64_t limit) {
  const size_t max = limit >= kNoSizeLimit ? std::numeric_limits<size_t>::max() : static_cast<size_t>(limit) + 1;
  std::string data;
  if (int e = ReadAppend(file.fd.get(), &data, max, static_cast<size_t>(std::max<off_t>(file.st.st_size, 0)))) {
    return Error::FromErrno("read", path, e);
  }
  if (data.size() > static_cast<size_t>(limit)) {
    return Error::New(fmt::format("file {} is larger than {} bytes", path, limit));
  }
  return data;
}

// ---------------------------------------------------------------- status and listings

Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat", path, errno);
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::FromErrno("lstat", path, errno);
  return st;
}

FileType TypeOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

namespace {

// Calls fn(dirent) for each entry of the open directory `fd` but "." and
// "..", reading with getdents64 on the descriptor itself: no duplicate, no
// directory stream.
template <class Fn>
void scanDirents(int fd, Error* err, Fn&& fn) {
  alignas(8) char buf[32 << 10];
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return ::getdents64(fd, buf, sizeof buf); });
    if (n < 0 && err != nullptr) *err = Error::Errno("readdirent", errno);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      fn(*d);
    }
  }
}

}  // namespace

std::vector<DirEntry> ReadDirAt(int fd, Error* err) {
  std::vector<DirEntry> out;
  scanDirents(fd, err, [&](const struct dirent64& d) {
    FileType type;
    switch (d.d_type) {
      case DT_DIR:
        type = FileType::kDirectory;
        break;
      case DT_REG:
        type = FileType::kRegular;
        break;
      case DT_LNK:
        type = FileType::kSymlink;
        break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(fd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        type = TypeOfMode(st.st_mode);
        break;
      }
      default:
        type = FileType::kOther;
        break;
    }
    out.push_back(DirEntry{d.d_name, type});
  });
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

void ForEachNameAt(int fd, const std::function<void(std::string_view name)>& fn, Error* err) {
  scanDirents(fd, err, [&](const struct dirent64& d) { fn(d.d_name); });
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  const int fd = OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", dir, errno);
  UniqueFd owned(fd);
  Error err;
  std::vector<DirEntry> entries = ReadDirAt(fd, &err);
  if (!err.ok()) return Error::FromErrno("readdirent", dir, err.errnum());
  return entries;
}

// ---------------------------------------------------------------- directories

Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno("mkdir", dir, ENOTDIR);
  }
  std::string parent = paths::Dir(dir);
  if (parent != dir) {
    if (Error err = MkdirAll(parent, mode); !err.ok()) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Lost a race with another creator, or "." / "..": fine when it is a directory now.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno("mkdir", dir, e);
  }
  return Error();
}

namespace {

// The directory `path` opened as a handle from `parent` (AT_FDCWD for an
// absolute or relative path): without following a link where it holds none
// (`*exact`), else following it, to be judged by where it leads. -1 with the
// errno of the open that failed.
int OpenDirStep(int parent, const std::string& name, bool* exact) {
  *exact = true;
  int fd = OpenAtWithoutLinks(parent, name.c_str(), O_PATH | O_DIRECTORY);
  if (fd >= 0 || (errno != ELOOP && errno != ENOSYS && errno != EXDEV)) return fd;
  *exact = false;
  return OpenAtRetry(parent, name.c_str(), O_PATH | O_DIRECTORY);
}

}  // namespace

Result<UniqueFd> OpenDirChain(const std::string& dir, std::optional<mode_t> create_mode, const DirJudge& judge) {
  // A handle opened along its name without a link is what the admitted name
  // names; only one reached through a link needs judging.
  auto admit = [&](int fd, const std::string& path, bool exact) -> Error {
    return judge && !exact ? judge(fd, path) : Error();
  };
  // The deepest existing ancestor, found from the directory upwards: the
  // usual case, a directory that exists, takes one open.
  std::string top = dir;
  std::vector<std::string> below;  // the missing names under `top`, deepest first
  bool exact = true;
  int first_errno = 0;
  UniqueFd fd;
  for (;;) {
    fd.reset(OpenDirStep(AT_FDCWD, top, &exact));
    if (fd.ok()) break;
    if (first_errno == 0) first_errno = errno;
    if (!create_mode) return Error::FromErrno("open", dir, first_errno);
    if (errno == ENOTDIR) {
      // Where the name stands for something else than a directory, the
      // creation below would fail on it: say so as mkdir would.
      struct stat st {};
      if (::stat(top.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return Error::FromErrno("mkdir", top, ENOTDIR);
    }
    std::string parent = paths::Dir(top);
    if (parent == top) return Error::FromErrno("mkdir", dir, first_errno);
    below.push_back(paths::Base(top));
    top = std::move(parent);
  }
  if (Error err = admit(fd.get(), top, exact); !err.ok()) return err;

  // Down again: each missing directory made and entered from its parent's
  // handle, so that nothing swapped in above it since is followed unjudged.
  std::string path = top;
  for (auto it = below.rbegin(); it != below.rend(); ++it) {
    path = paths::Join({path, *it});
    if (::mkdirat(fd.get(), it->c_str(), *create_mode) != 0 && errno != EEXIST) {
      return Error::FromErrno("mkdir", path, errno);
    }
    UniqueFd next(OpenDirStep(fd.get(), *it, &exact));
    if (!next.ok()) {
      // A dangling link or another file where the directory was made.
      return Error::FromErrno("mkdir", path, errno == ENOENT ? EEXIST : errno);
    }
    if (Error err = admit(next.get(), path, exact); !err.ok()) return err;
    fd = std::move(next);
  }
  return fd;
}

Result<UniqueFd> ReopenDir(int dir_fd, const std::string& name) {
  const int fd = OpenAtRetry(dir_fd, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Error::FromErrno("open", name, errno);
  return UniqueFd(fd);
}

void SyncDir(const std::string& dir) {
  UniqueFd fd(OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) ::fsync(fd.get());
}

Error ProbeWritableDir(const std::string& dir) {
  UniqueFd dfd(OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.ok()) return Error::FromErrno("open", dir, errno);
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    const std::string name = ".kelvor-probe-" + std::to_string(random());
    const std::string path = paths::Join({dir, name});
    const int fd = RetryOnEintr(
        [&] { return ::openat(dfd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
    if (fd < 0) {
      if (errno == EEXIST && attempt + 1 < kTempNameAttempts) continue;
      return Error::FromErrno("open", path, errno);
    }
    UniqueFd probe(fd);
    // A few bytes, flushed: an empty file needs no free block, so a full disk
    // would still pass.
    int e = WriteAll(fd, "kelvor write probe\n");
    if (e == 0 && ::fsync(fd) != 0) e = errno;
    const char* op = "write";
    if (e == 0 && ::close(probe.release()) != 0) {
      e = errno;
      op = "close";
    }
    if (::unlinkat(dfd.get(), name.c_str(), 0) != 0 && e == 0) return Error::FromErrno("remove", path, errno);
    if (e != 0) return Error::FromErrno(op, path, e);
    return Error();
  }
}

// ---------------------------------------------------------------- atomic writes

int WriteFs::CreateExclusive(const AtName& file, mode_t mode, int* fd) const {
  const int f = RetryOnEintr([&] {
    return ::openat(file.dir, file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  });
  if (f < 0) return errno;
  *fd = f;
  return 0;
}

int WriteFs::WriteAll(int fd, std::string_view data) const { return base::WriteAll(fd, data); }

int WriteFs::Sync(int fd) const { return ::fsync(fd) == 0 ? 0 : errno; }

int WriteFs::Close(int fd) const { return ::close(fd) == 0 ? 0 : errno; }

int WriteFs::Rename(const AtName& from, const AtName& to) const {
  return ::renameat(from.dir, from.name.c_str(), to.dir, to.name.c_str()) == 0 ? 0 : errno;
}

const WriteFs& PosixWriteFs() {
  static const WriteFs fs;
  return fs;
}

Result<TempFile> CreateTempFile(const std::string& dir, std::string_view prefix, const WriteFs& fs) {
  return CreateTempFileAt(AT_FDCWD, dir, prefix, fs);
}

Result<TempFile> CreateTempFileAt(int dir_fd, const std::string& dir, std::string_view prefix, const WriteFs& fs) {
  const std::string base = paths::Join({dir, prefix});
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    const std::string number = std::to_string(random());
    AtName file{dir_fd, dir_fd == AT_FDCWD ? base + number : std::string(prefix) + number, base + number};
    int fd = -1;
    const int e = fs.CreateExclusive(file, 0600, &fd);
    if (e == 0) return TempFile{UniqueFd(fd), std::move(file.path)};
    if (e != EEXIST || attempt + 1 >= kTempNameAttempts) return Error::FromErrno("open", file.path, e);
  }
}

Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts) {
  const WriteFs& fs = opts.fs != nullptr ? *opts.fs : PosixWriteFs();
  auto step = [&](std::string_view name, Error err) { return opts.name_steps ? Error::Wrap(name, err) : err; };
  if (path.find('\0') != std::string::npos) return Error::FromErrno("open", path, EINVAL);

  const std::string dir = paths::Dir(path);
  const std::string name = paths::Base(path);
  const std::string temp_name = opts.temp_prefix.empty() ? name + ".tmp-" : opts.temp_prefix;

  // Everything below happens relative to the handle of the target's
  // directory, judged once: a directory swapped for a link along the path
  // meanwhile is never followed.
  bool refused = false;
  DirJudge judge;
  if (opts.judge_dir) {
    judge = [&](int fd, const std::string& p) {
      Error err = opts.judge_dir(fd, p);
      refused = !err.ok();
      return err;
    };
  }
  auto dir_handle = OpenDirChain(dir, opts.parent_mode, judge);
  if (!dir_handle.ok()) {
    if (refused) return dir_handle.error();
    if (opts.parent_mode) return step("create parent directories", dir_handle.error());
    // No directory to put the temporary file in: as its creation would fail.
    std::random_device random;
    return step("create atomic temp file", Error::FromErrno("open", paths::Join({dir, temp_name}) +
                                                                        std::to_string(random()),
                                                            dir_handle.error().errnum()));
  }
  const int dir_fd = dir_handle->get();

  // A rename would put a regular file in place of a device, FIFO or socket
  // (on a machine run as root, /dev/null itself): nothing asks for that.
  struct stat existing {};
  if (::fstatat(dir_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(existing.st_mode) &&
      !S_ISLNK(existing.st_mode) && !S_ISDIR(existing.st_mode)) {
    return Error::New(fmt::format("replace {}: not a regular file", path), ErrKind::kNotRegular);
  }

  // Read access to the directory, for the sweep and the final flush; both
  // are best effort.
  auto readable = ReopenDir(dir_fd, dir);
  // Before the new temporary file takes room: the leftovers of killed
  // writers may be what filled the disk.
  if (opts.remove_stale_temps && readable.ok()) RemoveStaleTempsAt(readable->get(), temp_name, *opts.remove_stale_temps);
  auto temp = CreateTempFileAt(dir_fd, dir, temp_name, fs);
  if (!temp.ok()) return step("create atomic temp file", temp.error());
  const std::string tmp = temp->path;
  const std::string tmp_name = paths::Base(tmp);
  int fd = temp->fd.release();

  // Every way out before the rename removes the temporary file.
  auto fail = [&](std::string_view step_name, std::string_view op, const std::string& file, int e) {
    if (fd >= 0) fs.Close(fd);
    ::unlinkat(dir_fd, tmp_name.c_str(), 0);
    return step(step_name, Error::FromErrno(op, file, e));
  };
  if (int e = fs.WriteAll(fd, data)) return fail("write atomic temp file", "write", tmp, e);
  // The final bits (and owner) go on before the rename, so the target never
  // shows the temporary file's 0600 nor a foreign owner. Failures here are
  // not fatal: the content is what matters, and the file is never more
  // open than asked for.
  ::fchmod(fd, opts.mode);
  if (opts.owner) {
    // Best effort: a non-root caller cannot give the file away.
    (void)::fchown(fd, opts.owner->first, opts.owner->second);
    ::fchmod(fd, opts.mode);  // a change of owner may clear set-id bits
  }
  if (int e = fs.Sync(fd)) return fail("fsync atomic temp file", "sync", tmp, e);
  const int close_err = fs.Close(fd);
  fd = -1;
  if (close_err != 0) return fail("close atomic temp file", "close", tmp, close_err);
  if (opts.before_rename) {
    if (Error err = opts.before_rename(dir_fd, name); !err.ok()) {
      ::unlinkat(dir_fd, tmp_name.c_str(), 0);
      return err;
    }
  }
  if (int e = fs.Rename(AtName{dir_fd, tmp_name, tmp}, AtName{dir_fd, name, path})) {
    return fail("atomic rename", "rename", tmp + " " + path, e);
  }
  if (readable.ok()) ::fsync(readable->get());
  return Error();
}

}  // namespace kelvor::base
