// The read_multiple_files tool's operation: the first lines of several files
// in one text answer within a total byte budget. Each file gets a read_file
// style header; once the budget is spent the remaining files are only named,
// with their sizes, in a closing note.
//
// Stateless; safe for concurrent use. Files are read in one streaming pass
// each (digest, line count and the lines shown), so a huge file costs time but
// not memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "localtools/guard/config.h"
#include "mcp/types.h"

namespace kelvor::localtools::read {

// Lines per file: below 1 the default, above the maximum the maximum.
inline constexpr int64_t kDefaultLinesPerFile = 250;
inline constexpr int64_t kMaxLinesPerFile = 1000;
// The byte budget: below 1 the default, above the maximum the maximum.
inline constexpr int64_t kDefaultMultiReadBudget = 98304;
inline constexpr int64_t kMaxMultiReadBudget = 262144;

// The read_multiple_files arguments.
struct ReadMultipleFilesOptions {
  std::vector<std::string> Paths;  // files to read, in this order
  int64_t MaxLinesPerFile = 0;     // leading lines per file
  int64_t MaxTotalBytes = 0;       // the byte budget
  bool LineNumbers = false;        // prefix lines with "%4d | "

  template <class V>
  void JsonFields(V& v) {
    v.Field("paths", Paths);
    v.Field("maxLinesPerFile", MaxLinesPerFile, base::json::kOmitEmpty);
    v.Field("maxTotalBytes", MaxTotalBytes, base::json::kOmitEmpty);
    v.Field("lineNumbers", LineNumbers, base::json::kOmitEmpty);
  }
};

// One text block with every file's header and first lines. Never fails:
// sandbox refusals, read errors and binary files each become one line.
base::Result<mcp::CallToolResult> ReadMultipleFilesEx(const guard::ConfigManager& config,
                                                      const ReadMultipleFilesOptions& opts);

// A skipped file as the closing note names it: "<path> (<size> bytes)", or the
// path alone when the sandbox refuses it, it cannot be stat-ed or it is a
// directory.
std::string summarizeSkippedFile(const guard::ConfigManager& config, const std::string& path);

}  // namespace kelvor::localtools::read
