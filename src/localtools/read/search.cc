/*
 * Runs name and content searches over a sandboxed directory tree as slice jobs on a pool of
 * workers, and keeps each search's results in a session that later calls page through by id. A
 * SearchJob prepares on its first slice, then either drives a parallel ContentTreeWalk or steps a
 * sequential walk a few entries at a time, adding result lines to the session. Its Finish marks
 * the session completed and sets walkDone, which every waiter blocks on. SearchManager owns the
 * pool, the id-to-session map and a byte budget shared by its sessions, and drops finished
 * sessions by age, count and bytes. RunSearchSync runs one search to its end on a scheduler of its
 * own.
 */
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

#include "base/cpus.h"
#include "base/eintr.h"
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
  // An explicit count wins, up to 64; otherwise the usable CPUs clamped to 1 through kMaxWorkers,
  // so 16 usable CPUs give 8 workers.
  if (tuning.workers > 0) return std::min(tuning.workers, 64);
  // The CPUs this process may use, not the machine's: under taskset or a
  // CPU set, more threads would only take turns.
  return std::clamp(base::UsableCPUs(), 1, kMaxWorkers);
}

// Whether `path` is a directory itself, not a link to one.
bool IsRealDirectory(const std::string& path) {
  struct stat st {};
  // lstat does not follow a link, so a root that is a link to a directory gets the sequential
  // walk.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

size_t ResultBytesOf(const SearchTuning& tuning) {
  return tuning.result_bytes > 0 ? tuning.result_bytes : kSearchResultBytes;
}

size_t AllResultBytesOf(const SearchTuning& tuning) {
  return tuning.all_result_bytes > 0 ? tuning.all_result_bytes : kAllSearchResultBytes;
}

// Entries one slice of the sequential walk takes at most: few enough that
// the searches take turns often.
constexpr size_t kEntriesPerSlice = 64;

// The walk of one search as a job of the workers. Its first slice builds
// the ignore filter and picks the walk: the parallel tree walk for a content
// search of a directory, else the sequential walk, a few entries a slice.
// The job owns the search's context; its Finish records the end of the walk
// in the session and releases the context.
class SearchJob : public base::SliceJob {
 public:
  // on_done_ is initialised last and stop_ is declared before it, so the callback that sets stop_
  // when the context ends finds stop_ already built.
  SearchJob(std::shared_ptr<const SearchPlan> plan, const guard::ConfigManager& config, base::ScopedContext ctx,
            const SearchTuning& tuning, int parallel, std::shared_ptr<SearchSession> session,
            const SearchManager* manager, base::SliceScheduler& scheduler)
      : plan_(std::move(plan)),
        config_(config),
        ctx_(std::move(ctx)),
        tuning_(tuning),
        parallel_(parallel),
        session_(std::move(session)),
        manager_(manager),
        scheduler_(scheduler),
        on_done_(ctx_.OnDone([this] { stop_.store(true); })) {}

  size_t Wanted() const override {
    // Before the first slice one worker is wanted, for Prepare; after it the tree walk decides, or
    // the sequential walk wants one until it has ended.
    if (!ready_.load(std::memory_order_acquire)) return 1;
    if (tree_) return tree_->Wanted();
    return ended_.load(std::memory_order_relaxed) ? 0 : 1;
  }

  bool Done() const override {
    if (!ready_.load(std::memory_order_acquire)) return false;
    if (tree_) return tree_->Done();
    return ended_.load(std::memory_order_relaxed);
  }

  void RunSlice() override {
    // The first slice only prepares; the release store publishes ignore_, tree_ and cursor_ to
    // threads that see ready_ through an acquire load.
    if (!ready_.load(std::memory_order_acquire)) {
      Prepare();
      ready_.store(true, std::memory_order_release);
      return;
    }
    if (tree_) {
      tree_->RunSlice();
      return;
    }
    // At most kEntriesPerSlice entries per slice; a false from Step ends the sequential walk.
    if (!cursor_->Step([this](const WalkEntry& e) { return Visit(e); }, kEntriesPerSlice)) ended_ = true;
    // The read buffer holds no file's bytes between slices.
    if (scanner_) scanner_->ReleaseBuffer();
  }

  void Finish() override {
    base::Error err;
    if (tree_) {
      // A true from the tree walk's Finish makes the context's error the result; the sequential
      // walk keeps its own error, or takes the context's when a scan was interrupted.
      if (tree_->Finish()) err = ctx_.Err();
    } else {
      err = walk_err_;
      if (err.ok() && interrupted_) err = ctx_.Err();
    }
    {
      base::MutexLock lk(session_->mu);
      session_->completed = true;
      session_->completedAt = manager_ ? manager_->now() : SteadyClock::now();
      // A stop or a shutdown leaves no note; a time-out does.
      if (!err.ok() && !err.Is(base::ErrKind::kCanceled)) session_->errMsg = err.text();
    }
    // walkDone is set only after the context is cancelled, so a waiter woken by it finds the job's
    // context already released.
    ctx_.Cancel();
    base::MutexLock lk(session_->mu);
    session_->walkDone = true;
    session_->doneCV.NotifyAll();
  }

 private:
  void Prepare() {
    const SearchPlan& plan = *plan_;
    // The ignore filter gets the sandbox check as a callback that accepts a directory only when
    // ValidatePath does.
    ignore_.emplace(NewIgnoreMatcherWithSandbox(
        plan.root, plan.include_ignored, [this](const std::string& dir) { return config_.ValidatePath(dir).ok(); }));
    const bool names = plan.type == "files";
    // The parallel tree walk needs a content search with a compiled expression, more than one
    // worker and a root that is a real directory; name searches always take the sequential walk.
    if (!names && parallel_ > 1 && plan.expr && IsRealDirectory(plan.root)) {
      tree_ = std::make_unique<ContentTreeWalk>(plan, *ignore_, stop_, parallel_, tuning_, *session_,
                                                [this] { scheduler_.Notify(); });
      return;
    }
    cursor_.emplace(plan.root, plan.root_identity);
  }

  // One entry of the sequential walk.
  WalkStep Visit(const WalkEntry& e) {
    const SearchPlan& plan = *plan_;
    // A stop seen between entries ends the walk with the context's error.
    if (stop_.load(std::memory_order_relaxed)) {
      walk_err_ = ctx_.Err();
      return WalkStep::kStop;
    }
    const bool is_dir = e.type == EntryType::kDirectory;
    if (!e.is_root) {
      // Dot-named entries are passed over unless hidden ones are asked for or
      // isSafeEngineeringDotEntry accepts the name; like ignored entries they return kSkipDir,
      // file or directory alike.
      if (!plan.include_hidden && !e.name.empty() && e.name[0] == '.' && !isSafeEngineeringDotEntry(e.name)) {
        return WalkStep::kSkipDir;
      }
      if (ignore_->ShouldIgnore(e.rel, e.name, is_dir)) return WalkStep::kSkipDir;
    }
    // A directory's ignore file is loaded only after the directory itself has passed the filters.
    if (is_dir) ignore_->LoadDirGitignore(e.path);
    if (full_) return WalkStep::kStop;

    // Name searches test every entry, directories included, and record its full path.
    if (plan.type == "files") {
      if (matchFilename(e.name, plan.pattern, plan.ignore_case, plan.name_re.get())) {
        lines_.push_back(e.path);
        full_ = AppendResults(*session_, plan.limit, lines_);
      }
      return WalkStep::kContinue;
    }
    if (e.type != EntryType::kRegular || !plan.expr) return WalkStep::kContinue;
    // filePattern is always matched case-insensitively and without a regular expression.
    if (!plan.file_pattern.empty() && !matchFilename(e.name, plan.file_pattern, true, nullptr)) {
      return WalkStep::kContinue;
    }
    if (!scanner_) scanner_.emplace(plan, tuning_);
    const ScanRoom room = RoomOf(*session_, plan.limit);
    // A stopped scan marks the walk interrupted, so Finish reports the context's error.
    if (scanner_->scan(e.parent.get(), e.name, e.path, room, stop_, &lines_) == ScanEnd::kStopped) {
      interrupted_ = true;
    }
    full_ = AppendResults(*session_, plan.limit, lines_);
    return WalkStep::kContinue;
  }

  const std::shared_ptr<const SearchPlan> plan_;
  const guard::ConfigManager& config_;
  const base::ScopedContext ctx_;
  const SearchTuning tuning_;
  const int parallel_;
  const std::shared_ptr<SearchSession> session_;
  const SearchManager* const manager_;
  base::SliceScheduler& scheduler_;
  std::atomic<bool> stop_{false};
  const base::Context::Registration on_done_;

  // Set by the first slice, before ready_; then read by any thread.
  std::atomic<bool> ready_{false};
  std::optional<IgnoreMatcher> ignore_;
  std::unique_ptr<ContentTreeWalk> tree_;

  // The sequential walk: one slice at a time.
  std::optional<WalkCursor> cursor_;
  std::optional<FileScanner> scanner_;
  ResultLines lines_;
  base::Error walk_err_;
  bool interrupted_ = false;
  bool full_ = false;
  std::atomic<bool> ended_{false};
};

// The note of a page whose search left results out for their bytes.
std::string LeftOutNote(const SearchSession& session) {
  std::string all;
  // Sizes show in whole KiB, rounded down; the all-searches figure appears only when the session
  // shares the manager's budget.
  if (session.budget) all = fmt::format(", and all searches {} KiB", session.budget->Total() / 1024);
  return fmt::format(
      "Note: results left out: a search keeps at most {} KiB of result lines{}; narrow the path, pattern or "
      "filePattern to see the rest\n",
      session.max_result_bytes / 1024, all);
}

std::string RandomHex8() {
  unsigned char bytes[4] = {};
  size_t got = 0;
  // getrandom may return fewer bytes or be interrupted, so the loop repeats until all 4 bytes are
  // filled or a call fails.
  while (got < sizeof(bytes)) {
    const ssize_t n = base::RetryOnEintr([&] { return getrandom(bytes + got, sizeof(bytes) - got, 0); });
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // On failure all 4 bytes are overwritten from std::random_device, so a partial fill is not mixed
  // in.
  if (got < sizeof(bytes)) {
    // No kernel randomness: fall back to the library's generator.
    std::random_device rd;
    uint32_t v = rd();
    memcpy(bytes, &v, sizeof(bytes));
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace

SearchSession::~SearchSession() NO_THREAD_SAFETY_ANALYSIS {
  // The last holder lets go: no other thread can reach the results.
  if (budget && !bytes_given_back) budget->Release(results.Bytes());
}

void SearchSession::GiveBackBytes() {
  base::MutexLock lk(mu);
  // A session without a budget, or one whose bytes were already given back, releases nothing, so
  // the destructor never releases a second time.
  if (!budget || bytes_given_back) return;
  budget->Release(results.Bytes());
  bytes_given_back = true;
}

SearchManager::SearchManager(SearchTuning tuning, NowFn now)
    : tuning_(tuning),
      now_(std::move(now)),
      budget_(std::make_shared<ResultBudget>(AllResultBytesOf(tuning))),
      workers_(WorkerCount(tuning)) {}

SearchManager::~SearchManager() {
  // Sessions are cancelled and their walks awaited before the workers close.
  CloseAll();
  workers_.Close();
}

size_t SearchManager::ResultBytes() const { return ResultBytesOf(tuning_); }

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
  // The waits happen after mu_ is released, each holding only that session's own lock.
  for (auto& s : sessions) {
    base::MutexLock lk(s->mu);
    s->doneCV.Wait(lk, [&s]() REQUIRES(s->mu) { return s->walkDone; });
  }
}

std::string SearchManager::newIdLocked() const {
  for (;;) {
    std::string id = "srch_" + RandomHex8();
    // Retries on a clash with a live id; the caller holds mu_.
    if (searches_.find(id) == searches_.end()) return id;
  }
}

void SearchManager::StartSession(const std::shared_ptr<SearchSession>& session, std::shared_ptr<base::SliceJob> walk) {
  {
    base::WriterLock lk(mu_);
    gcLocked();
    session->ID = newIdLocked();
    searches_.emplace(session->ID, session);
    // A closing manager still registers the session and hands its job to the workers, but
    // cancelled from the start.
    if (closed_) session->cancel();
  }
  // When no worker can take the job, the session is finished here with an error note and walkDone,
  // so waiters still return; the walk never runs.
  if (workers_.Add(std::move(walk))) return;
  session->cancel();
  base::MutexLock slk(session->mu);
  session->completed = true;
  session->completedAt = now();
  session->errMsg = "start search task: no worker thread could be started";
  session->walkDone = true;
  session->doneCV.NotifyAll();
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
    size_t bytes;
  };
  std::vector<Finished> finished;
  std::vector<std::string> expired;
  for (auto& [id, s] : searches_) {
    base::MutexLock slk(s->mu);
    if (!s->completed) continue;
    // Completed sessions older than kFinishedSearchTTL always go; running ones are never collected
    // here.
    if (now - s->completedAt > kFinishedSearchTTL) {
      expired.push_back(id);
    } else {
      finished.push_back(Finished{id, s->completedAt, s->results.Bytes()});
    }
  }
  // Oldest first, so every drop takes the oldest finished session; the first drops are those
  // beyond kMaxFinishedSearches.
  std::stable_sort(finished.begin(), finished.end(), [](const Finished& a, const Finished& b) { return a.at < b.at; });
  size_t drop = finished.size() > kMaxFinishedSearches ? finished.size() - kMaxFinishedSearches : 0;
  // Then the oldest finished ones while the kept bytes leave a new search
  // less than its own bound.
  size_t kept = budget_->Used();
  // kept starts from all bytes the budget counts, running searches included; subtracting through
  // min keeps the unsigned value from wrapping.
  for (size_t i = 0; i < drop; ++i) kept -= std::min(kept, finished[i].bytes);
  const size_t room_needed = std::min(ResultBytes(), budget_->Total());
  // Say the budget totals 4096 KiB and one search may keep 1024 KiB: finished sessions are
  // dropped, oldest first, until kept is at most 3072 KiB or none are left.
  while (drop < finished.size() && kept > budget_->Total() - room_needed) {
    kept -= std::min(kept, finished[drop].bytes);
    ++drop;
  }
  for (size_t i = 0; i < drop; ++i) expired.push_back(finished[i].id);
  for (const std::string& id : expired) {
    auto it = searches_.find(id);
    // The bytes go back to the budget before the entry is erased, even if another caller still
    // holds the session.
    it->second->GiveBackBytes();
    searches_.erase(it);
  }
}

std::string formatSearchPage(const SearchSession& session, int64_t offset, int64_t length) {
  std::string out;
  base::MutexLock lk(session.mu);
  const ResultLines& results = session.results;
  const size_t total = results.size();
  const size_t begin = static_cast<size_t>(std::clamp<int64_t>(offset, 0, static_cast<int64_t>(total)));
  const int64_t len = length < 1 ? kDefaultPageLength : length;
  const size_t want = len >= static_cast<int64_t>(total - begin) ? total : begin + static_cast<size_t>(len);
  size_t end = begin;
  size_t bytes = 0;
  for (; end < want; ++end) {
    const size_t add = results[end].size() + (end > begin ? 1 : 0);
    // The first line of a page always goes in, even past kSearchPageCapBytes; later lines stop at
    // the cap.
    if (end > begin && bytes + add > kSearchPageCapBytes) break;
    bytes += add;
  }
  const bool capped = end < want;
  out.reserve(session.ID.size() + session.errMsg.size() + bytes + 256);
  fmt::format_to(std::back_inserter(out), "Search session: {} | Status: {} | Showing {}-{} of {} match(es)\n",
                 session.ID, session.completed ? "completed" : "in_progress", begin, end, total);
  if (!session.errMsg.empty()) fmt::format_to(std::back_inserter(out), "Note: {}\n", session.errMsg);
  if (session.left_out) out += LeftOutNote(session);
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
  // A pattern with glob characters is tried as a glob, and the regular expression sees the name
  // unlowered; failing both, the pattern is taken as a substring, so an empty pattern matches
  // every name.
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
  SearchPlan planned = PlanSearch(*root, options);
  planned.root_identity = *identity;
  auto plan = std::make_shared<const SearchPlan>(std::move(planned));
  // This session has no budget, so it takes nothing from any manager's shared bytes.
  auto session = std::make_shared<SearchSession>();
  session->max_result_bytes = ResultBytesOf(tuning);
  {
    // A scheduler of its own, destroyed at the end of this block once the walk is done.
    base::SliceScheduler workers(WorkerCount(tuning));
    // The time-out context descends from the caller's, so ending the call ends the search.
    auto job = std::make_shared<SearchJob>(plan, config, base::Context::WithTimeout(ctx, plan->timeout), tuning,
                                           WorkerCount(tuning), session, nullptr, workers);
    if (!workers.Add(job)) {
      // No thread to be had: the walk runs here.
      while (!job->Done()) job->RunSlice();
      job->Finish();
    }
    base::MutexLock lk(session->mu);
    session->doneCV.Wait(lk, [&session]() REQUIRES(session->mu) { return session->walkDone; });
  }
  base::MutexLock lk(session->mu);
  run.results = session->results.Lines();
  run.errMsg = std::move(session->errMsg);
  run.left_out = session->left_out;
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
  session->max_result_bytes = manager.ResultBytes();
  session->budget = manager.Budget();
  // The job owns the search's context; the manager's workers run it.
  auto job = std::make_shared<SearchJob>(plan, config, std::move(search_ctx), manager.tuning(),
                                         WorkerCount(manager.tuning()), session, &manager, manager.Workers());
  // StartSession gives the session an id and hands the job to the workers; from here on the walk
  // may run while this call waits.
  manager.StartSession(session, std::move(job));

  bool call_ended = false;
  {
    // The registration ends with this block, so the callback cannot touch call_ended or the
    // session after the function returns.
    base::Context::Registration on_done = ctx.OnDone([&] {
      base::MutexLock lk(session->mu);
      call_ended = true;
      session->doneCV.NotifyAll();
    });
    base::MutexLock lk(session->mu);
    // Waits at most kFirstPageWait for the walk to finish or the call to end; after that the first
    // page shows the search still in progress.
    session->doneCV.WaitFor(lk, kFirstPageWait,
                            [&]() REQUIRES(session->mu) { return call_ended || session->walkDone; });
  }
  // An ended call returns its error, but the search goes on and stays listed.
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
  // Only cancels: the reply does not wait for the walk, and the session stays readable until it is
  // collected.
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
