#include "localtools/guard/sandbox.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "localtools/guard/config.h"
#include "testutil/temp_dir.h"

namespace kelvor::localtools::guard {
namespace {

using testutil::TempDir;

// A tree with links in and out of an allowed directory:
//   allowed/ file.txt sub/ ..dots
//   allowed/out -> <root>/secret     allowed/up -> ../secret
//   allowed/in -> sub                allowed/dangling -> <root>/secret/missing.txt
//   allowed/dangling_in -> new.txt   allowed/loop -> loop
//   allowed/chainN_0 -> chainN_1 -> ... -> chainN_{N-1} -> end (missing)
//   allowed2/x   secret/s.txt   alink -> allowed   cfg/spill/out.log
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.MakeDir("allowed/sub");
    tmp_.MakeDir("allowed2");
    tmp_.MakeDir("secret");
    tmp_.MakeDir("cfg/spill");
    tmp_.WriteFile("allowed/file.txt", "a");
    tmp_.WriteFile("allowed/..dots", "d");
    tmp_.WriteFile("allowed2/x", "x");
    tmp_.WriteFile("secret/s.txt", "s");
    tmp_.WriteFile("cfg/spill/out.log", "o");
    tmp_.Symlink(tmp_.Sub("secret"), "allowed/out");
    tmp_.Symlink("../secret", "allowed/up");
    tmp_.Symlink("sub", "allowed/in");
    tmp_.Symlink(tmp_.Sub("secret/missing.txt"), "allowed/dangling");
    tmp_.Symlink("new.txt", "allowed/dangling_in");
    tmp_.Symlink("loop", "allowed/loop");
    tmp_.Symlink(tmp_.Sub("allowed"), "alink");
    MakeChain(16);
    MakeChain(17);
    MakeChain(60, /*existing_end=*/true);
    auto m = NewConfigManager(tmp_.Sub("cfg"));
    ASSERT_TRUE(m.ok()) << m.error().text();
    m_ = std::move(m).value();
  }

  // A chain of n links whose last one points at a missing "end<n>", or at
  // the existing allowed/file.txt.
  void MakeChain(int n, bool existing_end = false) {
    std::string base = "allowed/chain" + std::to_string(n) + "_";
    for (int i = 0; i < n; ++i) {
      std::string target = i + 1 < n ? "chain" + std::to_string(n) + "_" + std::to_string(i + 1)
                                     : (existing_end ? "file.txt" : "end" + std::to_string(n));
      tmp_.Symlink(target, base + std::to_string(i));
    }
  }

  void Allow(std::vector<std::string> dirs) { ASSERT_TRUE(m_->SetValue("allowedDirectories", dirs).ok()); }

  TempDir tmp_;
  std::unique_ptr<ConfigManager> m_;
};

struct PathCase {
  std::string path;    // relative to the root of the tree, unless absolute
  std::string result;  // expected resolved path relative to the root; "" when refused
  std::string error;   // expected error prefix when refused; "" for the outside refusal
};

TEST_F(SandboxTest, AllowedDirectoryTable) {
  Allow({tmp_.Sub("allowed")});
  const std::vector<PathCase> cases = {
      {"allowed", "allowed", ""},
      {"allowed/", "allowed", ""},
      {"allowed/file.txt", "allowed/file.txt", ""},
      {"allowed/./sub//x", "allowed/sub/x", ""},
      {"allowed/new/dir/file.txt", "allowed/new/dir/file.txt", ""},
      {"allowed/..dots", "allowed/..dots", ""},
      {"allowed/in/a.txt", "allowed/sub/a.txt", ""},
      {"allowed/dangling_in", "allowed/new.txt", ""},
      // ".." is folded before links are followed, so it never climbs out of a link's target.
      {"allowed/out/../file.txt", "allowed/file.txt", ""},
      {"allowed/chain16_0", "allowed/end16", ""},
      {"allowed/chain16_0/more", "allowed/end16/more", ""},
      {"allowed/chain60_0", "", "too many symlink levels resolving \""},
      {"allowed/chain17_0", "", "too many symlink levels resolving \""},
      {"allowed/chain17_0/x", "", "too many symlink levels resolving \""},
      {"allowed/loop", "", "too many symlink levels resolving \""},
      {"allowed2", "", ""},
      {"allowed2/x", "", ""},
      {"allowed2/new.txt", "", ""},
      {"secret/s.txt", "", ""},
      {"allowed/out", "", ""},
      {"allowed/out/s.txt", "", ""},
      {"allowed/out/new/tail.txt", "", ""},
      {"allowed/up/s.txt", "", ""},
      {"allowed/dangling", "", ""},
      {"allowed/sub/../../secret/s.txt", "", ""},
      {"allowed/..", "", ""},
      {"cfg/spill/out.log", "", ""},
      {"/", "", ""},
  };
  for (const auto& tc : cases) {
    std::string input = tc.path[0] == '/' ? tc.path : tmp_.Sub(tc.path);
    auto got = m_->ValidatePath(input);
    if (!tc.result.empty()) {
      ASSERT_TRUE(got.ok()) << input << ": " << got.error().text();
      EXPECT_EQ(*got, tmp_.Sub(tc.result)) << input;
    } else if (!tc.error.empty()) {
      ASSERT_FALSE(got.ok()) << input << " gave " << *got;
      EXPECT_EQ(got.error().text().rfind(tc.error, 0), 0u) << input << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got.ok()) << input << " gave " << *got;
      EXPECT_EQ(got.error().text(), "access denied: path \"" + input + "\" is outside allowedDirectories") << input;
    }
  }
}

