/*
 * Tests the atomic-write layer of the edit tools. Paths are hashed into shards by the low byte of
 * FNV-1a over the cleaned path, and a path locker locks those shards. writeFilePreservePermAtomic
 * is checked for modes, owners, symlinks, sandbox limits, cleanup when a step fails,
 * temporary-file properties and the sweeping of stale temporaries. EditFixture supplies the
 * sandbox root, config and file helpers used throughout, and FaultyFs injects one failing step or
 * records what the writer did. A last test runs the write, edit, batch and restore tools as the
 * user nobody, to show they refuse files that user could not write.
 */
#include "localtools/edit/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "fixture.h"
#include "localtools/edit/batch.h"
#include "localtools/edit/edit.h"
#include "localtools/edit/restore.h"
#include "localtools/edit/write.h"
#include "localtools/guard/filehash.h"
#include "testutil/as_user.h"
#include "testutil/faulty_fs.h"
#include "testutil/file_age.h"

namespace kelvor::localtools::edit {
namespace {

using fixtures::EditFixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The full 32-bit FNV-1a, to check that the 8-bit shortcut gives its low byte.
uint32_t fnv1a32(std::string_view s) {
  // Start from the standard 32-bit FNV offset basis.
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    // Each byte is xored in before the multiply by the FNV prime; that order is what makes this 1a
    // rather than plain FNV-1.
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Masking with 0xFF confines every shard to 0..255; the samples include an empty, a relative and a
// mixed-case path.
TEST(ShardIndexTest, IsTheLowByteOfFnv1aOfTheCleanedPath) {
  for (std::string p : {"", "/", "/a/b.txt", "/a//b/./c/../d", "relative/x", "/UPPER/case"}) {
    EXPECT_EQ(shardIndex(p), static_cast<int>(fnv1a32(base::paths::Clean(p)) & 0xFF)) << p;
  }
  // Cleaning collapses the doubled slash, "." and "c/.." so both spellings hash as "/a/b/d".
  EXPECT_EQ(shardIndex("/a//b/./c/../d"), shardIndex("/a/b/d"));
  // Two spellings in another letter case are different paths here.
  EXPECT_NE(shardIndex("/tmp/File"), shardIndex("/tmp/file"));
}

// Two distinct paths that fall into the same shard.
std::pair<std::string, std::string> sameShardPair() {
  // Each candidate is compared only against "/p/0", not against every earlier candidate.
  std::string first = "/p/0";
  for (int i = 1; i < 10000; ++i) {
    std::string other = "/p/" + std::to_string(i);
    if (shardIndex(other) == shardIndex(first)) return {first, other};
  }
  // This is a non-fatal failure: the same path is returned twice so callers can still run.
  ADD_FAILURE() << "no two paths share a shard";
  return {first, first};
}

// Runs fn on its own thread and reports whether it finished within the bound.
// A thread that hangs is left detached, so the test fails instead of hanging.
bool finishesWithin(std::function<void()> fn, std::chrono::milliseconds bound) {
  // The promise is shared with the thread, so it outlives this function if the wait times out
  // while fn still runs.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  // The result is ready only once set_value ran after fn returned; a timeout yields false.
  return fut.wait_for(bound) == std::future_status::ready;
}

TEST(PathLockerTest, EmptyListLocksNothing) {
  pathLocker locks;
  PathLock lock = locks.LockPaths({});
  EXPECT_TRUE(lock.shards().empty());
  // Calling Unlock twice on an empty lock must be harmless.
  lock.Unlock();
  lock.Unlock();
}

TEST(PathLockerTest, PathsSharingAShardLockItOnceAndReleaseIt) {
  pathLocker locks;
  auto [a, b] = sameShardPair();
  bool ok = finishesWithin(
      [&, a = a, b = b] {
        // The list repeats a and holds two paths in one shard; the shard must be taken once, or
        // the call would wait on itself.
        PathLock lock = locks.LockPaths({a, b, a});
        // The lock is released when the lambda returns and lock is destroyed.
        EXPECT_EQ(lock.shards(), std::vector<int>{shardIndex(a)});
      },
      5s);
  ASSERT_TRUE(ok) << "LockPaths of two paths in one shard deadlocked on itself";
  // Released: another caller gets the shard at once.
  EXPECT_TRUE(finishesWithin([&, b = b] { locks.LockPath(b); }, 5s));
}

TEST(PathLockerTest, ShardsAreTakenAscendingAndHeldUntilUnlock) {
  pathLocker locks;
  // The paths are given out of order; shards() must come back sorted and deduplicated, as want is
  // built below.
  PathLock lock = locks.LockPaths({"/z/9", "/a/1", "/m/5"});
  std::vector<int> want{shardIndex("/z/9"), shardIndex("/a/1"), shardIndex("/m/5")};
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(lock.shards(), want);

  std::atomic<bool> got{false};
  std::thread other([&] {
    // Blocks while the main thread holds the shard of "/m/5".
    PathLock l = locks.LockPath("/m/5");
    got = true;
  });
  // The 50 ms sleep gives the other thread time to get the shard if it wrongly could; got staying
  // false shows it was blocked.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got) << "a held shard was taken by another caller";
  // Only after this release can the other thread finish, so join and got == true follow.
  lock.Unlock();
  other.join();
  EXPECT_TRUE(got);
}

TEST(PathLockerTest, OppositeOrdersOverOverlappingSetsDoNotDeadlock) {
  pathLocker locks;
  std::vector<std::string> forward, backward;
  // forward and backward hold the same 32 paths in opposite orders; taking shards in ascending
  // order makes both lock in the same order.
  for (int i = 0; i < 32; ++i) forward.push_back("/dir/file" + std::to_string(i));
  backward.assign(forward.rbegin(), forward.rend());
  bool ok = finishesWithin(
      [&] {
        std::thread t1([&] {
          // Each returned PathLock is a temporary, so it is released at the end of every
          // iteration.
          for (int i = 0; i < 2000; ++i) locks.LockPaths(forward);
        });
        std::thread t2([&] {
          for (int i = 0; i < 2000; ++i) locks.LockPaths(backward);
        });
        std::thread t3([&] {
          // LockTwoPaths gets the last and first path, the reverse of forward's order, and must
          // also take its shards ascending.
          for (int i = 0; i < 2000; ++i) locks.LockTwoPaths(forward[31], forward[0]);
        });
        t1.join();
        t2.join();
        t3.join();
      },
      30s);
  EXPECT_TRUE(ok) << "lock sets taken in opposite orders deadlocked";
}

class AtomicWriteTest : public EditFixture {
 protected:
  // WriteVia lets a test pass a FaultyFs; Write goes through the real POSIX file system.
  base::Result<AtomicWriteResult> WriteVia(const base::WriteFs& fs, const std::string& path, std::string_view data) {
    return writeFilePreservePermAtomic(*config_, fs, path, data);
  }
  base::Result<AtomicWriteResult> Write(const std::string& path, std::string_view data) {
    return WriteVia(base::PosixWriteFs(), path, data);
  }
};

TEST_F(AtomicWriteTest, NewFileGets0644EvenUnderUmask077AndParentsAreCreated) {
  // The old umask is restored before any ASSERT can return early, so later tests never run under
  // 077.
  mode_t old = ::umask(077);
  auto r = Write(P("new/sub/f.txt"), "hello\n");
  ::umask(old);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->target, P("new/sub/f.txt"));
  // The new file's mode is 0644 even though umask 077 would otherwise strip group and other read.
  EXPECT_EQ(r->perm, 0644u);
  EXPECT_EQ(Mode(P("new/sub/f.txt")), 0644u);
  EXPECT_EQ(Read(P("new/sub/f.txt")), "hello\n");
  EXPECT_TRUE(fs::is_directory(P("new/sub")));
  // The reported hash is the first 16 hex digits of the full SHA-256 of the written bytes.
  EXPECT_EQ(r->sha256, guard::sha256FullHex("hello\n").substr(0, 16));
  EXPECT_TRUE(TempFiles(P("new/sub")).empty());
}

TEST_F(AtomicWriteTest, ParentsGet0755UnderTheUsualUmask) {
  mode_t old = ::umask(022);
  auto r = Write(P("a/b/c.txt"), "x");
  ::umask(old);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Mode(P("a")), 0755u);
  EXPECT_EQ(Mode(P("a/b")), 0755u);
}

TEST_F(AtomicWriteTest, ExistingModeAndOwnerAreKept) {
  // The same file is rewritten for each mode; even the 0444 file is replaced as root, and its mode
  // must survive.
  for (unsigned mode : {0600u, 0755u, 0640u, 0444u}) {
    const std::string f = P("mode.txt");
    ASSERT_TRUE(Write(f, "old").ok());
    ASSERT_EQ(::chmod(f.c_str(), mode), 0);
    auto r = Write(f, "new content");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->perm, mode);
    EXPECT_EQ(Mode(f), mode) << std::oct << mode;
    EXPECT_EQ(Read(f), "new content");
  }
  // The skip comes after the mode checks, so those checks still count when not running as root.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  const std::string f = P("owned.txt");
  ASSERT_TRUE(Write(f, "old").ok());
  // The chown needs root, which the skip above guarantees.
  ASSERT_EQ(::chown(f.c_str(), 1234, 2345), 0);
  ASSERT_TRUE(Write(f, "new").ok());
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
}

