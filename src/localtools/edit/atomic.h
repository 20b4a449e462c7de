// The two pieces every file-changing tool goes through: pathLocker, an
// in-process table of 256 mutexes that serialises tool calls touching the
// same path, and writeFilePreservePermAtomic, the one write primitive (a
// temporary ".kelvor-tmp-" file beside the target, flushed, given its final
// permission bits and renamed over the target, so that a reader never sees a
// half-written file and a failed write leaves the old file untouched).
//
// pathLocker is safe for concurrent use; shards are always taken in
// ascending order, so lock sets from LockPaths never deadlock. The write
// primitive takes no lock itself: callers hold the target's shard for their
// whole read-check-write sequence. The locks are process-local.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kelvor::localtools::guard {
class ConfigManager;
}

namespace kelvor::localtools::edit {

inline constexpr int kPathShards = 256;

// The shard of a path: the low 8 bits of the 32-bit FNV-1a hash of the
// lexically cleaned path. No case folding.
int shardIndex(std::string_view path);

class pathLocker;

// Shards held by one lock call, released (highest first) by Unlock or by the
// destructor, whichever comes first. Move-only.
class PathLock {
 public:
  PathLock() = default;
  PathLock(PathLock&& other) noexcept;
  PathLock& operator=(PathLock&& other) noexcept;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock() { Unlock(); }

  // Releases the shards; later calls do nothing.
  void Unlock();
  // The shard numbers held, ascending; empty once unlocked.
  const std::vector<int>& shards() const { return shards_; }

 private:
  friend class pathLocker;
  PathLock(pathLocker* owner, std::vector<int> shards) : owner_(owner), shards_(std::move(shards)) {}
  pathLocker* owner_ = nullptr;
  std::vector<int> shards_;
};

class pathLocker {
 public:
  pathLocker() = default;
  pathLocker(const pathLocker&) = delete;
  pathLocker& operator=(const pathLocker&) = delete;

  // Locks the shard of one path.
  PathLock LockPath(std::string_view path);
  // Locks the distinct shards of all paths in ascending order; an empty list
  // locks nothing.
  PathLock LockPaths(const std::vector<std::string>& paths);
  // LockPaths of {a, b}.
  PathLock LockTwoPaths(std::string_view a, std::string_view b);

 private:
  friend class PathLock;
  // One mutex per shard. They guard files on disk, not members, and which
  // ones a call takes is known only at run time and outlives the call, so
  // the lock and unlock paths are NO_THREAD_SAFETY_ANALYSIS; a PathLock is
  // the only holder.
  std::array<base::Mutex, kPathShards> shards_;
};

// The outcome of one atomic write.
struct AtomicWriteResult {
  std::string target;  // the file written, after symbolic-link resolution
  uint32_t perm = 0;   // the 9 permission bits applied
  std::string sha256;  // short digest (16 hex digits) of the bytes written
};

// A file's state as a read found it: which file it is, its size, and when
// its content and its status last changed.
struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};

  static FileState Of(const struct stat& st);
  bool operator==(const FileState& o) const;
};

// The state of the file `path` names now, links followed; none when it
// cannot be seen.
std::optional<FileState> CurrentFileState(const std::string& path);

// The condition of a write that may replace its target only while the
// target is still the file a read found. `changed` is set when the write was
// refused because it was not.
struct UnchangedSinceRead {
  FileState read;
  bool changed = false;
};

// The directories a write to `target` would create, deepest first: its
// parent and each ancestor above that does not exist yet.
std::vector<std::string> MissingParentDirs(const std::string& target);

// The file a write to `path` (already accepted by the sandbox) changes: the
// path itself unless its last component is a symbolic link, else the link's
// resolved destination, checked against the sandbox again. Fails with
// "lstat target path: ...", "resolve symlink target: ..." or the sandbox's
// own refusal.
base::Result<std::string> resolveWriteTarget(const guard::ConfigManager& config, std::string_view path);

// Writes `data` as the complete new content of `path` through base's atomic
// write (its system calls, and renames of the file tools, go through `fs`):
// existing permission bits (and owner, where allowed) are kept, a new file
// gets 0644 and missing parent directories 0755; the temporary file begins
// with guard::kAtomicTempPrefix, and stale ones that killed writes left in
// the target's directory are removed first (base::RemoveStaleTemps with
// base::kStaleTempAge: ours by name, regular, owned by us, untouched for
// minutes). An existing target that this process's effective user may not
// write is refused as a direct write would be ("open /p: permission
// denied"), whoever may write its directory. With `unchanged`, the target is
// compared with the state the caller read just before the rename, and one
// that changed or went meanwhile is left alone: "replace /p: changed since
// it was read" with unchanged->changed set (a change during the rename
// itself is not seen). On failure the target is as before, no temporary file
// remains, and the error names the failing step ("target path is a
// directory: ...", "create atomic temp file: ...", "atomic rename: ...").
base::Result<AtomicWriteResult> writeFilePreservePermAtomic(const guard::ConfigManager& config, const base::WriteFs& fs,
                                                            std::string_view path, std::string_view data,
                                                            UnchangedSinceRead* unchanged = nullptr);

// Gives the file at `path` (one a write has just put there) the permission
// bits `perm`, through the sandbox-judged handle of its directory and never
// through a link at its name. Best effort, as the bits of a restored file are.
void SetWrittenPerm(const guard::ConfigManager& config, const std::string& path, mode_t perm);

// A file's bytes and its state just before they were read.
struct ReadWithState {
  std::string data;
  std::optional<FileState> state;
};

// Reads `target` (through the sandbox already) through a handle that
// `config` checks again (CheckPath): a link swapped in along the path since
// the first check is judged where it leads now, and a file that was not
// there at the check is answered as missing, whatever appeared since. The
// state is the opened file's, taken before the read. Errors as
// base::ReadRegularFile's, or the sandbox's refusal.
base::Result<ReadWithState> ReadCheckedFile(const guard::ConfigManager& config, const std::string& target);

}  // namespace kelvor::localtools::edit
