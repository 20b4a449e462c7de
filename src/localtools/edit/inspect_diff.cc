/*
 * The inspect_diff tool shows changes in two ways. In git modes, a path is resolved through the
 * sandbox configuration, turned into a git diff argument list (mode, context or --stat, validated
 * refs, and paths after --), and run under a 15-second timeout with output captured into a bounded
 * buffer. In checkpoint mode, stored checkpoints are resolved by ID or batch, filtered, and each
 * is compared with the file now on disk. Either way, the result is text plus a JSON data map with
 * has_diff and byte counts, or an error that carries git's own reason.
 */
#include "localtools/edit/inspect_diff.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/text.h"
#include "localtools/edit/fileio.h"
#include "localtools/edit/text_util.h"
#include "localtools/edit/unified_diff.h"
#include "localtools/exec/head_tail_buffer.h"
#include "localtools/guard/config.h"
#include "localtools/guard/file_errors.h"
#include "localtools/read/git_command.h"

namespace kelvor::localtools::edit {

namespace json = base::json;

namespace {

// The whole git run, from the request's context.
constexpr auto kGitDiffTimeout = std::chrono::seconds(15);

// Checkpoint IDs beginning with this string name a whole batch.
constexpr std::string_view kBatchPrefix = "chk_batch_";

// How a git run ended: its status and standard error, or the reason it did
// not run to its own end (no start, the context ended).
struct GitRun {
  // Left empty when git ran and exited successfully.
  base::Error err;
  base::ExitStatus status;
  std::string stderr_text;
};

// Runs git with `args` in `dir`, standard output into `out` as it arrives
// (so memory stays within the capture's budget), standard error whole. The
// whole process group is killed when `ctx` ends. Git runs none of the
// repository's programs (read/git_command.h): a look at the changes must
// not run code the repository names.
GitRun runGit(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args,
              exec::headTailBuffer& out) {
  GitRun run;
  base::Result<read::SafeGit> git = read::SafeGit::WithRepositoryFilters(ctx, dir);
  if (!git.ok()) {
    run.err = git.error();
    return run;
  }
  const base::SpawnOptions spawn = git->Spawn(args);
  base::Result<base::RunOutput> done = base::RunStreaming(ctx, spawn, [&out](std::string_view p) { out.Write(p); });
  if (!done.ok()) {
    run.err = done.error();
    return run;
  }
  run.status = done->status;
  run.stderr_text = std::move(done->err);
  // The context is checked before the exit status, so a timeout is reported as the context ending
  // rather than as the status of the killed process.
  if (base::Error err = ctx.Err(); !err.ok()) {
    run.err = err;
  } else if (!run.status.success()) {
    run.err = base::Error::New(run.status.String());
  }
  return run;
}

// The line of git's standard error that says what went wrong: the first
// "fatal:" or "error:" line, else the first line that is not blank. Outside
// a repository git follows that line with its whole usage text.
std::string_view gitErrorLine(std::string_view stderr_text) {
  std::string_view first;
  for (std::string_view rest = stderr_text; !rest.empty();) {
    const size_t lf = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, lf));
    // When no LF is left, the rest is the last line and the loop ends.
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.starts_with("fatal:") || line.starts_with("error:")) return line;
    if (first.empty()) first = line;
  }
  return first;
}

// Whether a checkpoint path matches a diff filter: the same path, the same
// last element, or a path that ends in a separator and the filter.
bool matchesFilter(const std::string& path, const std::string& filter) {
  if (path.empty()) return false;
  if (path == filter || base::paths::Base(path) == filter) return true;
  // Filter "src/x.go" matches "a/src/x.go" but not "a/xsrc/x.go", because the character before the
  // suffix must be '/'.
  return path.size() > filter.size() && path.compare(path.size() - filter.size(), filter.size(), filter) == 0 &&
         path[path.size() - filter.size() - 1] == '/';
}

