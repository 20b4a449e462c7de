#include "localtools/read/search.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <system_error>

#include "base/cpus.h"
#include "base/gofmt.h"
#include "base/unicode_lower.h"
#include "localtools/guard/config.h"
#include "localtools/read/binary.h"
#include "localtools/read/file_io.h"
#include "localtools/read/glob.h"
#include "localtools/read/ignore.h"
#include "localtools/read/outline.h"
#include "localtools/read/search_content.h"
#include "localtools/read/search_plan.h"
#include "localtools/read/search_tree.h"
#include "localtools/read/search_walk.h"

namespace kelvor::localtools::read {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxWorkers = 8;

int WorkerCount(const SearchTuning& tuning) {
  if (tuning.workers > 0) return std::min(tuning.workers, 64);
  // The CPUs this process may use, not the machine's: under taskset or a
  // CPU set, more threads would only take turns.
  return std::clamp(base::UsableCPUs(), 1, kMaxWorkers);
}

// Whether `path` is a directory itself, not a link to one.
bool IsRealDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Walks the tree of one search, appending its result lines to the session.
// Returns the error that ended the walk: the end of `ctx` (time-out, stop,
// shutdown), or none for an exhausted tree or full results.
base::Error runSearchWalk(const SearchPlan& plan, const guard::ConfigManager& config, const base::Context& ctx,
                          const SearchTuning& tuning, SearchSession& session) {
  std::atomic<bool> stop{false};
  base::Context::Registration on_done = ctx.OnDone([&stop] { stop.store(true); });

  IgnoreMatcher ignore = NewIgnoreMatcherWithSandbox(
      plan.root, plan.include_ignored, [&config](const std::string& dir) { return config.ValidatePath(dir).ok(); });
  const bool names = plan.type == "files";
  const int workers = names ? 1 : WorkerCount(tuning);
  if (workers > 1 && plan.expr && IsRealDirectory(plan.root)) {
    return WalkContentTree(plan, ignore, ctx, stop, workers, tuning, session);
  }

  // One thread: the walk itself matches names or reads files in turn.
  std::optional<FileScanner> scanner;
  base::Error walk_err;
  bool interrupted = false;
  WalkTree(
      plan.root,
      [&](const WalkEntry& e) {
    if (stop.load(std::memory_order_relaxed)) {
      walk_err = ctx.Err();
      return WalkStep::kStop;
    }
    bool is_dir = e.type == EntryType::kDirectory;
    if (!e.is_root) {
      if (!plan.include_hidden && !e.name.empty() && e.name[0] == '.' && !isSafeEngineeringDotEntry(e.name)) {
        return WalkStep::kSkipDir;
      }
      if (ignore.ShouldIgnore(e.rel, e.name, is_dir)) return WalkStep::kSkipDir;
    }
    if (is_dir) ignore.LoadDirGitignore(e.path);
    const size_t count = ResultCount(session);
    if (count >= plan.limit) return WalkStep::kStop;

    if (names) {
      if (matchFilename(e.name, plan.pattern, plan.ignore_case, plan.name_re.get())) {
        std::vector<std::string> one{e.path};
        AppendResults(session, plan.limit, one);
      }
      return WalkStep::kContinue;
    }
    if (e.type != EntryType::kRegular || !plan.expr) return WalkStep::kContinue;
    if (!plan.file_pattern.empty() && !matchFilename(e.name, plan.file_pattern, true, nullptr)) {
      return WalkStep::kContinue;
    }
    if (!scanner) scanner.emplace(plan, tuning);
    std::vector<std::string> lines;
    if (!scanner->scan(e.parent.get(), e.name, e.path, plan.limit - count, stop, &lines)) interrupted = true;
    AppendResults(session, plan.limit, lines);
    return WalkStep::kContinue;
      },
      plan.root_identity);
  if (walk_err.ok() && interrupted) walk_err = ctx.Err();
  return walk_err;
}

// Runs the walk of `session` and records its end.
void RunAndComplete(const SearchPlan& plan, const guard::ConfigManager& config, const base::Context& ctx,
                    const SearchTuning& tuning, SearchSession& session, const SearchManager* manager) {
  base::Error err = runSearchWalk(plan, config, ctx, tuning, session);
  base::MutexLock lk(session.mu);
  session.completed = true;
  session.completedAt = manager ? manager->now() : SteadyClock::now();
  // A stop or a shutdown leaves no note; a time-out does.
  if (!err.ok() && !err.Is(base::ErrKind::kCanceled)) session.errMsg = err.text();
}

std::string RandomHex8() {
  unsigned char bytes[4] = {};
  size_t got = 0;
  while (got < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof(bytes)) {
    // No kernel randomness: fall back to the library's generator.
    std::random_device rd;
    uint32_t v = rd();
    memcpy(bytes, &v, sizeof(bytes));
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace

void SearchSession::JoinWalker() {
  base::MutexLock lk(joinMu);
  if (walker.joinable()) walker.join();
}

SearchManager::SearchManager(SearchTuning tuning, NowFn now) : tuning_(tuning), now_(std::move(now)) {}

SearchManager::~SearchManager() { CloseAll(); }

void SearchManager::CloseAll() {
  std::vector<std::shared_ptr<SearchSession>> sessions;
  {
    base::WriterLock lk(mu_);
    closed_ = true;
    for (auto& [id, s] : searches_) {
      s->cancel();
      sessions.push_back(s);
    }
  }
  for (auto& s : sessions) s->JoinWalker();
}

std::string SearchManager::newIdLocked() const {
  for (;;) {
    std::string id = "srch_" + RandomHex8();
    if (searches_.find(id) == searches_.end()) return id;
  }
}

void SearchManager::RegisterSession(const std::shared_ptr<SearchSession>& session) {
  base::WriterLock lk(mu_);
  gcLocked();
  session->ID = newIdLocked();
  searches_.emplace(session->ID, session);
  if (closed_) session->cancel();
}

std::shared_ptr<SearchSession> SearchManager::find(std::string_view id) const {
  base::ReaderLock lk(mu_);
  auto it = searches_.find(id);
  return it == searches_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<SearchSession>> SearchManager::CollectAndList() {
  base::WriterLock lk(mu_);
  gcLocked();
  std::vector<std::shared_ptr<SearchSession>> out;
  for (auto& [id, s] : searches_) out.push_back(s);
  return out;
}

std::chrono::steady_clock::time_point SearchManager::now() const { return now_ ? now_() : SteadyClock::now(); }

void SearchManager::gcLocked() {
  SteadyClock::time_point now = this->now();
  struct Finished {
    std::string id;
    SteadyClock::time_point at;
  };
  std::vector<Finished> finished;
  std::vector<std::string> expired;
  for (auto& [id, s] : searches_) {
    base::MutexLock slk(s->mu);
    if (!s->completed) continue;
    if (now - s->completedAt > kFinishedSearchTTL) {
      expired.push_back(id);
    } else {
      finished.push_back(Finished{id, s->completedAt});
    }
  }
  if (finished.size() > kMaxFinishedSearches) {
    std::stable_sort(finished.begin(), finished.end(),
                     [](const Finished& a, const Finished& b) { return a.at < b.at; });
    for (size_t i = 0; i < finished.size() - kMaxFinishedSearches; ++i) expired.push_back(finished[i].id);
  }
  for (const std::string& id : expired) {
    auto it = searches_.find(id);
    // A finished walk's thread is done or about to be: joining is quick.
    it->second->JoinWalker();
    searches_.erase(it);
  }
}

std::string formatSearchPage(const SearchSession& session, int64_t offset, int64_t length) {
  std::string out;
  base::MutexLock lk(session.mu);
  const std::vector<std::string>& results = session.results;
  const size_t total = results.size();
  const size_t begin = static_cast<size_t>(std::clamp<int64_t>(offset, 0, static_cast<int64_t>(total)));
  const int64_t len = length < 1 ? kDefaultPageLength : length;
  const size_t want = len >= static_cast<int64_t>(total - begin) ? total : begin + static_cast<size_t>(len);
  size_t end = begin;
  size_t bytes = 0;
  for (; end < want; ++end) {
    const size_t add = results[end].size() + (end > begin ? 1 : 0);
    if (end > begin && bytes + add > kSearchPageCapBytes) break;
    bytes += add;
  }
  const bool capped = end < want;
  out.reserve(session.ID.size() + session.errMsg.size() + bytes + 256);
  fmt::format_to(std::back_inserter(out), "Search session: {} | Status: {} | Showing {}-{} of {} match(es)\n",
                 session.ID, session.completed ? "completed" : "in_progress", begin, end, total);
  if (!session.errMsg.empty()) fmt::format_to(std::back_inserter(out), "Note: {}\n", session.errMsg);
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out += '\n';
    out += results[i];
  }
  if (capped) {
    fmt::format_to(std::back_inserter(out),
                   "\n[... page truncated at result {} ({} KiB cap); call get_more_search_results with offset={} "
                   "to continue ...]",
                   end, kSearchPageCapBytes / 1024, end);
  }
  return out;
}

bool matchFilename(std::string_view name, std::string_view pattern, bool ignore_case, const RE2* expr) {
  std::string n(name), p(pattern);
  if (ignore_case) {
    n = base::ToLower(n);
    p = base::ToLower(p);
  }
  if (p.find_first_of("*?[]") != std::string::npos && GlobMatch(p, n)) return true;
  if (expr != nullptr && RE2::PartialMatch(name, *expr)) return true;
  return n.find(p) != std::string::npos;
}

SearchRun RunSearchSync(const guard::ConfigManager& config, const base::Context& ctx, const SearchOptions& options,
                        const SearchTuning& tuning) {
  SearchRun run;
  base::Result<std::string> root = config.ValidatePath(options.Path);
  if (!root.ok()) {
    run.errMsg = root.error().text();
    return run;
  }
  auto identity = JudgeSearchRoot(config, options.Path, *root);
  if (!identity.ok()) {
    run.errMsg = identity.error().text();
    return run;
  }
  SearchPlan plan = PlanSearch(*root, options);
  plan.root_identity = *identity;
  base::ScopedContext search_ctx = base::Context::WithTimeout(ctx, plan.timeout);
  SearchSession session;
  RunAndComplete(plan, config, search_ctx, tuning, session, nullptr);
  base::MutexLock lk(session.mu);  // uncontended: the walk ran on this thread
  run.results = std::move(session.results);
  run.errMsg = std::move(session.errMsg);
  return run;
}

base::Result<mcp::CallToolResult> StartSearch(SearchManager& manager, const guard::ConfigManager& config,
                                              const base::Context& ctx, const SearchOptions& options) {
  base::Result<std::string> root = config.ValidatePath(options.Path);
  if (!root.ok()) return root.error();
  auto identity = JudgeSearchRoot(config, options.Path, *root);
  if (!identity.ok()) return identity.error();
  SearchPlan planned = PlanSearch(*root, options);
  planned.root_identity = *identity;
  auto plan = std::make_shared<const SearchPlan>(std::move(planned));

  // The search outlives the call: its context does not descend from the call's.
  base::ScopedContext search_ctx = base::Context::WithTimeout(base::Context::Background(), plan->timeout);
  auto session = std::make_shared<SearchSession>();
  session->RootPath = plan->root;
  session->Pattern = options.Pattern;
  session->SearchType = plan->type;
  session->StartedAt = base::Now();
  session->cancel = search_ctx.Canceler();

  {
    base::MutexLock lk(session->joinMu);
    SearchSession* s = session.get();
    const SearchManager* m = &manager;
    try {
      // The manager joins this thread before the session goes away. The
      // thread owns the search's context.
      session->walker = std::thread([plan, &config, search_ctx = std::move(search_ctx), s, m] {
        RunAndComplete(*plan, config, search_ctx, m->tuning(), *s, m);
        search_ctx.Cancel();
        base::MutexLock slk(s->mu);
        s->walkDone = true;
        s->doneCV.NotifyAll();
      });
    } catch (const std::system_error& e) {
      session->cancel();
      base::MutexLock slk(session->mu);
      session->completed = true;
      session->completedAt = manager.now();
      session->errMsg = std::string("start search task: ") + e.what();
      session->walkDone = true;
    }
  }
  manager.RegisterSession(session);

  bool call_ended = false;
  {
    base::Context::Registration on_done = ctx.OnDone([&] {
      base::MutexLock lk(session->mu);
      call_ended = true;
      session->doneCV.NotifyAll();
    });
    base::MutexLock lk(session->mu);
    session->doneCV.WaitFor(lk, kFirstPageWait,
                            [&]() REQUIRES(session->mu) { return call_ended || session->walkDone; });
  }
  if (call_ended) return ctx.Err();
  return mcp::TextResult(formatSearchPage(*session, 0, kDefaultPageLength));
}

base::Result<mcp::CallToolResult> GetMoreSearchResults(SearchManager& manager, std::string_view session_id,
                                                       int64_t offset, int64_t length) {
  std::shared_ptr<SearchSession> session = manager.find(session_id);
  if (!session) return base::Error::New(fmt::format("search session not found: {}", session_id));
  return mcp::TextResult(formatSearchPage(*session, offset, length));
}

base::Result<mcp::CallToolResult> StopSearch(SearchManager& manager, std::string_view session_id) {
  std::shared_ptr<SearchSession> session = manager.find(session_id);
  if (!session) return base::Error::New(fmt::format("search session not found: {}", session_id));
  session->cancel();
  return mcp::TextResult(fmt::format("Stopped search session {}", session_id));
}

base::Result<mcp::CallToolResult> ListSearches(SearchManager& manager) {
  std::vector<std::shared_ptr<SearchSession>> sessions = manager.CollectAndList();
  if (sessions.empty()) return mcp::TextResult("No search sessions.");
  std::string out;
  for (const auto& s : sessions) {
    bool completed;
    size_t count;
    {
      base::MutexLock lk(s->mu);
      completed = s->completed;
      count = s->results.size();
    }
    if (!out.empty()) out += '\n';
    out += fmt::format("{} | type={} | status={} | results={} | pattern={} | path={}", s->ID, s->SearchType,
                       completed ? "completed" : "running", count, base::Quote(s->Pattern), s->RootPath);
  }
  return mcp::TextResult(std::move(out));
}

}  // namespace kelvor::localtools::read