TEST_F(AtomicWriteTest, SymlinkStaysALinkAndItsDestinationIsWritten) {
  ASSERT_TRUE(Write(P("real.txt"), "before").ok());
  fs::create_symlink(P("real.txt"), P("link.txt"));
  auto r = Write(P("link.txt"), "after");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The result names the link's destination, and the link itself is not replaced by a regular
  // file.
  EXPECT_EQ(r->target, P("real.txt"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(P("link.txt"))));
  EXPECT_EQ(Read(P("real.txt")), "after");
}

TEST_F(AtomicWriteTest, SymlinkOutOfTheSandboxIsRefusedAndNothingWritten) {
  ASSERT_TRUE(Write(Outside("secret.txt"), "keep").ok());
  fs::create_symlink(Outside("secret.txt"), P("escape.txt"));
  auto r = Write(P("escape.txt"), "overwrite");
  ASSERT_FALSE(r.ok());
  // The error must mention allowedDirectories, and the outside file keeps its content.
  EXPECT_NE(r.error().text().find("outside allowedDirectories"), std::string::npos) << r.error().text();
  EXPECT_EQ(Read(Outside("secret.txt")), "keep");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(P("escape.txt"))));
}

TEST_F(AtomicWriteTest, DanglingFinalLinkFailsToResolve) {
  fs::create_symlink(P("nowhere.txt"), P("dangling.txt"));
  auto r = resolveWriteTarget(*config_, P("dangling.txt"));
  ASSERT_FALSE(r.ok());
  // rfind(prefix, 0) == 0 is a starts-with test; resolving fails instead of creating the missing
  // destination.
  EXPECT_EQ(r.error().text().rfind("resolve symlink target: ", 0), 0u) << r.error().text();
  EXPECT_FALSE(Exists(P("nowhere.txt")));
}

