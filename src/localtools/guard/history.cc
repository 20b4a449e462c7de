// The call recorder of ConfigManager: counters, the bounded history file
// tool-history.jsonl, its reading back and the usage statistics.
#include "localtools/guard/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <deque>
#include <type_traits>

#include <fmt/format.h>

#include "base/file.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "localtools/guard/config.h"
#include "mcp/remote_child.h"
#include "protocol/buildinfo.h"
#include "protocol/redact.h"

namespace kelvor::localtools::guard {

namespace {

constexpr std::string_view kRecentCallsTool = "get_recent_tool_calls";
constexpr size_t kReadChunkBytes = 64 << 10;

// Reads up to `n` bytes at `offset`; fewer only at the end of the file.
bool readAt(int fd, int64_t offset, size_t n, std::string& out) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = base::PreadRetry(fd, out.data() + got, n - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (r < 0) return false;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return true;
}

// Cuts a history file above the trim size to its last 4 MiB, starting at a
// whole record, by an atomic rewrite. Any failure leaves the file as it is.
// A link at `path` is trimmed through, at its target, only when
// `follow_links`.
void trimHistory(const std::string& path, bool follow_links) {
  std::string target = path;
  if (follow_links) {
    // The rewrite replaces the file it names: the link's target, so that
    // the link stays.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return;
    target = resolved;
    std::free(resolved);
  }
  std::string tail;
  bool at_record_start = false;
  {
    base::Result<base::UniqueFd> fd = base::Open(target, O_RDONLY | O_NOFOLLOW);
    if (!fd.ok()) return;
    struct stat st;
    if (::fstat(fd->get(), &st) != 0 || st.st_size <= kHistoryTrimAboveBytes) return;
    const int64_t start = st.st_size - kHistoryKeepBytes;
    std::string before;
    if (!readAt(fd->get(), start - 1, 1, before) ||
        !readAt(fd->get(), start, static_cast<size_t>(kHistoryKeepBytes), tail)) {
      return;
    }
    at_record_start = before == "\n";
  }
  if (!at_record_start) {
    // The window begins inside a record: keep from the next one on. A window
    // without any line end is kept as it is.
    const size_t lf = tail.find('\n');
    if (lf != std::string::npos) tail.erase(0, lf + 1);
  }
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  (void)base::WriteFileAtomic(target, tail, opts);  // a failed trim keeps the longer file; the next one tries again
}

// Writes a record with its arguments straight from their masked value, so
// that they are encoded once, into the line itself. Every key of a record is
// always written; the arguments are its one raw member.
struct recordWriter {
  json::Writer& w;
  const json::Value& arguments;
  template <class T>
  void Field(std::string_view key, const T& value, unsigned = json::kNone) {
    w.Key(key);
    if constexpr (std::is_same_v<T, json::RawJson>) {
      w.WriteValueVerbatim(arguments);
    } else {
      w.Write(value);
    }
  }
};

// The bytes WriteValueVerbatim writes for `v` in compact form, counted
// without writing its long strings.
size_t compactSize(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::kNull:
      return 4;
    case json::Value::Type::kBool:
      return v.as_bool() ? 4 : 5;
    case json::Value::Type::kNumber:
      return v.literal().size();
    case json::Value::Type::kString:
      return json::QuotedSize(v.as_string());
    case json::Value::Type::kArray: {
      const auto& items = v.as_array();
      size_t n = 2 + (items.empty() ? 0 : items.size() - 1);
      for (const json::Value& e : items) n += compactSize(e);
      return n;
    }
    case json::Value::Type::kObject: {
      const auto& members = v.as_object();
      size_t n = 2 + (members.empty() ? 0 : members.size() - 1);
      for (const auto& [key, e] : members) n += json::QuotedSize(key) + 1 + compactSize(e);
      return n;
    }
  }
  return 4;
}

// `v` with every string (member names too) shortened to `cap` bytes.
json::Value capStrings(const json::Value& v, size_t cap) {
  if (v.is_string()) return json::Value(internal::ShortenedString(v.as_string(), cap));
  if (v.is_array()) {
    json::Value::Array out;
    out.reserve(v.as_array().size());
    for (const json::Value& e : v.as_array()) out.push_back(capStrings(e, cap));
    return json::Value(std::move(out));
  }
  if (v.is_object()) {
    json::Value::Object out;
    out.reserve(v.as_object().size());
    for (const auto& [key, e] : v.as_object()) out.emplace_back(internal::ShortenedString(key, cap), capStrings(e, cap));
    return json::Value(std::move(out));
  }
  return v;
}

// The record line of `record` with `arguments` as its arguments, LF ended.
std::string encodeRecordLine(ToolCallRecord& record, const json::Value& arguments) {
  std::string line;
  line.reserve(compactSize(arguments) + 160);
  json::Writer w(&line);
  recordWriter fields{w, arguments};
  w.BeginObject();
  record.JsonFields(fields);
  w.EndObject();
  line.push_back('\n');
  return line;
}

// The room left for the arguments in a record of at most kMaxRecordBytes.
size_t argumentsRoom(ToolCallRecord& record) {
  const size_t rest = encodeRecordLine(record, json::Value::EmptyObject()).size() - 2;
  return rest < kMaxRecordBytes ? kMaxRecordBytes - rest : 0;
}

bool isBefore(const protocol::Timestamp& a, const protocol::Timestamp& b) {
  if (a.UnixSeconds() != b.UnixSeconds()) return a.UnixSeconds() < b.UnixSeconds();
  return a.Nanos() < b.Nanos();
}

}  // namespace

