// Catalogue entry of inspect_diff: read-only diffs of the git working tree
// or of the in-session checkpoints.
#include <string>

#include "localtools/edit/inspect_diff.h"
#include "localtools/engine.h"
#include "localtools/register.h"
#include "localtools/tools.h"

namespace kelvor::localtools {

// The lambda captures nothing. On each call it is handed the engine and reaches the config and the
// checkpoint store through it.
ToolRegistration InspectDiffTool(Engine& engine) {
  // The arguments decode straight into edit::InspectDiffOptions under Decoding::kStrictIfNonEmpty,
  // so every schema property name must match a field of that struct. The defaults and limits
  // quoted in the descriptions (3 context lines, max 15; 98304 bytes, max 262144) are not applied
  // anywhere in this file.
  return MakeTool<edit::InspectDiffOptions>(
      engine,
      {"inspect_diff",
       "Read-only unified diff inspector across Git working tree ('unstaged', 'staged', 'head', 'commit') or "
       "in-session checkpoints ('checkpoint') without acquiring Git index locks or triggering shell permission "
       "prompts.",
       ObjSchema({
           {"path", StrProp("Optional repository or file path (defaults to workspace directory)")},
           {"mode", EnumProp({"unstaged", "staged", "head", "commit", "checkpoint"}, "unstaged", "Diff target mode")},
           {"base_ref", StrProp("Base Git ref when mode='commit' (e.g. HEAD~1 or main)")},
           {"target_ref", StrProp("Optional target Git ref when mode='commit'")},
           {"checkpoint_id", StrProp("Checkpoint or batch ID when mode='checkpoint' (defaults to latest checkpoint)")},
           {"files", StrArrayProp("Optional relative or absolute file paths to filter diff output")},
           {"context_lines", IntProp("Unified diff context lines (default 3, max 15)")},
           {"stat_only", BoolProp("Return compact file change summary instead of full patch (default false)")},
           {"max_bytes", IntProp("Maximum diff bytes returned (default 98304, max 262144)")},
       }),
       ToolHints("Inspect Diff", true, false, true, false)},
      Access::kOpen, Decoding::kStrictIfNonEmpty,
      [](Engine& e, const base::Context& ctx, const edit::InspectDiffOptions& opts) {
        // All five modes, git and checkpoint alike, go through this one call. It receives the
        // checkpoint store even for a git mode, and it is passed the call's context.
        return edit::InspectDiff(ctx, e.Config(), e.Checkpoints(), opts);
      });
}

}  // namespace kelvor::localtools
