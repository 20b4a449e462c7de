// CheckpointStore: the in-memory ring of file checkpoints. Before a tool
// changes a file it takes a snapshot of what is about to be replaced
// (PrepareFile, PrepareMove); once the change succeeds the snapshot is
// committed and gets its number ("chk_0001", ...). The ring holds at most 50
// items and 32 MiB of snapshots (the newest item is always kept); nothing is
// written to disk.
//
// Safe for concurrent use: one mutex guards the ring, held only for each
// operation's bookkeeping and never during file input or output (snapshots
// are read by the Prepare operations, which take no lock). Callers take their
// path locks before any store operation, so the store's mutex is innermost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/gofmt.h"
#include "base/mutex.h"
#include "localtools/guard/config.h"

namespace kelvor::localtools::edit {

inline constexpr size_t kMaxCheckpointItems = 50;
inline constexpr size_t kMaxCheckpointBytes = 32u << 20;  // snapshot bytes held by the ring
inline constexpr size_t kSnapshotLimitBytes = 2u << 20;   // largest file a snapshot takes

// One checkpoint: the state of a path (and, for a move, of its destination)
// before a change.
struct FileCheckpoint {
  std::string ID;       // "chk_%04d"; empty until committed
  std::string BatchID;  // "chk_batch_%04d" for members of a batch
  base::SysTime CreatedAt;
  std::string ToolName;  // write_file, edit_block, move_file, apply_file_batch, restore_checkpoint
  std::string Path;      // the changed file; a move's source
  bool ExistedBefore = false;
  uint32_t Perm = 0644;
  std::string PriorSHA256;    // short digest of priorData
  std::string SkippedReason;  // set when no snapshot could be taken: not restorable
  // True when the only thing that kept the snapshot out was the size limit
  // (the file itself is readable).
  bool SkippedForSize = false;
  std::string priorData;
  std::string SecondaryPath;  // a move's destination
  bool SecondaryExisted = false;
  uint32_t SecondaryPerm = 0644;
  std::string secondaryPriorData;
  // How many members the batch had when it was committed (0 outside a batch),
  // so that a restore can tell when older members were evicted.
  size_t batchSize = 0;

  size_t memBytes() const { return priorData.size() + secondaryPriorData.size(); }
};

// The state of one path as a snapshot sees it.
struct PathSnapshot {
  bool existed = false;
  uint32_t perm = 0644;
  std::string data;
  std::string sha256;  // short digest of data
  std::string skipReason;
  bool tooLarge = false;
};

// Reads the state of `path` (following links): missing, a directory, too
// large (above 2 MiB), unreadable, or its bytes. Never blocks on a FIFO.
// With `sandbox`, the file is read through a handle that it checks
// (CheckPath): a link swapped in along the path since is judged where it
// leads, and a file that was not there at the check counts as missing.
PathSnapshot snapshotPathState(const std::string& path, const guard::ConfigManager* sandbox = nullptr);

class CheckpointStore {
 public:
  explicit CheckpointStore(size_t reserve = kMaxCheckpointItems);
  CheckpointStore(const CheckpointStore&) = delete;
  CheckpointStore& operator=(const CheckpointStore&) = delete;

  // The room reserved for items when the store was made.
  size_t capacity() const { return reserve_; }

  // An unnumbered checkpoint of `path` for `tool`, stamped now. No lock.
  // `sandbox` as for snapshotPathState.
  FileCheckpoint PrepareFile(std::string_view tool, const std::string& path,
                             const guard::ConfigManager* sandbox = nullptr) const;
  // An unnumbered "move_file" checkpoint: the source as Path, the
  // destination in the secondary fields. No lock.
  FileCheckpoint PrepareMove(const std::string& source, const std::string& destination,
                             const guard::ConfigManager* sandbox = nullptr) const;

  // Numbers and stores the checkpoint, evicting the oldest items past the
  // limits; returns it as stored.
  FileCheckpoint Commit(FileCheckpoint cp);
  // A new batch identifier.
  std::string NextBatchID();
  // Commits every checkpoint, in order, as a member of `batch`.
  std::vector<FileCheckpoint> CommitBatch(std::string_view batch, std::vector<FileCheckpoint> list);

  // Copies of the newest n items without their snapshot bytes, newest first;
  // n below 1 or above the number held means all.
  std::vector<FileCheckpoint> List(int64_t n) const;
  // A copy of the newest item (blank id) or of the item with exactly this id.
  std::optional<FileCheckpoint> Get(std::string_view id) const;
  // Copies of the held members of `batch`, newest first; none for a blank id.
  std::vector<FileCheckpoint> GetBatch(std::string_view batch) const;

  size_t size() const;
  size_t totalBytes() const;

 private:
  mutable base::Mutex mu_;
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  uint64_t batch_seq_ GUARDED_BY(mu_) = 0;
  std::vector<FileCheckpoint> items_ GUARDED_BY(mu_);  // oldest first
  size_t total_bytes_ GUARDED_BY(mu_) = 0;
  size_t reserve_;
};

}  // namespace kelvor::localtools::edit
