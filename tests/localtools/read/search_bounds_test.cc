// What searches keep and what they cost: the byte bounds of one search and
// of all kept searches, the scan of one file that stops at the bound, the
// note that says results were left out, the compact result store, read
// buffers given back, and many searches sharing a few worker threads.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "localtools/read/search.h"
#include "localtools/read/search_content.h"
#include "localtools/read/search_plan.h"
#include "localtools/read/search_results.h"
#include "search_fixture.h"
#include "testutil/task_count.h"
#include "testutil/wait.h"

namespace kelvor::localtools::read {
namespace {

using fixtures::IdOf;
using fixtures::SearchConfig;
using fixtures::SearchTempDir;
using testutil::ResultText;
using namespace std::chrono_literals;

constexpr auto kWaitLimit = 20s;

size_t StoredBytes(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const std::string& l : lines) n += ResultLineBytes(l);
  return n;
}

// The result lines of a page after its header and any note lines.
std::vector<std::string> ResultLinesOf(const std::string& page) {
  std::vector<std::string> out;
  size_t at = page.find('\n');
  while (at != std::string::npos) {
    const size_t next = page.find('\n', at + 1);
    std::string line = page.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (line.rfind("Note: ", 0) != 0 && !(next == std::string::npos && line.empty())) out.push_back(line);
    at = next;
  }
  return out;
}

class SearchBoundsTest : public ::testing::Test {
 protected:
  std::string Start(SearchManager& m, SearchOptions o) {
    auto r = StartSearch(m, cfg_.config(), base::Context::Background(), o);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? IdOf(ResultText(*r)) : "";
  }
  std::string WaitPage(SearchManager& m, const std::string& id) {
    std::string page;
    const bool completed = testutil::WaitUntil(
        [&] {
          auto r = GetMoreSearchResults(m, id, 0, 1 << 30);
          page = r.ok() ? ResultText(*r) : r.error().text();
          return !r.ok() || page.find("| Status: completed |") != std::string::npos;
        },
        kWaitLimit);
    EXPECT_TRUE(completed) << page.substr(0, 200);
    return page;
  }
  SearchOptions Content(std::string pattern) {
    SearchOptions o;
    o.Path = dir_.path();
    o.Pattern = std::move(pattern);
    o.SearchType = "content";
    o.LiteralSearch = true;
    o.MaxResults = 100000000;
    return o;
  }
  // A file of `lines` lines "a".
  std::string Lines(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "a\n";
    return text;
  }

  SearchConfig cfg_;
  SearchTempDir dir_{"w"};
};

// One search keeps at most its byte bound of result lines, whatever its
// result limit: the lines it keeps are the first of the whole result, its
// pages say that the rest were left out, and it ends as at its limit.
TEST_F(SearchBoundsTest, OneSearchKeepsItsByteBoundAndSaysWhatItLeftOut) {
  dir_.Write("a.txt", Lines(2000));
  dir_.Write("b/c.txt", Lines(2000));
  const std::vector<std::string> whole =
      RunSearchSync(cfg_.config(), base::Context::Background(), Content("a"), SearchTuning{1, false}).results;
  ASSERT_EQ(whole.size(), 4000u);

  constexpr size_t kBound = 8192;
  for (int workers : {1, 3}) {
    SCOPED_TRACE(fmt::format("workers {}", workers));
    SearchTuning tuning;
    tuning.workers = workers;
    tuning.result_bytes = kBound;
    SearchManager manager(tuning);
    const std::string page = WaitPage(manager, Start(manager, Content("a")));
    const std::vector<std::string> kept = ResultLinesOf(page);
    EXPECT_LE(StoredBytes(kept), kBound);
    ASSERT_FALSE(kept.empty());
    // The next line would not have fitted.
    EXPECT_GT(StoredBytes(kept) + ResultLineBytes(whole[kept.size()]), kBound);
    EXPECT_EQ(kept, std::vector<std::string>(whole.begin(), whole.begin() + kept.size()));
    EXPECT_NE(page.find(fmt::format("| Showing 0-{} of {} match(es)\n", kept.size(), kept.size())), std::string::npos)
        << page.substr(0, 200);
    const std::string note =
        "\nNote: results left out: a search keeps at most 8 KiB of result lines, and all searches 65536 KiB; "
        "narrow the path, pattern or filePattern to see the rest\n";
    EXPECT_NE(page.find(note), std::string::npos) << page.substr(0, 400);
    EXPECT_EQ(page.find("context deadline"), std::string::npos);
  }

  // Under the bound, pages are as they were: no note.
  SearchTuning roomy;
  roomy.result_bytes = 1 << 20;
  SearchManager manager(roomy);
  const std::string page = WaitPage(manager, Start(manager, Content("a")));
  EXPECT_EQ(page.find("Note:"), std::string::npos);
  EXPECT_EQ(ResultLinesOf(page), whole);
}

// All kept searches share one byte bound: starting a search forgets the
// oldest finished ones until the new one has room for its own bound, and
// the bytes of forgotten searches are given back.
TEST_F(SearchBoundsTest, KeptSearchesShareABoundAndTheOldestFinishedGoFirst) {
  dir_.Write("a.txt", Lines(3000));
  SearchTuning tuning;
  tuning.result_bytes = 10000;
  tuning.all_result_bytes = 25000;
  SearchManager manager(tuning);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(Start(manager, Content("a")));
    WaitPage(manager, ids.back());
    EXPECT_LE(manager.Budget()->Used(), 25000u);
  }
  // Each holds nearly 10000 bytes: two fit beside a new one's room.
  EXPECT_FALSE(GetMoreSearchResults(manager, ids[0], 0, 1).ok());
  EXPECT_FALSE(GetMoreSearchResults(manager, ids[1], 0, 1).ok());
  EXPECT_TRUE(GetMoreSearchResults(manager, ids[2], 0, 1).ok());
  EXPECT_TRUE(GetMoreSearchResults(manager, ids[3], 0, 1).ok());
  EXPECT_GT(manager.Budget()->Used(), 15000u);
}