// Whether the checkpoint holds no bytes of its path's earlier state. A move
// whose only trouble was the replaced destination still holds the source.
bool hasNoSnapshot(const FileCheckpoint& cp) {
  if (cp.SkippedReason.empty()) return false;
  // A move_file checkpoint whose reason starts with "destination " still holds the source bytes
  // and can be diffed.
  return !(cp.ToolName == "move_file" && cp.SkippedReason.rfind("destination ", 0) == 0);
}

}  // namespace

base::Error validateSafeGitRef(std::string_view ref) {
  std::string_view r = base::TrimSpace(ref);
  if (r.empty()) return base::Error::New("git ref must not be empty");
  // git would read a leading '-' as an option.
  if (r.front() == '-')
    return base::Error::New(fmt::format("invalid git ref {} (must not start with '-')", base::Quote(r)));
  // The explicit length 5 keeps the NUL in the set of rejected characters.
  if (r.find_first_of(std::string_view("\0\r\n \t", 5)) != std::string_view::npos) {
    return base::Error::New(fmt::format("invalid whitespace or control character in git ref {}", base::Quote(r)));
  }
  return {};
}

base::Result<mcp::CallToolResult> InspectDiff(const base::Context& ctx, guard::ConfigManager& config,
                                              const CheckpointStore& checkpoints, const InspectDiffOptions& opts) {
  std::string mode = base::LowerASCII(base::TrimSpace(opts.Mode));
  // Without a mode, a given checkpoint ID selects checkpoint mode.
  if (mode.empty()) mode = base::IsBlank(opts.CheckpointID) ? "unstaged" : "checkpoint";
  // Values below 1 take the default and larger ones are capped; max_bytes is clamped the same way.
  const int context =
      static_cast<int>(opts.ContextLines < 1 ? kDiffDefaultContext : std::min(opts.ContextLines, kDiffMaxContext));
  const int64_t budget = opts.MaxBytes < 1 ? kDiffDefaultMaxBytes : std::min(opts.MaxBytes, kDiffMaxMaxBytes);
  if (mode == "checkpoint") return inspectCheckpointDiff(config, checkpoints, context, budget, opts);

  std::string path(base::TrimSpace(opts.Path));
  // Falls back first to the configured working directory, then to the process's current directory,
  // then to ".".
  if (path.empty()) path = config.DefaultWorkingDir();
  if (path.empty()) {
    base::Result<std::string> wd = base::paths::Getwd();
    path = wd.ok() ? *wd : ".";
  }
  base::Result<std::string> resolved = config.ValidatePath(path);
  if (!resolved.ok()) return resolved.error();
  base::Result<FileInfo> info = StatPath(*resolved);
  if (!info.ok()) return guard::wrapFileAccessError("inspect diff", *resolved, info.error());
  std::string workdir = *resolved;
  std::vector<std::string> restrict_to;
  // For a file, git runs in its directory and the diff is restricted to that file.
  if (!info->isDir) {
    workdir = base::paths::Dir(*resolved);
    restrict_to.push_back(*resolved);
  }

  std::vector<std::string> args = {"diff", "--no-color"};
  // A context count asks git for the patch as well, so the summary goes
  // without one.
  if (opts.StatOnly) {
    args.emplace_back("--stat");
  } else {
    args.emplace_back(fmt::format("-U{}", context));
  }
  if (mode == "staged") {
    args.emplace_back("--staged");
  } else if (mode == "head") {
    args.emplace_back("HEAD");
  } else if (mode == "commit") {
    if (base::Error err = validateSafeGitRef(opts.BaseRef); !err.ok()) return err;
    args.emplace_back(base::TrimSpace(opts.BaseRef));
    if (!base::IsBlank(opts.TargetRef)) {
      if (base::Error err = validateSafeGitRef(opts.TargetRef); !err.ok()) return err;
      args.emplace_back(base::TrimSpace(opts.TargetRef));
    }
  } else if (mode != "unstaged") {
    return base::Error::New(
        fmt::format("unsupported inspect_diff mode {} (expected unstaged, staged, head, commit, or checkpoint)",
                    base::Quote(mode)));
  }

  for (const std::string& f : opts.Files) {
    std::string_view name = base::TrimSpace(f);
    if (name.empty()) continue;
    // Relative names are resolved against the working directory, and each is checked by the
    // sandbox before it reaches git.
    std::string full = base::paths::IsAbs(name) ? std::string(name) : base::paths::Join({workdir, name});
    base::Result<std::string> r = config.ValidatePath(full);
    if (!r.ok()) return r.error();
    restrict_to.push_back(*r);
  }
  if (!restrict_to.empty()) {
    // The "--" keeps a path from being read as a revision.
    args.emplace_back("--");
    args.insert(args.end(), restrict_to.begin(), restrict_to.end());
  }

  base::ScopedContext git_ctx = base::Context::WithTimeout(ctx, kGitDiffTimeout);
  // The capture gets at least kDiffMinGitBudget bytes, even when the requested budget is smaller.
  std::unique_ptr<exec::headTailBuffer> capture = exec::newHeadTailBuffer(std::max(budget, kDiffMinGitBudget));
  GitRun run = runGit(git_ctx, workdir, args, *capture);
  // Releases the timeout as soon as git has finished.
  git_ctx.Cancel();
  if (!run.err.ok()) {
    // Git's own error line is preferred; the run's error text is used only when standard error
    // says nothing.
    std::string_view why = gitErrorLine(run.stderr_text);
    return base::Error::New(
        fmt::format("git diff failed in {}: {}", workdir, why.empty() ? run.err.text() : std::string(why)));
  }

  exec::headTailBuffer::Rendered shown = capture->Render();
  if (base::IsBlank(shown.text)) {
    return mcp::TextResultWithData(fmt::format("[No {} diff changes in {}]", mode, *resolved),
                                   json::ValueMap{{"path", json::Value(*resolved)},
                                                  {"mode", json::Value(mode)},
                                                  {"has_diff", json::Value(false)},
                                                  {"diff_bytes", json::Value(int64_t{0})},
                                                  {"truncated", json::Value(false)}});
  }
  // The header shows the capture's total byte count, which is also returned as diff_bytes.
  std::string text = fmt::format("[Diff ({}) in {} | {} bytes]\n", mode, *resolved, shown.total);
  text += shown.text;
  return mcp::TextResultWithData(std::move(text), json::ValueMap{{"path", json::Value(*resolved)},
                                                                 {"mode", json::Value(mode)},
                                                                 {"has_diff", json::Value(true)},
                                                                 {"diff_bytes", json::Value(shown.total)},
                                                                 {"truncated", json::Value(shown.truncated)}});
}

