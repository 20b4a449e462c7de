#include "remoteagent/device/lockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "env/fake_env.h"

#include "base/json.h"
#include "base/spawn.h"
#include "testutil/dead_process.h"
#include "testutil/file_age.h"
#include "testutil/temp_dir.h"

namespace kelvor::remoteagent::device {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testutil::TempDir;

// A clock 5 times faster than real time, so that no test sleeps longer than
// it must, while the second a check allows beyond a wait stays 200 ms of
// real time, room for a loaded machine.
env::FakeEnv& Fast() {
  static env::FakeEnv fast(env::FakeEnv::Options{.speed = 5});
  return fast;
}

// Sets a file's modification time `age` into the past.
void Age(const std::string& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(LockFileTest, TakesAnExclusivePrivateFileWithItsHolderAndReleasesIt) {
  TempDir tmp;
  const std::string path = tmp.Sub("new/dir/device.json");
  auto lock = AcquireFileLock(path, milliseconds(0));
  ASSERT_TRUE(lock.ok()) << lock.error().text();
  EXPECT_EQ(lock->path(), path + ".lock");

  EXPECT_EQ(TempDir::PermissionBits(path + ".lock"), 0600u);
  EXPECT_EQ(TempDir::PermissionBits(tmp.Sub("new")), 0700u);

  auto meta = base::json::Parse(TempDir::ReadAll(path + ".lock"));
  ASSERT_TRUE(meta.ok());
  ASSERT_NE(meta->Find("pid"), nullptr);
  EXPECT_EQ(meta->Find("pid")->as_double(), ::getpid());
  ASSERT_NE(meta->Find("created_at"), nullptr);
  const double now_ms =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(meta->Find("created_at")->as_double(), now_ms, 10000);
  EXPECT_FALSE(TempDir::ReadAll(path + ".lock").find('\n') != std::string::npos);  // compact

  EXPECT_TRUE(lock->Release().ok());
  EXPECT_FALSE(tmp.Exists("new/dir/device.json.lock"));
}

TEST(LockFileTest, StaleLockIsBrokenAtOnce) {
  TempDir tmp;
  const std::string path = tmp.Sub("device.json");
  tmp.WriteFile("device.json.lock", "{\"pid\":1,\"created_at\":0}");
  Age(path + ".lock", std::chrono::seconds(31));

  const auto start = steady_clock::now();
  auto lock = internal::AcquireFileLock(path, milliseconds(0), {}, Fast());  // no time to wait at all
  ASSERT_TRUE(lock.ok()) << lock.error().text();
  EXPECT_LT(steady_clock::now() - start, milliseconds(500));
  EXPECT_NE(TempDir::ReadAll(path + ".lock").find("\"pid\":" + std::to_string(::getpid())), std::string::npos);
}

TEST(LockFileTest, StalenessFollowsTheModificationTimeAndTheClock) {
  TempDir tmp;
  const std::string lock = tmp.Sub("x.lock");
  EXPECT_FALSE(internal::isLockStale(lock));  // missing: not stale, the waiter just retries
  tmp.WriteFile("x.lock", "");
  EXPECT_FALSE(internal::isLockStale(lock));
  Age(lock, std::chrono::seconds(29));
  EXPECT_FALSE(internal::isLockStale(lock));
  Age(lock, std::chrono::seconds(31));
  EXPECT_TRUE(internal::isLockStale(lock));

  // A fresh file under a clock 31 s ahead is stale too: the threshold is
  // measured on the injected clock.
  tmp.WriteFile("y.lock", "");
  internal::LockTiming later;
  later.now = [] { return base::Now() + std::chrono::seconds(31); };
  EXPECT_TRUE(internal::isLockStale(tmp.Sub("y.lock"), later));
  internal::LockTiming patient = later;
  patient.stale_after = milliseconds(60000);
  EXPECT_FALSE(internal::isLockStale(tmp.Sub("y.lock"), patient));

  auto taken = internal::AcquireFileLock(tmp.Sub("y"), milliseconds(0), later);
  ASSERT_TRUE(taken.ok()) << taken.error().text();
}

TEST(LockFileTest, LiveLockTimesOutWithTheWaitingText) {
  TempDir tmp;
  const std::string path = tmp.Sub("device.json");
  tmp.WriteFile("device.json.lock", "{}");
  Age(path + ".lock", std::chrono::seconds(29));

  for (milliseconds wait : {milliseconds(0), milliseconds(150)}) {
    const auto start = Fast().Now();
    auto lock = internal::AcquireFileLock(path, wait, {}, Fast());
    const auto took = Fast().Now() - start;
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().text(), "timed out waiting for cross-process lock " + path + ".lock");
    EXPECT_GE(took, wait);
    EXPECT_LT(took, wait + milliseconds(1000));
  }
  EXPECT_EQ(TempDir::ReadAll(path + ".lock"), "{}");  // the holder's file is untouched
}

TEST(LockFileTest, WaiterGetsTheLockWhenTheHolderReleases) {
  TempDir tmp;
  const std::string path = tmp.Sub("device.json");
  auto first = AcquireFileLock(path, milliseconds(0));
  ASSERT_TRUE(first.ok());
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(first->Release().ok());
  });
  auto second = internal::AcquireFileLock(path, milliseconds(60000), {}, Fast());
  releaser.join();
  ASSERT_TRUE(second.ok()) << second.error().text();
}

