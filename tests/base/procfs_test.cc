/*
 * Tests the procfs readers against processes whose state the test sets up itself: its own process,
 * a second thread held waiting on a future, children running sleep (one of them stopped), and a
 * PID too large to exist. Each reading is compared with what getpid, getppid or the spawned
 * children report. Every spawned child is killed and waited for before its test returns.
 */
#include "base/procfs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/paths.h"
#include "base/spawn.h"

namespace kelvor::base {
namespace {

TEST(ProcfsTest, OwnProcessHasItsNameParentAndARecentStart) {
  auto st = ReadProcStat(::getpid());
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(st->ppid, ::getppid());
  EXPECT_NE(st->state, 'Z');

  auto comm = ReadProcComm(::getpid());
  ASSERT_TRUE(comm.ok()) << comm.error().text();
  // The kernel cuts the comm name to kProcCommMax characters, so the expected value is the
  // executable's base name cut the same way.
  EXPECT_EQ(*comm, paths::Base(paths::Executable().value()).substr(0, kProcCommMax));

  auto started = ProcStartTime(st->start_ticks);
  ASSERT_TRUE(started.ok()) << started.error().text();
  // The boot time is kept in whole seconds.
  EXPECT_LE(*started, Now() + std::chrono::seconds(1));
  EXPECT_GT(*started, Now() - std::chrono::hours(24));
}

TEST(ProcfsTest, MissingProcessIsAnError) {
  // Above the largest PID Linux hands out (2^22).
  auto st = ReadProcStat(1 << 30);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsNotExist()) << st.error().text();
  EXPECT_FALSE(ReadProcComm(1 << 30).ok());
}

TEST(ProcfsTest, ThreadStatesNameEveryThreadAndShowAStop) {
  std::promise<void> release;
  // The thread blocks on the future until release is set, so it is alive during the read and the
  // listing must hold at least two states.
  std::thread second([done = release.get_future()] { done.wait(); });
  auto own = ReadProcThreadStates(::getpid());
  release.set_value();
  // Joined before any ASSERT can return, since destroying a joinable std::thread calls
  // std::terminate.
  second.join();
  ASSERT_TRUE(own.ok()) << own.error().text();
  EXPECT_GE(own->size(), 2u) << *own;
  EXPECT_EQ(own->find('T'), std::string::npos) << *own;

  SpawnOptions so;
  so.argv = {"/bin/sleep", "30"};
  so.stdout_mode = so.stderr_mode = StdioMode::kNull;
  auto child = Process::Spawn(so);
  ASSERT_TRUE(child.ok()) << child.error().text();
  ASSERT_TRUE((*child)->Signal(SIGSTOP).ok());
  siginfo_t info{};
  // WNOWAIT waits for the stop without consuming it, so the later Wait still reaps the child;
  // reading before the stop lands could show 'S'.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>((*child)->pid()), &info, WSTOPPED | WNOWAIT), 0);
  auto stopped = ReadProcThreadStates((*child)->pid());
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  EXPECT_EQ(*stopped, "T");
  (void)(*child)->Signal(SIGKILL);
  (*child)->Wait();
  EXPECT_FALSE(ReadProcThreadStates(1 << 30).ok());
}

TEST(ProcfsTest, OwnChildrenAndTheTableListThreadsChildren) {
  std::vector<std::unique_ptr<Process>> children;
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; i++) {
    SpawnOptions so;
    so.argv = {"/bin/sleep", "30"};
    so.stdout_mode = so.stderr_mode = StdioMode::kNull;
    auto p = Process::Spawn(so);
    ASSERT_TRUE(p.ok()) << p.error().text();
    pids.push_back((*p)->pid());
    children.push_back(std::move(p).value());
  }
  const std::vector<pid_t> own = ReadOwnChildren();
  const std::vector<ProcEntry> table = ReadProcTable();
  for (pid_t pid : pids) {
    EXPECT_NE(std::find(own.begin(), own.end(), pid), own.end()) << pid;
    auto in_table = std::find_if(table.begin(), table.end(), [pid](const ProcEntry& e) { return e.pid == pid; });
    ASSERT_NE(in_table, table.end()) << pid;
    EXPECT_EQ(in_table->stat.ppid, ::getpid());
    // Spawn puts each child in a new session by default, so its session id equals its own PID.
    EXPECT_EQ(in_table->stat.session, pid);  // a session of its own
  }
  for (auto& c : children) {
    (void)c->Signal(SIGKILL);
    c->Wait();
  }
}

}  // namespace
}  // namespace kelvor::base
