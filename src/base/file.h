// The file layer every subsystem shares: an owning descriptor, system calls
// that retry interruptions, whole-file reads that never block on a FIFO or a
// device, status and directory listings, os.MkdirAll, the directory flush,
// and the atomic replacement of a file behind the WriteFs fault seam. Errors
// read as Go's ("open /p: no such file or directory") and keep their kind.
// The free functions are safe for concurrent use; a UniqueFd has one owner.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvor::base {

// An owned file descriptor, closed when the owner lets go. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------- system calls
// Each is the system call retried while it fails with EINTR (RetryOnEintr,
// eintr.h); otherwise its result and errno are the call's own.

int OpenRetry(const char* path, int flags, mode_t mode = 0);
ssize_t ReadRetry(int fd, void* buf, size_t n);
ssize_t PreadRetry(int fd, void* buf, size_t n, off_t offset);
ssize_t WriteRetry(int fd, const void* buf, size_t n);
// For waits whose time-out may start over after a signal.
int PollRetry(pollfd* fds, nfds_t n, int timeout_ms);

// pipe2(2) into owners: the read end in ends[0], the write end in ends[1],
// both close-on-exec plus `flags` (O_NONBLOCK); the errno on failure.
int MakePipe(UniqueFd (&ends)[2], int flags = 0);

// Opens `path`, close-on-exec; "open /p: ..." on failure.
Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);

// Writes all of `data`, waiting for a non-blocking descriptor to take more;
// 0 or the errno of the failed write (EIO for a write that took nothing).
int WriteAll(int fd, std::string_view data);

// Reads from `fd` to its end, appending at most `max` bytes to `*out`;
// `size_hint` (the size fstat reported, 0 when unknown) lets a file of that
// size arrive in one allocation. 0 or the errno of the failed read, after
// which `*out` keeps what was read before.
int ReadAppend(int fd, std::string* out, size_t max, size_t size_hint = 0);

// ---------------------------------------------------------------- reading files

// A regular file opened for reading, with its status at open.
struct RegularFile {
  UniqueFd fd;
  struct stat st {};
};

// Opens `path` read-only, close-on-exec and without blocking (a FIFO without
// a writer cannot hang the open), then refuses what is not a regular file
// before a byte is read: a directory fails as "read /p: is a directory", a
// FIFO, device or socket as "read /p: not a regular file" (kind
// kNotRegular). Open and status failures: "open /p: ...", "stat /p: ...".
Result<RegularFile> OpenRegularFile(const std::string& path);

// A handle on the file a path names now, for code that checks where a path
// leads and must then open the very file it checked, whatever the path names
// by the time it opens it: open(2) with O_PATH, links followed. The file
// itself is not opened (a device or FIFO sees nothing). "open /p: ...".
Result<UniqueFd> OpenPathHandle(const std::string& path);

// As OpenPathHandle, for a clean absolute path, but following no link on
// the way (neither symbolic links nor /proc's): the handle's file is then
// the one that `path` itself names. Fails where a component is a link
// ("too many levels of symbolic links") and where the kernel cannot walk so.
Result<UniqueFd> OpenPathHandleWithoutLinks(const std::string& path);

// The absolute path, links resolved, under which the kernel knows the file
// of the descriptor `fd` (its /proc/self/fd entry). Fails when the file has
// no such path: it was removed, it lies outside this process's root, or
// /proc is not mounted.
Result<std::string> HandlePath(int fd);

// Opens the file of the handle `handle`, whose status `st` is, as
// OpenRegularFile opens a path (`name` in the errors), with `st` as the
// status: the open reaches that file however its path has changed.
Result<RegularFile> ReopenRegularFile(int handle, const struct stat& st, const std::string& name);

inline constexpr int64_t kNoSizeLimit = std::numeric_limits<int64_t>::max();

// The rest of the open regular file `file` (named `path` in the errors), as
// ReadRegularFile reads a path: its limit and its errors.
Result<std::string> ReadOpenRegularFile(RegularFile& file, const std::string& path, int64_t limit = kNoSizeLimit);

// The whole content of the regular file at `path`, refused as by
// OpenRegularFile. A file that holds more than `limit` bytes (it may have
// grown since it was stat-ed) fails with "file /p is larger than <limit>
// bytes" after reading one byte past the limit. Read failures: "read /p: ...".
Result<std::string> ReadRegularFile(const std::string& path, int64_t limit = kNoSizeLimit);

