// The call history of the local tool server: the record of one finished
// tool call as a line of tool-history.jsonl, the file's size bounds, and the
// masking of secrets in the arguments before they are written. The recorder
// itself (RecordCall, RecentCalls, UsageStats) is part of ConfigManager,
// which owns the file and the counters.
//
// Plain values and pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kelvor::localtools::guard {

// One line of tool-history.jsonl. Every key is always written.
struct ToolCallRecord {
  static constexpr std::string_view kJsonTypeName = "localtools.ToolCallRecord";

  std::string Timestamp;        // UTC, RFC 3339, whole seconds ("2026-01-31T17:04:05Z")
  std::string ToolName;
  base::json::RawJson Arguments;  // as the handler got them, secrets masked, compact
  bool IsRemote = false;        // relayed by the remote agent
  bool IsError = false;         // the final result had isError set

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

namespace internal {

// The arguments as compact JSON with secrets masked: in every object at any
// depth a member whose key names a secret gets "[REDACTED]", every other
// string goes through RedactInlineSecrets; members keep their order and
// numbers their literal text. Fails when the arguments are not JSON.
// Exposed for tests.
base::Result<std::string> maskHistoryArguments(std::string_view args);

}  // namespace internal

}  // namespace kelvor::localtools::guard