TEST_F(SandboxTest, NoAllowedDirectoriesAcceptsAnyPathResolved) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"allowed/out/s.txt", "secret/s.txt"},
      {"allowed/up/new.txt", "secret/new.txt"},
      {"allowed/dangling", "secret/missing.txt"},
      {"allowed2/x", "allowed2/x"},
      {"alink/in/z", "allowed/sub/z"},
  };
  for (const auto& [path, want] : cases) {
    auto got = m_->ValidatePath(tmp_.Sub(path));
    ASSERT_TRUE(got.ok()) << path << ": " << got.error().text();
    EXPECT_EQ(*got, tmp_.Sub(want)) << path;
  }
  EXPECT_EQ(m_->ValidatePath("/").value_or("error"), "/");
}

TEST_F(SandboxTest, AllowedRootBehindALinkIsResolved) {
  Allow({tmp_.Sub("alink")});
  auto got = m_->ValidatePath(tmp_.Sub("allowed/file.txt"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, tmp_.Sub("allowed/file.txt"));
  got = m_->ValidatePath(tmp_.Sub("alink/sub/new"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, tmp_.Sub("allowed/sub/new"));
  EXPECT_FALSE(m_->ValidatePath(tmp_.Sub("alink/out/s.txt")).ok());
}

TEST_F(SandboxTest, RootsFollowTheFileSystemAfterTheConfigurationIsSet) {
  // The roots are resolved when the configuration changes; a root whose link
  // is moved afterwards, or that appears only later, is judged as it is now.
  tmp_.Symlink(tmp_.Sub("allowed"), "moving");
  Allow({tmp_.Sub("moving"), tmp_.Sub("later")});
  ASSERT_TRUE(m_->ValidatePath(tmp_.Sub("allowed/file.txt")).ok());
  ASSERT_FALSE(m_->ValidatePath(tmp_.Sub("secret/s.txt")).ok());

  std::filesystem::remove(tmp_.Sub("moving"));
  tmp_.Symlink(tmp_.Sub("secret"), "moving");
  EXPECT_FALSE(m_->ValidatePath(tmp_.Sub("allowed/file.txt")).ok());
  EXPECT_EQ(m_->ValidatePath(tmp_.Sub("secret/s.txt")).value_or("error"), tmp_.Sub("secret/s.txt"));
  EXPECT_EQ(m_->DefaultWorkingDir(), tmp_.Sub("secret"));

  tmp_.Symlink(tmp_.Sub("allowed2"), "later");
  EXPECT_EQ(m_->ValidatePath(tmp_.Sub("allowed2/x")).value_or("error"), tmp_.Sub("allowed2/x"));

  // A changed configuration replaces the roots.
  Allow({tmp_.Sub("allowed")});
  EXPECT_FALSE(m_->ValidatePath(tmp_.Sub("secret/s.txt")).ok());
  EXPECT_FALSE(m_->ValidatePath(tmp_.Sub("allowed2/x")).ok());
  EXPECT_TRUE(m_->ValidatePath(tmp_.Sub("allowed/file.txt")).ok());
  ASSERT_TRUE(m_->Reset().ok());
  EXPECT_TRUE(m_->ValidatePath(tmp_.Sub("secret/s.txt")).ok());
}

TEST_F(SandboxTest, ARootThatWasADirectoryAndBecomesALinkIsJudgedAsItIsNow) {
  // The root held no link when it was resolved; once moved away and
  // replaced by a link, the files of the moved directory are outside it and
  // those of the link's target inside, for both kinds of check.
  tmp_.MakeDir("plain");
  tmp_.WriteFile("plain/p.txt", "p");
  Allow({tmp_.Sub("plain")});
  ASSERT_TRUE(m_->ValidatePath(tmp_.Sub("plain/p.txt")).ok());
  ASSERT_TRUE(m_->CheckReadPath(tmp_.Sub("plain/p.txt")).ok());
  ASSERT_FALSE(m_->CheckReadPath(tmp_.Sub("secret/s.txt")).ok());

  std::filesystem::rename(tmp_.Sub("plain"), tmp_.Sub("moved"));
  tmp_.Symlink(tmp_.Sub("secret"), "plain");
  EXPECT_FALSE(m_->ValidatePath(tmp_.Sub("moved/p.txt")).ok());
  EXPECT_FALSE(m_->CheckReadPath(tmp_.Sub("moved/p.txt")).ok());
  EXPECT_EQ(m_->ValidatePath(tmp_.Sub("plain/s.txt")).value_or("error"), tmp_.Sub("secret/s.txt"));
  auto checked = m_->CheckReadPath(tmp_.Sub("plain/s.txt"));
  ASSERT_TRUE(checked.ok()) << checked.error().text();
  EXPECT_EQ(checked->path, tmp_.Sub("secret/s.txt"));
}

// A renamed directory keeps its identity, so none of these moves shows in
// the directory a root leads to: each root must be judged as its path
// resolves now, by both kinds of check and by the default working directory.
TEST_F(SandboxTest, RenamedRootsAreJudgedAsTheirPathsResolveNow) {
  struct Move {
    std::string name;
    std::string root;                  // the allowed directory, as configured
    std::string before;                // where it leads at first
    std::function<void()> move;        // what happens while the server runs
    std::string now;                   // where the root leads afterwards
    std::vector<std::string> inside;   // paths admitted afterwards, resolving to themselves
    std::vector<std::string> outside;  // paths refused afterwards
  };
  tmp_.MakeDir("b1/A");
  tmp_.WriteFile("b1/A/in.txt", "i");
  tmp_.Symlink("A", "b1/L");
  tmp_.MakeDir("b2/W");
  tmp_.WriteFile("b2/W/in.txt", "i");
  tmp_.MakeDir("b3/P/A");
  tmp_.WriteFile("b3/P/A/in.txt", "i");
  tmp_.Symlink("P/A", "b3/L");
  const std::vector<Move> moves = {
      {"a link re-pointed at its renamed target",
       tmp_.Sub("b1/L"),
       tmp_.Sub("b1/A"),
       [&] {
         std::filesystem::rename(tmp_.Sub("b1/A"), tmp_.Sub("b1/C"));
         std::filesystem::remove(tmp_.Sub("b1/L"));
         tmp_.Symlink("C", "b1/L");
         tmp_.MakeDir("b1/A");
         tmp_.WriteFile("b1/A/x.txt", "x");
       },
       tmp_.Sub("b1/C"),
       {"b1/C/in.txt", "b1/C/new.txt"},
       {"b1/A/x.txt", "b1/A"}},
      {"a directory renamed and replaced by a link to it",
       tmp_.Sub("b2/W"),
       tmp_.Sub("b2/W"),
       [&] {
         std::filesystem::rename(tmp_.Sub("b2/W"), tmp_.Sub("b2/W2"));
         tmp_.Symlink("W2", "b2/W");
       },
       tmp_.Sub("b2/W2"),
       {"b2/W2/in.txt", "b2/W2/new.txt"},
       {"b2/x.txt"}},
      {"a directory above a link's target renamed and replaced by a link to it",
       tmp_.Sub("b3/L"),
       tmp_.Sub("b3/P/A"),
       [&] {
         std::filesystem::rename(tmp_.Sub("b3/P"), tmp_.Sub("b3/P2"));
         tmp_.Symlink("P2", "b3/P");
       },
       tmp_.Sub("b3/P2/A"),
       {"b3/P2/A/in.txt", "b3/P2/A/new.txt"},
       {"b3/P2/x.txt"}},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.name);
    Allow({m.root});
    ASSERT_TRUE(m_->CheckReadPath(m.root + "/in.txt").ok());
    ASSERT_EQ(m_->DefaultWorkingDir(), m.before);
    m.move();
    for (const std::string& rel : m.inside) {
      EXPECT_EQ(m_->ValidatePath(tmp_.Sub(rel)).value_or("refused"), tmp_.Sub(rel)) << rel;
      auto checked = m_->CheckReadPath(tmp_.Sub(rel));
      EXPECT_EQ(checked.ok() ? checked->path : "refused", tmp_.Sub(rel)) << rel;
    }
    // Through the root's own path as well.
    EXPECT_EQ(m_->ValidatePath(m.root + "/in.txt").value_or("refused"), m.now + "/in.txt");
    auto through_root = m_->CheckReadPath(m.root + "/in.txt");
    EXPECT_EQ(through_root.ok() ? through_root->path : "refused", m.now + "/in.txt");
    for (const std::string& rel : m.outside) {
      EXPECT_FALSE(m_->ValidatePath(tmp_.Sub(rel)).ok()) << rel;
      EXPECT_FALSE(m_->CheckReadPath(tmp_.Sub(rel)).ok()) << rel;
    }
    EXPECT_EQ(m_->DefaultWorkingDir(), m.now);
  }
}

TEST_F(SandboxTest, SpillFolderMadeAfterTheConfigurationIsAdmitted) {
  TempDir cfg;
  auto m = NewConfigManager(cfg.Sub("dir"));
  ASSERT_TRUE(m.ok()) << m.error().text();
  ASSERT_TRUE((*m)->SetValue("allowedDirectories", std::vector<std::string>{tmp_.Sub("allowed")}).ok());
  // The spill folder does not exist yet; it is made as a link elsewhere.
  tmp_.MakeDir("spill-target");
  tmp_.WriteFile("spill-target/exec.log", "o");
  std::filesystem::create_directory_symlink(tmp_.Sub("spill-target"), (*m)->SpillDir());
  auto got = (*m)->ValidateReadPath((*m)->SpillDir() + "/exec.log");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, tmp_.Sub("spill-target/exec.log"));
  EXPECT_FALSE((*m)->ValidatePath((*m)->SpillDir() + "/exec.log").ok());
}

