// Background searches: `start_search` walks a directory tree in the
// background, matching file names or file contents, and returns the first
// page of what it found within 400 ms; the search goes on after the call and its
// result lines stay in memory, paged by `get_more_search_results`, cancelled
// by `stop_search` and listed by `list_searches`. Finished searches are
// forgotten after 15 minutes, or earlier when more than 32 finished ones
// exist or their results take the room a new search needs.
//
// Every search of a manager runs on one set of worker threads (one per
// usable CPU, at most 8), a short slice at a time and the searches in turn,
// so that many searches cost the threads and buffers of a few. A content
// search of a directory tree lists directories and reads files in slices
// that several workers may run at once (search_tree.h) and commits each
// file's result lines strictly in the order of the sequential walk, so the
// results are exactly those of a sequential walk; with one usable CPU the
// walk reads the files in turn.
//
// What a search keeps is bounded in bytes as well as by its result limit:
// kSearchResultBytes of result lines per search and kAllSearchResultBytes
// for all kept searches together. A search that reaches either bound ends
// as at its result limit, and its pages say that results were left out. To
// make room for a new search, the oldest finished searches are forgotten.
//
// SearchManager is safe for concurrent use. Its read-write lock guards the
// map of sessions and is always taken before a session's own lock; a walk
// takes only its session's lock, once per committed file or name. CloseAll
// (and the destructor) cancel every search and wait for the walks to end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/mutex.h"
#include "base/slice_scheduler.h"
#include "localtools/read/search_results.h"
#include "mcp/types.h"

namespace re2 {
class RE2;
}

namespace kelvor::localtools::guard {
class ConfigManager;
}

namespace kelvor::localtools::read {

// The start_search arguments (the handler copies them field for field).
struct SearchOptions {
  std::string Path;         // root directory of the walk
  std::string Pattern;      // file-name glob, expression or text
  std::string SearchType;   // "files" (the default when empty) or "content"; other values search contents
  std::string FilePattern;  // content searches: case-insensitive name glob or substring
  bool IgnoreCase = false;
  bool IncludeHidden = false;
  bool IncludeIgnored = false;
  bool LiteralSearch = false;
  int64_t ContextLines = 0;  // clamped to 0..5
  int64_t MaxResults = 0;    // 0 or less: 500; no upper limit
  int64_t TimeoutMS = 0;     // below 1: 30 s
};

// Limits and defaults of the searches.
inline constexpr auto kFirstPageWait = std::chrono::milliseconds(400);
inline constexpr int64_t kDefaultPageLength = 100;
inline constexpr int64_t kDefaultSearchResults = 500;
inline constexpr int64_t kMaxContextLines = 5;
inline constexpr auto kDefaultSearchTimeout = std::chrono::seconds(30);
inline constexpr int64_t kMaxContentFileBytes = 10 << 20;
inline constexpr size_t kContentSampleBytes = 512;
inline constexpr auto kFinishedSearchTTL = std::chrono::seconds(900);
// Bytes of result lines one page holds at most (its first line always):
// even with JSON's six-byte escapes a page's answer stays well under the
// 10 MiB that MCP clients accept for one message. A page cut here ends with
// a notice that names the offset to continue from.
inline constexpr size_t kSearchPageCapBytes = 1 << 20;
inline constexpr size_t kMaxFinishedSearches = 32;
// Bytes of result lines (ResultLineBytes) that one search keeps at most,
// and that all kept searches of a manager keep together.
inline constexpr size_t kSearchResultBytes = 32 << 20;
inline constexpr size_t kAllSearchResultBytes = 64 << 20;

// How a search uses the machine; the defaults suit the server.
struct SearchTuning {
  // Worker threads shared by the searches: 0 means min(usable CPUs, 8); 1
  // walks each tree and reads its files in turn.
  int workers = 0;
  // Whether a file's lines that cannot match may be skipped without being
  // tested one by one.
  bool skip_lines = true;
  // Bytes of result lines one search keeps, and all searches together: 0
  // means kSearchResultBytes and kAllSearchResultBytes (tests shrink them).
  size_t result_bytes = 0;
  size_t all_result_bytes = 0;
  // A content walk's bytes of lines that one file scanned ahead of the
  // commit gathers, and that wait for their commit: 0 means the defaults
  // of search_tree.h (tests shrink them).
  size_t scan_ahead_bytes = 0;
  size_t pending_bytes = 0;
};

// One background search. The fields above `mu` are set before the session
// is registered and never change; the rest is guarded by `mu`.
struct SearchSession {
  SearchSession() = default;
  // Gives the bytes of its results back to the budget, unless
  // GiveBackBytes already did.
  ~SearchSession();
  SearchSession(const SearchSession&) = delete;
  SearchSession& operator=(const SearchSession&) = delete;