TEST_F(AtomicWriteTest, ResolveLeavesMissingAndPlainPathsAlone) {
  // A path that does not exist resolves to itself, so a new file can be created there.
  EXPECT_EQ(*resolveWriteTarget(*config_, P("missing.txt")), P("missing.txt"));
  ASSERT_TRUE(Write(P("plain.txt"), "x").ok());
  EXPECT_EQ(*resolveWriteTarget(*config_, P("plain.txt")), P("plain.txt"));
}

TEST_F(AtomicWriteTest, DirectoryTargetIsRefusedNamingIt) {
  fs::create_directories(P("adir"));
  auto r = Write(P("adir"), "x");
  ASSERT_FALSE(r.ok());
  // The whole message is compared, and it ends with the directory's path.
  EXPECT_EQ(r.error().text(), "target path is a directory: " + P("adir"));
}

TEST_F(AtomicWriteTest, ParentThatIsAFileFailsParentCreation) {
  ASSERT_TRUE(Write(P("file"), "x").ok());
  // A regular file stands where the parent directory should be.
  auto r = Write(P("file/child.txt"), "y");
  ASSERT_FALSE(r.ok());
  // The status read of the target already fails: a file is in the way.
  EXPECT_NE(r.error().text().find("not a directory"), std::string::npos) << r.error().text();
}

