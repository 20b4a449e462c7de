/*
 * Lists the session's file checkpoints and undoes recorded changes: a single file write, a move,
 * or a whole batch. RestoreCheckpoint turns the id into a batch, the newest checkpoint or an exact
 * one, checks the recorded path against the sandbox and hands it to restoreMove or restoreFile.
 * Every restore takes its path locks first, then prepares an undo checkpoint of what is on disk
 * now, stops if undoRefusal objects, writes or removes, and commits the undo only after that
 * succeeds. Each result carries text plus a JSON map with the checkpoint id, the restored path and
 * the undo id.
 */
#include "localtools/edit/restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/file.h"
#include "base/gofmt.h"
#include "base/paths.h"
#include "base/text.h"
#include "localtools/edit/text_util.h"
#include "localtools/guard/config.h"
#include "localtools/guard/filehash.h"

namespace kelvor::localtools::edit {

namespace json = base::json;
using base::Error;
using base::Result;

namespace {

// Used when the caller's limit is below 1, so a limit of 0 or -3 lists 20 checkpoints.
constexpr int64_t kDefaultListLimit = 20;
// How many recent ids the not-found error lists to help the caller pick a valid one.
constexpr int64_t kRecentIdsShown = 5;
// Ids with this prefix go straight to the batch restore, with no single-checkpoint lookup.
constexpr std::string_view kBatchPrefix = "chk_batch_";

// Whether a restore may replace what is on disk now. The undo checkpoint
// holds that content; when it could not be read the restore would destroy
// it beyond recovery, so it is refused. Content that is only too large for a
// snapshot is replaced as asked (reverting a write that grew a file past the
// limit is exactly what the syntax warning advises), without an undo.
Error undoRefusal(const FileCheckpoint& undo, std::string_view what) {
  if (undo.SkippedReason.empty() || undo.SkippedForSize) return Error();
  return Error::New(fmt::format("{} not restored: the current content of {} cannot be kept for undo ({})", what,
                                undo.Path, undo.SkippedReason));
}

// Only an undo with no skip reason is committed. A size-skipped undo passes undoRefusal but is not
// kept, so callers report noUndoNote in place of an id.
bool undoKeepable(const FileCheckpoint& undo) { return undo.SkippedReason.empty(); }

// Unlinks a file the change had created; a missing one counts as removed.
// unlink never removes a directory.
Error removeCreatedFile(const EditEnv& env, const std::string& path) {
  // The lambda reports 0 or errno so that AtCheckedParent can build the error from it.
  Error err = env.config.AtCheckedParent(path, path, "remove", [](int dir, const char* name) {
    return ::unlinkat(dir, name, 0) == 0 ? 0 : errno;
  });
  // A file that is already gone is not an error, so restoring a creation twice succeeds.
  return err.IsNotExist() ? Error() : err;
}

// The leading newline puts the note on its own line below the one-line summary.
std::string noUndoNote(const FileCheckpoint& undo) {
  return fmt::format("\nNo undo checkpoint exists for {}: its replaced content was not kept ({}).", undo.Path,
                     undo.SkippedReason);
}

// Commits the undo checkpoint when it holds a snapshot; its id, or "".
std::string commitUndo(const EditEnv& env, FileCheckpoint undo) {
  // The undo is taken by value so that it can be moved into the store.
  if (!undoKeepable(undo)) return "";
  return env.checkpoints.Commit(std::move(undo)).ID;
}

void addUndo(json::ValueMap& data, const std::string& undo_id, const FileCheckpoint& undo) {
  data["undo_checkpoint_id"] = json::Value(undo_id);
  // undo_skipped_reason is present only when the undo id is empty, so a client can tell why no
  // undo exists.
  if (undo_id.empty()) data["undo_skipped_reason"] = json::Value(undo.SkippedReason);
}

// Undoes a move_file. Here target is the resolved original path and second is where the file was
// moved to. It renames second back to target. If that fails and the file existed before, it
// rewrites target from the saved bytes instead. When the move had overwritten a file at second,
// those earlier bytes are then written back there.
Result<mcp::CallToolResult> restoreMove(const EditEnv& env, const FileCheckpoint& cp, const std::string& target) {
  auto second_valid = env.config.ValidatePath(cp.SecondaryPath);
  if (!second_valid.ok()) return Error::Wrap("checkpoint destination path denied by sandbox", second_valid.error());
  // The destination goes through the same sandbox check and resolution as the source before
  // anything is locked.
  auto second_resolved = resolveWriteTarget(env.config, *second_valid);
  if (!second_resolved.ok()) return second_resolved.error();
  const std::string second = std::move(second_resolved).value();
  // Both ends are locked before the undo snapshot, so neither file can change between the snapshot
  // and the rename.
  PathLock lock = env.locks.LockTwoPaths(target, second);

  // The undo is prepared as a move from second to target, the direction of this restore, and is
  // committed only after every step below succeeds.
  FileCheckpoint undo = env.checkpoints.PrepareMove(second, target, &env.config);
  if (Error err = undoRefusal(undo, fmt::format("checkpoint {}", cp.ID)); !err.ok()) return err;
  // If the target's parent cannot be opened (opened with mode 0755), the restore stops before
  // anything is moved.
  auto target_dir = env.config.OpenCheckedDir(target, base::paths::Dir(target), 0755);
  if (!target_dir.ok()) return target_dir.error();
  bool refused = false;
  // A sandbox refusal stops the restore. Any other failure to open the source's directory falls
  // through as an errno, so the saved-bytes path below can still recover.
  auto second_dir = env.config.OpenCheckedDir(second, base::paths::Dir(second), std::nullopt, &refused);
  if (refused) return second_dir.error();
  int e = second_dir.ok() ? 0 : second_dir.error().errnum();
  if (e == 0) {
    e = env.fs.Rename(base::AtName{second_dir->get(), base::paths::Base(second), second},
                      base::AtName{target_dir->get(), base::paths::Base(target), target});
  }
  // Without saved bytes there is nothing to write in place of the rename, so the failure is
  // returned.
  if (e != 0) {
    Error cause = Error::FromErrno("rename", second + " " + target, e);
    if (!cp.ExistedBefore) return Error::Wrap("restore move_file rename failed", cause);
    auto written = env.WriteAtomic(target, cp.priorData);
    if (!written.ok()) return Error::Wrap("restore move_file source failed", written.error());
    // The mode is set on the path WriteAtomic reports having written.
    SetWrittenPerm(env.config, written->target, cp.Perm);
  }
  std::string text;
  // The move had replaced an existing destination, so its earlier bytes and mode are written back
  // at second.
  if (cp.SecondaryExisted) {
    auto written = env.WriteAtomic(second, cp.secondaryPriorData);
    if (!written.ok()) return Error::Wrap("restore overwritten destination failed", written.error());
    SetWrittenPerm(env.config, second, cp.SecondaryPerm);
    // Committed only after both writes succeeded, so a failed restore never records an undo.
    std::string undo_id = commitUndo(env, undo);
    text = fmt::format("Restored checkpoint {}: moved {} back to {} and restored overwritten {} (undo_checkpoint={})",
                       cp.ID, second, target, second, undo_id.empty() ? "none" : undo_id);
    if (undo_id.empty()) text += noUndoNote(undo);
    json::ValueMap data{{"checkpoint_id", json::Value(cp.ID)},
                        {"restored_path", json::Value(target)},
                        {"secondary_path", json::Value(second)},
                        {"removed_new_file", json::Value(false)}};
    addUndo(data, undo_id, undo);
    return mcp::TextResultWithData(std::move(text), std::move(data));
  }
  // The plain move case: same result shape, without the overwritten-destination clause.
  std::string undo_id = commitUndo(env, undo);
  text = fmt::format("Restored checkpoint {}: moved {} back to {} (undo_checkpoint={})", cp.ID, second, target,
                     undo_id.empty() ? "none" : undo_id);
  if (undo_id.empty()) text += noUndoNote(undo);
  json::ValueMap data{{"checkpoint_id", json::Value(cp.ID)},
                      {"restored_path", json::Value(target)},
                      {"secondary_path", json::Value(second)},
                      {"removed_new_file", json::Value(false)}};
  addUndo(data, undo_id, undo);
  return mcp::TextResultWithData(std::move(text), std::move(data));
}

// Reverts a single-file checkpoint at target. If the file existed before, its prior bytes are
// written back; otherwise the change created the file, and restoring removes it. The undo snapshot
// of the current content is taken under the path lock, before either step.
Result<mcp::CallToolResult> restoreFile(const EditEnv& env, const FileCheckpoint& cp, const std::string& target) {
  PathLock lock = env.locks.LockPath(target);
  FileCheckpoint undo = env.checkpoints.PrepareFile("restore_checkpoint", target, &env.config);
  if (Error err = undoRefusal(undo, fmt::format("checkpoint {}", cp.ID)); !err.ok()) return err;

  if (cp.ExistedBefore) {
    auto written = env.WriteAtomic(target, cp.priorData);
    if (!written.ok()) return Error::Wrap("restore checkpoint bytes", written.error());
    // A Perm of 0 records no mode, so the file keeps the mode WriteAtomic left on it.
    if (cp.Perm != 0) SetWrittenPerm(env.config, written->target, cp.Perm);
    std::string undo_id = commitUndo(env, undo);
    std::string text =
        fmt::format("Restored checkpoint {}: reverted {} to sha256={} ({} bytes, undo_checkpoint={})", cp.ID,
                    written->target, written->sha256, cp.priorData.size(), undo_id.empty() ? "none" : undo_id);
    if (undo_id.empty()) text += noUndoNote(undo);
    json::ValueMap data{{"checkpoint_id", json::Value(cp.ID)},
                        {"restored_path", json::Value(written->target)},
                        {"sha256", json::Value(written->sha256)},
                        {"removed_new_file", json::Value(false)}};
    addUndo(data, undo_id, undo);
    return mcp::TextResultWithData(std::move(text), std::move(data));
  }

  // The file did not exist before the change, so removing it returns the file to its earlier
  // state.
  if (Error err = removeCreatedFile(env, target); !err.ok()) return Error::Wrap("remove newly created file", err);
  std::string undo_id = commitUndo(env, undo);
  std::string text = fmt::format("Restored checkpoint {}: removed newly created file {} (undo_checkpoint={})", cp.ID,
                                 target, undo_id.empty() ? "none" : undo_id);
  if (undo_id.empty()) text += noUndoNote(undo);
  json::ValueMap data{{"checkpoint_id", json::Value(cp.ID)},
                      {"restored_path", json::Value(target)},
                      {"removed_new_file", json::Value(true)}};
  addUndo(data, undo_id, undo);
  return mcp::TextResultWithData(std::move(text), std::move(data));
}

}  // namespace

// Each line shows the id, the batch if any, the RFC3339 creation time, the tool, the path (with
// "-> destination" for moves) and the state. The trailing newline is trimmed afterwards.
Result<mcp::CallToolResult> ListCheckpoints(const EditEnv& env, int64_t limit) {
  std::vector<FileCheckpoint> items = env.checkpoints.List(limit < 1 ? kDefaultListLimit : limit);
  if (items.empty()) {
    return mcp::TextResult(
        "No file checkpoints recorded in this session (note: checkpoints are stored in-memory for the active local "
        "MCP process).");
  }
  std::string text = fmt::format("Recent file checkpoints ({}, in-memory session ring):\n", items.size());
  for (const FileCheckpoint& cp : items) {
    std::string batch = cp.BatchID.empty() ? "" : " [batch=" + cp.BatchID + "]";
    std::string path = cp.Path;
    if (cp.ToolName == "move_file") path += " -> " + cp.SecondaryPath;
    std::string state;
    // The skip reason is checked first because RestoreCheckpoint refuses such checkpoints whatever
    // else they hold.
    if (!cp.SkippedReason.empty()) {
      state = "unrestorable: " + cp.SkippedReason;
    } else if (cp.ExistedBefore) {
      state = fmt::format("existed sha256={}", cp.PriorSHA256);
    } else {
      state = "new_file (restore deletes file)";
    }
    text += fmt::format("- {}{} | {} | {} | {} | {}\n", cp.ID, batch, base::FormatRFC3339(cp.CreatedAt), cp.ToolName,
                        path, state);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return mcp::TextResult(std::move(text));
}

// The trimmed id is read in this order: a batch prefix, then blank for the newest (widened to its
// batch when it has one), then an exact id.
Result<mcp::CallToolResult> RestoreCheckpoint(const EditEnv& env, std::string_view id_arg) {
  const std::string id(base::TrimSpace(id_arg));
  // rfind at position 0 is a prefix test. For example, "chk_batch_3" is handed over as a batch id
  // as it stands.
  if (id.rfind(kBatchPrefix, 0) == 0) return restoreBatchCheckpoints(env, id);
  // Get("") yields the newest checkpoint. A blank id whose newest checkpoint belongs to a batch
  // restores the whole batch.
  if (id.empty()) {
    auto newest = env.checkpoints.Get("");
    if (newest && !newest->BatchID.empty()) return restoreBatchCheckpoints(env, newest->BatchID);
  }
  // For a blank id that is not part of a batch, this fetches the same newest checkpoint again.
  auto found = env.checkpoints.Get(id);
  if (!found) {
    if (id.empty()) return Error::New("[ERR_CHECKPOINT_MISS] no checkpoints available to restore");
    std::vector<std::string> recent;
    for (const auto& cp : env.checkpoints.List(kRecentIdsShown)) recent.push_back(cp.ID);
    return Error::New(fmt::format("[ERR_CHECKPOINT_MISS] checkpoint {} not found (recent IDs: {})", base::Quote(id),
                                  FormatStringList(recent)));
  }
  const FileCheckpoint& cp = *found;
  // A checkpoint recorded without a snapshot is refused before any path is checked or locked.
  if (!cp.SkippedReason.empty()) {
    return Error::New(fmt::format("checkpoint {} cannot be restored ({})", cp.ID, cp.SkippedReason));
  }
  auto valid = env.config.ValidatePath(cp.Path);
  if (!valid.ok()) return Error::Wrap("checkpoint path denied by sandbox", valid.error());
  auto target = resolveWriteTarget(env.config, *valid);
  if (!target.ok()) return target.error();
  // The tool that made the checkpoint decides which kind of restore runs.
  if (cp.ToolName == "move_file") return restoreMove(env, cp, *target);
  return restoreFile(env, cp, *target);
}

// Every member's path is checked and resolved first, so one sandbox denial stops the batch before
// any lock or write. All targets are then locked together and undos prepared for each, and any
// refusal stops the batch before the first write. items, targets and undos share each index.
Result<mcp::CallToolResult> restoreBatchCheckpoints(const EditEnv& env, std::string_view batch_arg) {
  const std::string batch(batch_arg);
  std::vector<FileCheckpoint> items = env.checkpoints.GetBatch(batch);
  if (items.empty()) {
    return Error::New(
        fmt::format("[ERR_CHECKPOINT_MISS] batch checkpoint {} not found or already evicted", base::Quote(batch)));
  }
  std::vector<std::string> targets;
  for (const FileCheckpoint& cp : items) {
    if (!cp.SkippedReason.empty()) {
      return Error::New(fmt::format("batch {} item {} cannot be restored ({})", batch, cp.ID, cp.SkippedReason));
    }
    auto valid = env.config.ValidatePath(cp.Path);
    if (!valid.ok()) return Error::Wrap("checkpoint path denied by sandbox", valid.error());
    auto target = resolveWriteTarget(env.config, *valid);
    if (!target.ok()) return target.error();
    targets.push_back(std::move(target).value());
  }
  PathLock lock = env.locks.LockPaths(targets);

  // The undo batch id is reserved up front so that a partial failure and full success commit under
  // the same id.
  const std::string undo_batch = env.checkpoints.NextBatchID();
  std::vector<FileCheckpoint> undos;
  for (const std::string& t : targets) undos.push_back(env.checkpoints.PrepareFile("restore_checkpoint", t, &env.config));
  for (const FileCheckpoint& undo : undos) {
    if (Error err = undoRefusal(undo, fmt::format("batch {}", batch)); !err.ok()) return err;
  }

  // Keeps what the files restored so far held, so that a failure part way
  // through loses no content; the error says where it went.
  auto keepRestored = [&](size_t restored, const Error& err) {
    // restored is the index of the failing item, so undos[0, restored) hold what those files
    // contained before this restore. A failure at i = 2 keeps undos 0 and 1.
    std::vector<FileCheckpoint> kept;
    for (size_t i = 0; i < restored; ++i) {
      if (undoKeepable(undos[i])) kept.push_back(undos[i]);
    }
    // Nothing was written yet, so the original error is returned as it was.
    if (restored == 0) return err;
    std::string note;
    if (kept.empty()) {
      note = fmt::format("; {} file(s) were restored before the failure, none of them had content that could be kept",
                         restored);
    } else {
      env.checkpoints.CommitBatch(undo_batch, kept);
      note = fmt::format(
          "; {} file(s) were restored before the failure; their replaced content is kept as undo checkpoint {} "
          "({} file(s))",
          restored, undo_batch, kept.size());
    }
    return Error::New(err.text() + note);
  };

  std::vector<std::string> lines;
  for (size_t i = 0; i < items.size(); ++i) {
    const FileCheckpoint& cp = items[i];
    const std::string& target = targets[i];
    std::string line;
    if (cp.ExistedBefore) {
      auto written = env.WriteAtomic(target, cp.priorData);
      if (!written.ok()) return keepRestored(i, Error::Wrap(fmt::format("restore {}", target), written.error()));
      if (cp.Perm != 0) SetWrittenPerm(env.config, written->target, cp.Perm);
      line = fmt::format("{} (sha256={})", written->target, written->sha256);
    } else {
      if (Error err = removeCreatedFile(env, target); !err.ok()) {
        return keepRestored(i, Error::Wrap(fmt::format("remove newly created file {}", target), err));
      }
      line = target + " (deleted)";
    }
    // Each line notes when its file's replaced content has no undo.
    if (!undoKeepable(undos[i])) line += fmt::format(" [no undo checkpoint: {}]", undos[i].SkippedReason);
    lines.push_back(std::move(line));
  }

  std::vector<FileCheckpoint> kept;
  for (FileCheckpoint& undo : undos) {
    if (undoKeepable(undo)) kept.push_back(std::move(undo));
  }
  // When no member's content could be kept, the result reports undo "none" and nothing is
  // committed.
  std::string undo_id = kept.empty() ? "" : undo_batch;
  if (!kept.empty()) env.checkpoints.CommitBatch(undo_batch, std::move(kept));

  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Lines are joined with "\n- "; the format string supplies the first "- ".
    if (i > 0) joined += "\n- ";
    joined += lines[i];
  }
  // The batch size is read from the first member. For example, batchSize 5 with 3 held gives "3 of
  // 5 file(s); 2 older member(s) were already evicted and not restored".
  const size_t size = std::max(items.front().batchSize, items.size());
  std::string counts = size > items.size()
                           ? fmt::format("{} of {} file(s); {} older member(s) were already evicted and not restored",
                                         items.size(), size, size - items.size())
                           : fmt::format("{} file(s)", items.size());
  std::string text = fmt::format("Restored batch checkpoint {} ({}, undo_checkpoint={}):\n- {}", batch, counts,
                                 undo_id.empty() ? "none" : undo_id, joined);
  json::ValueMap data{{"checkpoint_id", json::Value(batch)},
                      {"undo_checkpoint_id", json::Value(undo_id)},
                      {"restored_count", json::Value(static_cast<int64_t>(items.size()))},
                      {"batch_size", json::Value(static_cast<int64_t>(size))}};
  return mcp::TextResultWithData(std::move(text), std::move(data));
}

}  // namespace kelvor::localtools::edit