namespace internal {

base::Result<std::string> MaskHistoryArguments(std::string_view args) {
  auto parsed = json::Parse(args);
  if (!parsed.ok()) return parsed.error();
  std::string out;
  json::Writer w(&out);
  w.WriteValueVerbatim(protocol::MaskSecrets(*parsed));
  return out;
}

std::string ShortenedString(std::string_view s, size_t keep) {
  // A marker costs some 30 bytes: cutting less than that would lengthen it.
  constexpr size_t kMarkerBytes = 32;
  if (s.size() <= keep + kMarkerBytes) return std::string(s);
  const std::string_view kept = base::utf8::CutAtBoundary(s, keep);
  return fmt::format("{}\u2026[{} bytes left out]", kept, s.size() - kept.size());
}

json::Value FitRecordArguments(const json::Value& masked, size_t room) {
  if (compactSize(masked) <= room) return masked;
  constexpr size_t kLargestCap = 4096;
  constexpr size_t kSmallestCap = 16;
  for (size_t cap = kLargestCap; cap >= kSmallestCap; cap /= 4) {
    json::Value capped = capStrings(masked, cap);
    if (compactSize(capped) <= room) return capped;
  }
  // Too many members or entries for any cap: their text, cut. Escaping
  // takes at most six bytes for one.
  std::string text;
  json::Writer w(&text);
  w.WriteValueVerbatim(capStrings(masked, kSmallestCap));
  for (size_t keep = room / 6; keep > 0; keep /= 2) {
    json::Value cut(ShortenedString(text, keep));
    if (compactSize(cut) <= room) return cut;
  }
  return json::Value::EmptyObject();
}

}  // namespace internal

void ConfigManager::RecordCall(const base::Context& ctx, const std::string& tool_name, const std::string& args,
                               const mcp::CallToolResult& result) {
  auto [call, found] = mcp::GetToolCallContext(ctx);
  if (found && mcp::MetaFlag(call.Meta, mcp::kMetaCloudPolicySync)) return;

  total_calls_.fetch_add(1, std::memory_order_relaxed);
  if (call.IsRemote) remote_calls_.fetch_add(1, std::memory_order_relaxed);
  if (result.IsError) failed_calls_.fetch_add(1, std::memory_order_relaxed);

  if (tool_name == kRecentCallsTool) return;

  // The arguments as the request line's parse holds them, when the server
  // passed that along; else read from their text.
  json::Value masked;
  const json::RawJson* decoded = mcp::CallArguments(ctx, args);
  if (decoded != nullptr && decoded->parsed) {
    masked = protocol::MaskSecrets(decoded->parsed->value);
  } else {
    auto parsed = json::Parse(args);
    if (!parsed.ok()) return;
    masked = protocol::MaskSecrets(*parsed);
  }
  ToolCallRecord record;
  record.Timestamp = base::FormatRFC3339(base::Now());
  record.ToolName = tool_name;
  record.IsRemote = call.IsRemote;
  record.IsError = result.IsError;
  const std::string line = encodeRecordLine(record, internal::FitRecordArguments(masked, argumentsRoom(record)));

  base::MutexLock lock(history_mu_);
  history_.Append(history_path_, line);
}

std::string HistoryLinkRefusal(const std::string& path) {
  return fmt::format(
      "call history {} is a symbolic link, which is not followed in the temporary configuration directory; "
      "set KELVOR_CONFIG_DIR to a directory of your own",
      path);
}