// ---------------------------------------------------------------- status and listings

// os.Stat and os.Lstat: "stat /p: ...", "lstat /p: ...".
Result<struct stat> Stat(const std::string& path);
Result<struct stat> Lstat(const std::string& path);

// What a directory entry is, links not followed.
enum class FileType { kDirectory, kRegular, kSymlink, kOther };
FileType TypeOfMode(mode_t mode);

struct DirEntry {
  std::string name;
  FileType type = FileType::kOther;
};

// The entries of the open directory `fd`, "." and ".." left out, sorted by
// name; an entry whose type the listing leaves open is looked up without
// following a link (one that vanished meanwhile is left out). A read failure
// ("readdirent: ...") is returned in `*err` (when given) with the entries
// read before it. The descriptor stays open.
std::vector<DirEntry> ReadDirAt(int fd, Error* err = nullptr);

// Calls `fn` with the name of each entry of the open directory `fd`, "." and
// ".." left out, in the order the system gives them and without looking any
// entry up: for scans that want a few names out of a large directory. A read
// failure ("readdirent: ...") goes to `*err` when given.
void ForEachNameAt(int fd, const std::function<void(std::string_view name)>& fn, Error* err = nullptr);

// os.ReadDir: the entries of `dir` as ReadDirAt lists them; "open /d: ..."
// or "readdirent /d: ..." on failure.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// ---------------------------------------------------------------- directories

// Judges a directory handle that OpenDirChain reached through a link:
// `path` is the absolute name it was asked for, and the handle's own name
// (HandlePath) tells where it lies now. No error admits it; an error refuses
// it and is returned as it is.
using DirJudge = std::function<Error(int dir_fd, const std::string& path)>;

// A handle (O_PATH, close-on-exec) on the directory `dir` (absolute, clean,
// as a check admitted it) reached so that nothing swapped in along it since
// is followed unjudged (a null judge admits everything): the deepest
// existing ancestor is opened, and each directory below it is made with
// mkdirat (when `create_mode` is set) and opened from its parent's handle.
// Every open follows no link, so the handle is the directory that the
// admitted name itself names; where a link stands in the way (one swapped
// in meanwhile), it is followed and the directory it leads to judged, as the
// whole path would be. Fails as MkdirAll does ("mkdir /p: not a directory",
// "mkdir /p: permission denied"), with "open /p: ..." when the directory
// cannot be opened and none is to be made, or with the judge's error.
Result<UniqueFd> OpenDirChain(const std::string& dir, std::optional<mode_t> create_mode, const DirJudge& judge);

// A directory handle, O_PATH or not, opened again for reading (O_RDONLY |
// O_DIRECTORY, close-on-exec): for listings and flushes of a directory
// reached by handle. The errno on failure.
Result<UniqueFd> ReopenDir(int dir_fd, const std::string& name);

// os.MkdirAll: creates dir and its missing parents with mode; an existing
// directory is no error, an existing non-directory is "mkdir /p: not a
// directory".
Error MkdirAll(const std::string& dir, mode_t mode);

// Flushes a directory so that a rename inside it survives a crash. Best
// effort: callers have already put the new content in place.
void SyncDir(const std::string& dir);

// Whether new files can be made in the directory `dir`, found out by making
// one: a probe file ".kelvor-probe-<random>" is created in the directory
// itself (opened as a directory, the probe created exclusively with 0600 and
// a final link never followed), a few bytes are written to it and flushed,
// and it is removed again. Permission bits alone do not tell (a read-only
// mount, ACLs, a full disk). Fails with "open /d: ...", "open
// /d/.kelvor-probe-7: ...", "write /d/.kelvor-probe-7: no space left on
// device" (the probe removed) or "remove /d/.kelvor-probe-7: ...".
Error ProbeWritableDir(const std::string& dir);

// ---------------------------------------------------------------- atomic writes

// A name in a directory reached by handle: the entry `name` of the open
// directory `dir` (AT_FDCWD: the working directory), and `path`, the full
// name it stands for, for errors and for fakes that pick a call by its file.
struct AtName {
  int dir = AT_FDCWD;
  std::string name;
  std::string path;

