#include "localtools/read/git_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelvor::localtools::read {
namespace {

using namespace std::string_literals;

// The filter drivers of the repository's own configuration are found in
// git's output; the user's global and system ones, and names seen twice,
// are not taken (again).
TEST(GitCommandTest, RepositoryFilterDriversAreThoseOfItsOwnScopes) {
  struct Case {
    std::string what;
    std::string out;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"none", "", {}},
      {"local and worktree", "local\0filter.cl.clean\ntouch x\0worktree\0filter.pr.process\ny\0"s, {"cl", "pr"}},
      {"global and system stay the user's",
       "global\0filter.lfs.clean\ngit-lfs clean -- %f\0system\0filter.sys.smudge\ns\0local\0filter.evil.smudge\ne\0"s,
       {"evil"}},
      {"dotted and cased names, a value-less key, one name once",
       "local\0filter.a.B.c.clean\nx\0local\0filter.a.B.c.required\0local\0filter.Z.process\np\0"s,
       {"a.B.c", "Z"}},
      {"cut short", "local\0filter.x.clean"s, {"x"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::RepositoryFilterDrivers(c.out), c.want) << c.what;
  }
}

// Every run starts with the settings that turn the repository's programs
// off; commands that print diffs get the options that turn off conversion
// and external diffs right after their name, behind any "-c" of the caller.
TEST(GitCommandTest, SpawnPutsTheSettingsFirstAndTheDiffOptionsAfterTheCommand) {
  const SafeGit git("/some/dir");
  std::vector<std::string> settings;
  for (const char* s :
       {"core.quotepath=false", "core.fsmonitor=false", "core.hooksPath=/dev/null", "log.showSignature=false",
        "protocol.allow=never", "protocol.file.allow=never", "protocol.git.allow=never", "protocol.ssh.allow=never",
        "protocol.http.allow=never", "protocol.https.allow=never", "protocol.ext.allow=never"}) {
    settings.insert(settings.end(), {"-c", s});
  }
  EXPECT_EQ(git.Settings(), settings);
  auto argv = [&](std::vector<std::string> tail) {
    std::vector<std::string> v = {"git", "--no-pager"};
    v.insert(v.end(), settings.begin(), settings.end());
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  EXPECT_EQ(git.Spawn({"status", "--porcelain=v1"}).argv, argv({"status", "--porcelain=v1"}));
  EXPECT_EQ(git.Spawn({"diff", "--stat", "--", "a"}).argv,
            argv({"diff", "--no-ext-diff", "--no-textconv", "--stat", "--", "a"}));
  EXPECT_EQ(git.Spawn({"log", "-n", "5"}).argv, argv({"log", "--no-ext-diff", "--no-textconv", "-n", "5"}));
  EXPECT_EQ(git.Spawn({"-c", "x.y=1", "show"}).argv, argv({"-c", "x.y=1", "show", "--no-ext-diff", "--no-textconv"}));
  base::SpawnOptions o = git.Spawn({"rev-parse"});
  EXPECT_EQ(o.dir, "/some/dir");
  EXPECT_TRUE(o.new_session);
  ASSERT_TRUE(o.env.has_value());
  for (const std::string& kv : GitEnvOverrides()) {
    EXPECT_NE(std::find(o.env->begin(), o.env->end(), kv), o.env->end()) << kv;
  }
}

}  // namespace
}  // namespace kelvor::localtools::read