void HistoryAppender::Append(const std::string& path, const std::string& line) {
  struct stat st;
  const bool exists = (follow_links_ ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
  // The file at the path is still the one held when it has the held file's
  // identity (which no other file can take while it is held open); its
  // status is then the held file's, with the size appended at.
  bool have_st = fd_.ok() && exists && st.st_dev == dev_ && st.st_ino == ino_;
  if (!have_st) fd_.reset();
  if (exists && S_ISREG(st.st_mode) && st.st_size > kHistoryTrimAboveBytes) {
    trimHistory(path, follow_links_);
    fd_.reset();  // the trim replaced the file
    have_st = false;
  }
  if (!fd_.ok()) {
    const int nofollow = follow_links_ ? 0 : O_NOFOLLOW;
    base::Result<base::UniqueFd> fd = base::Open(path, O_RDWR | O_APPEND | O_CREAT | nofollow, 0600);
    if (!fd.ok()) {
      if (!follow_links_ && fd.error().errnum() == ELOOP && !told_link_) {
        told_link_ = true;
        WarnOnStderr(HistoryLinkRefusal(path) + "; calls are not recorded");
      }
      return;
    }
    fd_ = std::move(fd).value();
    end_ = -1;
  }
  if (!have_st) {
    if (::fstat(fd_.get(), &st) != 0) {
      fd_.reset();
      return;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  std::string_view out = line;
  std::string with_lf;
  std::string last;
  if (st.st_size > 0 && st.st_size != end_ && readAt(fd_.get(), st.st_size - 1, 1, last) && last != "\n") {
    with_lf = "\n" + line;
    out = with_lf;
  }
  if (base::WriteAll(fd_.get(), out) != 0) {
    end_ = -1;
    return;
  }
  end_ = st.st_size + static_cast<int64_t>(out.size());
}

mcp::CallObserver ConfigManager::RecordCallObserver() {
  return [this](const base::Context& ctx, const std::string& tool_name, const std::string& args,
                const mcp::CallToolResult& result) { RecordCall(ctx, tool_name, args, result); };
}

Error ConfigManager::ClearHistory() const {
  base::MutexLock lock(history_mu_);
  const int nofollow = follow_history_links_ ? 0 : O_NOFOLLOW;
  base::Result<base::UniqueFd> fd = base::Open(history_path_, O_WRONLY | O_CREAT | O_TRUNC | nofollow, 0600);
  if (fd.ok()) return Error();
  if (nofollow != 0 && fd.error().errnum() == ELOOP) return Error::New(HistoryLinkRefusal(history_path_));
  return fd.error();
}

Result<std::vector<ToolCallRecord>> ConfigManager::RecentCalls(int64_t max, std::string_view tool_name,
                                                               std::optional<protocol::Timestamp> since) const {
  if (max < 1) max = kDefaultRecentCalls;
  std::deque<ToolCallRecord> kept;
  auto consider = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ToolCallRecord r;
    if (!json::Decode(line, r).ok()) return;
    if (line.size() > kMaxRecordBytes) {
      // Written before records were bounded: read back as a bounded one.
      if (auto args = json::Parse(r.Arguments.text); args.ok()) {
        std::string text;
        json::Writer w(&text);
        w.WriteValueVerbatim(internal::FitRecordArguments(*args, argumentsRoom(r)));
        r.Arguments = json::RawJson{std::move(text)};
      }
    }
    if (!tool_name.empty() && r.ToolName != tool_name) return;
    if (since) {
      auto t = protocol::Timestamp::Parse(r.Timestamp);
      if (t.ok() && isBefore(*t, *since)) return;
    }
    kept.push_back(std::move(r));
    if (static_cast<int64_t>(kept.size()) > max) kept.pop_front();
  };

  base::MutexLock lock(history_mu_);
  base::Result<base::UniqueFd> fd = base::Open(history_path_, O_RDONLY | (follow_history_links_ ? 0 : O_NOFOLLOW));
  if (!fd.ok()) {
    if (fd.error().IsNotExist()) return std::vector<ToolCallRecord>{};
    if (!follow_history_links_ && fd.error().errnum() == ELOOP) return Error::New(HistoryLinkRefusal(history_path_));
    return fd.error();
  }
  // A line longer than the limit is skipped, not the end of the reading, so
  // one oversized record cannot hide every newer one.
  std::string line;
  bool overlong = false;
  std::string chunk(kReadChunkBytes, '\0');
  for (;;) {
    ssize_t n = base::ReadRetry(fd->get(), chunk.data(), chunk.size());
    if (n <= 0) break;  // end of file, or a read failure: use what was read
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      const size_t lf = data.find('\n');
      std::string_view part = data.substr(0, lf);
      if (!overlong) {
        if (line.size() + part.size() > kMaxHistoryLineBytes) {
          overlong = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(part);
        }
      }
      if (lf == std::string_view::npos) break;
      if (!overlong) consider(line);
      line.clear();
      overlong = false;
      data.remove_prefix(lf + 1);
    }
  }
  if (!overlong && !line.empty()) consider(line);
  return std::vector<ToolCallRecord>(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
}

json::ValueMap ConfigManager::UsageStats() const {
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - started_at_);
  const int64_t uptime_seconds = std::max<int64_t>(0, uptime.count());  // the clock may have been set back
  return json::ValueMap{
      {"uptimeSeconds", json::Value(uptime_seconds)},
      {"totalCalls", json::Value(static_cast<int64_t>(total_calls_.load()))},
      {"remoteCalls", json::Value(static_cast<int64_t>(remote_calls_.load()))},
      {"failedCalls", json::Value(static_cast<int64_t>(failed_calls_.load()))},
      {"platform", json::Value(protocol::kBuildOS)},
      {"arch", json::Value(protocol::kBuildArch)},
      {"remoteDevice", json::Value(remote_device_child_.load(std::memory_order_relaxed))},
  };
}

}  // namespace kelvor::localtools::guard
