/*
 * Tests the cleanup of leftover temporary files. IsTempName judges a name alone, RemoveStaleTemps
 * deletes the matching old entries of one directory, and WriteFileAtomic runs that sweep only when
 * its options ask. The fixture creates entries in a fresh temporary directory, backdates their
 * modification times, and checks with lstat which ones survive.
 */
#include "base/stale_temps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/file.h"
#include "testutil/file_age.h"
#include "testutil/temp_dir.h"

namespace kelvor::base {
namespace {

using std::chrono::seconds;

// Most cases use this prefix, and the last test passes it as temp_prefix to move WriteFileAtomic's
// sweep onto it.
constexpr std::string_view kPrefix = ".kelvor-tmp-";

class StaleTempsTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return tmp_.Sub(name); }
  void Write(const std::string& name) const { tmp_.WriteFile(name, "partial"); }
  void Age(const std::string& name, seconds ago) const { testutil::SetModifiedAgo(P(name), ago); }
  bool Exists(const std::string& name) const {
    struct stat st {};
    // lstat looks at the entry itself, so a symlink is judged by its own existence and not by its
    // target's.
    return ::lstat(P(name).c_str(), &st) == 0;
  }
  testutil::TempDir tmp_;
  // Members initialize in declaration order, so tmp_ must stay above dir_; swapping the two would
  // read an unbuilt tmp_.
  const std::string dir_ = tmp_.path();
};

// A name matches only when it starts with the exact, case-sensitive prefix and the rest is one or
// more ASCII digits; an empty, signed, lettered or suffixed tail fails.
TEST(IsTempNameTest, PrefixThenDigitsOnly) {
  struct Case {
    std::string_view name, prefix;
    bool want;
  } cases[] = {
      {".kelvor-tmp-1", kPrefix, true},
      {".kelvor-tmp-4294967295", kPrefix, true},
      {".kelvor-tmp-", kPrefix, false},
      {".kelvor-tmp-12a", kPrefix, false},
      {".kelvor-tmp--12", kPrefix, false},
      {".kelvor-tmp-x12", kPrefix, false},
      {"a.kelvor-tmp-12", kPrefix, false},
      {".KELVOR-TMP-12", kPrefix, false},
      {"config.json.tmp-77", "config.json.tmp-", true},
      {"config.json.tmp-77.bak", "config.json.tmp-", false},
      {"config.json", "config.json.tmp-", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTempName(c.name, c.prefix), c.want) << c.name << " with prefix " << c.prefix;
  }
}

// Each entry of one directory, how it is made, and whether a sweep with the
// usual age removes it.
TEST_F(StaleTempsTest, RemovesOnlyOurOldRegularFiles) {
  const seconds hour(3600);
  struct Entry {
    std::string name;
    std::string kind;  // file, dir, link, fifo, hardlink, foreign
    seconds age;
    bool removed;
  };
  std::vector<Entry> entries = {
      {".kelvor-tmp-100", "file", hour, true},
      {".kelvor-tmp-101", "file", kStaleTempAge + seconds(5), true},
      {".kelvor-tmp-102", "file", seconds(10), false},  // a writer still at work
      {".kelvor-tmp-103", "file", -hour, false},        // modified in the future
      {".kelvor-tmp-104", "dir", hour, false},
      {".kelvor-tmp-105", "link", hour, false},  // a link to an old file: neither goes
      {".kelvor-tmp-106", "fifo", hour, false},
      {".kelvor-tmp-107", "hardlink", hour, false},
      {".kelvor-tmp-1x", "file", hour, false},
      {".kelvor-tmp-", "file", hour, false},
      {"kelvor-tmp-108", "file", hour, false},
      {"config.json.tmp-109", "file", hour, false},  // another prefix
      {"victim", "file", hour, false},
  };
  // Another user's file in our name: only root can make one.
  const bool root = ::geteuid() == 0;
  // chown to another uid succeeds only for root, so this entry exists only in root runs.
  if (root) entries.push_back({".kelvor-tmp-110", "foreign", hour, false});

  for (const Entry& e : entries) {
    if (e.kind == "file" || e.kind == "foreign") {
      Write(e.name);
      if (e.kind == "foreign") {
        ASSERT_EQ(::chown(P(e.name).c_str(), 4242, 4242), 0);
      }
    } else if (e.kind == "dir") {
      ASSERT_EQ(::mkdir(P(e.name).c_str(), 0700), 0);
    } else if (e.kind == "link") {
      ASSERT_EQ(::symlink(P("victim").c_str(), P(e.name).c_str()), 0);
    } else if (e.kind == "fifo") {
      ASSERT_EQ(::mkfifo(P(e.name).c_str(), 0600), 0);
    } else if (e.kind == "hardlink") {
      Write("elsewhere");
      ASSERT_EQ(::link(P("elsewhere").c_str(), P(e.name).c_str()), 0);
    }
  }
  // Aging runs only after every entry exists, because each Write sets the time to now; the
  // hardlink's age lands on the inode it shares with "elsewhere".
  for (const Entry& e : entries) Age(e.name, e.age);

  // Only .kelvor-tmp-100 and -101 are flagged, so want is 2, and the return value must equal the
  // number of files deleted.
  const int want =
      static_cast<int>(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.removed; }));
  EXPECT_EQ(RemoveStaleTemps(dir_, kPrefix), want);
  for (const Entry& e : entries) {
    EXPECT_EQ(Exists(e.name), !e.removed) << e.name << " (" << e.kind << ", " << e.age.count() << " s old)";
  }
  EXPECT_TRUE(Exists("elsewhere"));
  // A second sweep finds nothing more.
  EXPECT_EQ(RemoveStaleTemps(dir_, kPrefix), 0);
}

