/*
 * Saves a command's oversized output to log files in a spill directory and keeps that directory to
 * a bounded number of files. WriteSpillOutputIn makes the directory owner-only, keeps only the
 * last kSpillLimit bytes, and creates each file under a fresh name taken from a process-wide
 * counter. It writes the data and then prunes the oldest files; any failure returns an empty path
 * and removes a partly written file. SpillNotice builds the bracketed line that points the reader
 * to the file.
 */
#include "localtools/exec/spill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/paths.h"
#include "localtools/exec/head_tail_buffer.h"

namespace kelvor::localtools::exec {

namespace paths = base::paths;

namespace {

// The counter is shared by all threads; each increment gives a distinct number within the process.
std::atomic<uint64_t> spill_seq{0};

// How many further sequence numbers a spill tries when its name is taken.
constexpr int kNameAttempts = 1000;

// create_directories also succeeds when the directory already exists. The mode is tightened only
// for a directory owned by this user, and a chmod failure is ignored.
bool MakeSpillDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // A folder created just now carries the umask; a spill may hold secrets.
  if ((st.st_mode & 0777) != 0700 && st.st_uid == geteuid()) chmod(dir.c_str(), 0700);
  return true;
}

struct FileAge {
  std::string name;
  struct timespec mod;
};

// Ties on modification time fall back to the name, so the pruning order is deterministic.
bool OlderThan(const FileAge& a, const FileAge& b) {
  if (a.mod.tv_sec != b.mod.tv_sec) return a.mod.tv_sec < b.mod.tv_sec;
  if (a.mod.tv_nsec != b.mod.tv_nsec) return a.mod.tv_nsec < b.mod.tv_nsec;
  return a.name < b.name;
}

}  // namespace

namespace internal {

// This reports the number the next spill will try first, without taking it; a concurrent spill may
// still take it.
uint64_t NextSpillSequence() { return spill_seq.load() + 1; }

std::string WriteSpillOutputIn(const std::string& dir, std::string_view stream, std::string_view data,
                               int64_t unix_seconds) {
  if (data.empty()) return "";
  if (!MakeSpillDir(dir)) return "";
  // The tail is kept: data 10 bytes over kSpillLimit loses its first 10 bytes.
  if (data.size() > kSpillLimit) data = data.substr(data.size() - kSpillLimit);

  std::string path;
  int fd = -1;
  // O_EXCL fails with EEXIST when the name is taken, for example by another process, and the next
  // sequence number is tried. O_NOFOLLOW refuses a symlink as the last path component. Any other
  // error gives up at once, and so does running through 1000 taken names.
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; attempt++) {
    uint64_t seq = ++spill_seq;
    path = paths::Join({dir, fmt::format("exec_{}_{:04}_{}.log", unix_seconds, seq, stream)});
    fd = base::OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return "";
  }
  if (fd < 0) return "";
  bool ok = base::WriteAll(fd, data) == 0;
  // A failed write or a failed close both count as failure, and the file is removed.
  if (close(fd) != 0) ok = false;
  if (!ok) {
    unlink(path.c_str());
    return "";
  }
  pruneSpillDir(dir);
  return path;
}

}  // namespace internal

std::string SpillNotice(std::string_view stream, std::string_view path, int64_t spilled, int64_t total,
                        int64_t tail_from) {
  // Example: spilled 1000 of total 5000 with tail_from 4000 gives "First 1000 of 5000 stdout bytes
  // spilled to … ; the 3000 bytes after them, up to the tail shown, were not kept]".
  if (spilled >= total) {
    return fmt::format("\n[Full {} spilled to {} \u2014 inspect middle lines via read_file]", stream, path);
  }
  std::string notice = fmt::format("\n[First {} of {} {} bytes spilled to {} \u2014 inspect middle lines via read_file",
                                   spilled, total, stream, path);
  if (tail_from > spilled) {
    notice += fmt::format("; the {} bytes after them, up to the tail shown, were not kept", tail_from - spilled);
  }
  return notice + "]";
}

std::string writeSpillOutput(const guard::ConfigManager& config, std::string_view stream, std::string_view data) {
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return internal::WriteSpillOutputIn(config.SpillDir(), stream, data, now);
}

void pruneSpillDir(const std::string& dir) {
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  // The first check counts every entry, directories included, and the second counts only
  // non-directories. Every such file counts, whatever its name, and the oldest files.size() minus
  // kSpillKeep are unlinked. Lstat counts a symlink as a file without following it, and entries
  // that fail lstat are skipped.
  if (!entries.ok() || entries->size() <= kSpillKeep) return;

  std::vector<FileAge> files;
  for (const base::DirEntry& e : *entries) {
    base::Result<struct stat> st = base::Lstat(paths::Join({dir, e.name}));
    if (!st.ok() || S_ISDIR(st->st_mode)) continue;
    files.push_back(FileAge{e.name, st->st_mtim});
  }
  if (files.size() <= kSpillKeep) return;
  std::sort(files.begin(), files.end(), OlderThan);
  for (size_t i = 0; i < files.size() - kSpillKeep; i++) unlink(paths::Join({dir, files[i].name}).c_str());
}

}  // namespace kelvor::localtools::exec