TEST_F(SandboxTest, LaterAllowedDirectoriesAreTried) {
  Allow({tmp_.Sub("missing-root"), tmp_.Sub("secret")});
  EXPECT_TRUE(m_->ValidatePath(tmp_.Sub("allowed/out/s.txt")).ok());
  EXPECT_FALSE(m_->ValidatePath("/etc/passwd").ok());
}

TEST_F(SandboxTest, SpillFolderOnlyForReads) {
  Allow({tmp_.Sub("allowed")});
  std::string spilled = tmp_.Sub("cfg/spill/out.log");
  auto read = m_->ValidateReadPath(spilled);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(*read, spilled);
  EXPECT_FALSE(m_->ValidatePath(spilled).ok());
  EXPECT_FALSE(m_->ValidateReadPath(tmp_.Sub("cfg/config.json")).ok());
  EXPECT_TRUE(m_->ValidateReadPath(tmp_.Sub("allowed/file.txt")).ok());
}

// CheckReadPath resolves through the file it reaches, where ValidateReadPath
// walks the path: both must give the same answer and the same refusal for
// every kind of path, and the handle must hold the file the answer names.
TEST_F(SandboxTest, CheckedReadPathsAgreeWithValidateReadPath) {
  const std::vector<std::string> paths = {
      "allowed",
      "allowed/file.txt",
      "allowed/./sub//x",
      "allowed/new/dir/file.txt",
      "allowed/..dots",
      "allowed/in/a.txt",
      "allowed/in",
      "allowed/dangling_in",
      "allowed/out/../file.txt",
      "allowed/chain16_0",
      "allowed/chain60_0",
      "allowed/chain17_0/x",
      "allowed/loop",
      "allowed2/x",
      "secret/s.txt",
      "allowed/out",
      "allowed/out/s.txt",
      "allowed/up/s.txt",
      "allowed/dangling",
      "allowed/sub/../../secret/s.txt",
      "alink/in",
      "alink/file.txt",
      "cfg/spill/out.log",
      "cfg/config.json",
  };
  for (const bool restricted : {true, false}) {
    Allow(restricted ? std::vector<std::string>{tmp_.Sub("allowed")} : std::vector<std::string>{});
    for (const std::string& rel : paths) {
      const std::string input = tmp_.Sub(rel);
      auto want = m_->ValidateReadPath(input);
      auto got = m_->CheckReadPath(input);
      ASSERT_EQ(got.ok(), want.ok()) << input << ": " << (got.ok() ? got->path : got.error().text()) << " vs "
                                     << (want.ok() ? *want : want.error().text());
      if (!want.ok()) {
        EXPECT_EQ(got.error().text(), want.error().text()) << input;
        continue;
      }
      EXPECT_EQ(got->path, *want) << input;
      struct stat at_path {};
      const bool exists = ::stat(want->c_str(), &at_path) == 0;
      EXPECT_EQ(got->handle.ok(), exists) << input;
      if (exists && got->handle.ok()) {
        struct stat held {};
        ASSERT_EQ(::fstat(got->handle.get(), &held), 0) << input;
        EXPECT_EQ(held.st_ino, at_path.st_ino) << input;
      }
    }
  }
  for (const std::string blank : {"", " \t"}) {
    auto got = m_->CheckReadPath(blank);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "path must not be empty");
  }
}