  // The entry that the absolute or relative `path` names itself.
  static AtName Of(const std::string& path) { return AtName{AT_FDCWD, path, path}; }
};

// The system calls of the atomic write, behind one seam so that tests can
// make any step fail. Each returns 0 or an errno value. The base class is
// the real system; names are resolved relative to their directory handles.
class WriteFs {
 public:
  virtual ~WriteFs() = default;
  // Creates `file` exclusively (O_CREAT|O_EXCL, close-on-exec, a final link
  // not followed) for writing.
  virtual int CreateExclusive(const AtName& file, mode_t mode, int* fd) const;
  // CreateExclusive of the file that `path` names.
  int CreateExclusive(const std::string& path, mode_t mode, int* fd) const {
    return CreateExclusive(AtName::Of(path), mode, fd);
  }
  // Writes all of data.
  virtual int WriteAll(int fd, std::string_view data) const;
  virtual int Sync(int fd) const;
  virtual int Close(int fd) const;
  // renameat(2) of `from` to `to`.
  virtual int Rename(const AtName& from, const AtName& to) const;
};

// The real file system.
const WriteFs& PosixWriteFs();

// A file made by CreateTempFile, open for writing.
struct TempFile {
  UniqueFd fd;
  std::string path;
};

// os.CreateTemp: a new file in `dir` named `prefix` and a random decimal
// number, created exclusively (0600, close-on-exec, a final link not
// followed) for writing; a name already taken draws another. Fails with
// "open /d/<prefix><n>: ...".
Result<TempFile> CreateTempFile(const std::string& dir, std::string_view prefix, const WriteFs& fs = PosixWriteFs());
// The same in the open directory `dir_fd`, whose name is `dir`.
Result<TempFile> CreateTempFileAt(int dir_fd, const std::string& dir, std::string_view prefix,
                                  const WriteFs& fs = PosixWriteFs());

struct AtomicWriteOptions {
  // The permission bits of the new file, whatever the umask.
  mode_t mode = 0600;
  // When set, missing parent directories are created with these bits first.
  std::optional<mode_t> parent_mode;
  // The temporary file, in the target's directory, is named by this prefix
  // and a random decimal number; empty means the target's own name followed
  // by ".tmp-".
  std::string temp_prefix;
  // When set, temporary files that earlier writes with the same prefix left
  // in the target's directory (a process killed before its rename) are
  // removed first if they have gone untouched this long: RemoveStaleTemps of
  // stale_temps.h, usually with kStaleTempAge. Best effort, never a failure.
  std::optional<std::chrono::seconds> remove_stale_temps;
  // When set, the owner given to the new file before the rename (best
  // effort: without the right to change it the content still goes in).
  std::optional<std::pair<uid_t, gid_t>> owner;
  // Whether each failure is wrapped with the name of its step: "create
  // parent directories", "create atomic temp file", "write atomic temp
  // file", "fsync atomic temp file", "close atomic temp file", "atomic
  // rename".
  bool name_steps = false;
  // When set, called once the temporary file is complete and closed, right
  // before the rename, with the handle of the target's directory and the
  // target's name in it: an error from it fails the write as it is (not
  // wrapped), the target untouched and the temporary file removed. For
  // writers that must not replace a file that changed since they read it.
  std::function<Error(int dir_fd, const std::string& name)> before_rename;
  // When set, judges every directory the write relies on (OpenDirChain): the
  // target's directory is reached by handle, and the temporary file is made,
  // renamed and removed relative to that handle, never by path again. Its
  // error is returned as it is.
  DirJudge judge_dir;
  // The system calls; the real ones when null.
  const WriteFs* fs = nullptr;
};

// Replaces the content of `path` with `data` so that a reader, in this
// process or another, sees the old or the new file and never a torn one: the
// bytes go to a temporary file created exclusively beside the target (a name
// already taken draws another), given its final bits (and owner), flushed to
// disk, closed and renamed over the target, and the directory is flushed
// (stale temporary files of earlier writes are swept first when asked).
// On failure the target is as before and no temporary file remains; errors
// name the call and file ("open /d/.x-12: permission denied", "rename /d/x.tmp-7
// /d/x: ..."), inside the step's name when asked for. Concurrent writers of
// one path: the last rename wins.
Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts = {});

}  // namespace kelvor::base
