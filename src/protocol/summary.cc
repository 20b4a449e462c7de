#include "protocol/summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "base/gofmt.h"
#include "base/text.h"
#include "base/utf8.h"
#include "protocol/redact.h"

namespace kelvor::protocol {

namespace {

namespace json = base::json;
using ArgMap = json::ValueMap;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view kRedacted = "[REDACTED]";
constexpr size_t kMaxGenericValueChars = 36;
constexpr size_t kMaxGenericPairs = 3;
constexpr size_t kMaxBatchPathChars = 40;
constexpr size_t kMinFittedChars = 16;

// The text, or when it has more than `max` code points (an invalid byte
// counting as one) its first max-1, made valid, followed by an ellipsis.
std::string cutRunes(std::string_view s, size_t max) {
  if (base::utf8::RuneCount(s) <= max) return std::string(s);
  const std::string valid = base::utf8::Sanitize(s);
  return valid.substr(0, base::utf8::RuneOffset(valid, max - 1)) + std::string(kEllipsis);
}

// The text before a suffix such as a line badge, cut so that both fit in a
// summary (the text keeps at least 16 characters).
std::string fitBeforeSuffix(std::string_view text, std::string_view suffix) {
  if (text.empty() || suffix.empty()) return std::string(text) + std::string(suffix);
  const size_t suffix_chars = base::utf8::RuneCount(suffix);
  const size_t limit = std::max(kMinFittedChars, suffix_chars < kMaxSummaryChars ? kMaxSummaryChars - suffix_chars : 0);
  return cutRunes(text, limit) + std::string(suffix);
}

// A value's default text form with its secrets masked at every depth,
// redacted as a whole, on one line.
std::string valueText(const json::Value& v) {
  return collapseSingleLine(RedactInlineSecrets(base::FormatV(MaskSecrets(v))));
}

const json::Value* member(const ArgMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

// The text of the first key present with a non-null value and a non-empty
// text; a sensitive key answers "[REDACTED]".
std::string first(const ArgMap& m, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const json::Value* v = member(m, key);
    if (v == nullptr || v->is_null()) continue;
    if (isSummarySensitiveKey(key)) return std::string(kRedacted);
    std::string text = valueText(*v);
    if (!text.empty()) return text;
  }
  return "";
}

// A non-empty list under `key`, or nullptr.
const json::Value::Array* nonEmptyList(const ArgMap& m, std::string_view key) {
  const json::Value* v = member(m, key);
  if (v == nullptr || !v->is_array() || v->as_array().empty()) return nullptr;
  return &v->as_array();
}

// A number truncated toward zero, saturated to the 64-bit range.
std::optional<int64_t> integerMember(const ArgMap& m, std::string_view key) {
  const json::Value* v = member(m, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = std::trunc(v->as_double());
  if (std::isnan(d)) return int64_t{0};
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return -INT64_MAX;
  return static_cast<int64_t>(d);
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return a > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// " [tail 50]", " [L11-15]", " [L11+]" or nothing, from offset and length.
std::string sliceBadge(const ArgMap& m) {
  const std::optional<int64_t> offset = integerMember(m, "offset");
  const std::optional<int64_t> length = integerMember(m, "length");
  if (!offset && !length) return "";
  if (offset && *offset < 0) return fmt::format(" [tail {}]", -*offset);
  if (length && *length > 0) {
    const int64_t start = offset && *offset > 0 ? *offset : 0;
    return fmt::format(" [L{}-{}]", saturatingAdd(start, 1), saturatingAdd(start, *length));
  }
  if (!offset || *offset < 1) return "";
  return fmt::format(" [L{}+]", saturatingAdd(*offset, 1));
}

std::string readBadge(const ArgMap& m) {
  if (const json::Value::Array* ranges = nonEmptyList(m, "ranges")) {
    if (ranges->size() > 1) return fmt::format(" [{} ranges]", ranges->size());
    const json::Value& only = ranges->front();
    if (only.is_object()) {
      std::string badge = sliceBadge(only.ToMap());
      if (!badge.empty()) return badge;
    }
    return " [1 range]";
  }
  return sliceBadge(m);
}

// The path of a batch operation, without the sensitivity test.
std::string batchEntryPath(const json::Value& entry) {
  if (!entry.is_object()) return "";
  const ArgMap op = entry.ToMap();
  for (std::string_view key : {"path", "file_path"}) {
    const json::Value* v = member(op, key);
    if (v != nullptr && !v->is_null()) return valueText(*v);
  }
  return "";
}

// Typed terminal input may be a password: only its length is shown.
std::string inputLength(const json::Value& input) {
  const size_t n = base::utf8::RuneCount(input.is_string() ? input.as_string() : base::FormatV(input));
  return fmt::format("({} chars)", n);
}

std::string summarizeBatch(const ArgMap& m) {
  const json::Value::Array* ops = nonEmptyList(m, "operations");
  if (ops == nullptr) return "";
  const size_t n = ops->size();
  const std::string path = batchEntryPath(ops->front());
  if (path.empty()) return fmt::format("batch {} files", n);
  if (n == 1) return "batch 1 file: " + path;
  return fmt::format("batch {} files ({}, ...)", n, cutRunes(path, kMaxBatchPathChars));
}

std::string summarizeCommand(const ArgMap& m) {
  std::string command = first(m, {"command", "cmd"});
  if (!command.empty()) return "$ " + command;
  const json::Value::Array* argv = nonEmptyList(m, "argv");
  if (argv == nullptr) return "";
  std::string line = "$ ";
  for (size_t i = 0; i < argv->size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += base::FormatV(MaskSecrets((*argv)[i]));
  }
  return collapseSingleLine(RedactInlineSecrets(line));
}

std::string summarizeDiff(const ArgMap& m) {
  std::string mode = first(m, {"mode"});
  if (mode.empty()) mode = "unstaged";
  std::string checkpoint = first(m, {"checkpoint_id"});
  if (!checkpoint.empty()) return fmt::format("diff {} ({})", mode, checkpoint);
  std::string path = first(m, {"path"});
  if (!path.empty()) return fmt::format("diff {} in {}", mode, path);
  return "diff " + mode;
}

// The line of the tools that have one; empty for the others.
std::string summarizeByTool(std::string_view tool, const ArgMap& m) {
  auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), tool) != names.end();
  };
  if (tool == "fetch_url") return first(m, {"url"});
  if (tool == "move_file") {
    std::string src = first(m, {"source"});
    std::string dst = first(m, {"destination"});
    return src.empty() || dst.empty() ? "" : src + " -> " + dst;
  }
  if (tool == "read_file") return fitBeforeSuffix(first(m, {"path", "file_path"}), readBadge(m));
  if (tool == "edit_block") return first(m, {"file_path", "path"});
  if (tool == "write_file") {
    std::string path = first(m, {"path", "file_path"});
    if (path.empty()) return "";
    const json::Value* content = member(m, "content");
    const size_t chars = content != nullptr && content->is_string() ? base::utf8::RuneCount(content->as_string()) : 0;
    return fmt::format("{} ({} chars)", path, chars);
  }
  if (is({"cancel_call", "get_call_result"})) return first(m, {"call_id"});
  if (is({"stop_search", "get_more_search_results"})) {
    std::string id = first(m, {"sessionId", "session_id"});
    return id.empty() ? "" : "session " + id;
  }
  if (is({"kill_process", "force_terminate", "read_process_output"})) {
    std::string pid = first(m, {"pid"});
    return pid.empty() ? "" : "PID " + pid;
  }
  if (tool == "start_search") {
    std::string q = first(m, {"pattern", "query"});
    std::string p = first(m, {"path"});
    if (!q.empty() && !p.empty()) return base::Quote(q) + " in " + p;
    return q.empty() ? p : q;
  }
  if (is({"exec_command", "start_process"})) return summarizeCommand(m);
  if (tool == "inspect_diff") return summarizeDiff(m);
  if (is({"get_file_info", "list_directory", "create_directory", "read_file_outline", "workspace_status"})) {
    return first(m, {"path", "file_path"});
  }
  if (tool == "search_symbols") {
    std::string q = first(m, {"query"});
    std::string p = first(m, {"path"});
    if (!q.empty() && !p.empty()) return "symbol " + base::Quote(q) + " in " + p;
    return q.empty() ? p : "symbol " + q;
  }
  if (tool == "list_checkpoints") return "list checkpoints";
  if (tool == "set_config_value") return first(m, {"key"});
  if (tool == "apply_file_batch") return summarizeBatch(m);
  if (tool == "restore_checkpoint") {
    std::string id = first(m, {"checkpoint_id"});
    return id.empty() ? "restore latest" : "restore " + id;
  }
  if (tool == "read_multiple_files") {
    const json::Value::Array* paths = nonEmptyList(m, "paths");
    if (paths == nullptr) return "";
    std::string text = valueText(paths->front());
    if (paths->size() == 1) return text;
    return fitBeforeSuffix(text, fmt::format(" (+{} files)", paths->size() - 1));
  }
  if (tool == "interact_with_process") {
    std::string pid = first(m, {"pid"});
    if (pid.empty()) return "";
    if (first(m, {"input"}).empty()) return "PID " + pid;
    return fmt::format("PID {} <- {}", pid, inputLength(*member(m, "input")));
  }
  return "";
}

// Up to three sorted key=value pairs; `_device` is left out.
std::string genericSummary(std::string_view tool, const ArgMap& m) {
  std::string out;
  size_t shown = 0;
  for (const auto& [key, value] : m) {
    if (key == "_device") continue;
    if (shown == kMaxGenericPairs) break;
    std::string text;
    if (isSummarySensitiveKey(key)) {
      text = kRedacted;
    } else if (tool == "interact_with_process" && key == "input") {
      text = inputLength(value);
    } else {
      text = cutRunes(valueText(value), kMaxGenericValueChars);
    }
    if (shown > 0) out += ", ";
    // A key is text of the caller's too: it may hold a line break.
    out += valueText(json::Value(key)) + "=" + text;
    ++shown;
  }
  return out;
}

}  // namespace