base::Result<mcp::CallToolResult> inspectCheckpointDiff(const guard::ConfigManager& config,
                                                        const CheckpointStore& checkpoints, int context, int64_t budget,
                                                        const InspectDiffOptions& opts) {
  std::string_view id = base::TrimSpace(opts.CheckpointID);
  std::vector<FileCheckpoint> items;  // newest first
  // A batch ID loads the batch. An empty ID whose checkpoint belongs to a batch widens to that
  // batch; any other ID yields its single checkpoint.
  if (id.rfind(kBatchPrefix, 0) == 0) {
    items = checkpoints.GetBatch(id);
  } else if (std::optional<FileCheckpoint> cp = checkpoints.Get(id)) {
    if (id.empty() && !cp->BatchID.empty()) {
      items = checkpoints.GetBatch(cp->BatchID);
    } else {
      items.push_back(std::move(*cp));
    }
  }
  if (items.empty()) {
    return base::Error::New(
        fmt::format("[ERR_CHECKPOINT_MISS] checkpoint {} not found", base::Quote(opts.CheckpointID)));
  }

  std::vector<std::string> filters;
  for (const std::string& f : opts.Files) {
    std::string_view name = base::TrimSpace(f);
    if (name.empty()) continue;
    // Absolute filters go through the sandbox's read check; relative ones are only cleaned and
    // matched by suffix or by last element.
    if (base::paths::IsAbs(name)) {
      base::Result<std::string> r = config.ValidateReadPath(name);
      if (!r.ok()) return r.error();
      filters.push_back(*r);
    } else {
      filters.push_back(base::paths::Clean(name));
    }
  }

  std::string text;
  int64_t changed = 0;
  // Items are stored newest first, so reverse order diffs them oldest first.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const FileCheckpoint& cp = *it;
    const bool is_move = !cp.SecondaryPath.empty();
    if (!filters.empty()) {
      bool keep = std::any_of(filters.begin(), filters.end(), [&](const std::string& f) {
        return matchesFilter(cp.Path, f) || (is_move && matchesFilter(cp.SecondaryPath, f));
      });
      if (!keep) continue;
    }
    // The file is read through the handle the check opened, so a link
    // swapped in along the path since cannot lend it another file's bytes.
    base::Result<guard::CheckedPath> target = config.CheckReadPath(cp.Path);
    if (!target.ok()) return target.error();
    if (is_move) {
      // A move's destination must also pass the read check, or the whole call fails.
      base::Result<std::string> second = config.ValidateReadPath(cp.SecondaryPath);
      if (!second.ok()) return second.error();
    }

    std::string piece;
    if (hasNoSnapshot(cp)) {
      // Without the earlier bytes any diff would be invented: say so instead.
      piece = fmt::format("{}: no snapshot to diff ({})\n", cp.Path, cp.SkippedReason);
    } else {
      base::Result<std::string> now = target->ReadAll();
      const bool exists_now = now.ok();
      // Both sides are converted to LF, so line-ending-only changes do not show as differences.
      const std::string before = base::CRLFToLF(cp.priorData);
      const std::string after = exists_now ? base::CRLFToLF(*now) : std::string();
      // A non-move is skipped when its existence and bytes are unchanged. Deleting a file that
      // existed still counts even if it was empty, because exists_now differs.
      if (!is_move && exists_now == cp.ExistedBefore && before == after) continue;
      if (opts.StatOnly) {
        piece = is_move ? fmt::format("{} -> {} (moved)\n", cp.Path, cp.SecondaryPath)
                        : fmt::format("{} | {} -> {} lines\n", cp.Path, base::splitLogicalLines(before).size(),
                                      base::splitLogicalLines(after).size());
      } else {
        // A file created since the checkpoint diffs from /dev/null, and a deleted one diffs to it.
        std::string old_name = cp.ExistedBefore ? "checkpoint:" + cp.ID + ":" + cp.Path : "/dev/null";
        std::string new_name = is_move ? "moved:" + cp.SecondaryPath : exists_now ? "disk:" + cp.Path : "/dev/null";
        piece = renderSimpleUnifiedDiff(old_name, new_name, base::splitLogicalLines(before), context,
                                        base::splitLogicalLines(after));
      }
    }
    // The count rises before the budget check, so the piece that overflows still counts in
    // changed_files. Stat-only output is never cut.
    ++changed;
    if (!opts.StatOnly && static_cast<int64_t>(text.size() + piece.size()) > budget) {
      text += "\n... [checkpoint diff truncated at max_bytes budget] ...\n";
      break;
    }
    text += piece;
  }

  // Nothing survived the filters and the unchanged skip.
  if (changed == 0) {
    return mcp::TextResultWithData("[No differences between checkpoint and current disk state]",
                                   json::ValueMap{{"mode", json::Value("checkpoint")},
                                                  {"has_diff", json::Value(false)},
                                                  {"diff_bytes", json::Value(int64_t{0})}});
  }
  // diff_bytes is measured before trailing newlines are trimmed.
  const int64_t diff_bytes = static_cast<int64_t>(text.size());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return mcp::TextResultWithData(std::move(text), json::ValueMap{{"mode", json::Value("checkpoint")},
                                                                 {"has_diff", json::Value(true)},
                                                                 {"changed_files", json::Value(changed)},
                                                                 {"diff_bytes", json::Value(diff_bytes)}});
}

}  // namespace kelvor::localtools::edit