using testutil::FaultyFs;

TEST_F(AtomicWriteTest, EveryFailedStepLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    FaultyFs::Step step;
    int err;
    std::string prefix;
  };
  // Each case makes one step fail with the given errno; the error must start with the prefix and
  // keep that errno.
  const std::vector<Case> cases = {
      {FaultyFs::kCreate, ENOENT, "create atomic temp file: open "},  // the directory vanished
      {FaultyFs::kWrite, ENOSPC, "write atomic temp file: write "},
      {FaultyFs::kSync, EIO, "fsync atomic temp file: sync "},
      {FaultyFs::kClose, EIO, "close atomic temp file: close "},
      {FaultyFs::kRename, EXDEV, "atomic rename: rename "},
  };
  for (const auto& c : cases) {
    const std::string f = P("target.txt");
    // The target is rewritten through the real file system so each case starts from "original".
    ASSERT_TRUE(Write(f, "original").ok());
    FaultyFs faulty(c.step, c.err);
    // A 10000-byte payload, written through the faulty file system.
    auto r = WriteVia(faulty, f, std::string(10000, 'n'));
    ASSERT_FALSE(r.ok()) << "step " << c.step;
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << r.error().text();
    EXPECT_EQ(r.error().errnum(), c.err) << r.error().text();
    EXPECT_EQ(Read(f), "original") << "step " << c.step;
    // The streamed message runs only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(TempFiles(root_).empty()) << "step " << c.step << " left " << TempFiles(root_).front();
  }
}

TEST_F(AtomicWriteTest, TemporaryFileIsCloseOnExecBesideTheTargetAndHasTheFinalModeBeforeRename) {
  const std::string f = P("sub/x.txt");
  // kNone fails nothing; the FaultyFs only records the close-on-exec flag, the temporary's name
  // and its mode before the rename.
  FaultyFs watching(FaultyFs::kNone, 0);
  auto r = WriteVia(watching, f, "data");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(watching.cloexec);
  // The temporary sits in the target's own directory, so the rename stays within one directory.
  EXPECT_EQ(base::paths::Dir(watching.temp_name), P("sub"));
  EXPECT_EQ(base::paths::Base(watching.temp_name).rfind(".kelvor-tmp-", 0), 0u) << watching.temp_name;
  // The final mode is already set before the rename, so the target never appears with another
  // mode.
  EXPECT_EQ(watching.mode_before_rename, 0644u);
  EXPECT_FALSE(Exists(watching.temp_name));
}

TEST_F(AtomicWriteTest, TakenTemporaryNamesAreSkipped) {
  // A file system whose first few exclusive creations find the name taken.
  FaultyFs busy;
  // The first three exclusive creations report the name as taken; the fourth call succeeds with a
  // new name.
  busy.taken = 3;
  auto r = WriteVia(busy, P("busy.txt"), "ok");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(busy.create_calls, 4);
  EXPECT_EQ(Read(P("busy.txt")), "ok");
}

