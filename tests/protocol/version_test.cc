/*
 * Tests the version helpers. FormatVersionWithCommit joins a version and a commit as
 * version+commit, and FullVersion applies the same rule to the build constants. CompareSemver
 * orders versions by their first three numeric parts. IsRemoteBuildNewer compares the versions
 * first and then the commits, and it returns the caller's fallback when the local commit is
 * unknown.
 */
#include "protocol/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/buildinfo.h"

namespace kelvor::protocol {
namespace {

TEST(FormatVersionWithCommitTest, Table) {
  struct Case {
    std::string version, commit, want;
  };
  // The version is trimmed, one lower-case leading v is dropped, and the text is cut at its first
  // "+". The commit is added unless it is empty or "dev" in lower case, and old metadata "dev" is
  // dropped too. So "0.2.0+x" with commit "y" gives "0.2.0+y".
  const std::vector<Case> cases = {
      {"v0.2.0", "abc1234", "0.2.0+abc1234"},
      {"0.2.0+abc1234", "", "0.2.0+abc1234"},
      {"0.2.0", "dev", "0.2.0"},
      {"0.2.0", "", "0.2.0"},
      {"0.2.0+x", "y", "0.2.0+y"},
      {"  v1.0.0 ", " abc ", "1.0.0+abc"},
      {"vv1.0.0", "c", "v1.0.0+c"},    // only one leading v is dropped
      {"V1.0.0", "c", "V1.0.0+c"},     // upper-case V is not a prefix
      {"1.0.0+dev", "", "1.0.0"},      // metadata "dev" is an unknown commit
      {"1.0.0+a+b", "", "1.0.0+a+b"},  // cut at the first "+"
      {"1.0.0+", "", "1.0.0"},
      {"", "abc", "+abc"},
      {"", "", ""},
      {"1.0.0-rc1", "abc", "1.0.0-rc1+abc"},
      {"1.0.0", "Dev", "1.0.0+Dev"},  // "dev" only in lower case
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatVersionWithCommit(c.version, c.commit), c.want)
        << "version: \"" << c.version << "\" commit: \"" << c.commit << "\"";
  }
}

TEST(FormatVersionWithCommitTest, FullVersionUsesTheBuildValues) {
  // The build constants must equal the KELVOR_EXPECTED_ macros, and FullVersion must join them by
  // the same rule as the table.
  EXPECT_STREQ(kBuildVersion, KELVOR_EXPECTED_VERSION);
  EXPECT_STREQ(kBuildCommit, KELVOR_EXPECTED_COMMIT);
  EXPECT_EQ(FullVersion(), FormatVersionWithCommit(KELVOR_EXPECTED_VERSION, KELVOR_EXPECTED_COMMIT));
  EXPECT_EQ(kBuildOS, "linux");
}

TEST(CompareSemverTest, Table) {
  struct Case {
    std::string a, b;
    int want;
  };
  // Only major, minor and patch are compared. A part that is missing, not numeric or too large
  // counts as 0, and pre-release or metadata text is ignored. For example, 1.10.0 against 1.9.9
  // gives 1, because 10 > 9.
  const std::vector<Case> cases = {
      {"1.10.0", "1.9.9", 1},
      {"1.9.9", "1.10.0", -1},
      {"v1.2", "1.2.0", 0},
      {"1.2.0-rc1", "1.2.0", 0},
      {"1.x.3", "1.0.3", 0},
      {"1.2.3+abc", "1.2.3+def", 0},
      {"2.0.0", "1.99.99", 1},
      {"1.0.1", "1.0.0", 1},
      {"1.0.0", "1.0.1", -1},
      {"", "0.0.0", 0},
      {"", "0.0.1", -1},
      {" v1.2.3 ", "1.2.3", 0},
      {"1.2.3.4", "1.2.3", 0},                   // parts after patch are ignored
      {"01.02.03", "1.2.3", 0},                  // leading zeros are decimal
      {"1. 2.3", "1.0.3", 0},                    // a part with a blank is not numeric
      {"1.2.99999999999999999999", "1.2.0", 0},  // overflow counts as 0
      {"1.2.3-4.5", "1.2.3", 0},
      {"1.2-beta.9", "1.2.0", 0},
      {"1..3", "1.0.3", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareSemver(c.a, c.b), c.want) << "a: \"" << c.a << "\" b: \"" << c.b << "\"";
    // Swapping the arguments must negate the result, so the ordering is antisymmetric.
    EXPECT_EQ(CompareSemver(c.b, c.a), -c.want) << "reversed a: \"" << c.b << "\" b: \"" << c.a << "\"";
  }
}

TEST(IsRemoteBuildNewerTest, Table) {
  struct Case {
    std::string lv, lc, rv, rc;
    bool fallback, want;
  };
  // If the remote version is blank, the answer is false. A higher remote version wins even without
  // a commit, and a lower one loses. With equal versions, an unknown remote commit gives false, an
  // unknown local commit gives the fallback, and commits are trimmed. Two commits where one is a
  // prefix of the other count as the same build; any other difference makes the remote build
  // newer.
  const std::vector<Case> cases = {
      {"0.2.0", "abc1234", "0.2.0", "abc1234def", false, false},  // short against long form
      {"0.2.0", "abc1234def", "0.2.0", "abc1234", false, false},
      {"0.2.0", "abc1234", "0.2.0", "fff0000", false, true},
      {"0.2.0", "abc1234", "0.2.0", "abc1234", true, false},
      {"0.2.0", "dev", "0.2.0", "abc", false, false},  // unknown local commit: caller's answer
      {"0.2.0", "dev", "0.2.0", "abc", true, true},
      {"0.2.0", "", "0.2.0", "abc", true, true},
      {"0.2.0", " ", "0.2.0", "abc", true, true},
      {"0.2.0", "abc", "", "fff", true, false},  // blank remote version
      {"0.2.0", "abc", "   ", "fff", true, false},
      {"0.2.0", "abc", "0.2.0", "", true, false},  // unknown remote commit
      {"0.2.0", "abc", "0.2.0", "dev", true, false},
      {"0.2.0", "dev", "0.2.0", "dev", true, false},
      {"0.2.0", "abc", "0.3.0", "", false, true},     // newer version wins outright
      {"0.3.0", "abc", "0.2.0", "fff", true, false},  // older remote
      {"v0.2.0", "abc", "0.2.0-rc1", "fff", false, true},
      {"0.2.0", " abc ", "0.2.0", "abc\n", false, false},  // commits are trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRemoteBuildNewer(c.lv, c.lc, c.rv, c.rc, c.fallback), c.want)
        << "local " << c.lv << "+" << c.lc << " remote " << c.rv << "+" << c.rc << " fallback " << c.fallback;
  }
}

}  // namespace
}  // namespace kelvor::protocol