std::string SummarizeToolCallArgs(std::string_view tool, std::string_view args) {
  if (args.empty() || args == "null") return "";
  base::Result<json::Value> parsed = json::Parse(args);
  if (!parsed.ok()) return "";
  return SummarizeParsedToolCallArgs(tool, *parsed);
}

std::string SummarizeParsedToolCallArgs(std::string_view tool, const json::Value& args) {
  // A number beyond a float64's range does not decode: no summary.
  if (!args.is_object() || args.has_out_of_range_number()) return "";
  const ArgMap m = args.ToMap();
  if (m.empty()) return "";
  std::string summary = summarizeByTool(tool, m);
  if (summary.empty()) summary = genericSummary(tool, m);
  return cutRunes(summary, kMaxSummaryChars);
}

std::string SummarizeToolResultError(const std::vector<mcp::ContentBlock>& content,
                                     const json::ValueMap& /*structured_content*/, bool is_error) {
  if (!is_error) return "";
  for (const mcp::ContentBlock& block : content) {
    if (!(block.Type == "text" || block.Type.empty()) || base::IsBlank(block.Text)) continue;
    std::string_view text = block.Text;
    // The first line, unless it is blank: a text that begins with blanks and
    // a line break would otherwise give an empty reason.
    const size_t lf = text.find('\n');
    if (lf != std::string_view::npos && !base::IsBlank(text.substr(0, lf))) text = text.substr(0, lf);
    return cutRunes(collapseSingleLine(RedactInlineSecrets(text)), kMaxErrorReasonChars);
  }
  return "tool returned error";
}

}  // namespace kelvor::protocol
