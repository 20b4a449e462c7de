#include "localtools/read/search.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <system_error>

#include "base/ascii.h"
#include "base/cpus.h"
#include "base/gofmt.h"
#include "localtools/guard/config.h"
#include "localtools/read/binary.h"
#include "localtools/read/file_io.h"
#include "localtools/read/glob.h"
#include "localtools/read/ignore.h"
#include "localtools/read/outline.h"
#include "localtools/read/search_content.h"
#include "localtools/read/search_walk.h"

namespace kelvor::localtools::read {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxWorkers = 8;
// Files a content search reads on its walking thread before it starts its
// pool of workers.
constexpr size_t kInlineFiles = 32;

bool HasRegexMeta(std::string_view s) { return s.find_first_of("\\.+*?()|[]{}^$") != std::string_view::npos; }

RE2::Options ExprOptions() {
  RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

// Everything a walk needs, fixed when the search starts.
struct SearchPlan {
  std::string root;
  std::string type;
  std::string pattern;
  std::string file_pattern;
  bool ignore_case = false;
  bool include_hidden = false;
  bool include_ignored = false;
  size_t context_lines = 0;
  size_t limit = 0;
  SteadyClock::duration timeout{};
  // The expression; absent for a name glob (and when nothing compiles).
  std::optional<ContentPattern> expr;
  std::shared_ptr<const RE2> name_re;  // the expression, for name tests
};

SearchPlan PlanSearch(const std::string& root, const SearchOptions& o) {
  SearchPlan plan;
  plan.root = root;
  plan.type = o.SearchType.empty() ? "files" : o.SearchType;
  plan.pattern = o.Pattern;
  plan.file_pattern = o.FilePattern;
  plan.ignore_case = o.IgnoreCase;
  plan.include_hidden = o.IncludeHidden;
  plan.include_ignored = o.IncludeIgnored;
  plan.context_lines = static_cast<size_t>(std::clamp<int64_t>(o.ContextLines, 0, kMaxContextLines));
  plan.limit = static_cast<size_t>(o.MaxResults <= 0 ? kDefaultSearchResults : o.MaxResults);
  plan.timeout = o.TimeoutMS < 1 ? SteadyClock::duration(kDefaultSearchTimeout)
                                 : SteadyClock::duration(std::chrono::milliseconds(
                                       std::min<int64_t>(o.TimeoutMS, int64_t{1} << 40)));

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
  expr.literal = literal && !o.IgnoreCase;
  expr.text = o.Pattern;
  plan.expr = std::move(expr);
  plan.name_re = std::move(re);
  return plan;
}

// Appends committed result lines to the session, never past the limit.
// Returns how many results the session then holds.
size_t AppendResults(SearchSession& session, size_t limit, std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> lk(session.mu);
  for (std::string& line : lines) {
    if (session.results.size() >= limit) break;
    session.results.push_back(std::move(line));
  }
  return session.results.size();
}

size_t ResultCount(const SearchSession& session) {
  std::lock_guard<std::mutex> lk(session.mu);
  return session.results.size();
}

// Reads and matches files for one thread, reusing its buffer.
class FileScanner {
 public:
  FileScanner(const SearchPlan& plan, const SearchTuning& tuning)
      : plan_(plan), matcher_(*plan.expr, tuning.skip_lines) {}

  // Appends the result lines of one file, at most `max_lines`. Returns
  // false when `stop` interrupted the scan.
  bool scan(const WalkDir* dir, const std::string& name, const std::string& path, size_t max_lines,
            const std::atomic<bool>& stop, std::vector<std::string>* out) {
    if (stop.load(std::memory_order_relaxed)) return false;
    struct stat st {};
    base::UniqueFd fd = openRegularNoFollow(dir, dir ? name : path, &st);
    if (!fd.ok() || st.st_size > kMaxContentFileBytes) return true;
    // One read takes the whole file; the binary test sees only its sample.
    if (buf_.readAll(fd.get(), kMaxContentFileBytes, static_cast<size_t>(st.st_size)) != 0) return true;
    if (isLikelyBinary(buf_.view().substr(0, kContentSampleBytes))) return true;
    return scanContent(matcher_, buf_.view(), path, static_cast<int>(plan_.context_lines), max_lines, &stop, out);
  }

 private:
  const SearchPlan& plan_;
  ContentMatcher matcher_;
  ReadBuffer buf_;
};

// Content reading on worker threads. The walk is the only producer: it puts
// each file into the next slot of a ring and publishes it with one atomic
// store; workers claim slots in ring order with a compare-and-swap, scan the
// file and mark the slot done; the walk commits done slots to the session
// strictly in ring order as it goes, and when the ring is full (or the walk
// has ended) it scans files itself until the oldest slot is done. No lock is
// taken per file: the mutex and condition variables only serve threads that
// have nothing to do.
class ContentPipeline {
 public:
  ContentPipeline(const SearchPlan& plan, const SearchTuning& tuning, SearchSession& session,
                  const std::atomic<bool>& stop, int workers)
      : plan_(plan), tuning_(tuning), session_(session), stop_(stop),
        slots_(static_cast<size_t>(workers) * kSlotsPerWorker), committed_results_(ResultCount(session)) {
    for (int i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this] { workerLoop(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  ~ContentPipeline() { finish(); }

  // False when no worker thread could be started: the caller reads the
  // files itself.
  bool running() const { return !threads_.empty(); }

  // Queues one file, committing what is done on the way. False once the
  // results are full or the search was stopped.
  bool submit(std::shared_ptr<const WalkDir> dir, std::string name, std::string path) {
    commitDone();
    while (!full() && !stopped() && published_ - committed_ == slots_.size()) {
      if (!claimAndScan(walkerScanner())) waitForOldest();
      commitDone();
    }
    if (full() || stopped()) return false;
    Slot& slot = slotAt(published_);
    slot.dir = std::move(dir);
    slot.name = std::move(name);
    slot.path = std::move(path);
    slot.done.store(false, std::memory_order_relaxed);
    published_pub_.store(++published_, std::memory_order_seq_cst);
    // A sleeping worker is woken once a few files wait, not for each file:
    // a wake-up costs more than reading a small file.
    if (sleepers_.load(std::memory_order_seq_cst) > 0 &&
        published_ - claimed_.load(std::memory_order_relaxed) >= kWakeBacklog) {
      wake(false);
    }
    return !full() && !stopped();
  }

  // No more files: reads and commits (or drops) every queued file, then
  // ends the workers.
  void finish() {
    if (finished_) return;
    finished_ = true;
    wake(true);
    while (committed_ < published_) {
      if (!claimAndScan(walkerScanner())) waitForOldest();
      commitDone();
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  bool full() const { return full_.load(std::memory_order_relaxed); }
  bool interrupted() const { return interrupted_.load(); }

 private:
  struct Slot {
    std::shared_ptr<const WalkDir> dir;
    std::string name;
    std::string path;
    std::vector<std::string> lines;
    std::atomic<bool> done{true};
  };
  // Ring slots per worker: room for the walk to run ahead of a slow file.
  static constexpr size_t kSlotsPerWorker = 128;
  // Files waiting unclaimed before a sleeping worker is woken.
  static constexpr uint64_t kWakeBacklog = 4;

  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  Slot& slotAt(uint64_t seq) { return slots_[seq % slots_.size()]; }

  FileScanner& walkerScanner() {
    if (!walker_scanner_) walker_scanner_.emplace(plan_, tuning_);
    return *walker_scanner_;
  }

  // Claims the oldest unclaimed file and scans it; false when none waits.
  bool claimAndScan(FileScanner& scanner) {
    uint64_t seq = claimed_.load(std::memory_order_relaxed);
    do {
      if (seq >= published_pub_.load(std::memory_order_acquire)) return false;
    } while (!claimed_.compare_exchange_weak(seq, seq + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    Slot& slot = slotAt(seq);
    const size_t committed = committed_results_.load(std::memory_order_relaxed);
    const size_t room = plan_.limit > committed ? plan_.limit - committed : 0;
    if (!full() && room > 0 && !stopped()) {
      if (!scanner.scan(slot.dir.get(), slot.name, slot.path, room, stop_, &slot.lines)) interrupted_ = true;
    }
    slot.dir.reset();
    slot.done.store(true, std::memory_order_seq_cst);
    if (walker_waiting_.load(std::memory_order_seq_cst)) {
      std::lock_guard<std::mutex> lk(mu_);
      oldest_cv_.notify_one();
    }
    return true;
  }

  // Commits the done files at the head of the ring, in order (the walk's
  // thread only).
  void commitDone() {
    while (committed_ < published_) {
      Slot& slot = slotAt(committed_);
      if (!slot.done.load(std::memory_order_acquire)) break;
      if (!full() && !slot.lines.empty()) {
        const size_t count = AppendResults(session_, plan_.limit, slot.lines);
        committed_results_.store(count, std::memory_order_relaxed);
        if (count >= plan_.limit) full_ = true;
      }
      slot.lines.clear();
      ++committed_;
    }
  }

  // Waits until the oldest queued file, claimed by a worker, is done.
  void waitForOldest() {
    Slot& slot = slotAt(committed_);
    std::unique_lock<std::mutex> lk(mu_);
    walker_waiting_.store(true, std::memory_order_seq_cst);
    while (!slot.done.load(std::memory_order_seq_cst)) oldest_cv_.wait(lk);
    walker_waiting_.store(false, std::memory_order_relaxed);
  }

  void wake(bool all) {
    {
      std::lock_guard<std::mutex> lk(mu_);
    }
    if (all) {
      work_cv_.notify_all();
    } else {
      work_cv_.notify_one();
    }
  }

  void workerLoop() {
    FileScanner scanner(plan_, tuning_);
    for (;;) {
      if (claimAndScan(scanner)) continue;
      std::unique_lock<std::mutex> lk(mu_);
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      while (!closed_ && claimed_.load(std::memory_order_relaxed) >= published_pub_.load(std::memory_order_seq_cst)) {
        work_cv_.wait(lk);
      }
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
      if (closed_) return;
    }
  }

  const SearchPlan& plan_;
  const SearchTuning& tuning_;
  SearchSession& session_;
  const std::atomic<bool>& stop_;
  std::vector<Slot> slots_;

  // The walk's own: files published and committed, its scanner.
  uint64_t published_ = 0;
  uint64_t committed_ = 0;
  std::optional<FileScanner> walker_scanner_;
  bool finished_ = false;

  std::atomic<uint64_t> published_pub_{0};  // published_, for the workers
  std::atomic<uint64_t> claimed_{0};
  std::atomic<size_t> committed_results_;
  std::atomic<bool> full_{false};
  std::atomic<bool> interrupted_{false};

  // Only for threads that wait: workers without work, the walk for a file.
  std::mutex mu_;
  std::condition_variable work_cv_, oldest_cv_;
  std::atomic<int> sleepers_{0};
  std::atomic<bool> walker_waiting_{false};
  bool closed_ = false;  // under mu_
  std::vector<std::thread> threads_;
};

int WorkerCount(const SearchTuning& tuning) {
  if (tuning.workers > 0) return std::min(tuning.workers, 64);
  // The CPUs this process may use, not the machine's: under taskset or a
  // CPU set, more threads would only take turns.
  return std::clamp(base::UsableCPUs(), 1, kMaxWorkers);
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
  // The first files are read right here: a small tree is done before a
  // pool of threads would have started. Without any worker thread, all are.
  std::optional<ContentPipeline> pipeline;
  std::optional<FileScanner> inline_scanner;
  size_t inline_files = 0;
  bool pool_tried = workers <= 1;

  base::Error walk_err;
  bool interrupted = false;
  walkTree(plan.root, [&](const WalkEntry& e) {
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
    if (pipeline ? pipeline->full() : ResultCount(session) >= plan.limit) return WalkStep::kStop;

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
    if (!pool_tried && inline_files >= kInlineFiles) {
      pool_tried = true;
      pipeline.emplace(plan, tuning, session, stop, workers);
      if (!pipeline->running()) pipeline.reset();
    }
    if (pipeline) {
      if (!pipeline->submit(e.parent, e.name, e.path) && pipeline->full()) return WalkStep::kStop;
      return WalkStep::kContinue;
    }
    if (!inline_scanner) inline_scanner.emplace(plan, tuning);
    ++inline_files;
    size_t count = ResultCount(session);
    std::vector<std::string> lines;
    if (!inline_scanner->scan(e.parent.get(), e.name, e.path, plan.limit - count, stop, &lines)) interrupted = true;
    AppendResults(session, plan.limit, lines);
    return WalkStep::kContinue;
  });
  if (pipeline) {
    pipeline->finish();
    interrupted = interrupted || pipeline->interrupted();
  }
  if (walk_err.ok() && interrupted) walk_err = ctx.Err();
  return walk_err;
}

// Runs the walk of `session` and records its end.
void RunAndComplete(const SearchPlan& plan, const guard::ConfigManager& config, const base::Context& ctx,
                    const SearchTuning& tuning, SearchSession& session, const SearchManager* manager) {
  base::Error err = runSearchWalk(plan, config, ctx, tuning, session);
  std::lock_guard<std::mutex> lk(session.mu);
  session.completed = true;
  session.completedAt = manager ? manager->now() : SteadyClock::now();
  // A stop or a shutdown leaves no note; a time-out does.
  if (err && !err.Is(base::ErrKind::kCanceled)) session.errMsg = err.text();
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

void SearchSession::joinWalker() {
  std::lock_guard<std::mutex> lk(joinMu);
  if (walker.joinable()) walker.join();
}

SearchManager::SearchManager(SearchTuning tuning, NowFn now) : tuning_(tuning), now_(std::move(now)) {}

SearchManager::~SearchManager() { CloseAll(); }

void SearchManager::CloseAll() {
  std::vector<std::shared_ptr<SearchSession>> sessions;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    closed_ = true;
    for (auto& [id, s] : searches_) {
      s->cancel();
      sessions.push_back(s);
    }
  }
  for (auto& s : sessions) s->joinWalker();
}

std::string SearchManager::newIdLocked() const {
  for (;;) {
    std::string id = "srch_" + RandomHex8();
    if (searches_.find(id) == searches_.end()) return id;
  }
}

void SearchManager::registerSession(const std::shared_ptr<SearchSession>& session) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  gcLocked();
  session->ID = newIdLocked();
  searches_.emplace(session->ID, session);
  if (closed_) session->cancel();
}

std::shared_ptr<SearchSession> SearchManager::find(std::string_view id) const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  auto it = searches_.find(id);
  return it == searches_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<SearchSession>> SearchManager::collectAndList() {
  std::unique_lock<std::shared_mutex> lk(mu_);
  gcLocked();
  std::vector<std::shared_ptr<SearchSession>> out;
  for (auto& [id, s] : searches_) out.push_back(s);
  return out;
}

std::chrono::steady_clock::time_point SearchManager::now() const {
  return now_ ? now_() : SteadyClock::now();
}

void SearchManager::gcLocked() {
  SteadyClock::time_point now = this->now();
  struct Finished {
    std::string id;
    SteadyClock::time_point at;
  };
  std::vector<Finished> finished;
  std::vector<std::string> expired;
  for (auto& [id, s] : searches_) {
    std::lock_guard<std::mutex> slk(s->mu);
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
    it->second->joinWalker();
    searches_.erase(it);
  }
}

std::string formatSearchPage(const SearchSession& session, int64_t offset, int64_t length) {
  std::vector<std::string> lines;
  bool completed;
  std::string err;
  size_t total, begin, end;
  {
    std::lock_guard<std::mutex> lk(session.mu);
    completed = session.completed;
    err = session.errMsg;
    total = session.results.size();
    begin = static_cast<size_t>(std::clamp<int64_t>(offset, 0, static_cast<int64_t>(total)));
    int64_t len = length < 1 ? kDefaultPageLength : length;
    end = len >= static_cast<int64_t>(total - begin) ? total : begin + static_cast<size_t>(len);
    lines.assign(session.results.begin() + begin, session.results.begin() + end);
  }
  std::string out = fmt::format("Search session: {} | Status: {} | Showing {}-{} of {} match(es)\n", session.ID,
                                completed ? "completed" : "in_progress", begin, end, total);
  if (!err.empty()) out += fmt::format("Note: {}\n", err);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool matchFilename(std::string_view name, std::string_view pattern, bool ignore_case, const RE2* expr) {
  std::string n(name), p(pattern);
  if (ignore_case) {
    n = base::LowerASCII(n);
    p = base::LowerASCII(p);
  }
  if (p.find_first_of("*?[]") != std::string::npos && GlobMatch(p, n)) return true;
  if (expr != nullptr && RE2::PartialMatch(name, *expr)) return true;
  return n.find(p) != std::string::npos;
}

SearchRun runSearchSync(const guard::ConfigManager& config, const base::Context& ctx, const SearchOptions& options,
                        const SearchTuning& tuning) {
  SearchRun run;
  base::Result<std::string> root = config.ValidatePath(options.Path);
  if (!root.ok()) {
    run.errMsg = root.error().text();
    return run;
  }
  SearchPlan plan = PlanSearch(*root, options);
  auto [search_ctx, cancel] = base::Context::WithTimeout(ctx, plan.timeout);
  SearchSession session;
  RunAndComplete(plan, config, search_ctx, tuning, session, nullptr);
  cancel();
  run.results = std::move(session.results);
  run.errMsg = std::move(session.errMsg);
  return run;
}

base::Result<mcp::CallToolResult> StartSearch(SearchManager& manager, const guard::ConfigManager& config,
                                              const base::Context& ctx, const SearchOptions& options) {
  base::Result<std::string> root = config.ValidatePath(options.Path);
  if (!root.ok()) return root.error();
  auto plan = std::make_shared<const SearchPlan>(PlanSearch(*root, options));

  // The search outlives the call: its context does not descend from the call's.
  auto [search_ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), plan->timeout);
  auto session = std::make_shared<SearchSession>();
  session->RootPath = plan->root;
  session->Pattern = options.Pattern;
  session->SearchType = plan->type;
  session->StartedAt = base::Now();
  session->cancel = cancel;

  {
    std::lock_guard<std::mutex> lk(session->joinMu);
    SearchSession* s = session.get();
    const SearchManager* m = &manager;
    try {
      // The manager joins this thread before the session goes away.
      session->walker = std::thread([plan, &config, search_ctx = search_ctx, cancel = cancel, s, m] {
        RunAndComplete(*plan, config, search_ctx, m->tuning(), *s, m);
        cancel();
        std::lock_guard<std::mutex> slk(s->mu);
        s->walkDone = true;
        s->doneCV.notify_all();
      });
    } catch (const std::system_error& e) {
      cancel();
      std::lock_guard<std::mutex> slk(session->mu);
      session->completed = true;
      session->completedAt = manager.now();
      session->errMsg = std::string("start search task: ") + e.what();
      session->walkDone = true;
    }
  }
  manager.registerSession(session);

  bool call_ended = false;
  {
    base::Context::Registration on_done = ctx.OnDone([&] {
      std::lock_guard<std::mutex> lk(session->mu);
      call_ended = true;
      session->doneCV.notify_all();
    });
    std::unique_lock<std::mutex> lk(session->mu);
    session->doneCV.wait_for(lk, kFirstPageWait, [&] { return call_ended || session->walkDone; });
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
  std::vector<std::shared_ptr<SearchSession>> sessions = manager.collectAndList();
  if (sessions.empty()) return mcp::TextResult("No search sessions.");
  std::string out;
  for (const auto& s : sessions) {
    bool completed;
    size_t count;
    {
      std::lock_guard<std::mutex> lk(s->mu);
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
