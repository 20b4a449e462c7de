// Background searches: name and content matching, context lines and their
// separators, the result cap, paging, stopping, the collector, shutdown, and
// parallel content reading that returns exactly the sequential results.
#include "localtools/read/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "localtools/read/search_content.h"
#include "localtools/read/search_walk.h"
#include "search_fixture.h"
#include "testutil/wait.h"

namespace kelvor::localtools::read {
namespace {

using fixtures::IdOf;
using fixtures::SearchConfig;
using fixtures::SearchTempDir;
using testutil::ResultText;
using namespace std::chrono_literals;

// Upper bound on every WaitUntil poll in this file, so a search that never reports completion
// fails its test after 20 seconds instead of hanging the run.
constexpr auto kWaitLimit = 20s;

// The result lines of a page (after its header and note).
std::vector<std::string> LinesOf(const std::string& page) {
  // Drops the header line, then at most one "Note: " line directly after it, and splits the rest
  // on line ends; for "H\nNote: x\na\nb" the result is {"a", "b"}.
  std::vector<std::string> out;
  size_t nl = page.find('\n');
  if (nl == std::string::npos) return out;
  std::string rest = page.substr(nl + 1);
  if (rest.rfind("Note: ", 0) == 0) {
    nl = rest.find('\n');
    rest = nl == std::string::npos ? "" : rest.substr(nl + 1);
  }
  // A page that is a header alone, such as "…match(es)\n" for an offset past the end, gives no
  // lines rather than one empty line.
  if (rest.empty()) return out;
  size_t start = 0;
  // Empty pieces between two line ends are kept, so an empty result line stays in place and counts
  // toward the number of lines.
  for (;;) {
    size_t next = rest.find('\n', start);
    out.push_back(rest.substr(start, next == std::string::npos ? std::string::npos : next - start));
    if (next == std::string::npos) return out;
    start = next + 1;
  }
}

// Members are destroyed in reverse order, so manager_ goes before dir_ and cfg_, and the tree
// stays on disk for as long as any search of the manager can read it.
class SearchTest : public ::testing::Test {
 protected:
  // Starts a search and returns its id.
  std::string Start(SearchOptions o) {
    // Uses the background context so the call is never cancelled; on failure the EXPECT records
    // the error and the id is empty, which makes later lookups fail rather than crash.
    auto r = StartSearch(manager_, cfg_.config(), base::Context::Background(), o);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? IdOf(ResultText(*r)) : "";
  }
  // The whole page once the search has completed.
  std::string WaitPage(const std::string& id, int64_t offset = 0, int64_t length = 1 << 30) {
    std::string page;
    bool failed = false;
    // Polls until the header reports completion; an error also ends the wait, so a lost session
    // fails at once instead of waiting the full limit.
    const bool completed = testutil::WaitUntil(
        [&] {
          auto r = GetMoreSearchResults(manager_, id, offset, length);
          EXPECT_TRUE(r.ok()) << r.error().text();
          failed = !r.ok();
          page = r.ok() ? ResultText(*r) : "";
          return failed || page.find("| Status: completed |") != std::string::npos;
        },
        kWaitLimit);
    // Shows at most the first 200 characters of the last page seen, enough for its header and
    // first lines.
    if (!completed) ADD_FAILURE() << "search " << id << " did not complete: " << page.substr(0, 200);
    return page;
  }
  // Start, wait and split in one step: the result lines of the finished search, in the order the
  // page lists them.
  std::vector<std::string> Results(SearchOptions o) { return LinesOf(WaitPage(Start(std::move(o)))); }

  // Leaves SearchType at its default, which the listing in IdsAreRandomAndListed shows as a name
  // search ("type=files").
  SearchOptions Files(std::string pattern) {
    SearchOptions o;
    o.Path = dir_.path();
    o.Pattern = std::move(pattern);
    return o;
  }
  SearchOptions Content(std::string pattern) {
    SearchOptions o = Files(std::move(pattern));
    o.SearchType = "content";
    return o;
  }

