// The call history of the local tool server: the record of one finished
// tool call as a line of tool-history.jsonl, the file's size bounds, and the
// masking of secrets in the arguments before they are written. The recorder
// itself (RecordCall, RecentCalls, UsageStats) is part of ConfigManager,
// which owns the file and the counters.
//
// Plain values and pure functions; safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/json.h"

namespace kelvor::localtools::guard {

// One line of tool-history.jsonl. Every key is always written.
struct ToolCallRecord {
  static constexpr std::string_view kJsonTypeName = "localtools.ToolCallRecord";

  std::string Timestamp;  // UTC, RFC 3339, whole seconds ("2026-01-31T17:04:05Z")
  std::string ToolName;
  base::json::RawJson Arguments;  // as the handler got them, secrets masked, compact
  bool IsRemote = false;          // relayed by the remote agent
  bool IsError = false;           // the final result had isError set

  template <class V>
  void JsonFields(V& v) {
    v.Field("timestamp", Timestamp);
    v.Field("toolName", ToolName);
    v.Field("arguments", Arguments);
    v.Field("isRemote", IsRemote);
    v.Field("isError", IsError);
  }
};

// A history file larger than this is trimmed before the next append...
inline constexpr int64_t kHistoryTrimAboveBytes = int64_t{5} << 20;
// ...to at most its last this many bytes, starting at a whole record.
inline constexpr int64_t kHistoryKeepBytes = int64_t{4} << 20;
// Longer lines are skipped when the history is read back.
inline constexpr size_t kMaxHistoryLineBytes = size_t{4} << 20;
// RecentCalls returns this many records when asked for fewer than one.
inline constexpr int64_t kDefaultRecentCalls = 50;

// The history file held open for appending. Not safe for concurrent use:
// its owner serialises Append (ConfigManager holds its history mutex).
class HistoryAppender {
 public:
  // Appends one record line (with its line feed) to the file at `path`,
  // trimming the file first when it has grown above kHistoryTrimAboveBytes.
  // The descriptor stays open from one append to the next; it is opened
  // again when the file at the path is no longer the one held (trimmed or
  // removed, by this process or another). When the file does not end where
  // the last append left it and its last line lacks its line end (a torn
  // write), a line feed goes first, so that the record stays a line of its
  // own. A symbolic link at the path is neither followed nor trimmed
  // through: the line is dropped. Failures drop the line silently.
  void Append(const std::string& path, const std::string& line);

 private:
  base::UniqueFd fd_;
  dev_t dev_ = 0;  // the identity of the file held in fd_
  ino_t ino_ = 0;
  int64_t end_ = -1;  // the file's size after the last append, -1 unknown
};

namespace internal {

// The arguments as a record holds them: compact JSON with secrets masked
// (protocol::MaskSecrets), members in their order and numbers with their
// literal text. Fails when the arguments are not JSON. Exposed for tests.
base::Result<std::string> MaskHistoryArguments(std::string_view args);

}  // namespace internal

}  // namespace kelvor::localtools::guard
