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
// No record line is longer than this, its line feed included: the long
// strings of a call's arguments are cut to their first bytes and a marker
// saying how many bytes were left out ("…[4999000 bytes left out]").
inline constexpr size_t kMaxRecordBytes = size_t{16} << 10;
// Longer lines are skipped when the history is read back.
inline constexpr size_t kMaxHistoryLineBytes = size_t{4} << 20;
// RecentCalls returns this many records when asked for fewer than one.
inline constexpr int64_t kDefaultRecentCalls = 50;

// The history file held open for appending. Not safe for concurrent use:
// its owner serialises Append (ConfigManager holds its history mutex).
class HistoryAppender {
 public:
  // `follow_links`: whether a symbolic link at the history's path is
  // followed. Yes in a directory the user chose; no in the temporary
  // fallback, where another user may have put it.
  explicit HistoryAppender(bool follow_links = true) : follow_links_(follow_links) {}

  // Appends one record line (with its line feed) to the file at `path`,
  // trimming the file first when it has grown above kHistoryTrimAboveBytes.
  // The descriptor stays open from one append to the next; it is opened
  // again when the file at the path is no longer the one held (trimmed or
  // removed, by this process or another). When the file does not end where
  // the last append left it and its last line lacks its line end (a torn
  // write), a line feed goes first, so that the record stays a line of its
  // own. A symbolic link at the path that is not to be followed is neither
  // written nor trimmed through: the line is dropped, and the first time
  // standard error says why. Other failures drop the line silently.
  void Append(const std::string& path, const std::string& line);

 private:
  bool follow_links_;
  bool told_link_ = false;  // the refused link was reported on standard error
  base::UniqueFd fd_;
  dev_t dev_ = 0;  // the identity of the file held in fd_
  ino_t ino_ = 0;
  int64_t end_ = -1;  // the file's size after the last append, -1 unknown
};

// The refusal of a linked history in the temporary fallback directory,
// for the reader and the writer alike.
std::string HistoryLinkRefusal(const std::string& path);

namespace internal {

// The arguments as a record holds them: compact JSON with secrets masked
// (protocol::MaskSecrets), members in their order and numbers with their
// literal text. Fails when the arguments are not JSON. Exposed for tests.
base::Result<std::string> MaskHistoryArguments(std::string_view args);

// The masked arguments made to fit `room` bytes of compact JSON: unchanged
// when they fit; else each string longer than a cap keeps its first bytes
// (whole characters) and the marker, with the largest cap from 4 KiB down
// that fits; when not even that does (thousands of list entries), the
// arguments become one string: the start of their compact text and the
// marker. Exposed for tests.
base::json::Value FitRecordArguments(const base::json::Value& masked, size_t room);

// A string as a record keeps it: `s` when it has at most `keep` bytes, else
// its first bytes up to `keep` (whole characters) and the marker.
std::string ShortenedString(std::string_view s, size_t keep);

}  // namespace internal

}  // namespace kelvor::localtools::guard
