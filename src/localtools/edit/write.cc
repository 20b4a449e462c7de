/*
 * Implements write_file, create_directory and move_file on top of the sandbox's path checks, the
 * per-path locks and the checkpoint store. WriteFileEx validates the mode and path, resolves and
 * locks the target, reads what is there, applies if_not_exists and the hash guard, then prepares a
 * checkpoint, writes atomically and commits the checkpoint only after the write succeeded. When a
 * guard is given and the file state was captured, the write is conditional on the file being
 * unchanged since the read, and changedConflict turns a refusal into a hash-conflict error built
 * from the file's current bytes. MoveFile locks both paths, refuses a move onto the same file, and
 * renames through handles of the checked parent directories.
 */
#include "localtools/edit/write.h"

#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>

#include "base/file.h"
#include "base/gofmt.h"
#include "base/paths.h"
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

// Quotes the supplied digest beside the short digest and logical line count of the bytes the guard
// was checked against.
std::string writeGuardMismatch(const std::string& target, std::string_view want, std::string_view old) {
  return fmt::format(
      "[ERR_HASH_CONFLICT] expected_sha256 mismatch on {} (expected {}, actual sha256={}, {} lines); re-read file "
      "before overwriting",
      target, base::Quote(want), guard::sha256ShortHex(old), base::countLogicalLinesBytes(old));
}

std::string writeGuardMissing(const std::string& target, std::string_view want) {
  return fmt::format("[ERR_HASH_CONFLICT] expected_sha256={} supplied, but {} does not exist yet", base::Quote(want),
                     target);
}

// The hash-conflict error of a guarded write whose file changed after the
// guard was checked, told from what the file holds now.
Error changedConflict(const std::string& target, std::string_view want) {
  // Re-reads the file after a refused conditional write; ChangedOnDiskMessage's text is used when
  // it has any, else the plain mismatch message against the new bytes.
  auto data = base::ReadRegularFile(target);
  if (data.ok()) {
    std::string touched = ChangedOnDiskMessage(target, want, guard::sha256FullHex(*data));
    return Error::New(touched.empty() ? writeGuardMismatch(target, want, *data) : std::move(touched));
  }
  // The file vanished between the guard check and the rename, so it is reported like a guard on a
  // missing file.
  if (data.error().IsNotExist()) return Error::New(writeGuardMissing(target, want));
  return Error::Wrap("inspect existing file", data.error());
}

}  // namespace

