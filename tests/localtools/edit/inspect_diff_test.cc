/*
 * Tests InspectDiff in its git modes (unstaged, staged, head, commit) and in checkpoint mode,
 * which diffs snapshots stored in the checkpoint store against the files now on disk. In the git
 * tests, the fixture's work directory is turned into a repository through the Git helper.
 * Checkpoint tests create snapshots through write_file, through the store directly, or as a
 * hand-built batch. The tests check exact result text, the structured fields (path, mode,
 * has_diff, diff_bytes, truncated, changed_files), filters, context and byte budgets, error texts,
 * and the separate git ref validator.
 */
#include "localtools/edit/inspect_diff.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/spawn.h"
#include "fixture.h"
#include "localtools/edit/write.h"

namespace kelvor::localtools::edit {
namespace {

using testutil::ResultText;

using fixtures::EditFixture;
namespace fs = std::filesystem;

// The fixture's work directory, optionally as a git repository. Git reads
// neither the user's nor the system's configuration, in the test's own runs
// and in those of the tool.
class InspectDiffTest : public EditFixture {
 protected:
  void SetUp() override {
    // The base SetUp must run first, because it creates the work directory and the configuration
    // that every helper uses.
    EditFixture::SetUp();
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }

  void Git(const std::vector<std::string>& args) {
    base::SpawnOptions o;
    // Identity and signing are set with -c on each call, so commits succeed with the global and
    // system configuration turned off.
    o.argv = {
        "git", "-c", "user.name=Kelvor Test", "-c", "user.email=test@kelvor.invalid", "-c", "commit.gpgsign=false"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.dir = root_;
    auto run = base::RunCapture(base::Context::Background(), o);
    // An ASSERT here leaves only this helper, so a failed git step is reported but the calling
    // test goes on.
    ASSERT_TRUE(run.ok()) << run.error().text();
    ASSERT_TRUE(run->status.success()) << fmt::format("git {}: {}", fmt::join(args, " "), run->err);
  }

  // A repository with a.txt and b.txt committed.
  void InitRepo() {
    Git({"init", "-q"});
    Write(P("a.txt"), "one\ntwo\nthree\n");
    Write(P("b.txt"), "red\ngreen\n");
    // The second file lets later tests show that a filter or mode leaves out changes to the other
    // file.
    Git({"add", "."});
    Git({"commit", "-q", "-m", "first"});
  }

  base::Result<mcp::CallToolResult> Diff(InspectDiffOptions o, const base::Context& ctx = base::Context::Background()) {
    // The store is the fixture's own, so checkpoints made by WriteTool, Batch or store_.Commit are
    // visible to the diff.
    return InspectDiff(ctx, *config_, store_, o);
  }
  static InspectDiffOptions Mode(std::string mode, std::string path = "") {
    InspectDiffOptions o;
    o.Mode = std::move(mode);
    o.Path = std::move(path);
    return o;
  }
  std::string OK(const InspectDiffOptions& o) {
    auto r = Diff(o);
    // On failure this records the test failure and returns an empty string, so a later string
    // comparison fails as well.
    EXPECT_TRUE(r.ok()) << "mode " << o.Mode << ": " << r.error().text();
    return r.ok() ? ResultText(*r) : "";
  }
  std::string Fails(const InspectDiffOptions& o) {
    auto r = Diff(o);
    // Fails is the mirror of OK: it returns the error text, or an empty string when the call
    // unexpectedly succeeded.
    EXPECT_FALSE(r.ok()) << "mode " << o.Mode << " should fail, got: " << (r.ok() ? ResultText(*r) : "");
    return r.ok() ? "" : r.error().text();
  }

  // Checkpoints a file through write_file with new content.
  std::string WriteTool(const std::string& path, const std::string& content) {
    WriteFileOptions o;
    o.Path = path;
    o.Content = content;
    auto r = WriteFileEx(env(), o);
    EXPECT_TRUE(r.ok()) << r.error().text();
    // The checkpoint id comes from the structured result of write_file.
    return r.ok() ? Data(*r, "checkpoint_id")->as_string() : "";
  }
  // Records a batch: snapshots first, then the new contents, then the commit.
  std::string Batch(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<FileCheckpoint> cps;
    // Every snapshot is prepared before any file is written, so each one holds the old bytes. The
    // batch id is taken only after the writes, and the commit groups the snapshots under it.
    for (const auto& [path, content] : changes) cps.push_back(store_.PrepareFile("apply_file_batch", path));
    for (const auto& [path, content] : changes) Write(path, content);
    std::string id = store_.NextBatchID();
    store_.CommitBatch(id, std::move(cps));
    return id;
  }
  static InspectDiffOptions Checkpoint(std::string id = "") {
    InspectDiffOptions o;
    o.Mode = "checkpoint";
    o.CheckpointID = std::move(id);
    return o;
  }
};

// Input is trimmed first: "  main  " passes, and " --output=/tmp/x" is reported without its
// leading space. A blank ref, a leading dash, or any inner whitespace or control byte is refused,
// and that byte is shown escaped. An accepted ref gives an error with empty text. Range and
// ancestry syntax passes.
TEST(ValidateSafeGitRefTest, RefusesEmptyOptionLikeAndWhitespaceRefs) {
  struct Case {
    std::string ref;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"HEAD~1", ""},
      {"  main  ", ""},
      {"feature/x^2", ""},
      {"v1.0..HEAD", ""},
      {"", "git ref must not be empty"},
      {" \t ", "git ref must not be empty"},
      {"-x", "invalid git ref \"-x\" (must not start with '-')"},
      {" --output=/tmp/x", "invalid git ref \"--output=/tmp/x\" (must not start with '-')"},
      {"main branch", "invalid whitespace or control character in git ref \"main branch\""},
      {"a\tb", "invalid whitespace or control character in git ref \"a\\tb\""},
      {"a\nb", "invalid whitespace or control character in git ref \"a\\nb\""},
      {"a\rb", "invalid whitespace or control character in git ref \"a\\rb\""},
      {std::string("a\0b", 3), "invalid whitespace or control character in git ref \"a\\x00b\""},
  };
  for (const Case& c : cases) {
    base::Error err = validateSafeGitRef(c.ref);
    EXPECT_EQ(err.text(), c.error) << base::Quote(c.ref);
  }
}

TEST_F(InspectDiffTest, GitModesCompareTheRightTrees) {
  InitRepo();
  Write(P("a.txt"), "one\nTWO\nthree\n");
  Git({"add", "a.txt"});             // staged: a.txt
  Write(P("b.txt"), "red\nblue\n");  // unstaged: b.txt

  // Unstaged compares the working tree with the index, so only the b.txt change shows.
  std::string unstaged = OK(Mode("unstaged", root_));
  EXPECT_NE(unstaged.find("+blue"), std::string::npos) << unstaged;
  EXPECT_EQ(unstaged.find("TWO"), std::string::npos) << unstaged;

  // The mode is trimmed and matched without regard to case, and the header shows it in lower case.
  std::string staged = OK(Mode(" Staged ", root_));
  EXPECT_EQ(staged.rfind(fmt::format("[Diff (staged) in {} | ", root_), 0), 0u) << staged;
  EXPECT_NE(staged.find("-two\n+TWO"), std::string::npos) << staged;
  EXPECT_EQ(staged.find("blue"), std::string::npos) << staged;

  // HEAD against the working tree shows both the staged and the unstaged change.
  std::string head = OK(Mode("HEAD", root_));
  EXPECT_NE(head.find("+TWO"), std::string::npos) << head;
  EXPECT_NE(head.find("+blue"), std::string::npos) << head;

  Git({"commit", "-q", "-m", "second"});
  InspectDiffOptions commits = Mode("commit", root_);
  commits.BaseRef = " HEAD~1 ";
  commits.TargetRef = "HEAD";
  std::string between = OK(commits);
  EXPECT_NE(between.find("+TWO"), std::string::npos) << between;
  EXPECT_EQ(between.find("blue"), std::string::npos) << "HEAD~1..HEAD leaves out the working tree: " << between;
  // With no target ref, the base commit is compared with the working tree, so the uncommitted
  // b.txt change shows again.
  commits.TargetRef = "";
  std::string to_tree = OK(commits);
  EXPECT_NE(to_tree.find("+TWO"), std::string::npos) << to_tree;
  EXPECT_NE(to_tree.find("+blue"), std::string::npos) << "base against the working tree: " << to_tree;
}

TEST_F(InspectDiffTest, GitResultCarriesHeaderAndData) {
  InitRepo();
  Write(P("b.txt"), "red\nblue\n");
  // An empty mode falls back to unstaged.
  auto r = Diff(Mode("", root_));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::string text = ResultText(*r);
  const int64_t bytes = Data(*r, "diff_bytes")->as_int();
  const std::string header = fmt::format("[Diff (unstaged) in {} | {} bytes]\n", root_, bytes);
  // The header is followed by git's output unchanged, and diff_bytes is the length of that output
  // without the header.
  ASSERT_EQ(text.substr(0, header.size()), header);
  EXPECT_EQ(static_cast<int64_t>(text.size() - header.size()), bytes) << "the whole output follows unchanged";
  EXPECT_NE(text.find("diff --git a/b.txt b/b.txt"), std::string::npos) << text;
  EXPECT_EQ(Data(*r, "path")->as_string(), root_);
  EXPECT_EQ(Data(*r, "mode")->as_string(), "unstaged");
  EXPECT_TRUE(Data(*r, "has_diff")->as_bool());
  EXPECT_FALSE(Data(*r, "truncated")->as_bool());

  Write(P("b.txt"), "red\ngreen\n");
  auto clean = Diff(Mode("unstaged", root_));
  ASSERT_TRUE(clean.ok()) << clean.error().text();
  // With no changes, the text is a single bracketed line with no byte count.
  EXPECT_EQ(ResultText(*clean), fmt::format("[No unstaged diff changes in {}]", root_));
  EXPECT_FALSE(Data(*clean, "has_diff")->as_bool());
  EXPECT_EQ(Data(*clean, "diff_bytes")->as_int(), 0);
  EXPECT_FALSE(Data(*clean, "truncated")->as_bool());
}

TEST_F(InspectDiffTest, BlankPathUsesTheFirstAllowedDirectory) {
  InitRepo();
  Write(P("a.txt"), "changed\n");
  // With all options at their defaults, the path becomes the first allowed directory and the mode
  // becomes unstaged.
  std::string text = OK(InspectDiffOptions{});
  EXPECT_EQ(text.rfind(fmt::format("[Diff (unstaged) in {} | ", root_), 0), 0u) << text;
}

TEST_F(InspectDiffTest, FilePathAndFilesRestrictTheDiff) {
  InitRepo();
  Write(P("a.txt"), "one\nTWO\nthree\n");
  Write(P("b.txt"), "red\nblue\n");

  auto only_a = Diff(Mode("unstaged", P("a.txt")));
  ASSERT_TRUE(only_a.ok()) << only_a.error().text();
  EXPECT_NE(ResultText(*only_a).find("+TWO"), std::string::npos) << ResultText(*only_a);
  EXPECT_EQ(ResultText(*only_a).find("blue"), std::string::npos) << ResultText(*only_a);
  // The path field echoes the file path when the diff is limited to one file.
  EXPECT_EQ(Data(*only_a, "path")->as_string(), P("a.txt"));

  InspectDiffOptions filtered = Mode("unstaged", root_);
  // Filter entries are trimmed and blank ones are dropped.
  filtered.Files = {"  ", " b.txt "};
  std::string only_b = OK(filtered);
  EXPECT_NE(only_b.find("+blue"), std::string::npos) << only_b;
  EXPECT_EQ(only_b.find("TWO"), std::string::npos) << only_b;

  filtered.Files = {Outside("x.txt")};
  // Every filter entry goes through the allowed-directory check.
  EXPECT_NE(Fails(filtered).find("is outside allowedDirectories"), std::string::npos);
}

TEST_F(InspectDiffTest, StatOnlyAndContextClamp) {
  InitRepo();
  std::string forty;
  for (int i = 1; i <= 40; ++i) forty += fmt::format("l{}\n", i);
  Write(P("long.txt"), forty);
  Git({"add", "long.txt"});
  Git({"commit", "-q", "-m", "long"});
  std::string changed = forty;
  changed.replace(changed.find("l20\n"), 4, "twenty\n");
  Write(P("long.txt"), changed);

  struct Case {
    int64_t context;
    std::string hunk;
  };
  for (const Case& c : std::vector<Case>{
           {0, "@@ -17,7 +17,7 @@"}, {-5, "@@ -17,7 +17,7 @@"}, {1, "@@ -19,3 +19,3 @@"}, {40, "@@ -5,31 +5,31 @@"}}) {
    InspectDiffOptions o = Mode("unstaged", root_);
    o.ContextLines = c.context;
    std::string text = OK(o);
    EXPECT_NE(text.find(c.hunk), std::string::npos) << "context_lines " << c.context << ":\n" << text;
  }

  InspectDiffOptions stat = Mode("unstaged", root_);
  stat.StatOnly = true;
  std::string text = OK(stat);
  // With StatOnly set, the output is git's per-file summary and holds no hunks.
  EXPECT_NE(text.find("long.txt | 2 +-"), std::string::npos) << text;
  EXPECT_EQ(text.find("@@"), std::string::npos) << text;
}

TEST_F(InspectDiffTest, TinyBudgetCutsTheMiddleWithAFloorOf1024) {
  InitRepo();
  std::string big;
  for (int i = 0; i < 2000; ++i) big += fmt::format("line number {}\n", i);
  Write(P("a.txt"), big);
  InspectDiffOptions o = Mode("unstaged", root_);
  // A budget of 10 is raised to 1024. The diff of 2000 changed lines is far larger, so its middle
  // is replaced by a note.
  o.MaxBytes = 10;
  auto r = Diff(o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::string text = ResultText(*r);
  EXPECT_TRUE(Data(*r, "truncated")->as_bool());
  // diff_bytes reports the full size before cutting, not the size that is kept.
  EXPECT_GT(Data(*r, "diff_bytes")->as_int(), 20000);
  EXPECT_NE(text.find("\n... [truncated "), std::string::npos) << text.substr(0, 300);
  EXPECT_NE(text.find(" bytes from middle] ...\n"), std::string::npos);
  EXPECT_NE(text.find("diff --git a/a.txt"), std::string::npos) << "the head is kept";
  EXPECT_NE(text.find("+line number 1999\n"), std::string::npos) << "the tail is kept";
  EXPECT_LT(text.size(), 1024u + 200u) << "a budget below 1024 captures 1024 bytes";
}

TEST_F(InspectDiffTest, GitFailuresAndArgumentErrors) {
  // Not a repository.
  std::string not_repo = Fails(Mode("unstaged", root_));
  EXPECT_EQ(not_repo.rfind(fmt::format("git diff failed in {}: ", root_), 0), 0u) << not_repo;
  EXPECT_NE(not_repo.find("Not a git repository"), std::string::npos) << not_repo;
  // git's line that says so, not the usage text that git prints after it.
  EXPECT_EQ(not_repo.find('\n'), std::string::npos) << not_repo;
  EXPECT_EQ(not_repo.find("usage:"), std::string::npos) << not_repo;
  EXPECT_LT(not_repo.size(), 400u) << not_repo;

  InitRepo();
  EXPECT_EQ(Fails(Mode("bogus", root_)),
            "unsupported inspect_diff mode \"bogus\" (expected unstaged, staged, head, commit, or checkpoint)");
  // The path is checked before the mode.
  EXPECT_NE(Fails(Mode("bogus", Outside("elsewhere"))).find("is outside allowedDirectories"), std::string::npos);
  EXPECT_NE(Fails(Mode("bogus", P("missing.txt"))).find("[ERR_FILE_NOT_FOUND] inspect diff: "), std::string::npos);

  InspectDiffOptions commit = Mode("commit", root_);
  // Commit mode needs a base ref, and both refs go through validateSafeGitRef before git runs.
  EXPECT_EQ(Fails(commit), "git ref must not be empty");
  commit.BaseRef = "--output=x";
  EXPECT_EQ(Fails(commit), "invalid git ref \"--output=x\" (must not start with '-')");
  commit.BaseRef = "HEAD";
  commit.TargetRef = "-p";
  EXPECT_EQ(Fails(commit), "invalid git ref \"-p\" (must not start with '-')");
  // A ref that passes validation but is unknown to git fails with git's single "fatal:" line.
  commit.TargetRef = "no-such-ref";
  const std::string bad_ref = Fails(commit);
  EXPECT_EQ(bad_ref.rfind(fmt::format("git diff failed in {}: fatal:", root_), 0), 0u) << bad_ref;
  EXPECT_EQ(bad_ref.find('\n'), std::string::npos) << bad_ref;

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The context is cancelled before the call, so the run fails without git doing any work.
  cancel();
  auto cancelled = Diff(Mode("unstaged", root_), ctx);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().text(), fmt::format("git diff failed in {}: context canceled", root_));
}

TEST_F(InspectDiffTest, CheckpointDiffOfNewestAndNamedCheckpoints) {
  const std::string f = P("notes.txt");
  // The first write records the state before the file existed, and the second records the first
  // content.
  std::string created = WriteTool(f, "alpha\nbeta\ngamma\n");
  std::string changed = WriteTool(f, "alpha\ndelta\ngamma\n");

  // The newest checkpoint, mode chosen by default.
  auto r = Diff(Checkpoint());
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::string want =
      fmt::format("--- checkpoint:{}:{}\n+++ disk:{}\n@@ -1,3 +1,3 @@\n alpha\n+delta\n-beta\n gamma", changed, f, f);
  EXPECT_EQ(ResultText(*r), want);
  EXPECT_EQ(Data(*r, "mode")->as_string(), "checkpoint");
  EXPECT_TRUE(Data(*r, "has_diff")->as_bool());
  EXPECT_EQ(Data(*r, "changed_files")->as_int(), 1);
  // diff_bytes counts the final LF that the text drops, so it is one more than the text length.
  EXPECT_EQ(Data(*r, "diff_bytes")->as_int(), static_cast<int64_t>(want.size() + 1))
      << "counted before the final LF goes";

  // A checkpoint id alone selects the checkpoint mode; the file did not exist then.
  InspectDiffOptions by_id;
  // Giving only a checkpoint id selects checkpoint mode, and the id is trimmed for the lookup.
  by_id.CheckpointID = " " + created + " ";
  // The snapshot shows the file as missing, so the old side is /dev/null and its range is -1,0.
  EXPECT_EQ(OK(by_id), fmt::format("--- /dev/null\n+++ disk:{}\n@@ -1,0 +1,3 @@\n+alpha\n+delta\n+gamma", f));

  // The file is gone now.
  ::unlink(f.c_str());
  // A deleted file is shown as /dev/null on the new side, with all its old lines removed.
  EXPECT_EQ(OK(Checkpoint(changed)),
            fmt::format("--- checkpoint:{}:{}\n+++ /dev/null\n@@ -1,3 +1,0 @@\n-alpha\n-beta\n-gamma", changed, f));
}

TEST_F(InspectDiffTest, CheckpointDiffOfBatchesAndFilters) {
  Write(P("a.txt"), "a1\n");
  Write(P("sub/b.txt"), "b1\n");
  // The two members get their own ids, chk_0001 and chk_0002, in batch order.
  std::string batch = Batch({{P("a.txt"), "a2\n"}, {P("sub/b.txt"), "b2\n"}});
  const std::string diff_a =
      fmt::format("--- checkpoint:chk_0001:{0}\n+++ disk:{0}\n@@ -1,1 +1,1 @@\n+a2\n-a1\n", P("a.txt"));
  const std::string diff_b =
      fmt::format("--- checkpoint:chk_0002:{0}\n+++ disk:{0}\n@@ -1,1 +1,1 @@\n+b2\n-b1\n", P("sub/b.txt"));
  // Member diffs are joined with their LFs, and only the last LF is dropped.
  const std::string both = diff_a + diff_b.substr(0, diff_b.size() - 1);

  EXPECT_EQ(OK(Checkpoint(batch)), both) << "members oldest first";
  // An empty id selects the newest checkpoint; because that checkpoint belongs to a batch, the
  // whole batch is shown.
  EXPECT_EQ(OK(Checkpoint("")), both) << "the newest checkpoint belongs to a batch: the whole batch";
  EXPECT_EQ(OK(Checkpoint("chk_0002")), diff_b.substr(0, diff_b.size() - 1)) << "one member by its own id";

  struct Case {
    std::vector<std::string> files;
    std::string want;
  };
  // A filter matches whole trailing path elements after cleaning, and absolute paths must pass the
  // sandbox. An entry that matches no member gives the no-differences text.
  const std::vector<Case> cases = {
      {{"b.txt"}, diff_b},         // last path element
      {{"sub/b.txt"}, diff_b},     // separator and the filter
      {{"./sub//b.txt"}, diff_b},  // cleaned first
      {{P("a.txt")}, diff_a},      // absolute, through the sandbox
      {{" ", "a.txt", "b.txt"}, both + "\n"},
      {{"ub/b.txt"}, ""},  // a partial element is no match
      {{"c.txt"}, ""},
  };
  for (const Case& c : cases) {
    InspectDiffOptions o = Checkpoint(batch);
    o.Files = c.files;
    // Expected texts are kept with their final LF, which is removed here to match the output.
    std::string want = c.want.empty() ? "[No differences between checkpoint and current disk state]"
                                      : c.want.substr(0, c.want.size() - 1);
    EXPECT_EQ(OK(o), want) << "files " << fmt::format("{}", fmt::join(c.files, ","));
  }

  InspectDiffOptions outside = Checkpoint(batch);
  outside.Files = {Outside("a.txt")};
  // An outside filter entry fails the whole call, even in checkpoint mode.
  EXPECT_NE(Fails(outside).find("is outside allowedDirectories"), std::string::npos);
}

TEST_F(InspectDiffTest, UnchangedFilesGiveNoDifferences) {
  struct Case {
    std::string name;
    std::string before;  // empty with exists false: the file did not exist
    bool existed;
    std::string now;
    bool exists_now;
  };
  // CRLF against LF counts as unchanged, and a file missing both then and now counts as unchanged
  // too.
  const std::vector<Case> cases = {
      {"same bytes", "x\ny\n", true, "x\ny\n", true},
      {"line endings only", "x\r\ny\r\n", true, "x\ny\n", true},
      {"still missing", "", false, "", false},
  };
  for (const Case& c : cases) {
    const std::string f = P(c.name);
    if (c.existed) Write(f, c.before);
    // The snapshot is taken first. The file is then removed and written again only if it should
    // exist now, so the state before and the state now are set separately.
    FileCheckpoint cp = store_.Commit(store_.PrepareFile("write_file", f));
    ::unlink(f.c_str());
    if (c.exists_now) Write(f, c.now);
    auto r = Diff(Checkpoint(cp.ID));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(ResultText(*r), "[No differences between checkpoint and current disk state]") << c.name;
    EXPECT_FALSE(Data(*r, "has_diff")->as_bool()) << c.name;
    EXPECT_EQ(Data(*r, "diff_bytes")->as_int(), 0) << c.name;
    // With no differences, changed_files is left out rather than set to 0.
    EXPECT_EQ(Data(*r, "changed_files"), nullptr) << c.name;
  }
  // An empty file that was deleted did change.
  const std::string f = P("empty");
  Write(f, "");
  FileCheckpoint cp = store_.Commit(store_.PrepareFile("write_file", f));
  ::unlink(f.c_str());
  // An empty file and a missing one have no lines, but existence differs, so a hunk with -1,0 +1,0
  // is still printed.
  EXPECT_EQ(OK(Checkpoint(cp.ID)), fmt::format("--- checkpoint:{}:{}\n+++ /dev/null\n@@ -1,0 +1,0 @@", cp.ID, f));
}

TEST_F(InspectDiffTest, StatOnlyLinesForFilesAndMoves) {
  Write(P("a.txt"), "1\n2\n3\n");
  std::string batch = Batch({{P("a.txt"), "1\n2\n3\n4\n5\n"}, {P("new.txt"), "x\n"}});
  InspectDiffOptions o = Checkpoint(batch);
  o.StatOnly = true;
  // StatOnly lines read "path | old -> new lines"; a new file counts as 0 lines before.
  o.MaxBytes = 1;  // the budget does not apply to the summary
  auto r = Diff(o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(ResultText(*r), fmt::format("{} | 3 -> 5 lines\n{} | 0 -> 1 lines", P("a.txt"), P("new.txt")));
  EXPECT_EQ(Data(*r, "changed_files")->as_int(), 2);

  auto moved = MoveFile(env(), P("a.txt"), P("b.txt"));
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  // Get("") returns the newest checkpoint, which is the one the move just recorded.
  std::string move_id = store_.Get("")->ID;
  o = Checkpoint(move_id);
  o.StatOnly = true;
  EXPECT_EQ(OK(o), fmt::format("{} -> {} (moved)", P("a.txt"), P("b.txt")));
  o.StatOnly = false;
  // A move is summarised as "source -> destination (moved)". A filter matches it by its
  // destination as well, and the diff removes every line from the old path.
  o.Files = {"b.txt"};  // a move also matches by its destination
  EXPECT_EQ(OK(o), fmt::format("--- checkpoint:{}:{}\n+++ moved:{}\n@@ -1,5 +1,0 @@\n-1\n-2\n-3\n-4\n-5", move_id,
                               P("a.txt"), P("b.txt")));
}

TEST_F(InspectDiffTest, BudgetStopsTheWalkWithANote) {
  Write(P("a.txt"), "a1\n");
  Write(P("b.txt"), "b1\n");
  std::string batch = Batch({{P("a.txt"), "a2\n"}, {P("b.txt"), "b2\n"}});
  const std::string first =
      fmt::format("--- checkpoint:chk_0001:{0}\n+++ disk:{0}\n@@ -1,1 +1,1 @@\n+a2\n-a1\n", P("a.txt"));
  const std::string note = "\n... [checkpoint diff truncated at max_bytes budget] ...\n";

  InspectDiffOptions o = Checkpoint(batch);
  // Each member's diff is added only if the whole diff fits the budget. Here the first fits and
  // the second does not.
  o.MaxBytes = static_cast<int64_t>(first.size()) + 10;  // the second diff does not fit
  auto r = Diff(o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(ResultText(*r), first + "\n... [checkpoint diff truncated at max_bytes budget] ...");
  EXPECT_EQ(Data(*r, "changed_files")->as_int(), 2) << "the cut checkpoint still counts";
  // diff_bytes includes the note with both of its LFs, while the text drops the final one.
  EXPECT_EQ(Data(*r, "diff_bytes")->as_int(), static_cast<int64_t>(first.size() + note.size()));

  // With a budget of 5, not even the first diff fits, so only the note remains.
  o.MaxBytes = 5;  // not even the first; no 1024 floor here
  EXPECT_EQ(OK(o), "\n... [checkpoint diff truncated at max_bytes budget] ...");
}

TEST_F(InspectDiffTest, SkippedSnapshotIsReportedNotDiffedAsAWholeFile) {
  // 3 MiB is over the snapshot limit: the checkpoint holds no earlier bytes.
  const std::string big = P("big.log");
  // The file is 3 MiB plus one LF, which is 3145729 bytes, and the size in the message is that
  // count.
  Write(big, std::string(3u << 20, 'x') + "\n");
  FileCheckpoint cp = store_.Commit(store_.PrepareFile("write_file", big));
  ASSERT_FALSE(cp.SkippedReason.empty());
  const std::string line =
      fmt::format("{}: no snapshot to diff (file exceeds 2 MiB snapshot limit ({} bytes))", big, (3u << 20) + 1);

  // Both full and stat-only output report the skipped snapshot in place of a diff.
  for (bool stat_only : {false, true}) {
    InspectDiffOptions o = Checkpoint(cp.ID);
    o.StatOnly = stat_only;
    auto r = Diff(o);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(ResultText(*r), line) << "stat_only " << stat_only << ", the file is unchanged on disk";
    // A skipped snapshot counts as a changed file even though the disk content is the same.
    EXPECT_TRUE(Data(*r, "has_diff")->as_bool());
    EXPECT_EQ(Data(*r, "changed_files")->as_int(), 1);
  }

  // A directory has no snapshot either.
  fs::create_directories(P("dir"));
  FileCheckpoint dir = store_.Commit(store_.PrepareFile("write_file", P("dir")));
  EXPECT_EQ(OK(Checkpoint(dir.ID)),
            fmt::format("{}: no snapshot to diff (directory snapshot not supported)", P("dir")));
}

TEST_F(InspectDiffTest, MissingCheckpointsAndSandboxedPaths) {
  // The store starts empty, so even the newest-checkpoint lookup misses.
  EXPECT_EQ(Fails(Checkpoint("")), "[ERR_CHECKPOINT_MISS] checkpoint \"\" not found");
  WriteTool(P("a.txt"), "x\n");
  // The lookup fails because no such id exists; the message quotes the input exactly as given,
  // spaces included.
  EXPECT_EQ(Fails(Checkpoint(" chk_0099 ")), "[ERR_CHECKPOINT_MISS] checkpoint \" chk_0099 \" not found");
  // A batch id that was never issued and an existing id with changed case both miss.
  EXPECT_EQ(Fails(Checkpoint("chk_batch_0007")), "[ERR_CHECKPOINT_MISS] checkpoint \"chk_batch_0007\" not found");
  EXPECT_EQ(Fails(Checkpoint("CHK_0001")), "[ERR_CHECKPOINT_MISS] checkpoint \"CHK_0001\" not found");

  // A checkpoint whose file now lies outside the allowed directories.
  Write(Outside("o.txt"), "o\n");
  // The store accepts a checkpoint for any path, but the diff checks the checkpoint's path against
  // allowedDirectories and refuses it.
  FileCheckpoint cp = store_.Commit(store_.PrepareFile("write_file", Outside("o.txt")));
  EXPECT_NE(Fails(Checkpoint(cp.ID)).find("is outside allowedDirectories"), std::string::npos);
}

}  // namespace
}  // namespace kelvor::localtools::edit