TEST(LockFileTest, DoubleReleaseRemovesOnceAndSparesTheNextHolder) {
  TempDir tmp;
  const std::string path = tmp.Sub("device.json");
  auto first = AcquireFileLock(path, milliseconds(0));
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->Release().ok());
  auto second = AcquireFileLock(path, milliseconds(0));
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(first->Release().ok());  // nothing to do, no error
  EXPECT_TRUE(tmp.Exists("device.json.lock"));
  EXPECT_TRUE(second->Release().ok());
  EXPECT_FALSE(tmp.Exists("device.json.lock"));
}

TEST(LockFileTest, LockTakenOverByAnotherHolderIsNotRemoved) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> take_over;
  };
  const std::vector<Case> cases = {
      // Someone judged it stale, broke it and took a new lock of the same name.
      {"new file",
       [](const std::string& path) {
         ASSERT_EQ(::unlink((path + ".lock").c_str()), 0);
         ASSERT_EQ(::close(::open((path + ".lock").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600)), 0);
       }},
      // A new file may get the removed one's inode number; holders never touch
      // their file, so another modification time means another holder.
      {"same inode, other time", [](const std::string& path) { Age(path + ".lock", std::chrono::seconds(1)); }},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string path = tmp.Sub("device.json");
    auto mine = AcquireFileLock(path, milliseconds(0));
    ASSERT_TRUE(mine.ok());
    c.take_over(path);
    EXPECT_TRUE(mine->Release().ok()) << c.name;
    EXPECT_TRUE(tmp.Exists("device.json.lock")) << c.name;
  }
}

TEST(LockFileTest, ReleaseOfAVanishedLockReportsTheRemoval) {
  TempDir tmp;
  auto lock = AcquireFileLock(tmp.Sub("f"), milliseconds(0));
  ASSERT_TRUE(lock.ok());
  ASSERT_EQ(::unlink(tmp.Sub("f.lock").c_str()), 0);
  base::Error err = lock->Release();
  EXPECT_EQ(err.text(), "remove " + tmp.Sub("f.lock") + ": no such file or directory");
  EXPECT_TRUE(lock->Release().ok());
}

TEST(LockFileTest, DestructorAndMoveReleaseExactlyOnce) {
  TempDir tmp;
  {
    auto lock = AcquireFileLock(tmp.Sub("f"), milliseconds(0));
    ASSERT_TRUE(lock.ok());
    FileLock a = std::move(*lock);
    FileLock b;
    b = std::move(a);
    EXPECT_TRUE(a.path().empty());
    EXPECT_TRUE(tmp.Exists("f.lock"));
  }
  EXPECT_FALSE(tmp.Exists("f.lock"));
}

TEST(LockFileTest, ParentThatCannotBeMadeFailsAtOnceUnchanged) {
  TempDir tmp;
  tmp.WriteFile("plain", "");
  const auto start = steady_clock::now();
  auto lock = AcquireFileLock(tmp.Sub("plain/device.json"), milliseconds(5000));
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().text(), "mkdir " + tmp.Sub("plain") + ": not a directory");
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
}

TEST(LockFileTest, CreationFailureOtherThanExistenceIsReportedAtOnce) {
  TempDir tmp;
  const std::string path = tmp.Sub(std::string(252, 'n'));  // with ".lock", too long a name
  auto lock = AcquireFileLock(path, milliseconds(5000));
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().text(), "acquire lock " + path + ".lock: open " + path + ".lock: file name too long");
}

TEST(LockFileTest, StaleLockThatCannotBeRemovedIsWaitedForLikeALiveOne) {
  TempDir tmp;
  tmp.MakeDir("device.json.lock/inner");  // unlink refuses a directory
  Age(tmp.Sub("device.json.lock"), std::chrono::seconds(31));
  auto lock = internal::AcquireFileLock(tmp.Sub("device.json"), milliseconds(20), {}, Fast());
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().text(), "timed out waiting for cross-process lock " + tmp.Sub("device.json.lock"));
  EXPECT_TRUE(tmp.Exists("device.json.lock/inner"));
}

// Another process that took a lock as a holder does: it writes its pid into
// the lock file and keeps an flock on it until it is killed. The destructor
// kills and reaps it.
class HolderProcess {
 public:
  explicit HolderProcess(const std::string& lock_path) {
    base::SpawnOptions so;
    so.argv = {"/bin/sh", "-c",
               "printf '{\"pid\":%d,\"created_at\":0}' $$ > \"$0\" && exec 9<\"$0\" && flock -x 9 && echo ready && "
               "exec sleep 60",
               lock_path};
    so.stderr_mode = base::StdioMode::kInherit;
    auto p = base::Process::Spawn(so);
    EXPECT_TRUE(p.ok()) << p.error().text();
    if (!p.ok()) return;
    proc_ = std::move(*p);
    char buf[6] = {};
    ready_ = ::read(proc_->stdout_fd(), buf, sizeof buf) == 6 && std::string(buf, 6) == "ready\n";
  }
  ~HolderProcess() { Kill(); }
  bool ready() const { return ready_; }
  pid_t pid() const { return proc_ ? proc_->pid() : 0; }
  // kill -9, reaped.
  void Kill() {
    if (!proc_ || killed_) return;
    (void)proc_->Signal(SIGKILL);
    (void)proc_->Wait();
    killed_ = true;
  }

