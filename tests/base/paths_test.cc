/*
 * Checks the path helpers against tables of inputs and expected outputs: Clean, Join, Rel, Base,
 * Dir, Ext and Split work on strings alone, while Abs, HomeDir, TempDir and Executable depend on
 * the working directory, the environment and the running binary. Each table test loops over its
 * cases and labels a failure with the call that produced it. Because of that, one run reports
 * every wrong case instead of stopping at the first.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testutil/scoped_env.h"

namespace kelvor::base::paths {
namespace {

// The cases fix Clean's rules: empty becomes ".", and a ".." cancels the element before it. At the
// root a surplus ".." is dropped, so "/abc/def/../../.." gives "/", but in a relative path it
// stays, so "abc/def/../../.." gives "..". Tracing "a/../b:/../../c": "a" and ".." cancel, "b:" is
// an ordinary name cancelled by the next "..", and the last ".." has nothing left to remove,
// giving "../c".
TEST(PathsTest, CleanMatchesGo) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // Already clean.
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // Empty is the current directory.
      {"", "."},
      // Trailing slashes go.
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      // Doubled slashes fold.
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc//", "abc"},
      {"//abc", "/abc"},
      {"///", "/"},
      // "." elements go.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // ".." elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"a/../b:/../../c", "../c"},
      // Combinations.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      // Names that only look like dots.
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {".a/..b/", ".a/..b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << "Clean(\"" << c.in << "\")";
}

// Join drops empty elements and cleans what remains, but returns "" when every element is empty,
// unlike Clean(""), which gives ".". In the last case "a/../../b" cleans to "../b".
TEST(PathsTest, JoinMatchesGo) {
  struct Case {
    std::vector<std::string> in;
    const char* want;
  };
  const Case cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"/"}, "/"},
      {{"a"}, "a"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", "a/b"}, "/a/b"},
      {{"/", ""}, "/"},
      {{"/a", "b"}, "/a/b"},
      {{"a", "/b"}, "a/b"},
      {{"a/", "b"}, "a/b"},
      {{"a/", ""}, "a"},
      {{"", ""}, ""},
      {{"/", "a", "b"}, "/a/b"},
      {{"a", "", "b"}, "a/b"},
      {{"", "", "a"}, "a"},
      {{"", "/a"}, "/a"},
      {{"a", "../../b"}, "../b"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& p : c.in) label += "\"" + p + "\" ";
    EXPECT_EQ(Join(c.in), c.want) << "Join(" << label << ")";
  }
  // A ".." in a later element climbs out of the earlier ones: "/srv/x/../y" cleans to "/srv/y".
  EXPECT_EQ(Join({"/srv", "x", "../y"}), "/srv/y");
}

// Rel compares cleaned paths element by element, not character by character, so from "ab/cd" to
// "ab/cde" the answer is "../cde". It fails in two cases: when exactly one of the two paths is
// absolute, or when the cleaned base begins with ".." elements the target does not share. In that
// second case no lexical answer exists.
TEST(PathsTest, RelMatchesGo) {
  struct Case {
    const char* base;
    const char* targ;
    const char* want;  // nullptr: an error
  };
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/a/b/.", "/a/b", "."},
      {"/a/b", "/a/b/.", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/ab/cd", "/ab/c", "../c"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b", "/a/b/../c", "../c"},
      {"/a/b/../c", "/a/b", "../b"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d", "/a/b", "../.."},
      {"/a/b/c/d", "/a/b/", "../.."},
      {"/a/b/c/d/", "/a/b", "../.."},
      {"/a/b/c/d/", "/a/b/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"/", "/a/b", "a/b"},
      {"/a", "/", ".."},
      // Not possible lexically.
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Rel(c.base, c.targ);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << "Rel(\"" << c.base << "\", \"" << c.targ << "\") gave " << got.value_or("");
    } else {
      // ASSERT rather than EXPECT, so that *got on the next line is never read from a failed
      // Result.
      ASSERT_TRUE(got.ok()) << "Rel(\"" << c.base << "\", \"" << c.targ << "\"): " << got.error().text();
      EXPECT_EQ(*got, c.want) << "Rel(\"" << c.base << "\", \"" << c.targ << "\")";
    }
  }
  // The message names the target first and the base second, each exactly as passed in; "../x/"
  // keeps its trailing slash.
  EXPECT_EQ(Rel("a", "/a").error().text(), "Rel: can't make /a relative to a");
  EXPECT_EQ(Rel("../x/", "y").error().text(), "Rel: can't make y relative to ../x/");
}

// In these cases Base drops trailing slashes before taking the last element, while Dir cleans
// everything up to the final slash. So "x/" has both base and dir "x", and "a//b//" has base "b"
// and dir "a/b".
TEST(PathsTest, BaseDirExtSplitMatchGo) {
  struct Case {
    const char* in;
    const char* base;
    const char* dir;
  };
  const Case cases[] = {
      {"", ".", "."},          {".", ".", "."},         {"/.", ".", "/"},
      {"/", "/", "/"},         {"////", "/", "/"},      {"/foo", "foo", "/"},
      {"x/", "x", "x"},        {"abc", "abc", "."},     {"abc/def", "def", "abc"},
      {"a/b/.x", ".x", "a/b"}, {"a/b/c.", "c.", "a/b"}, {"a/b/c.x", "c.x", "a/b"},
      {"a//b//", "b", "a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << "Base(\"" << c.in << "\")";
    EXPECT_EQ(Dir(c.in), c.dir) << "Dir(\"" << c.in << "\")";
  }

  struct ExtCase {
    const char* in;
    const char* want;
  };
  // Ext looks only at the final element, from its last dot on. So "a.dir/b" has none, "path.pb.go"
  // gives ".go", and ".bashrc" is its own extension.
  const ExtCase exts[] = {
      {"path.go", ".go"}, {"path.pb.go", ".go"},  {"a.dir/b", ""}, {"a.dir/b.go", ".go"},
      {"a.dir/", ""},     {".bashrc", ".bashrc"}, {"noext", ""},
  };
  for (const ExtCase& c : exts) EXPECT_EQ(Ext(c.in), c.want) << "Ext(\"" << c.in << "\")";

  struct SplitCase {
    const char* in;
    const char* dir;
    const char* file;
  };
  // Split cuts right after the last slash and keeps that slash on the directory side. In every
  // case here dir followed by file is the input, e.g. "a/b/" gives "a/b/" and "".
  const SplitCase splits[] = {
      {"a/b", "a/", "b"}, {"a/b/", "a/b/", ""}, {"a/", "a/", ""}, {"a", "", "a"}, {"/", "/", ""}, {"", "", ""},
  };
  for (const SplitCase& c : splits) {
    auto [dir, file] = Split(c.in);
    EXPECT_EQ(dir, c.dir) << "Split(\"" << c.in << "\")";
    EXPECT_EQ(file, c.file) << "Split(\"" << c.in << "\")";
  }
}

// An absolute path is only cleaned, while a relative one, the empty path included, is joined to
// getcwd. So Abs("") is the working directory itself.
TEST(PathsTest, AbsJoinsTheWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  std::string wd = buf;
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x/y"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_EQ(Abs("/a/../b/").value_or("?"), "/b");
  EXPECT_EQ(Abs("x/../y").value_or("?"), Join({wd, "y"}));
  EXPECT_EQ(Abs("").value_or("?"), wd);
}

using testutil::ScopedEnv;

TEST(PathsTest, HomeAndTempDirectoriesFollowTheEnvironment) {
  {
    ScopedEnv home("HOME", "/home/somebody");
    EXPECT_EQ(HomeDir().value_or("?"), "/home/somebody");
  }
  {
    // With HOME unset, only an absolute result is required, since the account's entry differs
    // between machines.
    ScopedEnv home("HOME", nullptr);
    Result<std::string> fallback = HomeDir();  // from the password database
    ASSERT_TRUE(fallback.ok()) << fallback.error().text();
    EXPECT_TRUE(IsAbs(*fallback)) << *fallback;
  }
  {
    ScopedEnv tmp("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(TempDir(), "/var/tmp/x");
  }
  {
    ScopedEnv tmp("TMPDIR", nullptr);
    EXPECT_EQ(TempDir(), "/tmp");
  }
}

TEST(PathsTest, ExecutableIsThisTestBinary) {
  Result<std::string> exe = Executable();
  ASSERT_TRUE(exe.ok()) << exe.error().text();
  EXPECT_TRUE(IsAbs(*exe)) << *exe;
  // Ties the test to the binary being built under the name base_test.
  EXPECT_EQ(Base(*exe), "base_test");
  EXPECT_EQ(access(exe->c_str(), X_OK), 0) << *exe;
}

}  // namespace
}  // namespace kelvor::base::paths
