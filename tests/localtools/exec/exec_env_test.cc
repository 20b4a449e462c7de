/*
 * Checks the two steps that prepare a command's environment. validateExecEnv turns a caller's
 * EnvMap into an error text, which is empty when the map is accepted; it refuses bad names, NUL
 * bytes in values, and hook variables such as LD_PRELOAD in any case or names starting with
 * BASH_FUNC_. internal::BuildExecEnvFrom merges an inherited NAME=value list with the caller's map
 * and appends fixed defaults for names that neither side set.
 */
#include "localtools/exec/exec_env.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/gofmt.h"

namespace kelvor::localtools::exec {
namespace {

// Counts the entries that start with prefix, since rfind from position 0 is a starts-with test.
// Tests pass the name with its '=', so that PATH= does not also count a longer name that begins
// with PATH.
int Count(const std::vector<std::string>& env, const std::string& prefix) {
  return static_cast<int>(
      std::count_if(env.begin(), env.end(), [&](const std::string& kv) { return kv.rfind(prefix, 0) == 0; }));
}

TEST(ValidateExecEnvTest, RefusesBadNamesValuesAndHookVariables) {
  struct Case {
    EnvMap env;
    std::string want;  // "" for no error
  };
  const Case cases[] = {
      {{}, ""},
      {{{"FOO", "bar"}, {"path", "/x"}}, ""},
      {{{"", "x"}}, "invalid environment variable name \"\""},
      {{{"A=B", "x"}}, "invalid environment variable name \"A=B\""},
      {{{"A\nB", "x"}}, "invalid environment variable name \"A\\nB\""},
      {{{"A\rB", "x"}}, "invalid environment variable name \"A\\rB\""},
      {{{std::string("A\0B", 3), "x"}}, "invalid environment variable name \"A\\x00B\""},
      {{{"FOO", std::string("a\0b", 3)}}, "environment variable \"FOO\" contains NUL byte"},
      {{{"LD_PRELOAD", "/evil.so"}}, "environment variable \"LD_PRELOAD\" is blocked by execution safety guardrail"},
      // The hook test ignores case, so no spelling slips through.
      {{{"ld_preload", "/evil.so"}}, "environment variable \"ld_preload\" is blocked by execution safety guardrail"},
      {{{"BASH_FUNC_x%%", "() { :; }"}},
       "environment variable \"BASH_FUNC_x%%\" is blocked by execution safety guardrail"},
  };
  for (const Case& c : cases) {
    base::Error err = validateExecEnv(c.env);
    std::string keys;
    // Names may hold newlines or NUL bytes, so a failing case is reported by its quoted keys
    // rather than the raw ones.
    for (auto& [k, v] : c.env) keys += base::Quote(k) + " ";
    EXPECT_EQ(err.text(), c.want) << keys;
  }
}

TEST(BuildExecEnvTest, CallerVariablesReplaceByExactNameAndDefaultsFillGaps) {
  const std::vector<std::string> inherited = {"PATH=/usr/bin", "HOME=/home/u", "PAGER=less", "NOEQUALS", "CI=false"};
  // The caller's map holds path, HOME and NEW. HOME replaces the inherited value, while path and
  // NEW are added as new entries.
  std::vector<std::string> env =
      internal::BuildExecEnvFrom(inherited, {{"path", "x"}, {"HOME", "/tmp/h"}, {"NEW", "1"}});
  // Names are case-sensitive here: "path" is another variable than PATH.
  EXPECT_EQ(Count(env, "PATH="), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/usr/bin"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "path=x"), env.end());
  EXPECT_EQ(Count(env, "HOME="), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=/tmp/h"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "NEW=1"), env.end());
  // Entries without '=' are dropped.
  EXPECT_EQ(std::find(env.begin(), env.end(), "NOEQUALS"), env.end());
  // An inherited PAGER and CI keep their values and suppress the defaults.
  EXPECT_EQ(Count(env, "PAGER="), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "PAGER=less"), env.end());
  EXPECT_EQ(Count(env, "CI="), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "CI=false"), env.end());
  // The remaining defaults are appended in their order.
  std::vector<std::string> tail(env.end() - 4, env.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"GIT_TERMINAL_PROMPT=0", "GIT_PAGER=cat", "DEBIAN_FRONTEND=noninteractive",
                                            "NO_COLOR=1"}));
}

TEST(BuildExecEnvTest, EmptyCallerMapStillAddsDefaults) {
  std::vector<std::string> env = internal::BuildExecEnvFrom({"PATH=/bin"}, {});
  // With nothing inherited but PATH, all six defaults follow the inherited entry in a fixed order.
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "GIT_TERMINAL_PROMPT=0", "GIT_PAGER=cat", "PAGER=cat",
                                           "DEBIAN_FRONTEND=noninteractive", "CI=true", "NO_COLOR=1"}));
  // A caller's variable suppresses the default of the same name.
  env = internal::BuildExecEnvFrom({"PATH=/bin"}, {{"NO_COLOR", "0"}});
  EXPECT_EQ(Count(env, "NO_COLOR="), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "NO_COLOR=0"), env.end());
}

}  // namespace
}  // namespace kelvor::localtools::exec