Result<mcp::CallToolResult> WriteFileEx(const EditEnv& env, const WriteFileOptions& opts) {
  // A near miss of "append" ("Append", "add") must not rewrite the file.
  if (!opts.Mode.empty() && opts.Mode != "rewrite" && opts.Mode != "append") {
    // Refused before any path check, so nothing is locked, read or checkpointed.
    return Error::New(fmt::format(
        "unsupported write_file mode {} (expected \"rewrite\" or \"append\"); nothing was written",
        base::Quote(opts.Mode)));
  }
  auto validated = env.config.ValidatePath(opts.Path);
  if (!validated.ok()) return validated.error();
  auto resolved = resolveWriteTarget(env.config, *validated);
  if (!resolved.ok()) return resolved.error();
  const std::string target = std::move(resolved).value();
  // The lock is taken on the resolved target, not the caller's path, and is held until return,
  // covering read, guard check, write and commit.
  PathLock lock = env.locks.LockPath(target);

  bool existed = false;
  std::string old;
  // Taken before the read, for a guarded write (see edit_block).
  std::optional<FileState> state;
  // A missing file is not an error: existed stays false and old empty, so a rewrite creates the
  // file and an append writes just the content.
  if (auto data = ReadCheckedFile(env.config, target); data.ok()) {
    existed = true;
    state = data->state;
    old = std::move(data->data);
  } else if (!data.error().IsNotExist()) {
    // Any other read failure is checked for a directory to give a plainer message; otherwise the
    // read error is wrapped.
    auto info = StatPath(target);
    if (info.ok() && info->isDir) return Error::New(fmt::format("target path is a directory: {}", target));
    return Error::Wrap("inspect existing file", data.error());
  }

  if (existed && !state) state = CurrentFileState(target);  // it came into being meanwhile
  // Checked after the read so the error can show the existing file's lines, bytes and short
  // digest.
  if (opts.IfNotExists && existed) {
    return Error::New(fmt::format(
        "[ERR_FILE_EXISTS] {} already exists ({} lines, {} bytes, sha256={}); omit if_not_exists or use edit_block",
        target, base::countLogicalLinesBytes(old), old.size(), guard::sha256ShortHex(old)));
  }
  // An empty value after normalising means no guard was asked for.
  const std::string want = NormalizeHashGuard(opts.ExpectedSHA256);
  if (!want.empty()) {
    if (!existed) return Error::New(writeGuardMissing(target, want));
    const std::string full = guard::sha256FullHex(old);
    // The supplied value is compared with the full hex digest of the bytes just read; a value
    // judged too short is refused with the first 16 hex digits of the actual digest.
    const HashGuardCheck check = CheckHashGuard(want, full);
    if (check == HashGuardCheck::kTooShort)
      return Error::New(HashGuardTooShortMessage(want, target, full.substr(0, 16)));
    if (check == HashGuardCheck::kMismatch) return Error::New(writeGuardMismatch(target, want, old));
  }
  std::optional<UnchangedSinceRead> unchanged;
  // Only a guarded write whose file state was captured is conditional; otherwise condition is null
  // and WriteAtomic does not check for changes since the read.
  if (!want.empty() && state) unchanged = UnchangedSinceRead{*state};
  UnchangedSinceRead* condition = unchanged ? &*unchanged : nullptr;

  // Prepared with the file as it is now; a failed write returns without committing it.
  FileCheckpoint cp = env.checkpoints.PrepareFile("write_file", target, &env.config);
  const bool append = opts.Mode == "append";
  json::ValueMap data;

  if (append) {
    // Append reuses the atomic whole-file write: old "a\n" with content "b\n" writes "a\nb\n",
    // while bytes_written reports only the 2 appended bytes.
    std::string content = old + opts.Content;
    auto written = env.WriteAtomic(target, content, condition);
    if (!written.ok()) {
      // condition->changed is set when the file differed from the captured state at write time;
      // that becomes a hash-conflict error instead of a plain write error.
      if (condition && condition->changed) return changedConflict(target, want);
      return Error::Wrap("append file", written.error());
    }
    FileCheckpoint stored = env.checkpoints.Commit(std::move(cp));
    const int64_t lines = base::countLogicalLinesBytes(content);
    data["path"] = json::Value(written->target);
    data["sha256"] = json::Value(written->sha256);
    data["bytes_written"] = json::Value(static_cast<int64_t>(opts.Content.size()));
    data["total_lines"] = json::Value(lines);
    data["mode"] = json::Value("append");
    data["checkpoint_id"] = json::Value(stored.ID);
    // No syntax check runs on append, so syntax_valid is true here.
    data["syntax_valid"] = json::Value(true);
    return mcp::TextResultWithData(
        fmt::format("Successfully appended {} bytes to {} (sha256={}, total {} lines, checkpoint={})",
                    opts.Content.size(), written->target, written->sha256, lines, stored.ID),
        std::move(data));
  }

  auto written = env.WriteAtomic(target, opts.Content, condition);
  if (!written.ok()) {
    if (condition && condition->changed) return changedConflict(target, want);
    return Error::Wrap("write file", written.error());
  }
  FileCheckpoint stored = env.checkpoints.Commit(std::move(cp));
  // Diagnostics never fail the call: the file is written and the checkpoint committed by now; they
  // only set syntax_valid and add a warning block.
  std::vector<std::string> diagnostics = quickSyntaxCheck(written->target, opts.Content, "rewrite");
  const int64_t lines = base::countLogicalLinesBytes(opts.Content);
  // For example an existing 10-line file rewritten with 12 lines gives "10 -> 12 lines"; a new
  // file gives "12 lines".
  std::string line_part = existed ? fmt::format("{} -> {} lines", base::countLogicalLinesBytes(old), lines)
                                  : fmt::format("{} lines", lines);
  data["path"] = json::Value(written->target);
  data["sha256"] = json::Value(written->sha256);
  data["bytes_written"] = json::Value(static_cast<int64_t>(opts.Content.size()));
  data["total_lines"] = json::Value(lines);
  data["mode"] = json::Value("rewrite");
  data["checkpoint_id"] = json::Value(stored.ID);
  data["syntax_valid"] = json::Value(diagnostics.empty());
  if (!diagnostics.empty()) data["syntax_diagnostics"] = json::Value::StringArray(diagnostics);
  return mcp::TextResultWithData(fmt::format("Successfully wrote {} bytes to {} ({}, sha256={}, checkpoint={}){}",
                                             opts.Content.size(), written->target, line_part, written->sha256,
                                             stored.ID, formatSyntaxWarningBlock(diagnostics, stored.ID)),
                                 std::move(data));
}

