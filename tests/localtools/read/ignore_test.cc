// The gitignore-aware filter: rule parsing, a table of verdicts checked
// against git where the simplified reading agrees with it, the climb above
// the walk's root, and the safe dot-names.
#include "localtools/read/ignore.h"

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "localtools/read/glob.h"
#include "read_fixture.h"

namespace kelvor::localtools::read {
namespace {

using testutil::TempDir;

TEST(GlobMatchTest, Table) {
  struct Case {
    std::string pattern, text;
    bool want;
  };
  // The malformed patterns (an unclosed "[", a trailing backslash, "[a-]" and "[]a]") match
  // nothing in this table. "\\*x" matches only a literal "*x". In the last row the text has two
  // bytes where the pattern has "?", so "?" takes a whole multi-byte character rather than one
  // byte.
  const std::vector<Case> cases = {
      {"*.log", "a.log", true},
      {"*.log", "dir/a.log", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"a/*/b", "a/x/b", true},
      {"a/**/b", "a/b", false},
      {"a/**/b", "a/x/y/b", false},
      {"*", "", true},
      {"", "", true},
      {"[", "[", false},
      {"a\\", "a", false},
      {"[a-]", "a", false},
      {"[]a]", "]", false},
      {"gr\xC3\xBC?", "gr\xC3\xBC\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    // The brackets mark where each value ends, so an empty pattern or text is still visible in a
    // failure message.
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.want) << "pattern [" << c.pattern << "] text [" << c.text << "]";
  }
}

TEST(ParseIgnoreLineTest, Table) {
  struct Case {
    std::string line;
    bool adds;
    std::string pattern;
    bool negated, dirOnly, anchored, hasSlash;
  };
  // A line adds nothing when it is blank, a comment, or empty once "!" and "/" are taken off.
  // Outer spaces and the space after "!" are trimmed. A trailing "/" sets dirOnly and a leading
  // "/" sets anchored, and both are removed. A leading "./" is removed without anchoring. hasSlash
  // records a slash still left inside, as in "a/b".
  const std::vector<Case> cases = {
      {"", false, "", false, false, false, false},
      {"   ", false, "", false, false, false, false},
      {"# comment", false, "", false, false, false, false},
      {"!", false, "", false, false, false, false},
      {"! ", false, "", false, false, false, false},
      {"/", false, "", false, false, false, false},
      {"!/", false, "", false, false, false, false},
      {"*.log", true, "*.log", false, false, false, false},
      {"  ! keep.log  ", true, "keep.log", true, false, false, false},
      {"logs/", true, "logs", false, true, false, false},
      {"/docs", true, "docs", false, false, true, false},
      {"/a/b/", true, "a/b", false, true, true, true},
      {"./src/x", true, "src/x", false, false, false, true},
      {"\\#file", true, "\\#file", false, false, false, false},  // escapes are not interpreted
  };
  for (const auto& c : cases) {
    ignoreRule r;
    // "/src" stands for the directory the line came from, and every rule that is added records it
    // in sourceDir.
    const bool adds = internal::ParseIgnoreLine(c.line, "/src", &r);
    ASSERT_EQ(adds, c.adds) << "line [" << c.line << "]";
    // Only lines that add a rule have their fields compared.
    if (!adds) continue;
    EXPECT_EQ(r.pattern, c.pattern) << c.line;
    EXPECT_EQ(r.negated, c.negated) << c.line;
    EXPECT_EQ(r.dirOnly, c.dirOnly) << c.line;
    EXPECT_EQ(r.anchored, c.anchored) << c.line;
    EXPECT_EQ(r.hasSlash, c.hasSlash) << c.line;
    EXPECT_EQ(r.sourceDir, "/src");
  }
}

// A remainder comes back only for paths strictly below the base. The base itself fails. So does
// "/ab/c", which shares the text prefix "/a" without a separator, and so does a base differing
// only in case. With "/" as the base, "/x" gives "x" without a leading slash.
TEST(RelSlashWithinTest, StrictlyInside) {
  std::string rel;
  EXPECT_FALSE(relSlashWithin("/a", "/a", &rel));
  EXPECT_FALSE(relSlashWithin("/a", "/ab/c", &rel));
  EXPECT_FALSE(relSlashWithin("/A", "/a/c", &rel));
  ASSERT_TRUE(relSlashWithin("/a", "/a/b/c", &rel));
  EXPECT_EQ(rel, "b/c");
  ASSERT_TRUE(relSlashWithin("/", "/x", &rel));
  EXPECT_EQ(rel, "x");
}

// Runs `git check-ignore` in `repo` with every user and system setting kept
// out; true when git ignores `rel`, nullopt when git could not answer.
std::optional<bool> GitIgnores(const std::string& repo, const std::string& home, const std::string& rel) {
  // HOME and XDG_CONFIG_HOME point into the scratch home, so no global excludes file is read.
  // --no-index makes git judge the path by its ignore files without the index. timeout ends a hung
  // git after 20 seconds.
  const std::string cmd = fmt::format(
      "cd '{}' && HOME='{}' XDG_CONFIG_HOME='{}/xdg' GIT_CONFIG_NOSYSTEM=1 timeout 20 git check-ignore -q --no-index "
      "-- '{}' >/dev/null 2>&1",
      repo, home, home, rel);
  const int status = std::system(cmd.c_str());
  // system returns -1 when no shell could be started, and WIFEXITED is false when the command died
  // from a signal. Neither gives a verdict.
  if (status == -1 || !WIFEXITED(status)) return std::nullopt;
  // With -q, check-ignore exits 0 for an ignored path and 1 for a path it does not ignore. Any
  // other status, including one from timeout expiring, gives nullopt.
  if (WEXITSTATUS(status) == 0) return true;
  if (WEXITSTATUS(status) == 1) return false;
  return std::nullopt;
}

// The cross-check in the rule table runs only when this finds git on PATH.
bool HaveGit() { return std::system("git --version >/dev/null 2>&1") == 0; }

// Each case holds the matcher's verdict and whether git reaches the same one. Only agreeing cases
// are sent to git, so the table also records where the simplified reading departs from git.
TEST(IgnoreMatcherTest, RuleTableAgainstGit) {
  TempDir repo;
  TempDir home;
  // git ends false when the binary is missing or init fails, and the matcher verdicts are checked
  // either way.
  const bool git = HaveGit() && std::system(fmt::format("cd '{}' && HOME='{}' GIT_CONFIG_NOSYSTEM=1 git init -q "
                                                        ">/dev/null 2>&1",
                                                        repo.path(), home.path())
                                                .c_str()) == 0;
  // Without a real init there is no .git directory, so info is made by hand for the exclude file
  // to go in.
  if (!git) repo.MakeDir(".git/info");
  repo.Write(".git/info/exclude", "secret.txt\n");
  // The "*.log" line ends in CR LF, and app.log being hidden shows the CR is dropped before
  // matching.
  repo.Write(".gitignore",
             "# comment\n"
             "\n"
             "*.log\r\n"
             "!keep.log\n"
             "/docs\n"
             "logs/\n"
             "gen2/**\n"
             "**/gen\n"
             "src/only.txt\n"
             "!build/\n"
             "tmpdir/\n"
             "!tmpdir/keep.txt\n"
             "a/**/b\n"
             "!.kelvor-tmp-*\n");
  // This file is read only through the LoadDirGitignore call below, as a walk would read it on
  // entering src.
  repo.Write("src/.gitignore", "/local.txt\n");

  struct Case {
    std::string rel;
    bool is_dir;
    bool hidden;  // the verdict of the simplified reading
    bool git_agrees;
  };
  const std::vector<Case> cases = {
      {"app.log", false, true, true},
      {"keep.log", false, false, true},         // negation
      {"src/deep/app.log", false, true, true},  // unanchored: by name at any depth
      {"docs", true, true, true},               // anchored
      {"src/docs", true, false, true},
      {"logs", true, true, true},           // directory-only
      {"logs/app.txt", false, true, true},  // a file under a directory-only match
      {"other/logs", false, false, true},   // a file named like a directory-only rule
      {"gen2/x.txt", false, true, true},
      {"gen2", true, true, false},  // "x/**" hides x itself; git does not
      {"gen", true, true, true},    // "**/gen" at any depth
      {"src/gen", true, true, true},
      {"src/a/gen", true, true, true},
      {"src/only.txt", false, true, true},  // inner slash: relative to the rule's file
      {"lib/src/only.txt", false, false, true},
      {"build", true, false, true},  // a negated default directory shows again
      {"src/build", true, false, true},
      {"node_modules", true, true, false},  // default ignored directories
      {"src/__pycache__", true, true, false},
      {"tmpdir/keep.txt", false, false, false},  // negation under an excluded parent
      {"a/x/b", false, true, true},
      {"a/b", false, false, false},             // no zero-directory match for a/**/b
      {".kelvor-tmp-123", false, true, false},  // temporary files, whatever the rules say
      {"src/local.txt", false, true, true},     // anchored in a subdirectory's file
      {"local.txt", false, false, true},
      {"src/x/local.txt", false, false, true},
      {"secret.txt", false, true, true},  // the repository's exclude file
      {"src/readme.md", false, false, true},
  };
  for (const auto& c : cases) {
    // Each path is created on disk with its kind, so git, which looks at the file system, sees a
    // directory where the case says one.
    if (c.is_dir) {
      repo.MakeDir(c.rel);
    } else {
      repo.Write(c.rel, "x\n");
    }
  }
  // With false as the second argument the filter is on. Construction reads the root's .gitignore
  // and the exclude file, so only src needs loading.
  IgnoreMatcher m = NewIgnoreMatcherWithSandbox(repo.path(), false, {});
  m.LoadDirGitignore(repo.Sub("src"));
  for (const auto& c : cases) {
    // With no slash, rfind returns npos and npos + 1 wraps to 0, so the name is the whole path.
    const std::string name = c.rel.substr(c.rel.rfind('/') + 1);
    EXPECT_EQ(m.ShouldIgnore(c.rel, name, c.is_dir), c.hidden) << c.rel << (c.is_dir ? " (dir)" : "");
    if (!git || !c.git_agrees) continue;
    auto by_git = GitIgnores(repo.path(), home.path(), c.rel);
    ASSERT_TRUE(by_git.has_value()) << "git check-ignore failed for " << c.rel;
    EXPECT_EQ(*by_git, c.hidden) << "git disagrees on " << c.rel;
  }
  // Skipping after the loop keeps the matcher verdicts checked while reporting that the git
  // cross-check did not run.
  if (!git) GTEST_SKIP() << "git not available: verdicts checked without the cross-check";
}

TEST(IgnoreMatcherTest, DefaultDirectoriesAndTemporaryFiles) {
  TempDir root;
  IgnoreMatcher m = NewIgnoreMatcherWithSandbox(root.path(), false, {});
  // A default name hides as a directory at any depth ("x/<name>"), while a plain file of that name
  // stays visible.
  for (std::string_view name : kDefaultIgnoredDirs) {
    EXPECT_TRUE(m.ShouldIgnore(std::string("x/") + std::string(name), name, true)) << name;
    EXPECT_FALSE(m.ShouldIgnore(name, name, false)) << "a file named " << name;
  }
  // "Build" differs from the default "build" only in case and stays visible.
  EXPECT_FALSE(m.ShouldIgnore("Build", "Build", true)) << "names compare case-sensitively";
  // The temporary prefix needs its final dash. Any suffix after it, even none, hides the entry,
  // whether file or directory, and without the dash nothing is hidden.
  EXPECT_TRUE(m.ShouldIgnore(".kelvor-tmp-42", ".kelvor-tmp-42", false));
  EXPECT_TRUE(m.ShouldIgnore(".kelvor-tmp-", ".kelvor-tmp-", true));
  EXPECT_FALSE(m.ShouldIgnore(".kelvor-tmp", ".kelvor-tmp", false));
  EXPECT_FALSE(m.ShouldIgnore("a\\b.txt", "a\\b.txt", false)) << "a backslash is a name byte";

  // With true as the second argument the matcher is disabled and hides nothing, not even .git or
  // the temporaries.
  IgnoreMatcher all = NewIgnoreMatcherWithSandbox(root.path(), true, {});
  EXPECT_TRUE(all.disabled());
  EXPECT_FALSE(all.ShouldIgnore("node_modules", "node_modules", true));
  EXPECT_FALSE(all.ShouldIgnore(".git", ".git", true));
  EXPECT_FALSE(all.ShouldIgnore(".kelvor-tmp-1", ".kelvor-tmp-1", false));
}

TEST(IgnoreMatcherTest, GitignoreNeverHidesItsOwnDirectory) {
  TempDir root;
  // Both "pkg" and "*" would match the directory's own name. Rules from pkg/.gitignore reach only
  // paths below pkg, so pkg stays visible while pkg/pkg and pkg/a.c hide.
  root.Write("pkg/.gitignore", "pkg\n*\n");
  IgnoreMatcher m = NewIgnoreMatcherWithSandbox(root.path(), false, {});
  m.LoadDirGitignore(root.Sub("pkg"));
  EXPECT_FALSE(m.ShouldIgnore("pkg", "pkg", true));
  EXPECT_TRUE(m.ShouldIgnore("pkg/pkg", "pkg", true));
  EXPECT_TRUE(m.ShouldIgnore("pkg/a.c", "a.c", false));
}

TEST(IgnoreMatcherTest, WalkInsideRepositoryLoadsOutermostFirst) {
  TempDir repo;
  repo.MakeDir(".git/info");
  repo.Write(".git/info/exclude", "*.secret\n");
  repo.Write(".gitignore", "*.tmp\n");
  repo.Write("src/.gitignore", "!keep.tmp\n");
  repo.Write("src/lib/.gitignore", "*.o\n");
  // Rooted in src/lib, the matcher climbs to the directory holding .git and loads from there
  // downward. The exclude file comes first, then each .gitignore from outermost to innermost, so
  // "!keep.tmp" from src follows "*.tmp" and wins over it.
  IgnoreMatcher m = NewIgnoreMatcherWithSandbox(repo.Sub("src/lib"), false, {});
  ASSERT_EQ(m.rules().size(), 4u);
  EXPECT_EQ(m.rules()[0].pattern, "*.secret");
  EXPECT_EQ(m.rules()[0].sourceDir, repo.path());
  EXPECT_EQ(m.rules()[1].pattern, "*.tmp");
  EXPECT_EQ(m.rules()[2].pattern, "keep.tmp");
  EXPECT_EQ(m.rules()[3].sourceDir, repo.Sub("src/lib"));
  EXPECT_TRUE(m.ShouldIgnore("a.secret", "a.secret", false));
  EXPECT_TRUE(m.ShouldIgnore("a.tmp", "a.tmp", false));
  EXPECT_FALSE(m.ShouldIgnore("keep.tmp", "keep.tmp", false));
  EXPECT_TRUE(m.ShouldIgnore("x.o", "x.o", false));
  // Loading a directory twice reads it once.
  m.LoadDirGitignore(repo.Sub("src/lib"));
  // The trailing slash names the same directory, so the rule count stays at four.
  m.LoadDirGitignore(repo.Sub("src/lib/"));
  EXPECT_EQ(m.rules().size(), 4u);
}

// Sets TMPDIR for one test and restores it afterwards.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& value) {
    // The old value is copied before setenv can replace the string getenv pointed to.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // This stays empty when TMPDIR was unset, so the destructor unsets it instead of restoring an
  // empty value.
  std::optional<std::string> old_;
};

TEST(IgnoreMatcherTest, ClimbStopsAtTemporaryDirectoryAndRefusedDirectory) {
  TempDir top;
  top.Write(".gitignore", "*.above\n");
  top.Write("tmp/.gitignore", "*.intemp\n");
  top.Write("tmp/w/.gitignore", "*.foo\n");
  top.MakeDir("tmp/w/sub");
  // TMPDIR is given with a trailing slash, and the stops below still hold, so the comparison
  // tolerates it.
  ScopedTmpdir tmpdir(top.Sub("tmp") + "/");

  // Rooted below tmp, the climb reads tmp/w but halts at tmp, reading neither its file nor
  // anything above it.
  IgnoreMatcher below = NewIgnoreMatcherWithSandbox(top.Sub("tmp/w/sub"), false, {});
  EXPECT_TRUE(below.ShouldIgnore("a.foo", "a.foo", false));
  EXPECT_FALSE(below.ShouldIgnore("a.intemp", "a.intemp", false)) << "the temporary directory is not read";
  EXPECT_FALSE(below.ShouldIgnore("a.above", "a.above", false));

  // Rooted at tmp, the temporary directory is the walk's own root, so its file is read and the
  // climb goes on to top.
  IgnoreMatcher at = NewIgnoreMatcherWithSandbox(top.Sub("tmp"), false, {});
  EXPECT_TRUE(at.ShouldIgnore("a.intemp", "a.intemp", false));
  EXPECT_TRUE(at.ShouldIgnore("a.above", "a.above", false)) << "a walk rooted there climbs above it";

  const std::string refused = top.Sub("tmp/w");
  // The third argument decides for each directory whether it may be read. Refusing tmp/w drops its
  // *.foo rule, and other directories stay allowed.
  IgnoreMatcher fenced =
      NewIgnoreMatcherWithSandbox(top.Sub("tmp/w/sub"), false, [&](const std::string& d) { return d != refused; });
  EXPECT_FALSE(fenced.ShouldIgnore("a.foo", "a.foo", false));
}

TEST(IgnoreMatcherTest, OverlongLineEndsTheFile) {
  TempDir root;
  // A 70 KiB line of "x" sits between two rules. The rule before it applies and the one after does
  // not, so reading stops at the overlong line instead of skipping it.
  root.Write(".gitignore", "*.a\n" + std::string(70 * 1024, 'x') + "\n*.b\n");
  IgnoreMatcher m = NewIgnoreMatcherWithSandbox(root.path(), false, {});
  EXPECT_TRUE(m.ShouldIgnore("f.a", "f.a", false));
  EXPECT_FALSE(m.ShouldIgnore("f.b", "f.b", false));
}

TEST(IsSafeEngineeringDotEntryTest, Table) {
  // Matching ignores case, as ".GitHub" and ".ENV.EXAMPLE" show.
  for (std::string_view yes : {".GitHub", ".ENV.EXAMPLE", ".gitignore", ".golangci.yaml", ".prettierrc.json"}) {
    EXPECT_TRUE(isSafeEngineeringDotEntry(yes)) << yes;
  }
  // A leading dot is needed but not enough: ".env", ".vscode" and ".git" are refused.
  for (std::string_view no : {".env", ".vscode", ".git", "github", ""}) {
    EXPECT_FALSE(isSafeEngineeringDotEntry(no)) << no;
  }
}

}  // namespace
}  // namespace kelvor::localtools::read