// Searches running at once share the bound too: together they keep no more
// than it, each refused line marks its search as having left results out,
// and a session gives its bytes back when it goes.
TEST(SearchBudgetTest, RunningSearchesShareTheBound) {
  auto budget = std::make_shared<ResultBudget>(30000);
  std::vector<std::shared_ptr<SearchSession>> sessions;
  size_t total = 0;
  for (int i = 0; i < 3; ++i) {
    auto s = std::make_shared<SearchSession>();
    s->max_result_bytes = 1 << 20;
    s->budget = budget;
    ResultLines lines;
    for (int n = 0; n < 1000; ++n) lines.push_back(fmt::format("/t/f{}.txt:{}: a", i, n));
    EXPECT_TRUE(AppendResults(*s, 100000000, lines)) << "session " << i;
    base::MutexLock lk(s->mu);
    EXPECT_TRUE(s->left_out) << "session " << i;
    EXPECT_LT(s->results.size(), 1000u);
    total += s->results.Bytes();
    sessions.push_back(std::move(s));
  }
  EXPECT_LE(total, 30000u);
  EXPECT_GT(total, 30000u - 64);
  EXPECT_EQ(budget->Used(), total);
  sessions.clear();
  EXPECT_EQ(budget->Used(), 0u);
}

// A file's scan gathers lines only up to its room in bytes, not the whole
// file's matches.
TEST(SearchScanTest, AFileIsScannedNoFurtherThanItsByteRoom) {
  ContentPattern pattern;
  pattern.expr = "a";
  pattern.literal = true;
  pattern.text = "a";
  const std::string data = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "a\n";
    return s;
  }();
  for (bool skip : {false, true}) {
    ContentMatcher matcher(pattern, skip);
    for (int context : {0, 2}) {
      ResultLines out;
      const ScanEnd end = ScanContent(matcher, data, "/t/f", context, ScanRoom{SIZE_MAX, 5000}, nullptr, &out);
      EXPECT_EQ(end, ScanEnd::kCut);
      // The line that reaches the room is the last one gathered.
      ASSERT_FALSE(out.empty());
      EXPECT_GE(out.Bytes(), 5000u);
      EXPECT_LT(out.Bytes() - ResultLineBytes(out[out.size() - 1]), 5000u) << "skip " << skip << " context " << context;
    }
  }
}

// The compact store holds each line once, in order, and counts its bytes;
// spliced stores keep their lines' order and contents.
TEST(SearchResultLinesTest, StoresSplicesAndCountsLines) {
  ResultLines a, b, big;
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    std::string line = fmt::format("/t/a:{}: {}", i, std::string(static_cast<size_t>(i) * 7, 'x'));
    a.push_back(line);
    want.push_back(line);
  }
  b.push_back("");
  want.push_back("");
  const std::string wide(300 << 10, 'w');  // wider than a block
  big.push_back(wide);
  for (int i = 0; i < 3000; ++i) big.push_back(fmt::format("/t/big:{}: y", i));
  std::vector<std::string> big_lines = big.Lines();
  a.Splice(std::move(b));
  a.Splice(std::move(big));
  want.insert(want.end(), big_lines.begin(), big_lines.end());
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(big.empty());
  EXPECT_EQ(a.Lines(), want);
  EXPECT_EQ(a.Bytes(), StoredBytes(want));
  ResultBudget budget(100);
  EXPECT_TRUE(budget.TryTake(60));
  EXPECT_FALSE(budget.TryTake(41));
  EXPECT_TRUE(budget.TryTake(40));
  budget.Release(100);
  EXPECT_EQ(budget.Used(), 0u);
}

