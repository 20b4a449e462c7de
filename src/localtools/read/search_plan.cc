/*
 * Turns a search's options into its plan, judges the search root through the sandbox, scans one
 * file, and moves result lines into a session. PlanSearch applies defaults and clamps and compiles
 * the expression once, so the walk's threads share the one plan. A walk asks RoomOf for the room
 * left, has a FileScanner gather one file's lines within that room, then commits them with
 * AppendResults; both of these take the session's lock.
 */
#include "localtools/read/search_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "base/file.h"
#include "localtools/guard/config.h"
#include "localtools/read/binary.h"

namespace kelvor::localtools::read {

namespace {

// A pattern with none of these characters matches as the plain text it is.
bool HasRegexMeta(std::string_view s) { return s.find_first_of("\\.+*?()|[]{}^$") != std::string_view::npos; }

RE2::Options ExprOptions() {
  RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

}  // namespace

base::Result<std::optional<RootIdentity>> JudgeSearchRoot(const guard::ConfigManager& config, std::string_view shown,
                                                          const std::string& root, bool allow_spill) {
  bool refused = false;
  auto handle = config.OpenCheckedDir(shown, root, std::nullopt, &refused, allow_spill);
  // An open that the sandbox refused is passed on as the error; any other failure, like a failed
  // fstat below, gives no identity, and the walk then goes by the path.
  if (!handle.ok()) {
    if (refused) return handle.error();
    return std::optional<RootIdentity>();
  }
  struct stat st {};
  if (::fstat(handle->get(), &st) != 0) return std::optional<RootIdentity>();
  return std::optional<RootIdentity>(RootIdentity{st.st_dev, st.st_ino});
}

SearchPlan PlanSearch(const std::string& root, const SearchOptions& o) {
  SearchPlan plan;
  plan.root = root;
  plan.type = o.SearchType.empty() ? "files" : o.SearchType;
  plan.pattern = o.Pattern;
  plan.file_pattern = o.FilePattern;
  plan.ignore_case = o.IgnoreCase;
  plan.include_hidden = o.IncludeHidden;
  plan.include_ignored = o.IncludeIgnored;
  // For example, a ContextLines of -3 gives 0, and one above kMaxContextLines gives
  // kMaxContextLines.
  plan.context_lines = static_cast<size_t>(std::clamp<int64_t>(o.ContextLines, 0, kMaxContextLines));
  plan.limit = static_cast<size_t>(o.MaxResults <= 0 ? kDefaultSearchResults : o.MaxResults);
  // A timeout below 1 ms takes the default; the 2^40 ms cap keeps the conversion to a steady_clock
  // duration in range.
  plan.timeout = o.TimeoutMS < 1 ? std::chrono::steady_clock::duration(kDefaultSearchTimeout)
                                 : std::chrono::steady_clock::duration(
                                       std::chrono::milliseconds(std::min<int64_t>(o.TimeoutMS, int64_t{1} << 40)));

  // A non-content search whose pattern holds '*' or '?' is a name glob and gets no expression.
  bool wants_expr = plan.type == "content" || o.Pattern.find_first_of("*?") == std::string::npos;
  if (!wants_expr) return plan;
  std::string prefix = o.IgnoreCase ? "(?i)" : "";
  std::string quoted = RE2::QuoteMeta(o.Pattern);
  ContentPattern expr;
  expr.expr = prefix + (o.LiteralSearch ? quoted : o.Pattern);
  bool literal = o.LiteralSearch || !HasRegexMeta(o.Pattern);
  auto re = std::make_shared<const RE2>(expr.expr, ExprOptions());
  if (!re->ok()) {
    // An invalid expression is searched as plain text.
    expr.expr = prefix + quoted;
    literal = true;
    re = std::make_shared<const RE2>(expr.expr, ExprOptions());
    if (!re->ok()) return plan;
  }
  // With "(?i)" the expression also matches other casings of the text, so it is not literal then.
  expr.literal = literal && !o.IgnoreCase;
  expr.text = o.Pattern;
  plan.expr = std::move(expr);
  plan.name_re = std::move(re);
  return plan;
}

bool AppendResults(SearchSession& session, size_t limit, ResultLines& lines) {
  base::MutexLock lk(session.mu);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Once one line is refused for its bytes, no later line is kept, even a shorter one.
    if (session.results.size() >= limit || session.left_out) break;
    const std::string_view line = lines[i];
    const size_t cost = ResultLineBytes(line);
    // The budget is charged only when the session's own byte bound lets the line in.
    if (session.results.Bytes() + cost > session.max_result_bytes ||
        (session.budget && !session.budget->TryTake(cost))) {
      session.left_out = true;
      break;
    }
    session.results.push_back(line);
  }
  // Lines not appended are dropped as well.
  lines.clear();
  return session.results.size() >= limit || session.left_out;
}

ScanRoom RoomOf(const SearchSession& session, size_t limit) {
  base::MutexLock lk(session.mu);
  if (session.left_out) return ScanRoom{};
  const size_t count = session.results.size(), bytes = session.results.Bytes();
  // For example, a limit of 100 with 30 results kept leaves room for 70 lines.
  return ScanRoom{limit > count ? limit - count : 0,
                  session.max_result_bytes > bytes ? session.max_result_bytes - bytes : 0};
}

ScanEnd FileScanner::scan(const WalkDir* dir, const std::string& name, const std::string& path, ScanRoom room,
                          const std::atomic<bool>& stop, ResultLines* out) {
  if (stop.load(std::memory_order_relaxed)) return ScanEnd::kStopped;
  // No room gives kCut without reading, so the file can be scanned again once there is room.
  if (room.lines == 0 || room.bytes == 0) return ScanEnd::kCut;
  struct stat st {};
  base::UniqueFd fd = OpenRegularNoFollow(dir, dir ? name : path, &st);
  // A file that cannot be opened or is too large gives no lines.
  if (!fd.ok() || st.st_size > kMaxContentFileBytes) return ScanEnd::kDone;
  ScanEnd end = ScanEnd::kDone;
  // One read takes the whole file; the binary test sees only its sample.
  if (buf_.ReadAll(fd.get(), kMaxContentFileBytes, static_cast<size_t>(st.st_size)) == 0 &&
      !isLikelyBinary(buf_.view().substr(0, kContentSampleBytes))) {
    end = ScanContent(matcher_, buf_.view(), path, static_cast<int>(plan_.context_lines), room, &stop, out);
  }
  // A buffer grown by a large file is released so it does not stay large until the next file.
  if (buf_.capacity() > kKeptReadBufferBytes) buf_.Release();
  return end;
}

}  // namespace kelvor::localtools::read