// A directory on the checked path replaced by a link to a place outside
// after the check: the handle still opens the file that was checked, where
// an open by the path would reach the outside.
TEST_F(SandboxTest, CheckedPathOpensTheFileThatWasChecked) {
  Allow({tmp_.Sub("allowed")});
  tmp_.MakeDir("allowed/box");
  tmp_.WriteFile("allowed/box/s.txt", "checked");
  auto checked = m_->CheckReadPath(tmp_.Sub("allowed/box/s.txt"));
  ASSERT_TRUE(checked.ok()) << checked.error().text();
  ASSERT_TRUE(checked->handle.ok());
  std::filesystem::rename(tmp_.Sub("allowed/box"), tmp_.Sub("allowed/box-old"));
  tmp_.Symlink(tmp_.Sub("secret"), "allowed/box");

  struct stat st {};
  ASSERT_EQ(::fstat(checked->handle.get(), &st), 0);
  auto file = base::ReopenRegularFile(checked->handle.get(), st, checked->path);
  ASSERT_TRUE(file.ok()) << file.error().text();
  std::string got;
  ASSERT_EQ(base::ReadAppend(file->fd.get(), &got, 100), 0);
  EXPECT_EQ(got, "checked");
  auto by_path = base::ReadRegularFile(checked->path);
  ASSERT_TRUE(by_path.ok()) << by_path.error().text();
  EXPECT_EQ(*by_path, "s");
}