// A scanner's read buffer grown by a large file is given back after it.
TEST(SearchScanTest, ReadBufferIsGivenBackAfterALargeFile) {
  SearchTempDir dir;
  std::string text;
  while (text.size() < (2 << 20)) text += std::string(99, 'b') + "\n";
  const std::string big = dir.Write("big.txt", text + "needle\n");
  const std::string small = dir.Write("small.txt", "needle\n");
  SearchOptions o;
  o.Pattern = "needle";
  o.SearchType = "content";
  SearchPlan plan = PlanSearch(dir.path(), o);
  FileScanner scanner(plan, SearchTuning{});
  std::atomic<bool> stop{false};
  ResultLines out;
  EXPECT_EQ(scanner.scan(nullptr, big, big, ScanRoom{100, 1 << 20}, stop, &out), ScanEnd::kDone);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_LE(scanner.BufferCapacity(), kKeptReadBufferBytes);
  EXPECT_EQ(scanner.scan(nullptr, small, small, ScanRoom{100, 1 << 20}, stop, &out), ScanEnd::kDone);
  EXPECT_EQ(out.size(), 2u);
}

// With the bytes that wait for their commit bounded small, files scanned
// ahead are cut short or left to the committing thread, and the results
// are still exactly those of the sequential walk, under a byte bound too.
TEST(SearchParallelBoundsTest, CutAndDeferredFilesGiveTheSequentialResults) {
  SearchConfig cfg;
  SearchTempDir dir;
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 30; ++f) {
      std::string text;
      for (int l = 0; l < (f * 7 + d) % 40; ++l) text += (l % 3 == 0 ? "alpha " : "beta ") + std::to_string(l) + "\n";
      dir.Write(fmt::format("d{}/f{:02}.txt", d, f), text);
    }
  }
  for (size_t bound : {size_t{0}, size_t{3000}, size_t{20000}}) {
    for (int64_t context : {0, 1}) {
      SearchOptions o;
      o.Path = dir.path();
      o.Pattern = "alpha";
      o.SearchType = "content";
      o.ContextLines = context;
      o.MaxResults = int64_t{1} << 40;
      SearchTuning sequential{1, false};
      sequential.result_bytes = bound;
      const SearchRun want = RunSearchSync(cfg.config(), base::Context::Background(), o, sequential);
      ASSERT_FALSE(want.results.empty());
      EXPECT_EQ(want.left_out, bound != 0);
      for (size_t ahead : {size_t{1}, size_t{100}}) {
        SearchTuning t{4, true};
        t.result_bytes = bound;
        t.scan_ahead_bytes = ahead;
        t.pending_bytes = 300;
        const SearchRun got = RunSearchSync(cfg.config(), base::Context::Background(), o, t);
        EXPECT_EQ(got.results, want.results) << "bound " << bound << " context " << context << " ahead " << ahead;
        EXPECT_EQ(got.left_out, want.left_out);
      }
    }
  }
}

// Many searches running at once share the manager's few workers: the
// process gains no more threads than that, a small search started among
// them still finishes, and stopping them ends them all.
TEST_F(SearchBoundsTest, ManySearchesShareAFewWorkers) {
  if (access("/usr", R_OK) != 0) GTEST_SKIP() << "no /usr";
  dir_.Write("small.txt", "needle\n");
  SearchTuning tuning;
  tuning.workers = 3;
  SearchManager manager(tuning);
  // A first search starts the workers (and the process's deadline timer).
  const std::string want = dir_.Path("small.txt") + ":1: needle";
  EXPECT_NE(WaitPage(manager, Start(manager, Content("needle"))).find(want), std::string::npos);
  const int before = testutil::TaskCount();

  SearchOptions slow;
  slow.Path = "/usr";
  slow.Pattern = "kelvor-no-such-text-anywhere";
  slow.SearchType = "content";
  slow.TimeoutMS = 600000;
  // Started by calls that are already cancelled: they answer at once, and
  // their searches go on.
  auto [call, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  for (int i = 0; i < 24; ++i) EXPECT_FALSE(StartSearch(manager, cfg_.config(), call, slow).ok());
  const int during = testutil::TaskCount();
  EXPECT_LE(during, before) << "threads with one search " << before << ", with 25 " << during;

  const std::string page = WaitPage(manager, Start(manager, Content("needle")));
  EXPECT_NE(page.find(want), std::string::npos) << page;
  const std::string list = ResultText(*ListSearches(manager));
  std::vector<std::string> running;
  for (size_t at = list.find("srch_"); at != std::string::npos; at = list.find("\nsrch_", at + 1)) {
    if (list[at] == '\n') ++at;
    const size_t end = list.find('\n', at);
    const std::string line = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find("status=running") != std::string::npos) running.push_back(line.substr(0, 13));
  }
  EXPECT_FALSE(running.empty()) << "the slow searches ended before the small one";

  for (const std::string& id : running) ASSERT_TRUE(StopSearch(manager, id).ok()) << id;
  for (const std::string& id : running) {
    const std::string done = WaitPage(manager, id);
    EXPECT_EQ(done.find("Note:"), std::string::npos) << done.substr(0, 200);
  }
  EXPECT_LE(testutil::TaskCount(), before);
}

}  // namespace
}  // namespace kelvor::localtools::read
