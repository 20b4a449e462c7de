/*
 * Runs a batch in three phases: every path is validated and resolved (two operations that resolve
 * to one file are refused), then all targets are locked and each file's final bytes are prepared
 * in memory, with prepareEdit going through the edit engine and prepareWrite doing its own
 * existence, hash-guard and line-limit checks. Checkpoint snapshots are then taken and the files
 * are written atomically one by one. When a write fails, the earlier files are put back newest
 * first from the bytes preparation kept, and the directories the writes created are removed. The
 * batch is committed to the checkpoint store only after every write succeeded, and the PathLock is
 * held until return.
 */
#include "localtools/edit/batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/text.h"
#include "localtools/edit/fileio.h"
#include "localtools/edit/syntax.h"
#include "localtools/edit/text_util.h"
#include "localtools/guard/config.h"
#include "localtools/guard/filehash.h"

namespace kelvor::localtools::edit {

namespace json = base::json;
using base::Error;
using base::Result;

namespace {

// The kind of an operation: its op, or, when blank, "write" for content
// without any edit and "edit" otherwise.
std::string operationKind(const BatchFileOperation& op) {
  // Trimmed and lower-cased, so " Write " selects a write; any other non-empty value is returned
  // as it is and refused by ApplyFileBatch.
  std::string kind = base::LowerASCII(base::TrimSpace(op.Op));
  if (!kind.empty()) return kind;
  // A present but empty content also counts, so {content: ""} is a write that empties the file,
  // while an operation with no fields at all falls to "edit".
  if (op.Content.has_value() && op.OldString.empty() && op.Edits.empty()) return "write";
  return "edit";
}

// The permission bits of a file that preparation has just read.
Result<uint32_t> permOf(const std::string& target) {
  auto info = StatPath(target);
  if (!info.ok()) return info.error();
  return info->perm;
}

Result<preparedBatchWrite> prepareEdit(const EditEnv& env, const BatchFileOperation& op, size_t i,
                                       const std::string& target) {
  // keep_original asks the engine to keep the bytes it read, which become originalBytes for
  // rollBack.
  auto buffer = prepareEditBuffer(target, op.OldString, op.NewString, op.ExpectedReplacements, op.Edits,
                                  op.ExpectedSHA256, /*keep_original=*/true, &env.config);
  if (!buffer.ok()) {
    // The engine's error (for a misplaced edit, the whole failure report)
    // goes on its own lines after the heading.
    return Error::New(fmt::format("batch aborted before writing any files (failed at operation #{} on {}):\n{}", i,
                                  target, buffer.error().text()),
                      buffer.error().kind());
  }
  // Read after the engine has read the file; without the bits a roll-back could not restore the
  // file, so a failed stat aborts the batch.
  auto perm = permOf(target);
  if (!perm.ok()) return Error::Wrap(fmt::format("batch aborted at operation #{} ({})", i, target), perm.error());
  preparedBatchWrite w;
  w.targetPath = target;
  w.opKind = "edit";
  w.guard = NormalizeHashGuard(op.ExpectedSHA256);
  w.readState = buffer->readState;
  w.finalBytes = std::move(buffer->content);
  w.totalLines = buffer->lineCount;
  w.diags = std::move(buffer->diagnostics);
  // Set unconditionally for edits, so rollBack rewrites an edited file rather than deleting it.
  w.existedBefore = true;
  w.originalBytes = std::move(buffer->original);
  w.originalPerm = *perm;
  return w;
}

Result<preparedBatchWrite> prepareWrite(const EditEnv& env, const BatchFileOperation& op, size_t i,
                                        const std::string& target) {
  if (!op.Content.has_value()) {
    return Error::New(fmt::format("batch aborted: operation #{} (op='write' on {}) requires 'content'", i, target));
  }
  preparedBatchWrite w;
  w.targetPath = target;
  w.opKind = "write";
  // A missing file is not an error: existedBefore stays false and readState stays empty, so the
  // write phase neither guards nor restores it and rollBack deletes it.
  if (auto data = ReadCheckedFile(env.config, target); data.ok()) {
    w.readState = data->state;  // before the read, as for edits
    w.existedBefore = true;
    w.originalBytes = std::move(data->data);
  } else if (!data.error().IsNotExist()) {
    auto info = StatPath(target);
    if (info.ok() && info->isDir) {
      return Error::New(fmt::format("batch aborted at operation #{}: {} is a directory", i, target));
    }
    return Error::Wrap(fmt::format("batch aborted at operation #{} ({})", i, target), data.error());
  }
  // Without this state a guarded write would have no readState, and the write loop would skip its
  // unchanged-since-read check.
  if (w.existedBefore && !w.readState) w.readState = CurrentFileState(target);  // it came into being meanwhile
  if (w.existedBefore) {
    auto perm = permOf(target);
    if (!perm.ok()) return Error::Wrap(fmt::format("batch aborted at operation #{} ({})", i, target), perm.error());
    w.originalPerm = *perm;
  }

  if (op.IfNotExists && w.existedBefore) {
    // The short digest shows the caller what the existing file holds.
    return Error::New(fmt::format("batch aborted at operation #{}: [ERR_FILE_EXISTS] {} already exists (sha256={})", i,
                                  target, guard::sha256ShortHex(w.originalBytes)));
  }
  const std::string want = NormalizeHashGuard(op.ExpectedSHA256);
  w.guard = want;
  if (!want.empty()) {
    // A guard names bytes to match, so a guard on a file that is not there is a conflict rather
    // than a creation.
    if (!w.existedBefore) {
      return Error::New(
          fmt::format("batch aborted at operation #{}: [ERR_HASH_CONFLICT] {} does not exist", i, target));
    }
    const std::string full = guard::sha256FullHex(w.originalBytes);
    // Both messages quote the first 16 hex digits of the full digest, the same length as the short
    // digests the result reports.
    const HashGuardCheck check = CheckHashGuard(want, full);
    if (check == HashGuardCheck::kTooShort) {
      return Error::New(fmt::format("batch aborted at operation #{}: {}", i,
                                    HashGuardTooShortMessage(want, target, full.substr(0, 16))));
    }
    if (check == HashGuardCheck::kMismatch) {
      return Error::New(fmt::format(
          "batch aborted at operation #{}: [ERR_HASH_CONFLICT] expected_sha256 mismatch on {} (expected {}, actual "
          "sha256={})",
          i, target, base::Quote(want), full.substr(0, 16)));
    }
  }

  const std::string& content = *op.Content;
  w.totalLines = base::countLogicalLinesBytes(content);
  const int64_t limit = env.config.FileWriteLineLimit();
  // A limit of zero or below disables the check; with a limit of 500, content of 501 lines aborts
  // the batch.
  if (limit > 0 && w.totalLines > limit) {
    return Error::New(fmt::format(
        "batch aborted at operation #{} ({}): content has {} lines, exceeding configured fileWriteLineLimit ({})", i,
        target, w.totalLines, limit));
  }
  // Findings are only warnings: they reach the result's syntax block and never stop the write.
  w.diags = quickSyntaxCheck(target, content, "rewrite");
  w.finalBytes = content;
  return w;
}

// The hash-conflict error of a guarded operation whose file changed after
// preparation checked the guard, told from what the file holds now.
Error changedConflict(const preparedBatchWrite& w) {
  // Edits take the engine's own conflict message; writes re-read the file as it is now, after the
  // refused write.
  if (w.opKind == "edit") return EditChangedConflict(w.targetPath, w.guard);
  auto data = base::ReadRegularFile(w.targetPath);
  if (!data.ok()) {
    if (data.error().IsNotExist()) {
      return Error::New(fmt::format("[ERR_HASH_CONFLICT] {} does not exist", w.targetPath));
    }
    return data.error();
  }
  // A non-empty change message takes precedence; otherwise the generic mismatch reports the digest
  // the file has now.
  if (std::string touched = ChangedOnDiskMessage(w.targetPath, w.guard, guard::sha256FullHex(*data));
      !touched.empty()) {
    return Error::New(std::move(touched));
  }
  return Error::New(fmt::format("[ERR_HASH_CONFLICT] expected_sha256 mismatch on {} (expected {}, actual sha256={})",
                                w.targetPath, base::Quote(w.guard), guard::sha256ShortHex(*data)));
}

// Removes the directories that one write created, deepest first, as far as
// they are empty; a directory that holds anything stops it.
void removeCreatedDirs(const EditEnv& env, const std::vector<std::string>& dirs) {
  // MissingParentDirs lists the deepest directory first, so removing a child can empty its parent.
  // The first failure, such as a non-empty directory, ends the walk because no ancestor can be
  // empty then.
  for (const std::string& d : dirs) {
    // The lambda turns the unlinkat outcome into errno, or 0 on success, for AtCheckedParent to
    // report.
    Error err = env.config.AtCheckedParent(d, d, "remove", [](int dir, const char* name) {
      return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 ? 0 : errno;
    });
    if (!err.ok()) return;
  }
}

// Puts one already written file back as preparation found it: its old bytes
// and permission bits, or no file at all when the batch created it.
Error rollBack(const EditEnv& env, const preparedBatchWrite& w) {
  if (!w.existedBefore) {
    // The batch created this file, so it is unlinked through the sandbox-checked parent; a file
    // already gone counts as rolled back.
    Error err = env.config.AtCheckedParent(w.targetPath, w.targetPath, "remove", [](int dir, const char* name) {
      return ::unlinkat(dir, name, 0) == 0 ? 0 : errno;
    });
    return err.IsNotExist() ? Error() : err;
  }
  // The old bytes are written without an unchanged condition; the permission bits are then
  // re-applied to the resolved target, best effort with no error returned.
  auto written = env.WriteAtomic(w.targetPath, w.originalBytes);
  if (!written.ok()) return written.error();
  SetWrittenPerm(env.config, written->target, w.originalPerm);
  return Error();
}

}  // namespace

Result<mcp::CallToolResult> ApplyFileBatch(const EditEnv& env, const std::vector<BatchFileOperation>& ops) {
  // Both limits are checked before any path is touched.
  if (ops.empty()) return Error::New("operations[] must contain at least 1 file operation");
  if (ops.size() > kMaxBatchOperations) {
    return Error::New(
        fmt::format("too many operations in a single batch ({} > max {})", ops.size(), kMaxBatchOperations));
  }

  std::vector<std::string> targets;
  targets.reserve(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    const size_t n = i + 1;
    std::string path(base::TrimSpace(ops[i].Path));
    // file_path is used only when path is blank after trimming.
    if (path.empty()) path = std::string(base::TrimSpace(ops[i].FilePath));
    if (path.empty()) return Error::New(fmt::format("operation #{} is missing 'path'", n));
    auto validated = env.config.ValidatePath(path);
    if (!validated.ok()) return Error::Wrap(fmt::format("operation #{} ({})", n, path), validated.error());
    // Duplicates are compared after resolution, so a link and its destination in one batch are
    // caught: "a.txt" at #1 and a link to it at #3 fail with "#1 and #3".
    auto resolved = resolveWriteTarget(env.config, *validated);
    if (!resolved.ok()) return Error::Wrap(fmt::format("operation #{} ({})", n, path), resolved.error());
    for (size_t j = 0; j < targets.size(); ++j) {
      if (targets[j] == *resolved) {
        return Error::New(
            fmt::format("operation #{} and #{} both target {}; combine multiple edits to the same file inside a single "
                        "operation's edits[] array",
                        j + 1, n, *resolved));
      }
    }
    targets.push_back(std::move(resolved).value());
  }

  // Taken before the first read and released by the destructor when the function returns;
  // LockPaths takes shards in ascending order, so two batches with overlapping targets cannot
  // deadlock.
  PathLock lock = env.locks.LockPaths(targets);

  std::vector<preparedBatchWrite> prepared;
  prepared.reserve(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    const size_t n = i + 1;
    // Kinds are checked here rather than in the path loop, so an unsupported op is reported only
    // after every path passed, but still before any file is written.
    const std::string kind = operationKind(ops[i]);
    if (kind != "edit" && kind != "write") {
      return Error::New(fmt::format("batch aborted at operation #{}: unsupported op {} (expected 'edit' or 'write')", n,
                                    base::Quote(kind)));
    }
    auto w = kind == "edit" ? prepareEdit(env, ops[i], n, targets[i]) : prepareWrite(env, ops[i], n, targets[i]);
    if (!w.ok()) return w.error();
    prepared.push_back(std::move(w).value());
  }

  std::vector<FileCheckpoint> snapshots;
  snapshots.reserve(prepared.size());
  // The snapshots are taken after preparation and before the first write, so they hold the
  // pre-batch content; they are committed only if every write succeeds.
  for (const auto& w : prepared) snapshots.push_back(env.checkpoints.PrepareFile("apply_file_batch", w.targetPath, &env.config));

  std::vector<AtomicWriteResult> written;
  written.reserve(prepared.size());
  // The directories each write created, for the roll-back.
  std::vector<std::vector<std::string>> created_dirs;
  created_dirs.reserve(prepared.size());
  for (size_t k = 0; k < prepared.size(); ++k) {
    const preparedBatchWrite& w = prepared[k];
    std::optional<UnchangedSinceRead> unchanged;
    // Only guarded operations with a known read state get the condition; unguarded writes replace
    // whatever the target holds.
    if (!w.guard.empty() && w.readState) unchanged = UnchangedSinceRead{*w.readState};
    // Computed before the write, so it names exactly the directories this write may create.
    created_dirs.push_back(MissingParentDirs(w.targetPath));
    auto result = env.WriteAtomic(w.targetPath, w.finalBytes, unchanged ? &*unchanged : nullptr);
    if (result.ok()) {
      written.push_back(std::move(result).value());
      continue;
    }
    // A refusal because the file changed is reported as a hash conflict; any other failure keeps
    // the atomic write's own error.
    Error cause = unchanged && unchanged->changed ? changedConflict(w) : result.error();
    int rolled_back = 0;
    std::vector<std::string> stuck;
    // Rolls back operations k-1 down to 0, newest first; operation k is excluded because a failed
    // atomic write leaves its target as it was.
    for (size_t j = k; j-- > 0;) {
      if (Error err = rollBack(env, prepared[j]); !err.ok()) {
        stuck.push_back(fmt::format("{} ({})", prepared[j].targetPath, err.text()));
      } else {
        ++rolled_back;
      }
    }
    // This starts at k, since the failed write may have created directories before it failed.
    for (size_t j = k + 1; j-- > 0;) removeCreatedDirs(env, created_dirs[j]);
    Error failure = Error::Wrap(
        fmt::format("batch write failed at {} (rolled back {} prior file(s))", prepared[k].targetPath, rolled_back),
        cause);
    if (stuck.empty()) return failure;
    // Files that could not be restored are named with their errors, because they keep the batch's
    // new content.
    std::string list;
    for (const auto& s : stuck) list += (list.empty() ? "" : ", ") + s;
    return Error::New(fmt::format("{}; could not roll back {} file(s), which keep the batch's new content: {}",
                                  failure.text(), stuck.size(), list));
  }

  const std::string batch = env.checkpoints.NextBatchID();
  // CommitBatch gives every member the batch id and the member count, so one restore can find the
  // whole batch.
  env.checkpoints.CommitBatch(batch, std::move(snapshots));

  std::string text =
      fmt::format("Successfully applied atomic batch across {} file(s) (batch_checkpoint={}):", prepared.size(), batch);
  std::vector<std::string> diagnostics;
  json::Value::Array files;
  for (size_t k = 0; k < prepared.size(); ++k) {
    const auto& w = prepared[k];
    // written holds one entry per prepared write in the same order, since the loop above returns
    // on the first failure.
    const auto& r = written[k];
    // r.target is the path after link resolution and r.sha256 the digest of the bytes actually
    // written.
    text += fmt::format("\n- {} ({}, {} lines, sha256={})", r.target, w.opKind, w.totalLines, r.sha256);
    for (const auto& d : w.diags) diagnostics.push_back(fmt::format("{}: {}", r.target, d));
    files.emplace_back(json::ValueMap{{"path", json::Value(r.target)},
                                      {"op", json::Value(w.opKind)},
                                      {"sha256", json::Value(r.sha256)},
                                      {"total_lines", json::Value(w.totalLines)},
                                      {"syntax_valid", json::Value(w.diags.empty())}});
  }
  text += formatSyntaxWarningBlock(diagnostics, batch);

  json::ValueMap data;
  data["batch_checkpoint_id"] = json::Value(batch);
  // checkpoint_id repeats the batch id for callers that read only that key.
  data["checkpoint_id"] = json::Value(batch);
  data["files_modified"] = json::Value(static_cast<int64_t>(prepared.size()));
  data["files"] = json::Value(std::move(files));
  data["syntax_valid"] = json::Value(diagnostics.empty());
  if (!diagnostics.empty()) data["syntax_diagnostics"] = json::Value::StringArray(diagnostics);
  return mcp::TextResultWithData(std::move(text), std::move(data));
}

}  // namespace kelvor::localtools::edit
