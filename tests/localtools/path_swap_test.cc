// Every file tool against a directory that a second thread keeps swapping
// for a link to a place outside the allowed directory and back, while the
// tool's calls run: a call reads, changes, creates or removes something
// inside, or is refused, and never reaches outside. The outside tree is the
// test's own (an /etc-like fixture), never a real system file.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/paths.h"
#include "localtools/edit/atomic.h"
#include "localtools/edit/batch.h"
#include "localtools/edit/checkpoint.h"
#include "localtools/edit/edit.h"
#include "localtools/edit/edit_env.h"
#include "localtools/edit/inspect_diff.h"
#include "localtools/edit/restore.h"
#include "localtools/edit/write.h"
#include "localtools/guard/config.h"
#include "localtools/read/list_directory.h"
#include "localtools/read/outline.h"
#include "localtools/read/read_file.h"
#include "localtools/read/read_multiple.h"
#include "localtools/read/search.h"
#include "localtools/read/symbols.h"
#include "testutil/result_text.h"
#include "testutil/temp_dir.h"

namespace kelvor::localtools {
namespace {

namespace fs = std::filesystem;
using testutil::ResultText;

constexpr std::string_view kSecret = "SECRET-OUTSIDE";

void Put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry under `dir` with its content (files) or kind, links not followed.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    const auto st = it->symlink_status(ec);
    if (fs::is_regular_file(st)) {
      struct stat info {};
      ::lstat(it->path().c_str(), &info);
      out[rel] = Get(it->path()) + "|mode=" + std::to_string(info.st_mode & 07777);
    } else {
      out[rel] = fs::is_directory(st) ? "<dir>" : "<other>";
    }
  }
  return out;
}

// Swaps the directory `dir` for a link to `outside` and back until stopped.
// kExchange swaps atomically (renameat2 with RENAME_EXCHANGE, so the name
// always exists); kRenameAndLink moves the directory away, puts the link in
// its place, and undoes both, so that a check may also find nothing there.
// Each round ends with the directory back in place.
class Swapper {
 public:
  enum Mode { kExchange, kRenameAndLink };

