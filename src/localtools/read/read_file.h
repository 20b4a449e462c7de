// The read_file tool's operation: the lines of one local file as text an
// assistant can cite by line number (one window, several ranges, or for files
// over 16 MiB a streaming window or tail that never loads the whole file),
// images as base64 image blocks, other binary files as a one-line notice, and
// URLs handed to the URL fetcher. Every text answer starts with a bracketed
// header; every cut answer ends with a notice that says how to continue.
//
// Stateless; safe for concurrent use (the configuration is read as a copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "localtools/guard/config.h"
#include "mcp/types.h"

namespace kelvor::localtools::read {

// Ranges per call at most.
inline constexpr size_t kMaxReadRanges = 32;
// Files of at most this many bytes are read whole; larger ones stream.
inline constexpr int64_t kInMemoryReadLimit = 16 * 1024 * 1024;
// Bytes of body text at most (besides a window's first line read whole).
inline constexpr size_t kReadOutputCap = 128 * 1024;
// The default length of a range is at most this many lines.
inline constexpr int64_t kDefaultRangeLines = 200;
// Streaming reads: the line buffer, the binary sample and the tail window.
inline constexpr size_t kStreamBufferBytes = 64 * 1024;
inline constexpr size_t kStreamSampleBytes = 4096;
inline constexpr int64_t kTailWindowBytes = 2 * 1024 * 1024;

// One window of a multi-range read.
struct ReadLineRange {
  int64_t Offset = 0;  // 0-based first line; negative counts from the end
  int64_t Length = 0;  // lines; below 1: min(fileReadLineLimit, 200)

  template <class V>
  void JsonFields(V& v) {
    v.Field("offset", Offset);
    v.Field("length", Length, base::json::kOmitEmpty);
  }
};

// The read_file arguments.
struct ReadFileOptions {
  std::string Path;                   // the file, or with IsURL the URL
  bool IsURL = false;                 // fetch Path as a URL
  int64_t Offset = 0;                 // 0-based first line; negative reads the tail
  int64_t Length = 0;                 // window lines; below 1: fileReadLineLimit
  bool LineNumbers = false;           // prefix lines with "%4d | "
  std::vector<ReadLineRange> Ranges;  // several windows, at most 32; overrides Offset/Length

  template <class V>
  void JsonFields(V& v) {
    v.Field("path", Path);
    v.Field("isUrl", IsURL, base::json::kOmitEmpty);
    v.Field("offset", Offset, base::json::kOmitEmpty);
    v.Field("length", Length, base::json::kOmitEmpty);
    v.Field("lineNumbers", LineNumbers, base::json::kOmitEmpty);
    v.Field("ranges", Ranges, base::json::kOmitEmpty);
  }
};

class DigestCache;
class TextLines;

// Reads one file (or fetches a URL under `ctx`) as the options say; with
// `digests`, the digests of files read whole are remembered there and reused
// for unchanged bytes. Errors:
// the sandbox refusal unchanged, "[ERR_FILE_NOT_FOUND] ..." and other access
// errors wrapped as "read file: ...", "path <p> is a directory; call
// list_directory instead of read_file", "path <p> is not a regular file",
// "ranges exceeds maximum of 32 slices per read_file call", the fetcher's
// errors, and unwrapped seek or tail-read failures of the streaming forms.
base::Result<mcp::CallToolResult> ReadFileEx(const base::Context& ctx, const guard::ConfigManager& config,
                                             const ReadFileOptions& opts, DigestCache* digests = nullptr);

// One line as shown: "%4d | %s" with its 1-based number, or the text alone.
std::string FormatReadLine(int64_t number, std::string_view text, bool line_numbers);

// The window form of a file read whole: `lines` from `offset` (negative: the
// last -offset lines), at most `window` of them, within the output cap.
mcp::CallToolResult FormatWindowRead(const std::string& path, const TextLines& lines, const std::string& sha16,
                                     int64_t offset, int64_t window, bool line_numbers);

// The ranges form of a file read whole.
mcp::CallToolResult formatMultiRangeRead(const std::string& path, const TextLines& lines, const std::string& sha16,
                                         int64_t read_line_limit, bool line_numbers,
                                         const std::vector<ReadLineRange>& ranges);

// The streaming window (offset >= 0) or tail (offset < 0) of a large file of
// `size` bytes; `window` lines at most. Memory stays within the output cap
// plus the buffers: skipped lines are only counted, and a first line longer
// than the cap is cut there (the notice says so).
base::Result<mcp::CallToolResult> readLargeFileStreaming(const std::string& path, int64_t size, int64_t window,
                                                         int64_t offset, bool line_numbers);

// The streaming ranges form: one streaming read per range, within the cap.
base::Result<mcp::CallToolResult> readLargeFileMultiStreaming(const std::string& path, int64_t size,
                                                              int64_t read_line_limit,
                                                              const std::vector<ReadLineRange>& ranges,
                                                              bool line_numbers);

}  // namespace kelvor::localtools::read