TEST_F(SandboxTest, BlankAndNulPathsAreRefused) {
  for (std::string blank : {"", " ", " \t\n "}) {
    auto got = m_->ValidatePath(blank);
    ASSERT_FALSE(got.ok()) << "[" << blank << "]";
    EXPECT_EQ(got.error().text(), "path must not be empty");
  }
  std::string nul = tmp_.Sub("allowed/file.txt") + std::string(1, '\0') + "/../../secret";
  auto got = m_->ValidatePath(nul);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("NUL"), std::string::npos) << got.error().text();
}

TEST_F(SandboxTest, HomeIsExpanded) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", tmp_.Sub("allowed").c_str(), 1);
  EXPECT_EQ(expandHome("~"), tmp_.Sub("allowed"));
  EXPECT_EQ(expandHome("~/sub/x"), tmp_.Sub("allowed/sub/x"));
  EXPECT_EQ(expandHome("~root/x"), "~root/x");
  EXPECT_EQ(expandHome("a/~"), "a/~");
  Allow({"~"});
  EXPECT_EQ(m_->ValidatePath("~/in/y").value_or("error"), tmp_.Sub("allowed/sub/y"));
  EXPECT_EQ(m_->ValidatePath("~").value_or("error"), tmp_.Sub("allowed"));
  if (old)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

TEST(InsideTest, NamesThatExtendARootAreOutside) {
  struct Case {
    std::string root, target;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"/tmp/x/allowed", "/tmp/x/allowed", true},          {"/tmp/x/allowed", "/tmp/x/allowed/a/b", true},
      {"/tmp/x/allowed", "/tmp/x/allowed/..hidden", true}, {"/tmp/x/allowed", "/tmp/x/allowed2", false},
      {"/tmp/x/allowed", "/tmp/x/allowed2/f", false},      {"/tmp/x/allowed", "/tmp/x", false},
      {"/tmp/x/allowed", "/tmp/x/Allowed/f", false},       {"/", "/anything", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::IsPathInside(c.root, c.target), c.inside) << c.root << " vs " << c.target;
  }
}

TEST(ResolveTest, DepthLimitAppliesOnlyToNestedResolutions) {
  TempDir tmp;
  tmp.Symlink("b", "a");
  tmp.Symlink("a", "b");
  auto got = resolvePathWithDanglingSymlinks(tmp.Sub("a/c"), 0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text().rfind("too many symlink levels resolving \"" + tmp.path() + "/", 0), 0u)
      << got.error().text();
  got = resolvePathWithDanglingSymlinks(tmp.Sub("x"), kMaxSymlinkDepth + 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "too many symlink levels resolving \"" + tmp.Sub("x") + "\"");
  EXPECT_EQ(resolvePathWithDanglingSymlinks(tmp.Sub("x"), kMaxSymlinkDepth).value_or("error"), tmp.Sub("x"));
}

}  // namespace
}  // namespace kelvor::localtools::guard