TEST_F(AtomicWriteTest, LeftoversOfKilledWritesGoWhileAConcurrentWritersFileStays) {
  // What a write killed before its rename leaves, an hour old, beside what a
  // writer at work holds now.
  auto make = [&](const std::string& name, int seconds_ago) {
    // Writing the seed also creates d, so the exclusive open below has a directory to create its
    // file in.
    ASSERT_TRUE(Write(P("d/seed"), "x").ok());
    const int fd = ::open(P("d/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
    // The file's age is set to the given number of seconds in the past.
    testutil::SetModifiedAgo(P("d/" + name), std::chrono::seconds(seconds_ago));
  };
  make(".kelvor-tmp-111", 3600);
  make(".kelvor-tmp-222", 3600);
  make(".kelvor-tmp-333", 0);
  // A fresh symlink named like a temporary and pointing at the seed; the sweep must keep it and
  // leave the seed unchanged.
  ASSERT_EQ(::symlink(P("d/seed").c_str(), P("d/.kelvor-tmp-444").c_str()), 0);

  auto r = Write(P("d/f.txt"), "new");
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::vector<std::string> left = TempFiles(P("d"));
  std::sort(left.begin(), left.end());
  // Only the two hour-old files are removed; the fresh file and the symlink stay.
  EXPECT_EQ(left, (std::vector<std::string>{".kelvor-tmp-333", ".kelvor-tmp-444"}));
  EXPECT_EQ(Read(P("d/seed")), "x");
}

}  // namespace
}  // namespace kelvor::localtools::edit

