// edit_block: search-and-replace edits of one file. Every edit of a call is
// placed against the same unedited text by the three-tier matcher, the
// replaced blocks must not overlap, and they are spliced in one pass, so a
// call applies all of its edits or none. CRLF files stay CRLF; the file is
// written atomically with a checkpoint taken first and syntax-checked after.
// An edit that cannot be placed fails with a report showing the closest
// matching lines. Safe for concurrent use: calls on one file serialise on its
// shard lock; prepareEditBuffer itself takes no lock (batches hold theirs).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "localtools/edit/edit_env.h"
#include "mcp/types.h"

namespace kelvor::localtools::edit {

// One edit of the list form.
struct EditItem {
  std::string OldString;
  std::string NewString;
  int64_t ExpectedReplacements = 0;  // below 1 counts as 1

  template <class V>
  void JsonFields(V& v) {
    v.Field("old_string", OldString);
    v.Field("new_string", NewString);
    v.Field("expected_replacements", ExpectedReplacements, base::json::kOmitEmpty);
  }
};

// The arguments of edit_block: the single-edit form (old_string, new_string,
// expected_replacements) or the list form (edits), not both.
struct EditBlockOptions {
  std::string FilePath;
  std::string OldString;
  std::string NewString;
  int64_t ExpectedReplacements = 0;
  std::vector<EditItem> Edits;
  std::string ExpectedSHA256;

  template <class V>
  void JsonFields(V& v) {
    v.Field("file_path", FilePath);
    v.Field("old_string", OldString, base::json::kOmitEmpty);
    v.Field("new_string", NewString, base::json::kOmitEmpty);
    v.Field("expected_replacements", ExpectedReplacements, base::json::kOmitEmpty);
    v.Field("edits", Edits, base::json::kOmitEmpty);
    v.Field("expected_sha256", ExpectedSHA256, base::json::kOmitEmpty);
  }
};

// One placed edit, as the result reports it.
struct appliedEditRecord {
  int Index = 0;  // 1-based edit number
  std::string Tier;
  int StartLine = 0;  // first replaced block, in the unedited text
  int EndLine = 0;
  int Count = 0;  // blocks replaced
};

// The edited content, ready to be written.
struct EditBuffer {
  std::string content;  // final bytes (CRLF restored where the file had it)
  std::vector<appliedEditRecord> records;
  std::vector<std::string> diagnostics;  // of the post-write syntax check
  int64_t lineCount = 0;
  // The file's bytes as read, for callers that may have to put them back;
  // empty unless asked for.
  std::string original;
  // The file's state from just before the read, for a write that must not
  // replace a later version; none when it could not be seen.
  std::optional<FileState> readState;
};

// Reads `target` (already resolved; it names the file in every message),
// applies the hash guard and places and splices every edit in memory. The
// file's bytes are held once (normalised in place when CRLF is to be undone
// and the original is not kept) beside the new content, which is built in
// one buffer of its final size. Errors: the argument checks, the read ("read
// file for edit" with similar names), "[ERR_BINARY_FILE] ...",
// "[ERR_HASH_CONFLICT] ...", the failure report of an edit that cannot be
// placed, "[ERR_EDIT_OVERLAP] ...". With `sandbox`, the file is read through
// a handle that it checks (ReadCheckedFile), never by its path alone.
base::Result<EditBuffer> prepareEditBuffer(const std::string& target, std::string_view old_string,
                                           std::string_view new_string, int64_t expected_replacements,
                                           const std::vector<EditItem>& edits, std::string_view expected_sha256,
                                           bool keep_original = true, const guard::ConfigManager* sandbox = nullptr);

// The hash-conflict error of a guarded edit whose file changed after the
// guard was checked, with the digest and line count of what the file holds
// now (or the read failure as prepareEditBuffer reports it).
base::Error EditChangedConflict(const std::string& target, std::string_view expected_sha256);

// The edit_block operation: sandbox, link resolution, lock, prepareEditBuffer,
// checkpoint, atomic write ("write edited file: ..." on failure), result with
// the applied edits and the syntax warning block. With a guard, a file that
// changes after the guard was checked and before the rename is left as it
// is: EditChangedConflict.
base::Result<mcp::CallToolResult> EditBlockEx(const EditEnv& env, const EditBlockOptions& opts);

}  // namespace kelvor::localtools::edit