  SearchConfig cfg_;  // outlives the manager, whose walks use it
  SearchTempDir dir_{"w"};
  SearchManager manager_;
};

// Expected lists follow the walk order the cases show: the root first, then each directory's
// entries in byte order (upper case before lower, so README.md before docs), with a directory's
// contents right after the directory itself.
TEST_F(SearchTest, FileNameMatching) {
  dir_.Write("main.go", "");
  dir_.Write("src/util.go", "");
  dir_.Write("src/go_notes.txt", "");
  dir_.Write("README.md", "");
  // An empty directory, matched only by name patterns, never by content.
  dir_.Mkdir("docs");
  const std::string root = dir_.path();
  struct Case {
    std::string name;
    SearchOptions options;
    std::vector<std::string> want;
  };
  // "^util" matches src/util.go, so the expression is tested against the entry's own name; the
  // full path never begins with "util".
  SearchOptions caret = Files("^util");
  SearchOptions upper = Files("readme");
  upper.IgnoreCase = true;
  // A literal "." keeps only names holding a dot; the root "w" and the directories src and docs
  // have none.
  SearchOptions dotted = Files(".");
  dotted.LiteralSearch = true;
  // As an expression the dot matches the "o" of "docs"; no file name fits d?cs.
  SearchOptions regex_dot = Files("d.cs");
  // The root's name is "w", from dir_{"w"}; no other entry's name contains a w, so the root alone
  // matches.
  SearchOptions root_name = Files(std::filesystem::path(root).filename().string());
  const std::vector<Case> cases = {
      {"glob uses no expression", Files("*.go"), {root + "/main.go", root + "/src/util.go"}},
      {"plain word is an expression and a substring",
       Files("go"),
       {root + "/main.go", root + "/src/go_notes.txt", root + "/src/util.go"}},
      {"anchored expression", caret, {root + "/src/util.go"}},
      {"case-insensitive", upper, {root + "/README.md"}},
      {"literal dot",
       dotted,
       {root + "/README.md", root + "/main.go", root + "/src/go_notes.txt", root + "/src/util.go"}},
      {"expression dot matches any character, directories too", regex_dot, {root + "/docs"}},
      {"empty pattern matches every entry, the root first",
       Files(""),
       {root, root + "/README.md", root + "/docs", root + "/main.go", root + "/src", root + "/src/go_notes.txt",
        root + "/src/util.go"}},
      {"the root's own name is tested", root_name, {root}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Results(c.options), c.want) << c.name;
  }
}

// Result lines take the form "path:line: text", with line numbers counted from 1.
TEST_F(SearchTest, ContentMatchingForms) {
  dir_.Write("a.txt", "call foo(1)\nfoo bar\nfile.name\nfilexname\n");
  const std::string a = dir_.Path("a.txt");
  struct Case {
    std::string name;
    SearchOptions options;
    std::vector<std::string> want;
  };
  SearchOptions literal = Content("file.name");
  literal.LiteralSearch = true;
  // As a content expression "f*o" would match every line holding an "o", so the empty result shows
  // that this type does not search contents as "content" does.
  SearchOptions glob_like = Content("f*o");
  glob_like.SearchType = "other";
  SearchOptions filtered = Content("foo");
  // The filter excludes a.txt, so nothing is found even though two lines contain "foo".
  filtered.FilePattern = "*.MD";
  SearchOptions substring_filter = Content("foo");
  // A filter with no glob characters matches as a substring of the name regardless of case: "A.T"
  // is found in "a.txt".
  substring_filter.FilePattern = "A.T";
  const std::vector<Case> cases = {
      {"invalid expression searched literally", Content("foo("), {a + ":1: call foo(1)"}},
      {"literal dot", literal, {a + ":3: file.name"}},
      {"expression dot", Content("file.name"), {a + ":3: file.name", a + ":4: filexname"}},
      {"empty pattern matches every line",
       Content(""),
       {a + ":1: call foo(1)", a + ":2: foo bar", a + ":3: file.name", a + ":4: filexname"}},
      {"glob characters under another type find nothing", glob_like, {}},
      {"file filter glob, case-insensitive", filtered, {}},
      {"file filter substring", substring_filter, {a + ":1: call foo(1)", a + ":2: foo bar"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Results(c.options), c.want) << c.name;
  }
}

TEST_F(SearchTest, ContextLinesGroupsAndSeparators) {
  std::string text;
  for (int i = 1; i <= 20; ++i) text += (i == 3 || i == 9 || i == 12 ? "hit " : "line ") + std::to_string(i) + "\n";
  dir_.Write("c.txt", text);
  const std::string f = dir_.Path("c.txt");
  auto m = [&](int n) { return f + ":" + std::to_string(n) + ": hit " + std::to_string(n); };
  auto c = [&](int n) { return f + "-" + std::to_string(n) + "- line " + std::to_string(n); };
  struct Case {
    std::string name;
    int64_t context;
    int64_t max;
    std::vector<std::string> want;
  };
  // A MaxResults of 0 in the first three cases returns every line, so zero leaves the count
  // uncapped.
  const std::vector<Case> cases = {
      // Matches 3 and 9 are six lines apart: two groups; 9 and 12 are three
      // apart: one group.
      {"two context lines",
       2,
       0,
       {c(1), c(2), m(3), c(4), c(5), "--", c(7), c(8), m(9), c(10), c(11), m(12), c(13), c(14)}},
      {"negative acts as zero", -1, 0, {m(3), m(9), m(12)}},
      {"nine acts as five",
       9,
       0,
       {c(1), c(2), m(3), c(4), c(5), c(6), c(7), c(8), m(9), c(10), c(11), m(12), c(13), c(14), c(15), c(16), c(17)}},
      {"the cap counts context lines", 2, 3, {c(1), c(2), m(3)}},
      {"the cap counts separators", 2, 6, {c(1), c(2), m(3), c(4), c(5), "--"}},
  };
  for (const Case& k : cases) {
    SearchOptions o = Content("hit");
    o.ContextLines = k.context;
    o.MaxResults = k.max;
    EXPECT_EQ(Results(o), k.want) << k.name;
  }
}

// Of five files holding "needle", only two or three are reported; each other file shows a case
// that is left out.
TEST_F(SearchTest, FilesThatAreNotSearched) {
  // A file over 11 MiB yields nothing, though its second line matches.
  dir_.Write("big.txt", std::string(11 << 20, 'a') + "\nneedle\n");
  std::string early = "needle\n";
  // A NUL byte 108 bytes into the file keeps the whole file out, its first-line match too.
  early += std::string(100, 'x') + std::string(1, '\0') + "\n";
  dir_.Write("early_zero.txt", early);
  // A NUL more than 600 bytes in does not keep the file out: its first line is still reported.
  std::string late = "needle\n" + std::string(600, 'y') + std::string(1, '\0') + "\n";
  dir_.Write("late_zero.txt", late);
  // A line over 1 MiB ends the file's scan: the match before it is reported, "needle after" is
  // not.
  std::string longline = "needle first\n" + std::string((1 << 20) + 10, 'z') + "\nneedle after\n";
  dir_.Write("long_line.txt", longline);
  dir_.Write("crlf.txt", "needle\r\nother\r\n");
  // "needle$" matches in crlf.txt and the reported text has no CR, so line ends are read without
  // their CR; "needle first" fails the anchor.
  EXPECT_EQ(Results(Content("needle$")), (std::vector<std::string>{dir_.Path("crlf.txt") + ":1: needle",
                                                                   dir_.Path("late_zero.txt") + ":1: needle"}));
  EXPECT_EQ(Results(Content("needle")),
            (std::vector<std::string>{dir_.Path("crlf.txt") + ":1: needle", dir_.Path("late_zero.txt") + ":1: needle",
                                      dir_.Path("long_line.txt") + ":1: needle first"}));
}

// The matching line is "k" and 600 copies of a two-byte sequence, 1201 bytes in all.
TEST_F(SearchTest, LongLinesAreCutInResults) {
  std::string e = "\xC3\xA9";
  std::string line;
  for (int i = 0; i < 600; ++i) line += e;
  dir_.Write("wide.txt", "k" + line + "\n");
  std::vector<std::string> got = Results(Content("k"));
  ASSERT_EQ(got.size(), 1u);
  std::string cut;
  // The kept text is "k" and 499 copies: 500 characters or 999 bytes, with no copy split, followed
  // by the truncation marker.
  for (int i = 0; i < 499; ++i) cut += e;
  EXPECT_EQ(got[0], dir_.Path("wide.txt") + ":1: k" + cut + "...[line truncated]");
}

// By default .env (hidden) and secret.txt (named in .gitignore) and node_modules are left out, yet
// .github/ci.yml is searched and a name search finds .gitignore.
TEST_F(SearchTest, HiddenAndIgnoredEntries) {
  dir_.Write(".env", "token\n");
  dir_.Write(".gitignore", "secret.txt\n");
  dir_.Write(".github/ci.yml", "token\n");
  dir_.Write("node_modules/pkg/index.js", "token\n");
  dir_.Write("secret.txt", "token\n");
  dir_.Write("src/app.js", "token\n");
  const std::string r = dir_.path();
  SearchOptions hidden = Content("token");
  hidden.IncludeHidden = true;
  // IncludeHidden alone adds .env but not node_modules or secret.txt; those need IncludeIgnored as
  // well.
  SearchOptions all = hidden;
  all.IncludeIgnored = true;
  EXPECT_EQ(Results(Content("token")),
            (std::vector<std::string>{r + "/.github/ci.yml:1: token", r + "/src/app.js:1: token"}));
  EXPECT_EQ(Results(hidden), (std::vector<std::string>{r + "/.env:1: token", r + "/.github/ci.yml:1: token",
                                                       r + "/src/app.js:1: token"}));
  EXPECT_EQ(Results(all), (std::vector<std::string>{r + "/.env:1: token", r + "/.github/ci.yml:1: token",
                                                    r + "/node_modules/pkg/index.js:1: token",
                                                    r + "/secret.txt:1: token", r + "/src/app.js:1: token"}));
  EXPECT_EQ(Results(Files("gitignore")), (std::vector<std::string>{r + "/.gitignore"}));
}

TEST_F(SearchTest, LinksAreNotFollowed) {
  // A second fresh directory outside dir_, so both links point out of the searched tree.
  SearchTempDir outside;
  outside.Write("target.txt", "secret\n");
  outside.Write("tree/inner.txt", "secret\n");
  dir_.Write("own.txt", "secret\n");
  ASSERT_EQ(symlink(outside.Path("target.txt").c_str(), dir_.Path("link.txt").c_str()), 0);
  ASSERT_EQ(symlink(outside.Path("tree").c_str(), dir_.Path("linkdir").c_str()), 0);
  // Neither the link to a file nor the link to a directory is read: only own.txt's line appears.
  EXPECT_EQ(Results(Content("secret")), (std::vector<std::string>{dir_.Path("own.txt") + ":1: secret"}));
  // A name search lists the links themselves but does not enter them.
  EXPECT_EQ(Results(Files("link")), (std::vector<std::string>{dir_.Path("link.txt"), dir_.Path("linkdir")}));
}

TEST_F(SearchTest, PagingHeadersAndNotFound) {
  std::string text;
  for (int i = 1; i <= 150; ++i) text += "row " + std::to_string(i) + "\n";
  dir_.Write("rows.txt", text);
  std::string id = Start(Content("row"));
  std::string all = WaitPage(id);
  ASSERT_EQ(LinesOf(all).size(), 150u);

  auto page = [&](int64_t offset, int64_t length) {
    auto r = GetMoreSearchResults(manager_, id, offset, length);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? ResultText(*r) : "";
  };
  // Offsets count from 0 while line numbers count from 1, so the page at offset 140 begins with
  // row 141 and the header reads 140–145.
  std::string p = page(140, 5);
  EXPECT_EQ(p.substr(0, p.find('\n')),
            "Search session: " + id + " | Status: completed | Showing 140-145 of 150 match(es)");
  EXPECT_EQ(LinesOf(p).front(), dir_.Path("rows.txt") + ":141: row 141");
  // An offset past the end is clamped to 150, and the page is the header with its line end and
  // nothing more.
  EXPECT_EQ(page(500, 10), "Search session: " + id + " | Status: completed | Showing 150-150 of 150 match(es)\n");
  // A negative offset acts as 0 and a length of 0 as 100, giving "Showing 0-100".
  std::string dflt = page(-3, 0);
  EXPECT_EQ(dflt.substr(0, dflt.find('\n')),
            "Search session: " + id + " | Status: completed | Showing 0-100 of 150 match(es)");
  EXPECT_EQ(LinesOf(dflt).size(), 100u);

  // Unknown ids, well formed or not, give "search session not found:" and the id, for paging and
  // for stopping alike.
  auto missing = GetMoreSearchResults(manager_, "srch_00000000", 0, 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "search session not found: srch_00000000");
  auto stop_missing = StopSearch(manager_, "nope");
  ASSERT_FALSE(stop_missing.ok());
  EXPECT_EQ(stop_missing.error().text(), "search session not found: nope");
}

TEST_F(SearchTest, IdsAreRandomAndListed) {
  dir_.Write("x.txt", "x\n");
  // The quote in the pattern checks its escaping in the listing below; no name contains x"y, so
  // both searches end with results=0.
  SearchOptions o = Files("x\"y");
  std::string a = Start(o), b = Start(o);
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    // Ids are "srch_" and eight lower-case hex digits, 13 characters; two starts with the same
    // options still get different ids.
    ASSERT_EQ(id.size(), 13u) << id;
    EXPECT_EQ(id.substr(0, 5), "srch_") << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
  }
  WaitPage(a);
  WaitPage(b);
  auto list = ListSearches(manager_);
  ASSERT_TRUE(list.ok());
  std::string text = ResultText(*list);
  for (const std::string& id : {a, b}) {
    std::string want = id + " | type=files | status=completed | results=0 | pattern=\"x\\\"y\" | path=" + dir_.path();
    EXPECT_NE(text.find(want), std::string::npos) << text;
  }
  // One line break for two entries: entries are joined by line ends with none after the last.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(SearchManagerTest, EmptyListAndTimeOutNote) {
  SearchConfig cfg;
  SearchTempDir dir;
  SearchManager manager;
  auto list = ListSearches(manager);
  ASSERT_TRUE(list.ok());
  // The exact text of an empty listing, reused by the collector test below.
  EXPECT_EQ(ResultText(*list), "No search sessions.");
  // A tree too large to finish within a millisecond.
  SearchOptions o;
  o.Path = "/usr";
  o.Pattern = "kelvor-no-such-text-anywhere";
  o.SearchType = "content";
  // A 1 ms timeout on a tree as large as /usr ends the search by deadline; it still reports
  // "completed", and the reason appears as a note.
  o.TimeoutMS = 1;
  auto r = StartSearch(manager, cfg.config(), base::Context::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::string id = IdOf(ResultText(*r));
  std::string page;
  testutil::WaitUntil(
      [&] {
        page = ResultText(*GetMoreSearchResults(manager, id, 0, 10));
        return page.find("completed") != std::string::npos;
      },
      kWaitLimit);
  EXPECT_NE(page.find("| Status: completed |"), std::string::npos) << page;
  EXPECT_NE(page.find("\nNote: context deadline exceeded"), std::string::npos) << page;
}

TEST(SearchManagerTest, StopEndsARunningSearchWithoutNote) {
  SearchConfig cfg;
  SearchManager manager;
  SearchOptions o;
  o.Path = "/usr";
  o.Pattern = "kelvor-no-such-text-anywhere";
  o.SearchType = "content";
  auto r = StartSearch(manager, cfg.config(), base::Context::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::string id = IdOf(ResultText(*r));
  // Stopping is reported immediately, but the session becomes completed only later, hence the wait
  // that follows.
  auto stopped = StopSearch(manager, id);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(ResultText(*stopped), "Stopped search session " + id);
  std::string page;
  testutil::WaitUntil(
      [&] {
        page = ResultText(*GetMoreSearchResults(manager, id, 0, 10));
        return page.find("completed") != std::string::npos;
      },
      kWaitLimit);
  EXPECT_NE(page.find("| Status: completed |"), std::string::npos) << page;
  // Unlike a timeout, a stop leaves no note on the page.
  EXPECT_EQ(page.find("Note:"), std::string::npos) << page;
  // Stopped searches stay listed.
  EXPECT_NE(ResultText(*ListSearches(manager)).find(id + " | type=content | status=completed"), std::string::npos);
}

TEST(SearchManagerTest, CancelledCallReturnsItsErrorAndTheSearchGoesOn) {
  SearchConfig cfg;
  SearchTempDir dir;
  dir.Write("a.txt", "a\n");
  SearchManager manager;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The context is cancelled before the call, so StartSearch gives back the context's error.
  cancel();
  SearchOptions o;
  o.Path = dir.path();
  o.Pattern = "a";
  auto r = StartSearch(manager, cfg.config(), ctx, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
  // The search still exists and is listed, with the default type, though its start returned an
  // error.
  EXPECT_NE(ResultText(*ListSearches(manager)).find("| type=files |"), std::string::npos);
}

TEST(SearchManagerTest, SearchAfterCloseAllIsCancelledAtOnce) {
  SearchConfig cfg;
  SearchManager manager;
  // CloseAll before any search: the start below must still succeed but end almost at once.
  manager.CloseAll();
  SearchOptions o;
  o.Path = "/usr";
  o.Pattern = "kelvor-no-such-text-anywhere";
  o.SearchType = "content";
  auto start = std::chrono::steady_clock::now();
  auto r = StartSearch(manager, cfg.config(), base::Context::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::string page = ResultText(*r);
  // The walk ends at its first entry, well before the first-page wait.
  EXPECT_NE(page.find("| Status: completed |"), std::string::npos) << page;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  // Being ended by CloseAll is not reported as a note either.
  EXPECT_EQ(page.find("Note:"), std::string::npos) << page;
}

TEST(SearchManagerTest, CollectorKeepsThirtyTwoFinishedAndExpiresOldOnes) {
  SearchConfig cfg;
  SearchTempDir dir;
  dir.Write("a.txt", "a\n");
  std::atomic<int64_t> offset_s{0};
  // The manager reads time from this function, so raising offset_s moves its clock forward without
  // waiting.
  SearchManager manager(SearchTuning{},
                        [&] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset_s.load()); });
  SearchOptions o;
  o.Path = dir.path();
  o.Pattern = "a";
  std::vector<std::string> ids;
  for (int i = 0; i < 33; ++i) {
    auto r = StartSearch(manager, cfg.config(), base::Context::Background(), o);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ids.push_back(IdOf(ResultText(*r)));
    // Each search of one tiny file is already completed when StartSearch returns, so all 33 are
    // finished sessions.
    ASSERT_NE(ResultText(*r).find("Status: completed"), std::string::npos);
    std::this_thread::sleep_for(1ms);  // distinct completion times
  }
  // After 33 starts the oldest is still reachable, but reading it does not protect it from the
  // collection below.
  EXPECT_TRUE(GetMoreSearchResults(manager, ids[0], 0, 1).ok());
  std::string list = ResultText(*ListSearches(manager));
  // The listing keeps 32 sessions (31 line breaks between them) and the first to finish, ids[0],
  // is the one dropped.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 31) << list;
  auto gone = GetMoreSearchResults(manager, ids[0], 0, 1);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "search session not found: " + ids[0]);
  EXPECT_TRUE(GetMoreSearchResults(manager, ids[1], 0, 1).ok());

  // 901 seconds later every finished session has expired and the listing is empty.
  offset_s = 901;
  EXPECT_EQ(ResultText(*ListSearches(manager)), "No search sessions.");
}

// Builds a varied tree: nested directories, many small files of random lines
// from a small vocabulary, CR LF files, long lines, binary files, ignored and
// hidden entries.
void BuildRandomTree(const SearchTempDir& dir, unsigned seed) {
  // A fixed seed builds the same tree on every run, so a mismatch can be reproduced.
  std::mt19937 rng(seed);
  // The vocabulary holds mixed-case forms for IgnoreCase, "foo(" for an invalid expression, "a.b"
  // for literal dots, and empty and blank words for empty and space-only lines.
  const std::vector<std::string> words = {"alpha", "beta",  "gamma", "delta", "epsilon", "zeta", "eta",
                                          "Theta", "GAMMA", "x",     "foo(",  "a.b",     "",     "  "};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  dir.Write(".gitignore", "ignored/\n");
  dir.Write("ignored/file.txt", "alpha beta\n");
  dir.Write(".hidden/file.txt", "alpha\n");
  for (int f = 0; f < 240; ++f) {
    // Up to six top directories of four subdirectories each; the file index keeps every name
    // distinct.
    std::string rel =
        "d" + std::to_string(pick(6)) + "/s" + std::to_string(pick(4)) + "/f" + std::to_string(f) + ".txt";
    std::string text;
    int lines = static_cast<int>(pick(60));
    bool crlf = pick(5) == 0;
    for (int l = 0; l < lines; ++l) {
      int n = static_cast<int>(pick(6));
      for (int w = 0; w < n; ++w) {
        if (w > 0) text += ' ';
        text += words[pick(words.size())];
      }
      // About one line in 40 gets a 700-byte run, matched by the "q{700}" pattern below.
      if (pick(40) == 0) text += std::string(700, 'q');
      text += crlf ? "\r\n" : "\n";
    }
    // In a CR LF file this removes only the LF, leaving a final lone CR.
    if (pick(4) == 0 && !text.empty()) text.pop_back();  // no final line end
    // A leading NUL makes about one file in 30 look binary to the scanner.
    if (pick(30) == 0) text.insert(0, std::string(1, '\0'));
    dir.Write(rel, text);
  }
}

TEST(SearchParallelTest, ParallelResultsEqualSequentialReference) {
  SearchConfig cfg;
  SearchTempDir dir;
  BuildRandomTree(dir, 7);
  const SearchTuning sequential{1, false};
  // Each tuning is {workers, skip_lines}; {1, false} above is the sequential reference the others
  // must equal line for line.
  const std::vector<SearchTuning> tunings = {{8, true}, {3, true}, {1, true}, {8, false}};
  struct Pattern {
    std::string text;
    bool ignore_case, literal;
  };
  // Empty and zero-width patterns ("", "x*", "$", "^") match every line; "(?-m)^" and "\A" anchor
  // to the file's start rather than each line's.
  const std::vector<Pattern> patterns = {
      {"alpha", false, false},       {"gamma", true, false},      {"be+ta$", false, false},
      {"^delta", false, false},      {"\\beta\\b", false, false}, {"", false, false},
      {"x*", false, false},          {"foo(", false, false},      {"a.b", false, true},
      {"$", false, false},           {"^", false, false},         {"[a-c]lpha|zeta", false, false},
      {"(?-m)^alpha", false, false}, {"theta\\s+x", true, false}, {"q{700}", false, false},
      {"\\Aalpha", false, false},
  };
  for (const Pattern& p : patterns) {
    for (int64_t context : {0, 2, 5}) {
      // Caps of 7 and 300 cut the results inside files and context groups; 1 << 40 takes
      // everything.
      for (int64_t max : {int64_t{7}, int64_t{300}, int64_t{1} << 40}) {
        SearchOptions o;
        o.Path = dir.path();
        o.Pattern = p.text;
        o.SearchType = "content";
        o.IgnoreCase = p.ignore_case;
        o.LiteralSearch = p.literal;
        o.ContextLines = context;
        o.MaxResults = max;
        SearchRun want = RunSearchSync(cfg.config(), base::Context::Background(), o, sequential);
        ASSERT_EQ(want.errMsg, "");
        for (const SearchTuning& t : tunings) {
          SearchRun got = RunSearchSync(cfg.config(), base::Context::Background(), o, t);
          EXPECT_EQ(got.results, want.results) << "pattern " << p.text << " context " << context << " max " << max
                                               << " workers " << t.workers << " skip " << t.skip_lines;
        }
      }
    }
  }
}

TEST(SearchParallelTest, LargeRealTreeMatchesSequentialReference) {
  // Skipped where the system has no /usr/include; the 120 s timeout leaves room for a full
  // sequential walk.
  if (access("/usr/include", R_OK) != 0) GTEST_SKIP() << "no /usr/include";
  SearchConfig cfg;
  for (std::string pattern : {"EXPORT", "static\\s+inline\\s+\\w+"}) {
    SearchOptions o;
    o.Path = "/usr/include";
    o.Pattern = pattern;
    o.SearchType = "content";
    o.ContextLines = 1;
    o.MaxResults = int64_t{1} << 40;
    o.TimeoutMS = 120000;
    SearchRun want = RunSearchSync(cfg.config(), base::Context::Background(), o, SearchTuning{1, false});
    SearchRun got = RunSearchSync(cfg.config(), base::Context::Background(), o, SearchTuning{8, true});
    ASSERT_EQ(want.errMsg, "");
    EXPECT_FALSE(want.results.empty());
    // EXPECT_TRUE on == keeps a mismatch's message to the two sizes instead of printing both full
    // lists.
    EXPECT_TRUE(got.results == want.results) << pattern << ": " << got.results.size() << " vs " << want.results.size();
  }
}

// Ignore files at several depths (negations, directory-only, anchored and
// "**" rules, a rule of a sibling that must not leak), hidden entries, name
// filters and default ignored directories: the parallel tree walk judges
// every entry as the sequential walk does.
TEST(SearchParallelTest, NestedIgnoreRulesAndFiltersMatchSequentialWalk) {
  SearchConfig cfg;
  SearchTempDir dir;
  BuildRandomTree(dir, 23);
  // "s2" in d3 must not catch d3/s2x, the rules of d2/s1 negate and extend those of d2, and
  // "/d1/s0/" is anchored to the root.
  const std::vector<std::pair<std::string, std::string>> files = {{".gitignore", "ignored/\n*.log\n/d1/s0/\n"},
                                                                  {"d2/.gitignore", "f1*\n!f13.txt\n**/deep/\n"},
                                                                  {"d2/s1/.gitignore", "!f1*\n*.txt\n!f2*.txt\n"},
                                                                  {"d3/.gitignore", "s2\n"},
                                                                  {"d4/s1/.gitignore", "/f*\n"},
                                                                  {"d3/s2x/keep.txt", "alpha\n"},
                                                                  {"d2/s3/deep/f.txt", "alpha\n"},
                                                                  {"d4/x.log", "alpha\n"},
                                                                  {"d5/node_modules/f.txt", "alpha\n"},
                                                                  {"d5/.cache/f.txt", "alpha\n"},
                                                                  {"d5/.github/f.txt", "alpha\n"}};
  for (const auto& [rel, text] : files) dir.Write(rel, text);
  for (bool ignored : {false, true}) {
    for (bool hidden : {false, true}) {
      // An empty filter, a substring and a glob whose case differs from the files' names.
      for (std::string file_pattern : {"", "f1", "*.TXT"}) {
        SearchOptions o;
        o.Path = dir.path();
        o.Pattern = "alpha|gamma";
        o.SearchType = "content";
        o.IncludeIgnored = ignored;
        o.IncludeHidden = hidden;
        o.FilePattern = file_pattern;
        o.ContextLines = 1;
        o.MaxResults = int64_t{1} << 40;
        SearchRun want = RunSearchSync(cfg.config(), base::Context::Background(), o, SearchTuning{1, false});
        SearchRun got = RunSearchSync(cfg.config(), base::Context::Background(), o, SearchTuning{6, true});
        ASSERT_EQ(want.errMsg, "");
        EXPECT_FALSE(want.results.empty());
        EXPECT_EQ(got.results, want.results)
            << "ignored " << ignored << " hidden " << hidden << " files " << file_pattern;
      }
    }
  }
}

// A page holds at most 1 MiB of result lines, its first line always; a cut
// page says where to continue, and the pages together hold every result
// once. Pages under the cap are as they always were.
TEST(SearchPageTest, PagesAreCutAtTheByteCap) {
  SearchSession session;
  session.ID = "srch_0000cafe";
  std::vector<std::string> results;
  {
    // The session is filled directly under its mutex and marked completed, with no search run.
    base::MutexLock lk(session.mu);
    session.completed = true;
    const std::string wide(700, 'w');
    for (int i = 0; i < 4000; ++i) results.push_back(fmt::format("/t/f{}.txt:{}: {}", i % 7, i, wide));
    // One result alone longer than the whole page cap; its page must hold it alone.
    results[3990] = "/t/huge.txt:1: " + std::string(kSearchPageCapBytes + 10, 'h');
    for (const std::string& line : results) session.results.push_back(line);
  }

  // Under the cap a page is the header and exactly the requested lines, with no line end after the
  // last.
  const std::string small = formatSearchPage(session, 10, 3);
  EXPECT_EQ(small, "Search session: srch_0000cafe | Status: completed | Showing 10-13 of 4000 match(es)\n" +
                       results[10] + "\n" + results[11] + "\n" + results[12]);

  std::vector<std::string> all;
  int64_t offset = 0;
  int pages = 0;
  // Each page starts where the last ended; the 100-page limit stops the loop if a page ever fails
  // to advance.
  while (offset < 4000 && pages < 100) {
    const std::string page = formatSearchPage(session, offset, 1 << 30);
    ++pages;
    const size_t header_end = page.find('\n');
    const std::string header = page.substr(0, header_end);
    int64_t from = -1, to = -1;
    ASSERT_EQ(sscanf(header.c_str(), "Search session: srch_0000cafe | Status: completed | Showing %ld-%ld of 4000",
                     &from, &to),
              2)
        << header;
    EXPECT_EQ(from, offset);
    std::string body = page.substr(header_end + 1);
    const std::string notice = fmt::format(
        "\n[... page truncated at result {} (1024 KiB cap); call get_more_search_results with offset={} to "
        "continue ...]",
        to, to);
    // Every page but the last ends with the notice that names where to continue.
    if (to < 4000) {
      ASSERT_GE(body.size(), notice.size());
      EXPECT_EQ(body.substr(body.size() - notice.size()), notice);
      body.resize(body.size() - notice.size());
    }
    // The lines within the cap, or the one line that alone exceeds it.
    EXPECT_TRUE(body.size() <= kSearchPageCapBytes || to == from + 1) << "page at " << from;
    // A placeholder header lets LinesOf split a body that has no header of its own.
    std::vector<std::string> lines = LinesOf("header\n" + body);
    EXPECT_EQ(static_cast<int64_t>(lines.size()), to - from);
    all.insert(all.end(), lines.begin(), lines.end());
    offset = to;
  }
  // Together the pages hold every result once and in order.
  EXPECT_EQ(all, results);
}

TEST(SearchWalkTest, DirectorySwappedForALinkIsNotEntered) {
  SearchTempDir dir("w"), outside;
  outside.Write("secret.txt", "x\n");
  dir.Write("sub/own.txt", "x\n");
  std::vector<std::string> seen;
  // The walk reports the root as "." and each entry by its path relative to the root.
  WalkTree(dir.path(), [&](const WalkEntry& e) {
    seen.push_back(e.rel);
    if (e.rel == "sub") {
      // Between the listing and the descent, sub becomes a link out of the tree.
      std::filesystem::remove_all(dir.Path("sub"));
      EXPECT_EQ(symlink(outside.path().c_str(), dir.Path("sub").c_str()), 0);
    }
    return WalkStep::kContinue;
  });
  // Neither own.txt nor the outside secret.txt is reported: a directory replaced by a link after
  // its listing is not descended into.
  EXPECT_EQ(seen, (std::vector<std::string>{".", "sub"}));
}

TEST(SearchWalkTest, OpenRegularNoFollowRefusesLinksAndSpecialFiles) {
  SearchTempDir dir;
  std::string file = dir.Write("f.txt", "abc");
  ASSERT_EQ(symlink(file.c_str(), dir.Path("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  dir.Mkdir("d");
  struct stat st {};
  // With no parent directory the path is opened on its own; on success the size is filled in from
  // the opened file.
  base::UniqueFd ok = OpenRegularNoFollow(nullptr, file, &st);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(st.st_size, 3);
  // A link to a regular file, a FIFO, a directory and a missing name are all refused.
  for (const char* name : {"link", "fifo", "d", "missing"}) {
    EXPECT_FALSE(OpenRegularNoFollow(nullptr, dir.Path(name), &st).ok()) << name;
  }
  // Relative to an open directory, the same rules hold.
  WalkDir parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(OpenRegularNoFollow(&parent, "f.txt", &st).ok());
  EXPECT_FALSE(OpenRegularNoFollow(&parent, "link", &st).ok());
  EXPECT_FALSE(OpenRegularNoFollow(&parent, "fifo", &st).ok());
}

TEST(SearchMatchFilenameTest, Table) {
  struct Case {
    std::string name, pattern;
    bool ignore_case, want;
  };
  // A pattern with glob characters is matched as a glob over the whole name; one without, such as
  // "ai", as a substring; a malformed glob "[" matches nothing.
  const std::vector<Case> cases = {
      {"main.go", "*.go", false, true},
      {"main.GO", "*.go", false, false},
      {"main.GO", "*.go", true, true},
      {"main.go", "ai", false, true},
      {"main.go", "[mn]ain*", false, true},
      {"main.go", "[", false, false},
      {"Makefile", "make", true, true},
      {"Makefile", "make", false, false},
      // Letters beyond ASCII are lower-cased too: Latin, Greek, Cyrillic,
      // and a capital whose lower case is longer in UTF-8.
      {"Ärger.txt", "ä*", true, true},
      {"Ärger.txt", "ä*", false, false},
      {"ÄRGER.TXT", "ärger", true, true},
      {"Σοφία.md", "σοφ", true, true},
      {"Привет.go", "*ПРИ*", true, true},
      {"Ⱥtom.rs", "ⱥ?om.rs", true, true},
      {"Ⱥtom.rs", "ⱥ?om.rs", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchFilename(c.name, c.pattern, c.ignore_case, nullptr), c.want) << c.name << " / " << c.pattern;
  }
}

}  // namespace
}  // namespace kelvor::localtools::read
