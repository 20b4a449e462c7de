// list_checkpoints and restore_checkpoint: the view of the checkpoint ring
// and the undo of a recorded change (a file, a move, or a whole batch). Every
// restore records undo checkpoints of what it replaces, so a restore can
// itself be restored. Safe for concurrent use: restores lock their paths
// like every other file change.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "localtools/edit/edit_env.h"
#include "mcp/types.h"

namespace kelvor::localtools::edit {

// The newest `limit` checkpoints (20 when below 1), one line each, newest
// first; a note when there are none. Text only.
base::Result<mcp::CallToolResult> ListCheckpoints(const EditEnv& env, int64_t limit);

// Restores the checkpoint `id` (trimmed); blank means the newest one, with
// its whole batch when it belongs to one; "chk_batch_" identifiers restore a
// batch. Refuses to overwrite content that cannot be read for the undo
// checkpoint; content that is only too large for one is restored over, and
// the result says that no undo checkpoint exists for it.
base::Result<mcp::CallToolResult> RestoreCheckpoint(const EditEnv& env, std::string_view id);

// Restores every held member of `batch`. The result says how many of the
// batch's members were restored when older ones were evicted. A failure part
// way keeps the newer content of the files already restored as undo
// checkpoints and says so.
base::Result<mcp::CallToolResult> restoreBatchCheckpoints(const EditEnv& env, std::string_view batch);

}  // namespace kelvor::localtools::edit