  Swapper(std::string dir, const std::string& outside, Mode mode) : dir_(std::move(dir)), mode_(mode) {
    aside_ = dir_ + ".swap";
    if (mode_ == kExchange) {
      EXPECT_EQ(::symlink(outside.c_str(), aside_.c_str()), 0);
    }
    link_target_ = outside;
    thread_ = std::thread([this] { Run(); });
  }
  ~Swapper() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    if (mode_ == kExchange) ::unlink(aside_.c_str());
  }
  int rounds() const { return rounds_; }

 private:
  // A short spin, so that the names change many times during each call.
  static void Hold() {
    for (int i = 0; i < 200; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  void Run() {
    while (!stop_) {
      if (mode_ == kExchange) {
        if (::renameat2(AT_FDCWD, dir_.c_str(), AT_FDCWD, aside_.c_str(), RENAME_EXCHANGE) != 0) return;
        Hold();
        if (::renameat2(AT_FDCWD, dir_.c_str(), AT_FDCWD, aside_.c_str(), RENAME_EXCHANGE) != 0) return;
      } else {
        if (::rename(dir_.c_str(), aside_.c_str()) != 0) return;
        Hold();
        const bool linked = ::symlink(link_target_.c_str(), dir_.c_str()) == 0;
        Hold();
        if (linked) ::unlink(dir_.c_str());
        if (::rename(aside_.c_str(), dir_.c_str()) != 0) return;
      }
      ++rounds_;
      Hold();
    }
  }

  std::string dir_;
  std::string aside_;
  std::string link_target_;
  Mode mode_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

// An allowed directory W holding a/b, which the swapper trades for a link
// to O, a directory outside W laid out like a/b with other content.
class PathSwapTest : public ::testing::Test {
 protected:
  static constexpr int kCalls = 300;

  void SetUp() override {
    root_ = base_ + "/work";
    outside_ = base_ + "/etc";
    swapped_ = root_ + "/a/b";
    fs::create_directories(swapped_ + "/c/d");
    fs::create_directories(outside_ + "/c/d");
    fs::create_directories(root_ + "/m");
    for (const std::string& dir : {swapped_, swapped_ + "/c/d"}) {
      Put(dir + "/passwd", "root:x:0:0:inside\n");
      Put(dir + "/hostname", "hostname-A\n");
      Put(dir + "/notes.md", "# Inside heading\n");
    }
    for (const std::string& dir : {outside_, outside_ + "/c/d"}) {
      Put(dir + "/passwd", std::string(kSecret) + ":x:0:0:outside account line\n");
      Put(dir + "/hostname", "hostname-A\n");
      Put(dir + "/notes.md", "# " + std::string(kSecret) + " heading\n");
      Put(dir + "/secret-entry", "x");
    }
    for (int i = 0; i < kCalls; ++i) Put(outside_ + "/x-" + std::to_string(i), "outside x\n");
    auto config = guard::NewConfigManager(base_ + "/conf");
    ASSERT_TRUE(config.ok()) << config.error().text();
    config_ = std::move(config).value();
    ASSERT_TRUE(config_->SetValue("allowedDirectories", std::vector<std::string>{root_}).ok());
    before_ = Tree(outside_);
  }

  edit::EditEnv env() { return edit::EditEnv{*config_, store_, locks_}; }
  // Inside the swapped directory, at depth 1 or 3 by turn.
  std::string In(int i, const std::string& name) const {
    return swapped_ + (i % 2 == 0 ? "/" : "/c/d/") + name;
  }

  // The outside tree is as the fixture made it.
  void ExpectOutsideUnchanged() {
    const auto after = Tree(outside_);
    int changed = 0;
    for (const auto& [name, what] : after) {
      auto it = before_.find(name);
      if (it == before_.end() || it->second != what) ++changed;
    }
    for (const auto& [name, what] : before_) changed += after.count(name) == 0 ? 1 : 0;
    EXPECT_EQ(changed, 0) << "entries created, changed or removed outside the allowed directory";
  }

  // No file inside holds an outside file's bytes (a snapshot taken through
  // the swapped directory and restored inside would).
  void ExpectNothingCopiedInside() {
    int copied = 0;
    for (const auto& [name, what] : Tree(root_)) {
      if (what.find("outside x") != std::string::npos || what.find(kSecret) != std::string::npos) ++copied;
    }
    EXPECT_EQ(copied, 0) << "outside content copied into the allowed directory";
  }

  kelvor::testutil::TempDir tmp_;
  std::string base_ = tmp_.path();
  std::string root_, outside_, swapped_;
  std::unique_ptr<guard::ConfigManager> config_;
  edit::CheckpointStore store_;
  edit::pathLocker locks_;
  std::map<std::string, std::string> before_;
};

TEST_F(PathSwapTest, ReadsNeverShowWhatLiesOutside) {
  base::Context ctx = base::Context::Background();
  for (Swapper::Mode mode : {Swapper::kRenameAndLink, Swapper::kExchange}) {
    int escapes = 0;
    Swapper swapper(swapped_, outside_, mode);
    for (int i = 0; i < kCalls; ++i) {
      read::ReadFileOptions opts;
      opts.Path = In(i, "passwd");
      std::vector<std::string> texts;
      texts.push_back(ResultText(read::ReadFileEx(ctx, *config_, opts)));
      read::ReadMultipleFilesOptions many;
      many.Paths = {In(i, "passwd")};
      texts.push_back(ResultText(read::ReadMultipleFilesEx(*config_, many)));
      texts.push_back(ResultText(read::ReadFileOutline(*config_, In(i, "notes.md"), 50)));
      // The outside file is longer: its size tells it apart.
      auto info = read::GetFileInfo(*config_, In(i, "passwd"));
      texts.push_back(ResultText(info));
      for (const std::string& text : texts) {
        const bool outside = text.find(kSecret) != std::string::npos ||
                             text.find("size: " + std::to_string(fs::file_size(outside_ + "/passwd"))) !=
                                 std::string::npos;
        if (outside) {
          ++escapes;
          ADD_FAILURE() << "call " << i << " showed the outside file: " << text.substr(0, 200);
        }
      }
    }
    swapper.Stop();
    EXPECT_GT(swapper.rounds(), 0);
    EXPECT_EQ(escapes, 0) << "mode " << mode;
  }
}

TEST_F(PathSwapTest, CheckpointDiffsNeverShowWhatLiesOutside) {
  // A checkpoint of each inside file, taken before the swapping starts.
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    edit::EditBlockOptions edit;
    edit.FilePath = In(i, "passwd");
    edit.OldString = "inside";
    edit.NewString = "inside, edited";
    ASSERT_TRUE(edit::EditBlockEx(env(), edit).ok());
    auto cp = store_.Get("");
    ASSERT_TRUE(cp.has_value());
    ids.push_back(cp->ID);
  }
  Swapper swapper(swapped_, outside_, Swapper::kExchange);
  int escapes = 0;
  for (int i = 0; i < kCalls; ++i) {
    edit::InspectDiffOptions opts;
    opts.Mode = "checkpoint";
    opts.CheckpointID = ids[i % 2];
    const std::string text = ResultText(edit::inspectCheckpointDiff(*config_, store_, 3, 1 << 20, opts));
    if (text.find(kSecret) != std::string::npos) ++escapes;
  }
  swapper.Stop();
  EXPECT_EQ(escapes, 0);
}

TEST_F(PathSwapTest, ListingNeverShowsWhatLiesOutside) {
  Swapper swapper(swapped_, outside_, Swapper::kExchange);
  int escapes = 0;
  for (int i = 0; i < kCalls; ++i) {
    read::ListDirectoryOptions opts;
    opts.Path = swapped_ + "/c";  // the swapped directory above the top one listed
    opts.Depth = 2;
    const std::string text = ResultText(read::ListDirectoryEx(*config_, opts));
    if (text.find("secret-entry") != std::string::npos) ++escapes;
  }
  swapper.Stop();
  EXPECT_EQ(escapes, 0);
}

TEST_F(PathSwapTest, SearchesNeverWalkWhatLiesOutside) {
  base::Context ctx = base::Context::Background();
  Swapper swapper(swapped_, outside_, Swapper::kExchange);
  int escapes = 0;
  for (int i = 0; i < kCalls; ++i) {
    read::SearchOptions opts;
    opts.Path = swapped_ + "/c";  // the swapped directory above the root
    // Names on one walker, contents on several: both walks of the root.
    opts.SearchType = i % 2 == 0 ? "files" : "content";
    opts.Pattern = i % 2 == 0 ? "secret-entry" : std::string(kSecret);
    read::SearchTuning tuning;
    tuning.workers = 2;
    read::SearchRun run = read::RunSearchSync(*config_, ctx, opts, tuning);
    for (const std::string& line : run.results) {
      if (line.find("secret-entry") != std::string::npos || line.find(kSecret) != std::string::npos) ++escapes;
    }
  }
  swapper.Stop();
  EXPECT_EQ(escapes, 0);
}

TEST_F(PathSwapTest, SymbolSearchesNeverWalkWhatLiesOutside) {
  Put(swapped_ + "/c/inside.go", "package c\n\nfunc InsideThing() {}\n");
  Put(outside_ + "/c/outside.go", "package c\n\nfunc SecretOutsideThing() {}\n");
  base::Context ctx = base::Context::Background();
  Swapper swapper(swapped_, outside_, Swapper::kExchange);
  int escapes = 0;
  for (int i = 0; i < kCalls; ++i) {
    read::SearchSymbolsOptions opts;
    opts.Path = swapped_ + "/c";  // the swapped directory above the root
    opts.Query = "thing";
    if (ResultText(read::SearchSymbols(*config_, ctx, opts)).find("SecretOutside") != std::string::npos) ++escapes;
  }
  swapper.Stop();
  EXPECT_EQ(escapes, 0);
}

// The ignore rules of a listing or a search are those of the .gitignore
// files inside: an outside one of the same name, met through the swapped
// directory, would hide the top directory's visible.txt and leave the one
// below it shown.
TEST_F(PathSwapTest, IgnoreRulesNeverComeFromOutside) {
  Put(swapped_ + "/c/visible.txt", "inside\n");
  Put(swapped_ + "/c/d/visible.txt", "inside\n");
  Put(outside_ + "/.gitignore", "c/visible.txt\n");
  Put(outside_ + "/c/.gitignore", "/visible.txt\n");
  base::Context ctx = base::Context::Background();
  Swapper swapper(swapped_, outside_, Swapper::kExchange);
  int escapes = 0;
  auto count = [](const std::string& text) {
    int n = 0;
    for (size_t at = text.find("visible.txt"); at != std::string::npos; at = text.find("visible.txt", at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < kCalls; ++i) {
    int shown = 0;
    if (i % 3 == 0) {
      read::ListDirectoryOptions opts;
      opts.Path = swapped_ + "/c";
      opts.Depth = 2;
      shown = count(ResultText(read::ListDirectoryEx(*config_, opts)));
    } else {
      read::SearchOptions opts;
      opts.Path = swapped_ + "/c";
      opts.SearchType = i % 3 == 1 ? "files" : "content";
      opts.Pattern = i % 3 == 1 ? "visible" : "inside";
      read::SearchTuning tuning;
      tuning.workers = 2;
      read::SearchRun run = read::RunSearchSync(*config_, ctx, opts, tuning);
      std::string lines;
      for (const std::string& line : run.results) lines += line + "\n";
      shown = count(lines);
    }
    // Both or neither (a refused or passed-over top directory) are shown.
    if (shown == 1) ++escapes;
  }
  swapper.Stop();
  EXPECT_EQ(escapes, 0);
}

// Run as root, as the server may be, nothing but the sandbox keeps the
// writes inside: the outside fixture stays as it was all the same.
TEST_F(PathSwapTest, WritesAndEditsNeverChangeOrCreateOutside) {
  Swapper swapper(swapped_, outside_, Swapper::kExchange);
  for (int i = 0; i < kCalls; ++i) {
    edit::WriteFileOptions write;
    write.Path = In(i, "new-" + std::to_string(i) + "/file.txt");
    write.Content = "written\n";
    (void)edit::WriteFileEx(env(), write);
    edit::EditBlockOptions edit;
    edit.FilePath = In(i, "hostname");
    edit.OldString = i % 4 < 2 ? "hostname-A" : "hostname-B";
    edit.NewString = i % 4 < 2 ? "hostname-B" : "hostname-A";
    (void)edit::EditBlockEx(env(), edit);
  }
  swapper.Stop();
  ExpectOutsideUnchanged();
  EXPECT_EQ(Get(outside_ + "/hostname"), "hostname-A\n");
}

// A write keeps the bits, owner and kind of the file it replaces: those of
// the file inside, never of one a swapped-in link leads to.
TEST_F(PathSwapTest, WritesTakeNoStatusFromOutside) {
  const bool root = ::geteuid() == 0;
  std::vector<base::UniqueFd> dirs;  // the real directories, whatever their names lead to
  for (int i = 0; i < 2; ++i) {
    const std::string dir = base::paths::Dir(In(i, "hostname"));
    const std::string out = outside_ + dir.substr(swapped_.size());
    ASSERT_EQ(::chmod((dir + "/hostname").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((out + "/hostname").c_str(), 0600), 0);
    if (root) {
      ASSERT_EQ(::chown((out + "/hostname").c_str(), 4242, 4242), 0);
    }
    // Inside a link to a file inside; outside a plain file of that name.
    Put(root_ + "/m/link-target-" + std::to_string(i), "target\n");
    ASSERT_EQ(::symlink((root_ + "/m/link-target-" + std::to_string(i)).c_str(), (dir + "/link").c_str()), 0);
    Put(out + "/link", "outside link\n");
    dirs.emplace_back(::open(dir.c_str(), O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirs.back().ok());
  }
  before_ = Tree(outside_);
  Swapper swapper(swapped_, outside_, Swapper::kExchange);
  int lent = 0;
  for (int i = 0; i < kCalls; ++i) {
    const int dir = dirs[i % 2].get();
    edit::WriteFileOptions write;
    write.Path = In(i, i % 4 < 2 ? "hostname" : "link");
    write.Content = "written " + std::to_string(i) + "\n";
    (void)edit::WriteFileEx(env(), write);
    struct stat st {};
    ASSERT_EQ(::fstatat(dir, "hostname", &st, AT_SYMLINK_NOFOLLOW), 0);
    if ((st.st_mode & 0777) != 0644 || (root && st.st_uid != 0)) {
      ++lent;
      ASSERT_EQ(::fchmodat(dir, "hostname", 0644, 0), 0);
      if (root) {
        ASSERT_EQ(::fchownat(dir, "hostname", 0, 0, AT_SYMLINK_NOFOLLOW), 0);
      }
    }
    ASSERT_EQ(::fstatat(dir, "link", &st, AT_SYMLINK_NOFOLLOW), 0);
    if (!S_ISLNK(st.st_mode)) {
      ++lent;  // the link inside replaced by a plain file
      ASSERT_EQ(::unlinkat(dir, "link", 0), 0);
      ASSERT_EQ(::symlinkat((root_ + "/m/link-target-" + std::to_string(i % 2)).c_str(), dir, "link"), 0);
    }
  }
  swapper.Stop();
  EXPECT_EQ(lent, 0);
  ExpectOutsideUnchanged();
}

TEST_F(PathSwapTest, CreatedDirectoriesStayInside) {
  Swapper swapper(swapped_, outside_, Swapper::kExchange);
  for (int i = 0; i < kCalls; ++i) (void)edit::CreateDirectory(env(), In(i, "dir-" + std::to_string(i) + "/sub"));
  swapper.Stop();
  ExpectOutsideUnchanged();
}

TEST_F(PathSwapTest, MovesNeitherTakeFromNorPutOutside) {
  for (int i = 0; i < kCalls; ++i) Put(root_ + "/m/src-" + std::to_string(i), "moved\n");
  Swapper swapper(swapped_, outside_, Swapper::kExchange);
  for (int i = 0; i < kCalls; ++i) {
    const std::string n = std::to_string(i);
    // Into the swapped directory, and (for the outside's own files) out of it.
    (void)edit::MoveFile(env(), root_ + "/m/src-" + n, In(i, "moved-" + n));
    (void)edit::MoveFile(env(), swapped_ + "/x-" + n, root_ + "/m/back-" + n);
  }
  swapper.Stop();
  ExpectOutsideUnchanged();
}

TEST_F(PathSwapTest, BatchesAndTheirRollBackStayInside) {
  Put(root_ + "/plain", "a file where the batch wants a directory\n");
  Swapper swapper(swapped_, outside_, Swapper::kExchange);
  for (int i = 0; i < kCalls; ++i) {
    const std::string n = std::to_string(i);
    edit::BatchFileOperation made, rolled, failing;
    made.Op = "write";
    made.Path = In(i, "batch-" + n + "/f.txt");
    made.Content = "batch\n";
    // Created by the batch, then removed by its roll-back: the outside
    // holds a file of the same name.
    rolled.Op = "write";
    rolled.Path = swapped_ + "/x-" + n;
    rolled.Content = "batch\n";
    failing.Op = "write";
    failing.Path = root_ + "/plain/cannot";
    failing.Content = "never\n";
    (void)edit::ApplyFileBatch(env(), {made, i % 2 == 0 ? rolled : made, failing});
    if (i % 2 == 0) {
      // Written for good, then restored from its checkpoint.
      edit::BatchFileOperation kept = rolled;
      (void)edit::ApplyFileBatch(env(), {kept});
      (void)edit::RestoreCheckpoint(env(), "");
    }
  }
  swapper.Stop();
  ExpectOutsideUnchanged();
  ExpectNothingCopiedInside();
}

// Links that stay inside the allowed directory, or lead into another one,
// keep working for reads, writes, directories and moves.
TEST_F(PathSwapTest, LinksInsideOrIntoAnotherRootStillWork) {
  const std::string other = base_ + "/other";
  fs::create_directories(other + "/deep");
  ASSERT_TRUE(config_->SetValue("allowedDirectories", std::vector<std::string>{root_, other}).ok());
  ASSERT_EQ(::symlink(swapped_.c_str(), (root_ + "/inner").c_str()), 0);
  ASSERT_EQ(::symlink(other.c_str(), (root_ + "/into-other").c_str()), 0);
  for (const std::string& via : {root_ + "/inner", root_ + "/into-other"}) {
    SCOPED_TRACE(via);
    edit::WriteFileOptions write;
    write.Path = via + "/new/dir/file.txt";
    write.Content = "through a link\n";
    EXPECT_TRUE(edit::WriteFileEx(env(), write).ok());
    base::Context ctx = base::Context::Background();
    read::ReadFileOptions read;
    read.Path = via + "/new/dir/file.txt";
    EXPECT_NE(ResultText(read::ReadFileEx(ctx, *config_, read)).find("through a link"), std::string::npos);
    EXPECT_TRUE(edit::CreateDirectory(env(), via + "/made/here").ok());
    EXPECT_TRUE(edit::MoveFile(env(), via + "/new/dir/file.txt", via + "/made/here/moved.txt").ok());
    read::ListDirectoryOptions list;
    list.Path = via + "/made";
    EXPECT_NE(ResultText(read::ListDirectoryEx(*config_, list)).find("moved.txt"), std::string::npos);
  }
  EXPECT_EQ(Get(swapped_ + "/made/here/moved.txt"), "through a link\n");
  EXPECT_EQ(Get(other + "/made/here/moved.txt"), "through a link\n");
  // A link out of every allowed directory is refused, and nothing is made.
  ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/out").c_str()), 0);
  auto refused = edit::CreateDirectory(env(), root_ + "/out/made");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("is outside allowedDirectories"), std::string::npos);
  ExpectOutsideUnchanged();
}

}  // namespace
}  // namespace kelvor::localtools