 private:
  std::unique_ptr<base::Process> proc_;
  bool ready_ = false;
  bool killed_ = false;
};

// A lock file younger than the stale age is judged by its holder: live while
// the holder's process keeps its flock or, without one, runs; stale at once
// when it is gone, whatever its modification time says (an hour ahead after
// a clock step, or taken a moment ago).
TEST(LockFileTest, ALockWhoseHolderIsGoneIsBrokenAtOnceWhateverItsTime) {
  struct Case {
    std::string name;
    std::chrono::seconds ago;  // negative: in the future
  };
  const Case cases[] = {{"taken a moment ago", std::chrono::seconds(0)},
                        {"an hour ahead", -std::chrono::seconds(3600)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.Sub("device.json");
    const std::string lock_path = path + ".lock";

    // A holder killed with kill -9 while it held the lock.
    HolderProcess holder(lock_path);
    ASSERT_TRUE(holder.ready());
    testutil::SetModifiedAgo(lock_path, c.ago);
    EXPECT_FALSE(internal::isLockStale(lock_path));
    auto waited = internal::AcquireFileLock(path, milliseconds(100), {}, Fast());
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().text(), "timed out waiting for cross-process lock " + lock_path);
    holder.Kill();
    EXPECT_TRUE(internal::isLockStale(lock_path));
    auto taken = internal::AcquireFileLock(path, milliseconds(0), {}, Fast());
    ASSERT_TRUE(taken.ok()) << taken.error().text();
    EXPECT_TRUE(taken->Release().ok());

    // A lock file without flock: its recorded process decides.
    struct Recorded {
      std::string name;
      pid_t pid;
      bool stale;
    };
    const Recorded recorded[] = {
        {"a process that runs", 1, false},
        {"a process that is gone", testutil::DeadPID(), true},
        {"this process, whose holders keep the flock", ::getpid(), true},
    };
    for (const Recorded& r : recorded) {
      SCOPED_TRACE(r.name);
      tmp.WriteFile("device.json.lock", "{\"pid\":" + std::to_string(r.pid) + ",\"created_at\":0}");
      testutil::SetModifiedAgo(lock_path, c.ago);
      EXPECT_EQ(internal::isLockStale(lock_path), r.stale);
      auto lock = internal::AcquireFileLock(path, milliseconds(0), {}, Fast());
      EXPECT_EQ(lock.ok(), r.stale);
      if (!r.stale) {
        ASSERT_EQ(::unlink(lock_path.c_str()), 0);
      }
    }
  }

  // Without any holder to ask, a lock file dated ahead of the clock is stale.
  TempDir tmp;
  tmp.WriteFile("x.lock", "");
  testutil::SetModifiedAgo(tmp.Sub("x.lock"), -std::chrono::seconds(3600));
  EXPECT_TRUE(internal::isLockStale(tmp.Sub("x.lock")));
}

// A holder in this process keeps its flock: another taker in this process
// finds the lock live, and it is free again after the release.
TEST(LockFileTest, AHolderOfThisProcessIsLiveUntilItReleases) {
  TempDir tmp;
  const std::string path = tmp.Sub("device.json");
  auto first = AcquireFileLock(path, milliseconds(0));
  ASSERT_TRUE(first.ok());
  testutil::SetModifiedAgo(path + ".lock", -std::chrono::seconds(3600));
  EXPECT_FALSE(internal::isLockStale(path + ".lock"));
  auto second = internal::AcquireFileLock(path, milliseconds(50), {}, Fast());
  EXPECT_FALSE(second.ok());
  (void)first->Release();  // taken over by its own time change: left in place
  EXPECT_TRUE(internal::isLockStale(path + ".lock"));
  EXPECT_TRUE(internal::AcquireFileLock(path, milliseconds(0), {}, Fast()).ok());
}

TEST(LockFileTest, HoldersExcludeEachOther) {
  TempDir tmp;
  const std::string path = tmp.Sub("counter");
  tmp.WriteFile("counter", "0");
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto lock = internal::AcquireFileLock(path, milliseconds(60000), {}, Fast());
        ASSERT_TRUE(lock.ok()) << lock.error().text();
        if (inside.fetch_add(1) != 0) overlap = true;
        const int n = std::stoi(TempDir::ReadAll(path));
        std::ofstream(path, std::ios::trunc) << n + 1;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(TempDir::ReadAll(path), "100");
}

}  // namespace
}  // namespace kelvor::remoteagent::device
