// The list_directory and get_file_info tools' operations: a directory tree as
// one "[DIR]"/"[FILE]" line per entry, depth-first, hiding what the
// gitignore-aware filter hides and stopping at an entry cap; and the metadata
// of one path, with a digest and line count for regular files of moderate
// size.
//
// Stateless; safe for concurrent use (each listing builds its own filter).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "localtools/guard/config.h"
#include "mcp/types.h"

namespace kelvor::localtools::read {

// Levels listed: below 1 the default, above the maximum the maximum.
inline constexpr int64_t kDefaultListDepth = 2;
inline constexpr int64_t kMaxListDepth = 10;
// Entry lines: below 1 the default, above the maximum the maximum.
inline constexpr int64_t kDefaultListEntries = 500;
inline constexpr int64_t kMaxListEntries = 5000;
// get_file_info hashes and counts the lines of regular files up to this size.
inline constexpr int64_t kFileInfoContentLimit = 20 * 1024 * 1024;

// The list_directory arguments.
struct ListDirectoryOptions {
  std::string Path;             // directory to list
  int64_t Depth = 0;            // levels to list
  bool IncludeIgnored = false;  // disable the ignore filter
  int64_t MaxEntries = 0;       // entry lines at most

  template <class V>
  void JsonFields(V& v) {
    v.Field("path", Path);
    v.Field("depth", Depth, base::json::kOmitEmpty);
    v.Field("includeIgnored", IncludeIgnored, base::json::kOmitEmpty);
    v.Field("maxEntries", MaxEntries, base::json::kOmitEmpty);
  }
};

// The get_file_info arguments.
struct GetFileInfoArgs {
  std::string Path;

  template <class V>
  void JsonFields(V& v) {
    v.Field("path", Path);
  }
};

// The listing as one text block ("[Empty directory]" when no line was made).
// Beside what the ignore filter hides, it hides the temporary files of the
// configuration files' atomic writes in the configuration directory (and
// shows them with the filter off, as it shows the file tools' temporaries).
// Errors: the sandbox refusal unchanged, or "list directory: <read error>" for
// the top directory; errors below it are dropped.
base::Result<mcp::CallToolResult> ListDirectoryEx(const guard::ConfigManager& config, const ListDirectoryOptions& opts);

// The metadata of `path` as text lines and a structured map. Errors: the
// sandbox refusal unchanged, or the stat failure through wrapFileAccessError
// ("stat file"). A content read failure only leaves out digest and line count.
base::Result<mcp::CallToolResult> GetFileInfo(const guard::ConfigManager& config, const std::string& path);

namespace internal {

// "-rwxr-xr-x": a "-" and the nine permission bits of `mode`. Exposed for
// tests.
std::string PermissionString(unsigned mode);

}  // namespace internal

}  // namespace kelvor::localtools::read
