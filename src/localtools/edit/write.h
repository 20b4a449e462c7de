// The whole-file operations of the file change tools: write_file (rewrite or
// append, guarded by if_not_exists and the expected_sha256 hash guard),
// create_directory and move_file. Each change of a file is recorded as a
// checkpoint before it is made and committed once it succeeded; a failed call
// changes no file and records nothing. Safe for concurrent use: calls on the
// same path serialise on its shard lock.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "localtools/edit/edit_env.h"
#include "mcp/types.h"

namespace kelvor::localtools::edit {

// The arguments of write_file.
struct WriteFileOptions {
  std::string Path;
  std::string Content;
  std::string Mode;  // "append" appends; "rewrite" or empty rewrites; else refused
  bool IfNotExists = false;
  std::string ExpectedSHA256;

  template <class V>
  void JsonFields(V& v) {
    v.Field("path", Path);
    v.Field("content", Content);
    v.Field("mode", Mode, base::json::kOmitEmpty);
    v.Field("if_not_exists", IfNotExists, base::json::kOmitEmpty);
    v.Field("expected_sha256", ExpectedSHA256, base::json::kOmitEmpty);
  }
};

// Writes or appends a whole file. The result's text names the bytes written,
// the target, the line counts, the short digest and the checkpoint; its
// structured content holds path, sha256, bytes_written, total_lines, mode,
// checkpoint_id, syntax_valid and, when the check found anything,
// syntax_diagnostics. Fails with "[ERR_FILE_EXISTS] ...", "[ERR_HASH_CONFLICT]
// ...", "write file: ...", "append file: ..." or the sandbox's refusal. With a
// guard, a file that changes after the guard was checked and before the
// rename is left as it is, refused with the hash-conflict error telling its
// new digest.
base::Result<mcp::CallToolResult> WriteFileEx(const EditEnv& env, const WriteFileOptions& opts);

// Creates a directory and its missing ancestors (0755); an existing directory
// is success. "create directory: ..." on failure.
base::Result<mcp::CallToolResult> CreateDirectory(const EditEnv& env, std::string_view path);

// Renames a file or directory, replacing an existing destination file, and
// records a move checkpoint (with the replaced destination's bytes). Refuses a
// destination that is the source itself under another name. "move file: ..."
// on failure.
base::Result<mcp::CallToolResult> MoveFile(const EditEnv& env, std::string_view source, std::string_view destination);

}  // namespace kelvor::localtools::edit
