/*
 * Builds and keeps checkpoints. snapshotPathState reads a path's status and bytes, through a
 * sandbox-checked handle when a sandbox is given, and PrepareFile and PrepareMove turn snapshots
 * into unnumbered checkpoints without taking the mutex. Commit numbers and appends a checkpoint
 * under mu_ and evicts the oldest items past the limits, and every reader returns copies.
 * total_bytes_ must equal the summed memBytes of items_, so each append and eviction updates it.
 */
#include "localtools/edit/checkpoint.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "localtools/edit/fileio.h"
#include "localtools/guard/filehash.h"

namespace kelvor::localtools::edit {

namespace {

// List returns metadata only; both snapshot buffers are emptied, and shrink_to_fit asks for their
// memory back.
FileCheckpoint withoutBytes(const FileCheckpoint& cp) {
  FileCheckpoint out = cp;
  out.priorData.clear();
  out.priorData.shrink_to_fit();
  out.secondaryPriorData.clear();
  out.secondaryPriorData.shrink_to_fit();
  return out;
}

}  // namespace

PathSnapshot snapshotPathState(const std::string& path, const guard::ConfigManager* sandbox) {
  PathSnapshot snap;
  // Without a sandbox a placeholder with an empty handle stands in, so one Result serves both
  // branches; only its path is read then.
  base::Result<guard::CheckedPath> checked = guard::CheckedPath{path, base::UniqueFd(), 0};
  if (sandbox != nullptr) {
    checked = sandbox->CheckPath(path);
    if (checked.ok()) checked->path = path;  // the name every message gives
  }
  auto info = !checked.ok() ? base::Result<FileInfo>(checked.error())
              : sandbox != nullptr ? StatChecked(*checked)
                                   : StatPath(path);
  // A missing path is not a skip: existed stays false with no reason, so the snapshot records
  // absence, while any other stat failure sets a reason.
  if (!info.ok()) {
    if (!info.error().IsNotExist()) snap.skipReason = "stat failed: " + info.error().text();
    return snap;
  }
  // existed and perm are set before the directory and size checks, so skipped snapshots still
  // carry them.
  snap.existed = true;
  snap.perm = info->perm;
  if (info->isDir) {
    snap.skipReason = "directory snapshot not supported";
    return snap;
  }
  if (info->size > kSnapshotLimitBytes) {
    // kSnapshotLimitBytes >> 20 turns 2 << 20 bytes into "2" MiB.
    snap.skipReason =
        fmt::format("file exceeds {} MiB snapshot limit ({} bytes)", kSnapshotLimitBytes >> 20, info->size);
    snap.tooLarge = true;
    return snap;
  }
  auto data = sandbox != nullptr ? checked->ReadAll() : base::ReadRegularFile(path);
  if (!data.ok()) {
    snap.skipReason = "read failed: " + data.error().text();
    return snap;
  }
  // The file may have grown since its status was read.
  if (data->size() > kSnapshotLimitBytes) {
    snap.skipReason =
        fmt::format("file exceeds {} MiB snapshot limit ({} bytes)", kSnapshotLimitBytes >> 20, data->size());
    snap.tooLarge = true;
    return snap;
  }
  snap.sha256 = guard::sha256ShortHex(*data);
  snap.data = std::move(data).value();
  return snap;
}

CheckpointStore::CheckpointStore(size_t reserve) : reserve_(reserve) { items_.reserve(reserve); }

FileCheckpoint CheckpointStore::PrepareFile(std::string_view tool, const std::string& path,
                                            const guard::ConfigManager* sandbox) const {
  PathSnapshot snap = snapshotPathState(path, sandbox);
  FileCheckpoint cp;
  cp.CreatedAt = base::Now();
  cp.ToolName = std::string(tool);
  cp.Path = path;
  cp.ExistedBefore = snap.existed;
  cp.Perm = snap.perm;
  cp.PriorSHA256 = std::move(snap.sha256);
  cp.SkippedReason = std::move(snap.skipReason);
  cp.SkippedForSize = snap.tooLarge;
  cp.priorData = std::move(snap.data);
  return cp;
}

FileCheckpoint CheckpointStore::PrepareMove(const std::string& source, const std::string& destination,
                                            const guard::ConfigManager* sandbox) const {
  FileCheckpoint cp = PrepareFile("move_file", source, sandbox);
  PathSnapshot dst = snapshotPathState(destination, sandbox);
  if (cp.SkippedReason.empty() && dst.existed && !dst.skipReason.empty()) {
    cp.SkippedReason = "destination " + dst.skipReason;
    cp.SkippedForSize = dst.tooLarge;
  }
  cp.SecondaryPath = destination;
  cp.SecondaryExisted = dst.existed;
  cp.SecondaryPerm = dst.perm;
  cp.secondaryPriorData = std::move(dst.data);
  return cp;
}

FileCheckpoint CheckpointStore::Commit(FileCheckpoint cp) {
  // seq_ grows under the lock, so ids are unique and increasing: the first commit is "chk_0001",
  // and past 9999 the id simply gets a fifth digit.
  base::MutexLock lock(mu_);
  ++seq_;
  cp.ID = fmt::format("chk_{:04d}", seq_);
  total_bytes_ += cp.memBytes();
  items_.push_back(std::move(cp));
  // Evict before copying out, so the copy below does not outlive a large
  // evicted snapshot's bytes unnecessarily.
  size_t evict = 0;
  size_t bytes = total_bytes_;
  // Evicts from the oldest while more than 50 remain, or while the bytes exceed 32 MiB and more
  // than one item remains, so the newest item always survives; with 51 items of 1 KiB each,
  // exactly one is evicted.
  while (items_.size() - evict > kMaxCheckpointItems || (bytes > kMaxCheckpointBytes && items_.size() - evict > 1)) {
    bytes -= items_[evict].memBytes();
    ++evict;
  }
  if (evict > 0) {
    // The evicted prefix is erased in one call after the count is known.
    items_.erase(items_.begin(), items_.begin() + static_cast<long>(evict));
    total_bytes_ = bytes;
  }
  return items_.back();
}

std::string CheckpointStore::NextBatchID() {
  base::MutexLock lock(mu_);
  ++batch_seq_;
  return fmt::format("chk_batch_{:04d}", batch_seq_);
}

// Each member goes through Commit on its own, so other commits can take ids between members, and
// eviction can drop early members; batchSize records the original count.
std::vector<FileCheckpoint> CheckpointStore::CommitBatch(std::string_view batch, std::vector<FileCheckpoint> list) {
  std::vector<FileCheckpoint> out;
  out.reserve(list.size());
  const size_t n = list.size();
  for (FileCheckpoint& cp : list) {
    cp.BatchID = std::string(batch);
    cp.batchSize = n;
    out.push_back(Commit(std::move(cp)));
  }
  return out;
}

std::vector<FileCheckpoint> CheckpointStore::List(int64_t n) const {
  base::MutexLock lock(mu_);
  size_t count = items_.size();
  // With 10 items, n = 3 gives the three newest, while n = 0 or n = 20 gives all ten.
  if (n >= 1 && static_cast<uint64_t>(n) < count) count = static_cast<size_t>(n);
  std::vector<FileCheckpoint> out;
  out.reserve(count);
  for (auto it = items_.rbegin(); it != items_.rend() && out.size() < count; ++it) out.push_back(withoutBytes(*it));
  return out;
}

std::optional<FileCheckpoint> CheckpointStore::Get(std::string_view id) const {
  base::MutexLock lock(mu_);
  if (items_.empty()) return std::nullopt;
  // A blank or all-space id selects the newest item.
  if (base::TrimASCIISpace(id).empty()) return items_.back();
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->ID == id) return *it;
  }
  return std::nullopt;
}

std::vector<FileCheckpoint> CheckpointStore::GetBatch(std::string_view batch) const {
  std::vector<FileCheckpoint> out;
  // Returns before locking; items outside a batch keep an empty BatchID, so a blank id would
  // otherwise match every one of them.
  if (base::TrimASCIISpace(batch).empty()) return out;
  base::MutexLock lock(mu_);
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->BatchID == batch) out.push_back(*it);
  }
  return out;
}

size_t CheckpointStore::size() const {
  base::MutexLock lock(mu_);
  return items_.size();
}

size_t CheckpointStore::totalBytes() const {
  base::MutexLock lock(mu_);
  return total_bytes_;
}

}  // namespace kelvor::localtools::edit