TEST_F(StaleTempsTest, TheAgeIsTheCallersAndAMissingDirectoryIsNoError) {
  Write(".kelvor-tmp-1");
  Age(".kelvor-tmp-1", seconds(30));
  // The file is 30 s old: a 60 s limit keeps it and a 0 s limit deletes it.
  EXPECT_EQ(RemoveStaleTemps(dir_, kPrefix, seconds(60)), 0);
  EXPECT_EQ(RemoveStaleTemps(dir_, kPrefix, seconds(0)), 1);
  EXPECT_FALSE(Exists(".kelvor-tmp-1"));
  // A missing path and a path that is a regular file both count zero rather than failing.
  EXPECT_EQ(RemoveStaleTemps(P("missing"), kPrefix), 0);
  Write("plain");
  EXPECT_EQ(RemoveStaleTemps(P("plain"), kPrefix), 0);
}

TEST_F(StaleTempsTest, AtomicWriteSweepsItsOwnPrefixWhenAsked) {
  tmp_.WriteFile("config.json", "{}");
  Write("config.json.tmp-1");
  Age("config.json.tmp-1", seconds(3600));
  Write("config.json.tmp-2");  // a concurrent writer's
  Write(".kelvor-tmp-3");
  Age(".kelvor-tmp-3", seconds(3600));

  // Default options sweep nothing, so the hour-old config.json.tmp-1 stays.
  ASSERT_TRUE(WriteFileAtomic(P("config.json"), "{\"a\":1}").ok());
  EXPECT_TRUE(Exists("config.json.tmp-1")) << "no sweep unless asked";

  AtomicWriteOptions opts;
  opts.remove_stale_temps = kStaleTempAge;
  // The sweep takes the prefix from the target name: the old tmp-1 goes, while the fresh tmp-2 and
  // the other prefix stay.
  ASSERT_TRUE(WriteFileAtomic(P("config.json"), "{\"a\":2}", opts).ok());
  EXPECT_FALSE(Exists("config.json.tmp-1"));
  EXPECT_TRUE(Exists("config.json.tmp-2"));
  EXPECT_TRUE(Exists(".kelvor-tmp-3")) << "another prefix";

  opts.temp_prefix = std::string(kPrefix);
  // With temp_prefix set, the target "other" sweeps that prefix instead of its own.
  ASSERT_TRUE(WriteFileAtomic(P("other"), "x", opts).ok());
  EXPECT_FALSE(Exists(".kelvor-tmp-3"));
  EXPECT_TRUE(Exists("config.json.tmp-2"));
}

}  // namespace
}  // namespace kelvor::base
