// The inspect_diff tool: a read-only view of changes. The git modes run
// `git diff` in the workspace (working tree against the index, the index
// against HEAD, the working tree against HEAD, or between commits) under a
// time-out, with git's output bounded by a head-and-tail capture. The
// checkpoint mode needs no git: it compares the snapshots of the checkpoint
// ring with the files on disk and renders its own unified diff.
//
// Nothing is written and no path lock is taken; the checkpoint ring hands out
// copies. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "localtools/edit/checkpoint.h"
#include "mcp/types.h"

namespace kelvor::localtools::guard {
class ConfigManager;
}

namespace kelvor::localtools::edit {

inline constexpr int64_t kDiffDefaultContext = 3;
inline constexpr int64_t kDiffMaxContext = 15;
inline constexpr int64_t kDiffDefaultMaxBytes = 98304;
inline constexpr int64_t kDiffMaxMaxBytes = 262144;
// The smallest capture budget of the git modes.
inline constexpr int64_t kDiffMinGitBudget = 1024;

// The arguments of inspect_diff.
struct InspectDiffOptions {
  std::string Path;                // directory to diff in, or one file; blank: the workspace
  std::string Mode;                // unstaged, staged, head, commit or checkpoint (blanks and case ignored)
  std::string BaseRef;             // mode commit: first commit-ish (required)
  std::string TargetRef;           // mode commit: optional second commit-ish
  std::string CheckpointID;        // mode checkpoint: checkpoint or batch id; blank: the newest
  std::vector<std::string> Files;  // paths the diff is restricted to
  int64_t ContextLines = 0;        // below 1: 3; at most 15
  bool StatOnly = false;           // a summary instead of the diff
  int64_t MaxBytes = 0;            // below 1: 98304; at most 262144

  template <class V>
  void JsonFields(V& v) {
    v.Field("path", Path, base::json::kOmitEmpty);
    v.Field("mode", Mode, base::json::kOmitEmpty);
    v.Field("base_ref", BaseRef, base::json::kOmitEmpty);
    v.Field("target_ref", TargetRef, base::json::kOmitEmpty);
    v.Field("checkpoint_id", CheckpointID, base::json::kOmitEmpty);
    v.Field("files", Files, base::json::kOmitEmpty);
    v.Field("context_lines", ContextLines, base::json::kOmitEmpty);
    v.Field("stat_only", StatOnly, base::json::kOmitEmpty);
    v.Field("max_bytes", MaxBytes, base::json::kOmitEmpty);
  }
};

// Runs the diff the options ask for. Sandbox refusals and path errors come
// back unchanged, a bad ref or mode as its own message (the mode only after
// the path checks), a failed git run as "git diff failed in <dir>: <stderr or
// error>", a missing checkpoint as "[ERR_CHECKPOINT_MISS] checkpoint %q not
// found". Output beyond the budget is no error: it is cut and marked.
base::Result<mcp::CallToolResult> InspectDiff(const base::Context& ctx, guard::ConfigManager& config,
                                              const CheckpointStore& checkpoints, const InspectDiffOptions& opts);

// The checkpoint mode with the already clamped context-line count and byte
// budget. A checkpoint that holds no snapshot (its SkippedReason says why) is
// reported as one line naming the file and the reason, never diffed as if the
// file had been empty.
base::Result<mcp::CallToolResult> inspectCheckpointDiff(const guard::ConfigManager& config,
                                                        const CheckpointStore& checkpoints, int context, int64_t budget,
                                                        const InspectDiffOptions& opts);

// No error for a ref that may be passed to git as a revision: after trimming
// it is not empty, does not start with '-' (it would read as an option) and
// holds no blank, tab, CR, LF or NUL.
base::Error validateSafeGitRef(std::string_view ref);

}  // namespace kelvor::localtools::edit