Result<mcp::CallToolResult> CreateDirectory(const EditEnv& env, std::string_view path) {
  auto validated = env.config.ValidatePath(path);
  if (!validated.ok()) return validated.error();
  bool refused = false;
  auto dir = env.config.OpenCheckedDir(path, *validated, 0755, &refused);
  // A sandbox refusal is returned unchanged; other failures are wrapped as create directory
  // errors.
  if (!dir.ok()) return refused ? dir.error() : Error::Wrap("create directory", dir.error());
  return mcp::TextResult(fmt::format("Successfully created directory {}", *validated));
}

Result<mcp::CallToolResult> MoveFile(const EditEnv& env, std::string_view source, std::string_view destination) {
  auto src = env.config.ValidatePath(source);
  if (!src.ok()) return src.error();
  auto dst = env.config.ValidatePath(destination);
  if (!dst.ok()) return dst.error();
  // Both paths are locked so that the move takes turns with other locked calls on either path.
  PathLock lock = env.locks.LockTwoPaths(*src, *dst);

  // Renaming a file onto another name of itself succeeds without doing
  // anything, which would be reported as a move that never happened.
  struct stat a, b;
  // lstat compares the names themselves, not what links point to; a missing destination skips the
  // check.
  if (::lstat(src->c_str(), &a) == 0 && ::lstat(dst->c_str(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino) {
    return Error::New(fmt::format("move file: {} and {} are the same file; nothing to move", *src, *dst));
  }

  // Prepared before any directory is opened or created, and committed only after the rename
  // succeeded.
  FileCheckpoint cp = env.checkpoints.PrepareMove(*src, *dst, &env.config);
  // Both ends are reached through judged handles of their directories, so
  // that a directory swapped for a link meanwhile is not followed.
  auto dst_dir = env.config.OpenCheckedDir(destination, base::paths::Dir(*dst), 0755);
  if (!dst_dir.ok()) return dst_dir.error();
  bool refused = false;
  auto src_dir = env.config.OpenCheckedDir(source, base::paths::Dir(*src), std::nullopt, &refused);
  if (!src_dir.ok()) {
    if (refused) return src_dir.error();
    // A source directory that cannot be opened is reported as a failed rename carrying the open's
    // errno.
    return Error::Wrap("move file", Error::FromErrno("rename", *src + " " + *dst, src_dir.error().errnum()));
  }
  const base::AtName from{src_dir->get(), base::paths::Base(*src), *src};
  const base::AtName to{dst_dir->get(), base::paths::Base(*dst), *dst};
  // Rename returns zero on success, else an errno value.
  if (int e = env.fs.Rename(from, to)) {
    return Error::Wrap("move file", Error::FromErrno("rename", *src + " " + *dst, e));
  }
  FileCheckpoint stored = env.checkpoints.Commit(std::move(cp));
  return mcp::TextResult(fmt::format("Successfully moved {} to {} (checkpoint={})", *src, *dst, stored.ID));
}

}  // namespace kelvor::localtools::edit