namespace kelvor::localtools::edit {
namespace {

// Replacing a file takes only the directory's write permission; the tools
// still refuse a file that this user could not write directly, as the
// user's own shell would, and change nothing. Root keeps root's rights.
class ForeignFileTest : public EditFixture {};

// Runs only as root and only where a user nobody exists.
TEST_F(ForeignFileTest, WriterRefusesWhatThisUserMayNotWriteAndChangesNothing) {
  auto nobody = testutil::NobodyIds();
  if (!nobody) GTEST_SKIP() << "no user nobody on this system";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up files of another owner";
  const auto [uid, gid] = *nobody;
  // base_ and root_ become 0755 so the user nobody can walk down into the sandbox.
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string dir = P("shared");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // Because nobody owns the directory, a rename by nobody would succeed, so any refusal must come
  // from the tools' own check.
  ASSERT_EQ(::chown(dir.c_str(), uid, gid), 0);  // the user may make and replace names here

  const std::string root_file = P("shared/root.txt");  // root's, 0644
  // Written as root, so root owns this file.
  Write(root_file, "root\n");
  ASSERT_EQ(::chmod(root_file.c_str(), 0644), 0);
  const std::string read_only = P("shared/mine.txt");  // the user's own, 0444
  Write(read_only, "mine\n");
  ASSERT_EQ(::chown(read_only.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(read_only.c_str(), 0444), 0);
  const std::string writable = P("shared/own.txt");  // the user's own, 0644: replaced as before
  Write(writable, "own\n");
  ASSERT_EQ(::chown(writable.c_str(), uid, gid), 0);
  // A checkpoint of a file that is read-only by the time it is restored.
  const std::string restored = P("shared/restored.txt");
  Write(restored, "v1\n");
  WriteFileOptions second;
  second.Path = restored;
  second.Content = "v2\n";
  // This second write goes through WriteFileEx so that it leaves a checkpoint; the first entry of
  // store_.List(1) gives its ID.
  auto written = WriteFileEx(env(), second);
  ASSERT_TRUE(written.ok()) << written.error().text();
  const std::string checkpoint = store_.List(1).front().ID;
  ASSERT_EQ(::chown(restored.c_str(), uid, gid), 0);
  // The file is read-only for its owner by the time the restore runs.
  ASSERT_EQ(::chmod(restored.c_str(), 0444), 0);

  struct Case {
    std::string name;
    std::function<base::Result<mcp::CallToolResult>(const EditEnv&)> run;
    std::string error;  // empty: succeeds
  };
  // Every refusal ends in the same open error for the file that was refused.
  auto denied = [](const std::string& path) { return "open " + path + ": permission denied"; };
  const std::vector<Case> cases = {
      {"write_file over root's file",
       [&](const EditEnv& e) {
         WriteFileOptions o;
         o.Path = root_file;
         o.Content = "mine now\n";
         return WriteFileEx(e, o);
       },
       "write file: " + denied(root_file)},
      {"write_file appending to a 0444 file",
       [&](const EditEnv& e) {
         WriteFileOptions o;
         o.Path = read_only;
         o.Content = "more\n";
         o.Mode = "append";
         return WriteFileEx(e, o);
       },
       "append file: " + denied(read_only)},
      {"edit_block of a 0444 file",
       [&](const EditEnv& e) {
         EditBlockOptions o;
         o.FilePath = read_only;
         o.OldString = "mine";
         o.NewString = "changed";
         return EditBlockEx(e, o);
       },
       "write edited file: " + denied(read_only)},
      {"batch reaching root's file",
       [&](const EditEnv& e) {
         BatchFileOperation made, foreign;
         made.Op = foreign.Op = "write";
         made.Path = P("shared/new.txt");
         made.Content = "new\n";
         foreign.Path = root_file;
         foreign.Content = "mine now\n";
         // The first op creates a new file and the second fails, so the error reports one prior
         // file rolled back.
         return ApplyFileBatch(e, {made, foreign});
       },
       "batch write failed at " + root_file + " (rolled back 1 prior file(s)): " + denied(root_file)},
      {"restore of a 0444 file", [&](const EditEnv& e) { return RestoreCheckpoint(e, checkpoint); },
       "restore checkpoint bytes: " + denied(restored)},
      {"write_file over the user's own writable file",
       [&](const EditEnv& e) {
         WriteFileOptions o;
         o.Path = writable;
         o.Content = "own 2\n";
         return WriteFileEx(e, o);
       },
       ""},
  };

  // Each result travels back as one string, with a NUL after every entry and an empty entry for
  // each success.
  auto outcome = testutil::RunAsUser(uid, gid, [&] {
    std::string out;
    for (const Case& c : cases) {
      auto r = c.run(env());
      out += r.ok() ? "" : r.error().text();
      out += '\0';
    }
    return out;
  });
  // A non-empty skip reason from RunAsUser skips the whole test.
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  ASSERT_TRUE(outcome.exited) << outcome.out;
  std::vector<std::string> got;
  // Each piece runs up to the next NUL, so the number of pieces equals the number of cases.
  for (size_t at = 0, end; (end = outcome.out.find('\0', at)) != std::string::npos; at = end + 1) {
    got.push_back(outcome.out.substr(at, end - at));
  }
  ASSERT_EQ(got.size(), cases.size()) << outcome.out;
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].error) << cases[i].name;

  struct Kept {
    std::string path, content;
    uid_t owner;
    unsigned mode;
  };
  // The refused files keep content, owner and mode; the writable file takes its new content and
  // keeps owner and mode.
  for (const Kept& k : std::vector<Kept>{{root_file, "root\n", 0, 0644},
                                         {read_only, "mine\n", uid, 0444},
                                         {restored, "v2\n", uid, 0444},
                                         {writable, "own 2\n", uid, 0644}}) {
    struct stat st;
    ASSERT_EQ(::stat(k.path.c_str(), &st), 0) << k.path;
    EXPECT_EQ(Read(k.path), k.content) << k.path;
    EXPECT_EQ(st.st_uid, k.owner) << k.path;
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, k.mode) << k.path;
  }
  EXPECT_FALSE(Exists(P("shared/new.txt"))) << "the batch's first file is rolled back";
  EXPECT_TRUE(TempFiles(dir).empty());

  // Root may write where the permission bits say no, as root's shell may.
  EditBlockOptions o;
  o.FilePath = read_only;
  o.OldString = "mine";
  o.NewString = "root's edit";
  auto r = EditBlockEx(env(), o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Read(read_only), "root's edit\n");
}

}  // namespace
}  // namespace kelvor::localtools::edit
