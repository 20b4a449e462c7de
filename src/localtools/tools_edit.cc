// Catalogue entries of the file editing tools: write_file, edit_block,
// create_directory, move_file, list_checkpoints and restore_checkpoint, and
// apply_file_batch.
#include <memory>
#include <string>

#include "localtools/edit/batch.h"
#include "localtools/edit/edit.h"
#include "localtools/edit/restore.h"
#include "localtools/edit/write.h"
#include "localtools/engine.h"
#include "localtools/register.h"
#include "localtools/tools.h"

namespace kelvor::localtools {

namespace {

// Builds a fresh EditEnv from the engine's config, checkpoint store and path locks on every call.
// Every handler in this file goes through it, so a change to what EditEnv needs is made here once.
edit::EditEnv envOf(const Engine& e) { return edit::EditEnv{e.Config(), e.Checkpoints(), e.PathLocks()}; }

// The argument struct for create_directory. Each Field call binds a member to a JSON key, and that
// key must match the property name the schema declares, here "path".
struct PathArgs {
  std::string path;
  template <class V>
  void JsonFields(V& v) {
    v.Field("path", path);
  }
};

// The argument struct for move_file. Both keys are listed as required in the schema, and the two
// strings are passed to edit::MoveFile in source, destination order.
struct MoveArgs {
  std::string source;
  std::string destination;
  template <class V>
  void JsonFields(V& v) {
    v.Field("source", source);
    v.Field("destination", destination);
  }
};

// The limit stays 0 when the caller leaves it out. list_checkpoints decodes leniently and passes
// that 0 on as is. The default of 20 and the cap of 50 appear only in the schema text.
struct LimitArgs {
  int64_t limit = 0;
  template <class V>
  void JsonFields(V& v) {
    v.Field("limit", limit);
  }
};

// An omitted checkpoint_id stays the empty string. Per the schema, that means the latest edit or
// batch.
struct CheckpointArgs {
  std::string checkpoint_id;
  template <class V>
  void JsonFields(V& v) {
    v.Field("checkpoint_id", checkpoint_id);
  }
};

}  // namespace

// Registered kChecked with strict decoding, like every tool in this file except list_checkpoints.
ToolRegistration WriteFileTool(Engine& engine) {
  // Only path and content are required. mode falls back to "rewrite" through the enum default, and
  // the two guard fields are optional.
  return MakeTool<edit::WriteFileOptions>(
      engine,
      {"write_file",
       "Atomically write or append full content to a file in a single call (do not split files into multi-call "
       "chunks). Supports optional if_not_exists / expected_sha256 anti-clobber guards and instant Go/JSON syntax "
       "checking.",
       ObjSchema(
           {
               {"path", StrProp("Target file path")},
               {"content", StrProp("Complete content to write or append")},
               {"mode", EnumProp({"rewrite", "append"}, "rewrite")},
               {"if_not_exists",
                BoolProp(
                    "Fail if target file already exists (prevents accidental overwrite when creating a new file)")},
               {"expected_sha256",
                StrProp("Optional SHA-256 hex prefix (>= 8 chars) of existing file for optimistic concurrency lock")},
           },
           {"path", "content"}),
       ToolHints("Write File", false, true, true, false)},
      Access::kChecked, Decoding::kStrict, [](Engine& e, const base::Context&, const edit::WriteFileOptions& opts) {
        // The call's context is not forwarded. The write sees only what EditEnv carries and the
        // decoded options.
        return edit::WriteFileEx(envOf(e), opts);
      });
}

// Registered kChecked with strict decoding.
ToolRegistration EditBlockTool(Engine& engine) {
  // Only file_path is required. The single-block fields and the edits array are all optional here,
  // so the schema does not decide which combination is accepted. Inside each edits item,
  // old_string and new_string are required.
  return MakeTool<edit::EditBlockOptions>(
      engine,
      {"edit_block",
       "Apply single or multi-block atomic search-and-replace edits against the immutable original file snapshot "
       "(non-overlapping spans, 3-tier exact/whitespace/indent-aligned matching, expected_sha256 optimistic lock, CRLF "
       "& chmod preservation, inline syntax check, and numbered self-healing error context).",
       ObjSchema(
           {
               {"file_path", StrProp("Path to the file to edit")},
               {"old_string", StrProp("Exact existing block to replace (for single-block edit)")},
               {"new_string", StrProp("Replacement text block (for single-block edit)")},
               {"expected_replacements", IntProp("Expected number of occurrences (default 1)")},
               {"expected_sha256", StrProp("Optional SHA-256 hex prefix (>= 8 chars) from read_file/edit_block for "
                                           "optimistic concurrency lock")},
               {"edits", ObjArrayProp(ObjSchema(
                                          {
                                              {"old_string", StrProp("Block to match")},
                                              {"new_string", StrProp("Replacement text")},
                                              {"expected_replacements", IntProp("Expected occurrences (default 1)")},
                                          },
                                          {"old_string", "new_string"}),
                                      "Optional atomic list of non-overlapping edits resolved against the original "
                                      "file snapshot and spliced in one pass (rolls back all if any edit fails or "
                                      "overlaps)")},
           },
           {"file_path"}),
       ToolHints("Edit Block", false, true, false, false)},
      Access::kChecked, Decoding::kStrict, [](Engine& e, const base::Context&, const edit::EditBlockOptions& opts) {
        // The context is dropped here as well. EditBlockEx gets only the engine state and the
        // decoded options.
        return edit::EditBlockEx(envOf(e), opts);
      });
}

// Registered kChecked with strict decoding.
ToolRegistration CreateDirectoryTool(Engine& engine) {
  // Reuses PathArgs, whose single key "path" matches the one required property.
  return MakeTool<PathArgs>(
      engine,
      {"create_directory", "Create a new directory or ensure all parent directories exist.",
       ObjSchema({{"path", StrProp("Directory path to create")}}, {"path"}),
       ToolHints("Create Directory", false, false, true, false)},
      Access::kChecked, Decoding::kStrict,
      [](Engine& e, const base::Context&, const PathArgs& a) { return edit::CreateDirectory(envOf(e), a.path); });
}

// Registered kChecked with strict decoding.
ToolRegistration MoveFileTool(Engine& engine) {
  // Both source and destination are required, and they decode into MoveArgs.
  return MakeTool<MoveArgs>(
      engine,
      {"move_file", "Move or rename files and directories.",
       ObjSchema({{"source", StrProp("Source path")}, {"destination", StrProp("Destination path")}},
                 {"source", "destination"}),
       ToolHints("Move File", false, true, false, false)},
      Access::kChecked, Decoding::kStrict, [](Engine& e, const base::Context&, const MoveArgs& a) {
        // Arguments are passed in source, destination order, with the engine state bundled by
        // envOf.
        return edit::MoveFile(envOf(e), a.source, a.destination);
      });
}

// The only tool in this file registered kOpen with Decoding::kLenient, and its schema has no
// required property.
ToolRegistration ListCheckpointsTool(Engine& engine) {
  // Decodes into LimitArgs, so a missing limit reaches the handler as 0.
  return MakeTool<LimitArgs>(
      engine,
      {"list_checkpoints",
       "List recent in-session file mutation checkpoints captured automatically before write_file, edit_block, and "
       "move_file.",
       ObjSchema({{"limit", IntProp("Maximum checkpoints to display (default 20, max 50)")}}),
       ToolHints("List File Checkpoints", true, false, true, false)},
      Access::kOpen, Decoding::kLenient,
      [](Engine& e, const base::Context&, const LimitArgs& a) { return edit::ListCheckpoints(envOf(e), a.limit); });
}

// Registered kChecked with strict decoding.
ToolRegistration RestoreCheckpointTool(Engine& engine) {
  // Takes the single optional checkpoint_id. IDs such as chk_0001 or chk_batch_0001 are described
  // as covering both single edits and whole batches.
  return MakeTool<CheckpointArgs>(
      engine,
      {"restore_checkpoint",
       "Atomically roll back a previous write_file, edit_block, apply_file_batch, or move_file operation using its "
       "checkpoint_id (e.g. chk_0001 or chk_batch_0001; defaults to the most recent checkpoint) without touching "
       "unrelated git state.",
       ObjSchema({{"checkpoint_id", StrProp("Optional checkpoint ID (e.g. chk_0001 or chk_batch_0001); omit to revert "
                                            "the latest edit or batch")}}),
       ToolHints("Restore File Checkpoint", false, true, true, false)},
      Access::kChecked, Decoding::kStrict, [](Engine& e, const base::Context&, const CheckpointArgs& a) {
        // An empty ID is handed on unchanged, so choosing the latest checkpoint happens inside
        // RestoreCheckpoint.
        return edit::RestoreCheckpoint(envOf(e), a.checkpoint_id);
      });
}

// Registered kChecked with strict decoding.
ToolRegistration ApplyFileBatchTool(Engine& engine) {
  // The top level requires only operations, and each operation requires only path. op falls back
  // to "edit", and whether the write fields or the edit fields are needed is not expressed in the
  // schema.
  return MakeTool<edit::ApplyFileBatchOptions>(
      engine,
      {"apply_file_batch",
       "Execute multi-file edits and writes as an all-or-nothing atomic transaction: validates all expected_sha256 "
       "locks, if_not_exists guards, and 3-tier block matches in memory before modifying any file on disk, and records "
       "a single chk_batch_XXXX checkpoint for 1-call group rollback.",
       ObjSchema(
           {
               {"operations",
                ObjArrayProp(
                    ObjSchema(
                        {
                            {"op", EnumProp({"edit", "write"}, "edit", "Operation type ('edit' or 'write')")},
                            {"path", StrProp("Target file path")},
                            {"expected_sha256",
                             StrProp("Optional SHA-256 prefix (>= 8 hex chars) for optimistic lock")},
                            {"if_not_exists", BoolProp("For op='write': fail if target file already exists")},
                            {"content", StrProp("For op='write': full file content to write")},
                            {"old_string", StrProp("For single-hunk op='edit': existing block to replace")},
                            {"new_string", StrProp("For single-hunk op='edit': replacement text")},
                            {"expected_replacements", IntProp("Expected occurrences for single-hunk edit (default 1)")},
                            {"edits",
                             ObjArrayProp(
                                 ObjSchema(
                                     {
                                         {"old_string", StrProp("Block to match")},
                                         {"new_string", StrProp("Replacement text")},
                                         {"expected_replacements", IntProp("Expected occurrences (default 1)")},
                                     },
                                     {"old_string", "new_string"}),
                                 "For multi-hunk op='edit': non-overlapping hunks resolved against original "
                                 "file snapshot")},
                        },
                        {"path"}),
                    "List of file edit/write operations (1..32 distinct target files) committed atomically")},
           },
           {"operations"}),
       ToolHints("Apply Multi-File Batch", false, true, false, false)},
      Access::kChecked, Decoding::kStrict,
      [](Engine& e, const base::Context&, const edit::ApplyFileBatchOptions& opts) {
        // Only the Operations member of the decoded options is passed on. The limit of 1 to 32
        // distinct target files appears only in the description.
        return edit::ApplyFileBatch(envOf(e), opts.Operations);
      });
}

}  // namespace kelvor::localtools