  std::string ID;
  std::string RootPath;
  std::string Pattern;
  std::string SearchType;
  base::SysTime StartedAt;
  base::CancelFunc cancel;
  size_t max_result_bytes = kSearchResultBytes;
  // The bytes all kept searches share; null for none.
  std::shared_ptr<ResultBudget> budget;

  // Gives the bytes of the finished search's results back to the budget at
  // once, when the manager forgets it: another holder (the walk's job on
  // its way out, a page being written) may keep the session a while longer,
  // and the next search must not find the budget still spent on it.
  void GiveBackBytes();

  mutable base::Mutex mu;
  ResultLines results GUARDED_BY(mu);
  bool bytes_given_back GUARDED_BY(mu) = false;
  bool left_out GUARDED_BY(mu) = false;  // a result line was refused for its bytes
  bool completed GUARDED_BY(mu) = false;
  std::chrono::steady_clock::time_point completedAt GUARDED_BY(mu);
  std::string errMsg GUARDED_BY(mu);
  bool walkDone GUARDED_BY(mu) = false;  // the walk has finished (context released)
  base::CondVar doneCV;
};

// Outcome of one walk run to its end on the calling thread.
struct SearchRun {
  std::vector<std::string> results;
  std::string errMsg;
  bool left_out = false;
};

class SearchManager {
 public:
  using NowFn = std::function<std::chrono::steady_clock::time_point()>;

  SearchManager() : SearchManager(SearchTuning{}) {}
  // `now` replaces the clock that ages finished searches (tests).
  explicit SearchManager(SearchTuning tuning, NowFn now = nullptr);
  ~SearchManager();
  SearchManager(const SearchManager&) = delete;
  SearchManager& operator=(const SearchManager&) = delete;

  // Cancels every search and waits for their walks to end. Searches started
  // afterwards are cancelled as soon as they are registered.
  void CloseAll();

  const SearchTuning& tuning() const { return tuning_; }
  // The clock that ages finished searches.
  std::chrono::steady_clock::time_point now() const;

  // Registers a session under a fresh random id (written into it), after
  // collecting expired finished sessions and making room for its bytes,
  // and starts its walk on the workers.
  void StartSession(const std::shared_ptr<SearchSession>& session, std::shared_ptr<base::SliceJob> walk);
  // The session with this id, or null.
  std::shared_ptr<SearchSession> find(std::string_view id) const;
  // Every session, for listing (after collecting expired ones).
  std::vector<std::shared_ptr<SearchSession>> CollectAndList();

  // The bounds a new session keeps its results within.
  size_t ResultBytes() const;
  const std::shared_ptr<ResultBudget>& Budget() const { return budget_; }
  // The workers' scheduler (tests count its threads).
  base::SliceScheduler& Workers() { return workers_; }

 private:
  // Drops finished sessions older than the time to live, then the oldest
  // finished ones beyond the most recent kMaxFinishedSearches, then the
  // oldest finished ones while the kept bytes leave no room for a new
  // search's. Caller holds mu_ for writing.
  void gcLocked() REQUIRES(mu_);
  std::string newIdLocked() const REQUIRES_SHARED(mu_);

  const SearchTuning tuning_;
  const NowFn now_;
  const std::shared_ptr<ResultBudget> budget_;
  mutable base::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<SearchSession>, std::less<>> searches_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  // Declared last: closed first, while everything its jobs use is there.
  base::SliceScheduler workers_;
};

// The page [offset, offset + length) of a session's results with its header
// line (length below 1: 100), cut short at kSearchPageCapBytes.
std::string formatSearchPage(const SearchSession& session, int64_t offset, int64_t length);

// Whether a file name matches a search pattern: a shell glob when the
// pattern holds a glob character, else (or when the glob fails) the
// expression, or else a plain substring; `ignore_case` compares both
// lower-cased (the expression sees the name as it is).
bool matchFilename(std::string_view name, std::string_view pattern, bool ignore_case, const re2::RE2* expr);

// Runs one search walk to its end on the calling thread (and its workers)
// under `ctx`, as a background search would: used by the benchmark and
// tests. The sandbox check of `options.Path` is the caller's.
SearchRun RunSearchSync(const guard::ConfigManager& config, const base::Context& ctx, const SearchOptions& options,
                        const SearchTuning& tuning);

// The four search tools.
base::Result<mcp::CallToolResult> StartSearch(SearchManager& manager, const guard::ConfigManager& config,
                                              const base::Context& ctx, const SearchOptions& options);
base::Result<mcp::CallToolResult> GetMoreSearchResults(SearchManager& manager, std::string_view session_id,
                                                       int64_t offset, int64_t length);
base::Result<mcp::CallToolResult> StopSearch(SearchManager& manager, std::string_view session_id);
base::Result<mcp::CallToolResult> ListSearches(SearchManager& manager);

}  // namespace kelvor::localtools::read
