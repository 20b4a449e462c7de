// apply_file_batch: up to 32 file edits and whole-file writes as one
// transaction. Every path is validated and every target locked first; each
// file's new content is then computed in memory and every guard checked
// before anything is written. The files are written one after another; when
// a write fails, the files already written are put back from the bytes and
// permission bits that preparation read. A successful batch records one
// checkpoint per file, all sharing one batch identifier, so that one restore
// undoes the whole batch.
//
// Safe for concurrent use: a batch holds the shard locks of all its targets
// from before the first read to after the checkpoint commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "localtools/edit/edit.h"
#include "localtools/edit/edit_env.h"
#include "mcp/types.h"

namespace kelvor::localtools::edit {

// The most operations (and so files) one batch may hold.
inline constexpr size_t kMaxBatchOperations = 32;

// One operation of a batch: an edit (the edit_block engine) or a write of a
// whole file. Every key is optional.
struct BatchFileOperation {
  std::string Op;        // "edit" or "write" after trimming and lower-casing; empty: chosen from the other fields
  std::string Path;      // target file
  std::string FilePath;  // target file when Path is blank
  std::string ExpectedSHA256;
  bool IfNotExists = false;            // write only
  std::optional<std::string> Content;  // write only; absent differs from empty
  std::string OldString;               // edit, single form
  std::string NewString;
  int64_t ExpectedReplacements = 0;
  std::vector<EditItem> Edits;  // edit, list form

  template <class V>
  void JsonFields(V& v) {
    v.Field("op", Op, base::json::kOmitEmpty);
    v.Field("path", Path, base::json::kOmitEmpty);
    v.Field("file_path", FilePath, base::json::kOmitEmpty);
    v.Field("expected_sha256", ExpectedSHA256, base::json::kOmitEmpty);
    v.Field("if_not_exists", IfNotExists, base::json::kOmitEmpty);
    v.Field("content", Content, base::json::kOmitEmpty);
    v.Field("old_string", OldString, base::json::kOmitEmpty);
    v.Field("new_string", NewString, base::json::kOmitEmpty);
    v.Field("expected_replacements", ExpectedReplacements, base::json::kOmitEmpty);
    v.Field("edits", Edits, base::json::kOmitEmpty);
  }
};

// The arguments of apply_file_batch.
struct ApplyFileBatchOptions {
  std::vector<BatchFileOperation> Operations;

  template <class V>
  void JsonFields(V& v) {
    v.Field("operations", Operations);
  }
};

// One file of a batch, ready to be written: its new content, and what it was
// before, so that a failed batch can put it back even when no checkpoint
// snapshot could be taken (a file over the snapshot limit).
struct preparedBatchWrite {
  std::string targetPath;  // resolved target
  std::string opKind;      // "edit" or "write"
  std::string finalBytes;  // the complete new content
  int64_t totalLines = 0;
  std::vector<std::string> diags;  // of the post-write syntax check
  bool existedBefore = false;
  std::string originalBytes;  // the content preparation read
  uint32_t originalPerm = 0;  // its 9 permission bits
  // The guard the operation gave (trimmed, lower-cased; empty: none) and the
  // file's state from just before preparation read it: a guarded file is
  // replaced only while it is still in that state.
  std::string guard;
  std::optional<FileState> readState;
};

// Runs the batch. The result's text lists every file with its kind, line
// count and short digest, then the syntax warning block of all files; its
// structured content holds batch_checkpoint_id, checkpoint_id,
// files_modified, files, syntax_valid and, when any file has a finding,
// syntax_diagnostics. Failures before the first write ("operation #N ...",
// "batch aborted ...") leave every file untouched; a failed write fails with
// "batch write failed at <path> (rolled back N prior file(s)): ..." after the
// earlier files were put back, and the directories the batch created removed
// where they are empty again, and names any file it could not put back. A
// guarded file that changed after its guard was checked fails its write so,
// with the hash-conflict error of its kind as the cause.
base::Result<mcp::CallToolResult> ApplyFileBatch(const EditEnv& env, const std::vector<BatchFileOperation>& ops);

}  // namespace kelvor::localtools::edit
