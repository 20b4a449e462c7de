// Workspace status against real temporary git repositories, with git's
// global and system configuration kept out of the way.
#include "localtools/read/workspace.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/spawn.h"
#include "search_fixture.h"
#include "testutil/wait.h"

namespace kelvor::localtools::read {
namespace {

using fixtures::SearchConfig;
using fixtures::SearchTempDir;
using testutil::ResultText;
using namespace std::chrono_literals;

// Whether a process is still running (a zombie waiting for its reaper is not).
bool Alive(pid_t pid) {
  // Reads the process's stat line under /proc. A process that is gone and reaped has no file,
  // yields no line and so counts as not alive.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name sits in parentheses and may itself contain ')', so the last ')' is searched
  // for. The state letter comes two bytes later, after one space, and 'Z' marks a zombie. For "123
  // (sh) S 1 ...", paren is 7 and line[9] is 'S', so the process is alive.
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// Fixture owning a fake home directory, two temporary repositories and a search configuration.
// Each environment variable changed through Set is restored in TearDown.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Git reads no user or system configuration, and never looks above the
    // temporary directories for a repository.
    Set("HOME", home_.path());
    Set("XDG_CONFIG_HOME", home_.path());
    Set("GIT_CONFIG_NOSYSTEM", "1");
    // The directory two levels above the repository becomes git's ceiling. Git's upward search for
    // a repository stops there, so a directory outside any repository really reports none.
    Set("GIT_CEILING_DIRECTORIES", std::filesystem::path(repo_.path()).parent_path().parent_path().string());
  }
  void TearDown() override {
    // Restores in reverse order of Set, so a variable set twice ends with the value it had before
    // the first Set. Variables that were unset before are removed again.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  // Records the prior value, or its absence, before overwriting it. Calling setenv directly
  // instead would carry the change into later tests.
  void Set(const std::string& name, const std::string& value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }

  // Runs git in the repository; fails the test when it fails.
  void Git(std::vector<std::string> args) { Git(repo_, std::move(args)); }
  void Git(const SearchTempDir& repo, std::vector<std::string> args) {
    base::SpawnOptions o;
    // The -c options give git an identity and turn off commit signing, since HOME points at an
    // empty directory with no git configuration.
    o.argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com", "-c", "commit.gpgsign=false"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.dir = repo.path();
    auto r = base::RunCapture(base::Context::Background(), o);
    // The first assertion covers a failure to spawn. The second covers git exiting non-zero,
    // naming the subcommand and showing its stderr.
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(r->status.success()) << args[0] << ": " << r->err;
  }
  void InitRepo() { InitRepoAt(repo_); }
  // Leaves one commit holding go.mod and tracked.txt, so the repository is clean, has a go.mod
  // marker and exactly one recent commit.
  void InitRepoAt(const SearchTempDir& repo) {
    Git(repo, {"init", "-q", "-b", "main"});
    repo.Write("go.mod", "module m\n");
    repo.Write("tracked.txt", "one\n");
    Git(repo, {"add", "."});
    Git(repo, {"commit", "-q", "-m", "first commit"});
  }
  // After recording a failure it returns an empty result, so a test that goes on sees missing
  // fields rather than an unchecked error.
  mcp::CallToolResult Status(const std::string& path) {
    auto r = WorkspaceStatus(cfg_.config(), base::Context::Background(), path);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : mcp::CallToolResult{};
  }
  // Fails the test when the key is absent or not an array, and then returns an empty list.
  static std::vector<std::string> List(const mcp::CallToolResult& r, const std::string& key) {
    std::vector<std::string> out;
    auto it = r.StructuredContent.find(key);
    EXPECT_TRUE(it != r.StructuredContent.end() && it->second.is_array()) << key;
    if (it == r.StructuredContent.end() || !it->second.is_array()) return out;
    for (const auto& v : it->second.as_array()) out.push_back(v.as_string());
    return out;
  }

  // Name and previous value pairs in the order they were set; nullopt means the variable was
  // unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  SearchTempDir home_;
  SearchTempDir repo_{"repo"};
  // A second repository, used by FailedStatusIsNotClean for the slow-status case so it does not
  // share state with repo_.
  SearchTempDir slow_{"slow"};
  SearchConfig cfg_;
};

TEST_F(WorkspaceTest, OutsideGitListsMarkersInTableOrder) {
  repo_.Write("Makefile", "all:\n");
  repo_.Write("go.mod", "module m\n");
  auto r = Status(repo_.path());
  // Markers follow the tool's own table order, not the order the files were written: Makefile was
  // written first, but go.mod comes first.
  EXPECT_EQ(ResultText(r),
            "Workspace: " + repo_.path() + "\nProject Stack Markers: go.mod, Makefile\nGit: not a git repository");
  EXPECT_FALSE(r.StructuredContent["is_git"].as_bool());
  // clean is false outside git as well; only a repository whose status was read and found empty
  // reports true.
  EXPECT_FALSE(r.StructuredContent["clean"].as_bool());
  EXPECT_EQ(r.StructuredContent["branch"].as_string(), "");
  EXPECT_EQ(r.StructuredContent["changed_count"].as_int(), 0);
  EXPECT_TRUE(List(r, "modified_files").empty());
  EXPECT_TRUE(List(r, "recent_commits").empty());
  EXPECT_EQ(List(r, "project_markers"), (std::vector<std::string>{"go.mod", "Makefile"}));
}

TEST_F(WorkspaceTest, CleanRepository) {
  InitRepo();
  auto r = Status(repo_.path());
  std::string text = ResultText(r);
  std::vector<std::string> commits = List(r, "recent_commits");
  ASSERT_EQ(commits.size(), 1u);
  // Only the subject after a space is checked; the rest of the commit line's format is taken from
  // the result itself when building the expected text.
  EXPECT_NE(commits[0].find(" first commit"), std::string::npos) << commits[0];
  EXPECT_EQ(text, "Workspace: " + repo_.path() + "\nProject Stack Markers: go.mod\nGit Branch: main (clean)\n" +
                      "Recent Commits:\n  " + commits[0]);
  EXPECT_TRUE(r.StructuredContent["is_git"].as_bool());
  EXPECT_TRUE(r.StructuredContent["clean"].as_bool());
  EXPECT_EQ(r.StructuredContent["branch"].as_string(), "main");
  EXPECT_TRUE(List(r, "modified_files").empty());
}

TEST_F(WorkspaceTest, ChangedFilesKeepStatusColumnsAndAreCapped) {
  InitRepo();
  repo_.Write("tracked.txt", "two\n");  // modified in the working tree only: " M"
  // 129 untracked files plus the modified tracked file make 130 changes, 30 more than the 100
  // entries that get listed.
  for (int i = 0; i < 129; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "new%03d.txt", i);
    repo_.Write(name, "x\n");
  }
  auto r = Status(repo_.path());
  std::vector<std::string> files = List(r, "modified_files");
  // Entries keep git's two status columns, so the leading space of " M" survives. In the text each
  // entry is indented by two more spaces.
  ASSERT_EQ(files.size(), 100u);
  EXPECT_EQ(files[0], " M tracked.txt");
  EXPECT_EQ(files[1], "?? new000.txt");
  EXPECT_EQ(r.StructuredContent["changed_count"].as_int(), 130);
  EXPECT_FALSE(r.StructuredContent["clean"].as_bool());
  std::string text = ResultText(r);
  EXPECT_NE(
      text.find(
          "\nGit Branch: main (130 modified/untracked file(s))\nChanged Files:\n   M tracked.txt\n  ?? new000.txt\n"),
      std::string::npos)
      << text;
  // The 100 listed entries are the modified file and new000 to new098. The remaining 30, new099 to
  // new128, appear only as the omission count.
  EXPECT_NE(text.find("\n  ?? new098.txt\n  ... (+30 more omitted)\nRecent Commits:\n  "), std::string::npos) << text;
}

// A status that could not be read is not a clean one: a corrupt index
// (git status exits 128) and a status that runs past the budget (a git
// first on PATH that sleeps in status; the budget shortened to 300 ms) both
// say why, report clean false, and still show branch and commits.
TEST_F(WorkspaceTest, FailedStatusIsNotClean) {
  InitRepo();
  // Overwriting the index with junk makes git status fail, while branch and log still read from
  // HEAD.
  std::ofstream(repo_.Path(".git/index"), std::ios::binary | std::ios::trunc) << "not an index";
  // Five seconds is ample here, so this case fails from git's own error rather than from the
  // budget.
  auto corrupt = internal::WorkspaceStatusWithin(cfg_.config(), base::Context::Background(), repo_.path(), 5s);
  ASSERT_TRUE(corrupt.ok()) << corrupt.error().text();

  InitRepoAt(slow_);
  const std::string pidfile = home_.Path("status.pid");
  Set("STATUS_PIDFILE", pidfile);
  // The fake git writes its pid and becomes a 30-second sleep when status is among its arguments.
  // For any other subcommand it drops its own directory from the front of PATH and runs the real
  // git, so branch and log still answer.
  home_.Write("bin/git",
              "#!/bin/sh\n"
              "for a in \"$@\"; do\n"
              "  if [ \"$a\" = status ]; then echo $$ > \"$STATUS_PIDFILE\"; exec sleep 30; fi\n"
              "done\n"
              "PATH=${PATH#*:}\n"
              "export PATH\n"
              "exec git \"$@\"\n");
  ASSERT_EQ(chmod(home_.Path("bin/git").c_str(), 0755), 0);
  // Prepended so this script is found before the real git; TearDown restores PATH.
  Set("PATH", home_.Path("bin") + ":" + getenv("PATH"));
  const auto start = std::chrono::steady_clock::now();
  auto slow = internal::WorkspaceStatusWithin(cfg_.config(), base::Context::Background(), slow_.path(), 300ms);
  // The 300 ms budget must end the call long before the 30-second sleep would.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(slow.ok()) << slow.error().text();

  struct Case {
    std::string what;
    // Refers into corrupt and slow, which outlive the loop.
    const mcp::CallToolResult& r;
    std::string root;
    std::string why;  // the start of the reason
  };
  const std::vector<Case> cases = {
      {"corrupt index", *corrupt, repo_.path(), "fatal: "},
      {"status past the budget", *slow, slow_.path(), "timed out after 300ms)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const mcp::CallToolResult& r = c.r;
    std::vector<std::string> commits = List(r, "recent_commits");
    ASSERT_EQ(commits.size(), 1u);
    const std::string text = ResultText(r);
    const std::string head = "Workspace: " + c.root +
                             "\nProject Stack Markers: go.mod\nGit Branch: main (status could not be read: " + c.why;
    // Only the start of the reason is compared, since the rest comes from git or from the timeout
    // message.
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_NE(text.find(")\nRecent Commits:\n  " + commits[0]), std::string::npos) << text;
    // The word "clean" must not appear anywhere in the text, so no cleanliness is claimed for an
    // unread status.
    EXPECT_EQ(text.find("clean"), std::string::npos) << text;
    EXPECT_TRUE(r.StructuredContent.at("is_git").as_bool());
    EXPECT_FALSE(r.StructuredContent.at("clean").as_bool());
    EXPECT_EQ(r.StructuredContent.at("changed_count").as_int(), 0);
    EXPECT_EQ(r.StructuredContent.at("branch").as_string(), "main");
  }
  // In the corrupt case git's own stderr is passed through, and that message mentions the index
  // file.
  EXPECT_NE(ResultText(*corrupt).find("index file"), std::string::npos) << "git's own message";

  pid_t pid = 0;
  // The fake git writes $$ and then execs sleep, so this is the pid of the sleep process itself.
  std::ifstream(pidfile) >> pid;
  ASSERT_GT(pid, 0);
  // Polls every 10 ms for up to 5 s. The budget must have killed the sleeper, not left it to run
  // its 30 seconds.
  testutil::WaitUntil([&] { return !Alive(pid); }, 5s, 10ms);
  EXPECT_FALSE(Alive(pid)) << "status sleeper " << pid << " still running";
}

// A git that cannot be run says nothing about the directory: the answer
// says why, not that this repository with changes is none.
TEST_F(WorkspaceTest, GitThatCannotRunIsNotCalledNoRepository) {
  InitRepo();
  repo_.Write("tracked.txt", "changed\n");
  // PATH holds only a directory that does not exist, so starting git fails before any repository
  // check.
  Set("PATH", home_.Path("no-git-here"));
  mcp::CallToolResult r = Status(repo_.path());
  // Even with a changed file in a real repository, the answer says git could not be run instead of
  // claiming there is no repository.
  EXPECT_EQ(ResultText(r), "Workspace: " + repo_.path() +
                               "\nProject Stack Markers: go.mod\nGit: git could not be run: exec: \"git\": "
                               "executable file not found in $PATH");
  EXPECT_FALSE(r.StructuredContent.at("is_git").as_bool());
  EXPECT_FALSE(r.StructuredContent.at("clean").as_bool());
}

TEST_F(WorkspaceTest, BlankPathUsesCurrentDirectoryAndFilesAreRefused) {
  repo_.Write("package.json", "{}\n");
  // The working directory is process-wide, so it is restored straight after the call, before any
  // assertion that could return early.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(repo_.path().c_str()), 0);
  // A path of only spaces counts as blank and falls back to the current directory.
  auto r = WorkspaceStatus(cfg_.config(), base::Context::Background(), "  ");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->StructuredContent["path"].as_string(), repo_.path());
  EXPECT_EQ(List(*r, "project_markers"), (std::vector<std::string>{"package.json"}));

  std::string file = repo_.Path("package.json");
  auto f = WorkspaceStatus(cfg_.config(), base::Context::Background(), file);
  ASSERT_FALSE(f.ok());
  // A regular file and a missing path both get the same error.
  EXPECT_EQ(f.error().text(), "workspace path is not an accessible directory: " + file);
  auto missing = WorkspaceStatus(cfg_.config(), base::Context::Background(), repo_.Path("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "workspace path is not an accessible directory: " + repo_.Path("nope"));
}

TEST_F(WorkspaceTest, GitSettingsReplaceInheritedOnes) {
  InitRepo();
  Set("GIT_PAGER", "less");
  auto r = internal::RunGitQuery(base::Context::Background(), repo_.path(), {"var", "GIT_PAGER"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  // GIT_PAGER=less in the environment is replaced by the tool's value "cat", which is what git var
  // reports.
  EXPECT_EQ(*r, "cat\n");
  // MergeEnv must replace the inherited entry rather than append a second one, so exactly one
  // GIT_PAGER entry remains.
  std::vector<std::string> env = base::MergeEnv(base::Environ(), GitEnvOverrides());
  EXPECT_EQ(std::count(env.begin(), env.end(), "GIT_PAGER=cat"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "GIT_PAGER=less"), 0);
}

TEST_F(WorkspaceTest, DeadlineKillsTheWholeProcessGroup) {
  InitRepo();
  std::string pidfile = repo_.Path("sleeper.pid");
  // Here the limit comes from the context's deadline rather than from a budget argument.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  // The alias runs through a shell whose child sleeps: both must die.
  auto r = internal::RunGitQuery(ctx, repo_.path(),
                                 {"-c", "alias.slow=!sh -c 'echo $$ > " + pidfile + "; exec sleep 30'", "slow"});
  // Releases the context once the call has returned.
  cancel();
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pid_t pid = 0;
  std::ifstream(pidfile) >> pid;
  ASSERT_GT(pid, 0);
  testutil::WaitUntil([&] { return !Alive(pid); }, 5s, 10ms);
  EXPECT_FALSE(Alive(pid)) << "sleeper " << pid << " still running";
}

}  // namespace
}  // namespace kelvor::localtools::read
