/*
 * Checks NewEngine, which builds an engine around a configuration directory. It creates that
 * directory, missing parents included, with mode 0700. It exposes the config paths and a
 * checkpoint store of capacity 50, and gives each engine its own state objects. A failure from the
 * configuration manager is returned word for word, and an empty directory argument resolves to
 * .kelvor under $HOME. Every test works inside the fixture's fresh temporary directory.
 */
#include "localtools/engine.h"
#include "testutil/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kelvor::localtools {
namespace {

class EngineTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
  // Members initialise in declaration order, so tmp_ must stay above dir_: swapping them would
  // read the path of a TempDir not yet constructed.
  const std::string dir_ = tmp_.path();
};

TEST_F(EngineTest, BuildsOnConfigDirectoryAndCloses) {
  // The parents a and b do not exist in the fresh temporary directory, so success shows NewEngine
  // creates the whole chain.
  const std::string conf = dir_ + "/a/b/conf";
  auto engine = NewEngine(conf);
  ASSERT_TRUE(engine.ok()) << engine.error().text();
  Engine& e = **engine;
  EXPECT_EQ(e.Config().ConfigDir(), conf);
  EXPECT_EQ(e.Config().ConfigPath(), conf + "/config.json");
  EXPECT_EQ(e.Checkpoints().capacity(), 50u);

  struct stat st;
  ASSERT_EQ(stat(conf.c_str(), &st), 0) << "the configuration directory was not created";
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The 0777 mask drops the file-type bits and compares only the permissions: owner-only, 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Closing an engine without sessions or searches does nothing, also twice.
  e.Close();
  e.Close();
}

TEST_F(EngineTest, EachEngineOwnsItsState) {
  // Both engines use the same directory, yet each still gets distinct objects.
  auto a = NewEngine(dir_);
  auto b = NewEngine(dir_);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(&(*a)->Sessions(), &(*b)->Sessions());
  EXPECT_NE(&(*a)->Searches(), &(*b)->Searches());
  EXPECT_NE(&(*a)->Checkpoints(), &(*b)->Checkpoints());
  EXPECT_NE(&(*a)->PathLocks(), &(*b)->PathLocks());
  EXPECT_NE(&(*a)->Config(), &(*b)->Config());
}

TEST_F(EngineTest, ConfigDirectoryFailureIsReturnedUnchanged) {
  const std::string file = dir_ + "/plain-file";
  // A regular file stands where a directory is needed, so creating file/conf must fail.
  std::ofstream(file) << "x";
  auto engine = NewEngine(file + "/conf");
  ASSERT_FALSE(engine.ok());
  // rfind with position 0 is a prefix test: it returns 0 only if the text starts with the prefix.
  EXPECT_EQ(engine.error().text().rfind("create config directory: ", 0), 0u) << engine.error().text();
  // The manager's own error, unchanged.
  auto manager = guard::NewConfigManager(file + "/conf");
  ASSERT_FALSE(manager.ok());
  EXPECT_EQ(engine.error().text(), manager.error().text());
}

TEST_F(EngineTest, EmptyDirectoryMeansHomeKelvor) {
  const char* old = getenv("HOME");
  // The value is copied because setenv may overwrite the storage that getenv's pointer refers to.
  std::string saved = old ? old : "";
  setenv("HOME", dir_.c_str(), 1);
  auto engine = NewEngine("");
  // HOME is restored before any assertion, so a failing ASSERT cannot leave it changed for later
  // tests.
  if (old) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  ASSERT_TRUE(engine.ok()) << engine.error().text();
  EXPECT_EQ((*engine)->Config().ConfigDir(), dir_ + "/.kelvor");
}

}  // namespace
}  // namespace kelvor::localtools
