#include "base/orphans.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/proc_tree.h"
#include "base/procfs.h"
#include "base/spawn.h"
#include "testutil/wait.h"

namespace kelvor::base {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// Runs `script` in sh to its end and returns the pids it printed, one a line.
std::vector<pid_t> Launch(const std::string& script, bool spare_orphans = false) {
  SpawnOptions so;
  so.argv = {"/bin/sh", "-c", script};
  so.spare_orphans = spare_orphans;
  auto run = RunCapture(Context::Background(), so);
  EXPECT_TRUE(run.ok()) << run.error().text();
  std::vector<pid_t> pids;
  if (!run.ok()) return pids;
  std::istringstream in(run->out);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Running, neither a zombie nor gone.
bool Alive(pid_t pid) {
  auto st = ReadProcStat(pid);
  return st.ok() && st->state != 'Z' && st->state != 'X';
}

bool Reaped(pid_t pid) { return !ReadProcStat(pid).ok(); }

pid_t ParentOf(pid_t pid) {
  auto st = ReadProcStat(pid);
  return st.ok() ? st->ppid : 0;
}

bool IsSubreaper() {
  int flag = 0;
  return prctl(PR_GET_CHILD_SUBREAPER, &flag) == 0 && flag != 0;
}

// A background sleep with its streams off the launcher's pipe.
std::string Sleeper(const std::string& seconds) { return "sleep " + seconds + " </dev/null >/dev/null 2>&1"; }

TEST(OrphansTest, EndAdoptedTreesEndsWhatWasOrphanedAndSparesWhatIsOurs) {
  OrphanAdoption adoption;
  ASSERT_TRUE(adoption.active());
  ASSERT_TRUE(IsSubreaper());

  // Orphaned in a session of its own, with a child of its own.
  const std::vector<pid_t> detached =
      Launch("setsid sh -c '" + Sleeper("301") + " & echo $!; echo $$; exec " + Sleeper("301") + "' &");
  // Orphaned in the session of the shell that started it.
  const std::vector<pid_t> left = Launch(Sleeper("302") + " & echo $!");
  // Left behind by a spawn whose orphans are the user's.
  const std::vector<pid_t> spared = Launch(Sleeper("303") + " & echo $!", /*spare_orphans=*/true);
  // A child of ours, started through Process.
  SpawnOptions so;
  so.argv = {"/bin/sleep", "304"};
  so.stdout_mode = so.stderr_mode = StdioMode::kNull;
  auto own = Process::Spawn(so);
  ASSERT_TRUE(own.ok()) << own.error().text();
  // One we started and then gave up, unreaped.
  pid_t dropped;
  {
    so.argv = {"/bin/sleep", "305"};
    auto p = Process::Spawn(so);
    ASSERT_TRUE(p.ok()) << p.error().text();
    dropped = (*p)->pid();
  }
  ASSERT_EQ(detached.size(), 2u);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(spared.size(), 1u);
  const pid_t grandchild = detached[0], orphan = detached[1];
  ASSERT_TRUE(testutil::WaitUntil([&] { return Alive(orphan) && ParentOf(orphan) == getpid(); }, kWait))
      << "the detached orphan was not adopted";
  EXPECT_EQ(ParentOf(grandchild), orphan);
  EXPECT_EQ(ParentOf(left[0]), getpid());
  EXPECT_EQ(ParentOf(spared[0]), getpid());

  EXPECT_EQ(EndAdoptedTrees(kWait), 2u);
  // Dead when it returns: none of them runs on.
  for (pid_t pid : {grandchild, orphan, left[0]}) EXPECT_FALSE(Alive(pid)) << pid;
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        OrphanAdoption::ReapNow();
        return Reaped(grandchild) && Reaped(orphan) && Reaped(left[0]);
      },
      kWait))
      << "an ended orphan stays a zombie";
  EXPECT_TRUE(Alive(spared[0]));
  EXPECT_TRUE(Alive((*own)->pid()));
  EXPECT_FALSE((*own)->exited());
  EXPECT_TRUE(Alive(dropped));

  (void)(*own)->Signal(SIGKILL);
  EXPECT_EQ((*own)->Wait().String(), "signal: killed");
  // What nobody waits for any more is reaped once it ends.
  kill(spared[0], SIGKILL);
  kill(dropped, SIGKILL);
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        OrphanAdoption::ReapNow();
        return Reaped(spared[0]) && Reaped(dropped);
      },
      kWait));
}

TEST(OrphansTest, AClaimingChildsTreeTakesTheOrphansThatStartedAfterItAndNoOthers) {
  OrphanAdoption adoption;
  ASSERT_TRUE(adoption.active());
  // Each claiming child orphans a sleep in a session of its own and runs on.
  auto claiming = [](const std::string& seconds) {
    SpawnOptions so;
    so.argv = {"/bin/sh", "-c", "setsid sh -c '" + Sleeper(seconds) + " & echo $!'; exec " + Sleeper(seconds)};
    so.stderr_mode = StdioMode::kNull;
    so.claim_orphans = true;
    auto p = Process::Spawn(so);
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p;
  };
  auto orphan_of = [](Process& p) {
    std::string out;
    char c;
    while (read(p.stdout_fd(), &c, 1) == 1 && c != '\n') out += c;
    const pid_t pid = static_cast<pid_t>(std::atoi(out.c_str()));
    EXPECT_TRUE(testutil::WaitUntil([&] { return ParentOf(pid) == getpid(); }, kWait)) << "not adopted: " << out;
    return pid;
  };
  auto first = claiming("306");
  ASSERT_TRUE(first.ok());
  const pid_t first_orphan = orphan_of(**first);
  // A claiming child that finished: what it left is nobody's to end. It
  // starts a tick later, or the first orphan would count as its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto finished = claiming("307");
  ASSERT_TRUE(finished.ok());
  const pid_t finished_orphan = orphan_of(**finished);
  (void)(*finished)->Signal(SIGKILL);
  (*finished)->Wait();
  // Started after the first, while it ran: the orphan counts as this one's.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a later start tick
  auto second = claiming("308");
  ASSERT_TRUE(second.ok());
  const pid_t second_orphan = orphan_of(**second);

  KillProcessTree(**second);
  EXPECT_EQ((*second)->Wait().String(), "signal: killed");
  EXPECT_TRUE(testutil::WaitUntil([&] { return !Alive(second_orphan); }, kWait)) << "its orphan survived";
  EXPECT_TRUE(Alive(first_orphan)) << "the orphan of a claiming child still running was ended";
  EXPECT_TRUE(Alive(finished_orphan)) << "what a finished child left was ended";

  KillProcessTree(**first);
  EXPECT_EQ((*first)->Wait().String(), "signal: killed");
  EXPECT_TRUE(testutil::WaitUntil([&] { return !Alive(first_orphan); }, kWait)) << "its orphan survived";
  EXPECT_TRUE(Alive(finished_orphan)) << "what a finished child left was ended";
  kill(finished_orphan, SIGKILL);
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        OrphanAdoption::ReapNow();
        return Reaped(first_orphan) && Reaped(second_orphan) && Reaped(finished_orphan);
      },
      kWait));
}

// An orphan belongs to the child it came from, told by its marks and not by
// when it started: its session, else the run id in its environment. Only
// one that cleared its environment and left the session is credited by its
// start, to the claiming child started last of those running then.
TEST(OrphansTest, AnOrphanIsCreditedByItsMarksBeforeItsStart) {
  OrphanAdoption adoption;
  ASSERT_TRUE(adoption.active());
  const std::string in_session = "309." + std::to_string(getpid());
  const std::string left_session = "310." + std::to_string(getpid());
  const std::string cleared = "311." + std::to_string(getpid());
  // The first child leaves its orphans only once the second has started.
  SpawnOptions so;
  so.argv = {"/bin/sh", "-c",
             "read go; (" + Sleeper(in_session) + " & echo $!); (setsid " + Sleeper(left_session) +
                 " & echo $!); (env -i setsid /bin/" + Sleeper(cleared) + " & echo $!); exec " + Sleeper("312")};
  so.stdin_mode = StdioMode::kPipe;
  so.stderr_mode = StdioMode::kNull;
  so.claim_orphans = true;
  auto first = Process::Spawn(so);
  ASSERT_TRUE(first.ok()) << first.error().text();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a later start tick
  SpawnOptions later;
  later.argv = {"/bin/sleep", "313"};
  later.stdout_mode = later.stderr_mode = StdioMode::kNull;
  later.claim_orphans = true;
  auto second = Process::Spawn(later);
  ASSERT_TRUE(second.ok()) << second.error().text();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(write((*first)->stdin_fd(), "\n", 1), 1);
  std::vector<pid_t> orphans;
  std::string line;
  for (char c; orphans.size() < 3 && read((*first)->stdout_fd(), &c, 1) == 1;) {
    if (c != '\n') {
      line += c;
      continue;
    }
    orphans.push_back(static_cast<pid_t>(std::atoi(line.c_str())));
    line.clear();
  }
  ASSERT_EQ(orphans.size(), 3u);
  // Adopted, and done leaving the session and clearing the environment: the
  // sleep itself runs.
  for (pid_t pid : orphans) {
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
          Result<std::string> comm = ReadProcComm(pid);
          return ParentOf(pid) == getpid() && comm.ok() && *comm == "sleep";
        },
        kWait))
        << pid << " not adopted";
  }

  KillProcessTree(**second);
  EXPECT_EQ((*second)->Wait().String(), "signal: killed");
  EXPECT_TRUE(testutil::WaitUntil([&] { return !Alive(orphans[2]); }, kWait))
      << "the orphan without marks was not credited by its start";
  EXPECT_TRUE(Alive(orphans[0])) << "an orphan in the first child's session was ended with the second";
  EXPECT_TRUE(Alive(orphans[1])) << "an orphan with the first child's run id was ended with the second";
  EXPECT_TRUE(Alive((*first)->pid()));

  KillProcessTree(**first);
  EXPECT_EQ((*first)->Wait().String(), "signal: killed");
  EXPECT_TRUE(testutil::WaitUntil([&] { return !Alive(orphans[0]) && !Alive(orphans[1]); }, kWait))
      << "the first child's orphans survived its end";
  for (pid_t pid : orphans) kill(pid, SIGKILL);
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        OrphanAdoption::ReapNow();
        return Reaped(orphans[0]) && Reaped(orphans[1]) && Reaped(orphans[2]);
      },
      kWait));
}

// Ending many trees at once reads the process table no more often than
// ending one, however many there are; every tree goes, its leavers
// included, and the tree of a child left out stays.
TEST(OrphansTest, ManyTreesEndInOnePassOverTheProcessTable) {
  OrphanAdoption adoption;
  ASSERT_TRUE(adoption.active());
  const std::string mark = std::to_string(getpid());
  // A claiming child with a descendant of its own and an orphan that left
  // its session, each a sleep once it has started.
  struct Tree {
    std::unique_ptr<Process> root;
    std::vector<pid_t> all;  // root, descendant, orphan
  };
  auto start = [&](const std::string& seconds) {
    Tree t;
    SpawnOptions so;
    so.argv = {"/bin/sh", "-c",
               Sleeper(seconds) + " & echo $!; setsid sh -c '" + Sleeper(seconds) + " & echo $!'; exec " +
                   Sleeper(seconds)};
    so.stderr_mode = StdioMode::kNull;
    so.claim_orphans = true;
    auto p = Process::Spawn(so);
    EXPECT_TRUE(p.ok()) << p.error().text();
    if (!p.ok()) return t;
    t.root = std::move(p).value();
    t.all.push_back(t.root->pid());
    std::string out;
    char buf[64];
    for (ssize_t n; (n = read(t.root->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    std::istringstream in(out);
    for (pid_t pid; in >> pid;) t.all.push_back(pid);
    EXPECT_EQ(t.all.size(), 3u) << out;
    for (pid_t pid : t.all) {
      EXPECT_TRUE(testutil::WaitUntil(
          [&] {
            Result<std::string> comm = ReadProcComm(pid);
            return comm.ok() && *comm == "sleep";
          },
          kWait))
          << pid << " never ran its sleep";
    }
    if (t.all.size() == 3) {
      EXPECT_TRUE(testutil::WaitUntil([&] { return ParentOf(t.all[2]) == getpid(); }, kWait)) << "not adopted";
    }
    return t;
  };
  Tree kept = start("317." + mark);
  Tree single = start("318." + mark);
  std::vector<Tree> many;
  for (int i = 0; i < 5; i++) many.push_back(start("319." + mark));
  ASSERT_FALSE(HasFailure());

  int reads = 0;
  auto counting = [&reads] {
    reads++;
    return ReadProcTable();
  };
  auto gone = [](const Tree& t) {
    return testutil::WaitUntil(
        [&] { return std::none_of(t.all.begin(), t.all.end(), [](pid_t pid) { return Alive(pid); }); }, kWait);
  };
  internal::KillProcessTrees({single.root.get()}, counting);
  const int one = reads;
  EXPECT_EQ(single.root->Wait().String(), "signal: killed");
  EXPECT_TRUE(gone(single)) << "a process of the tree survived";

  reads = 0;
  std::vector<Process*> roots;
  for (Tree& t : many) roots.push_back(t.root.get());
  internal::KillProcessTrees(roots, counting);
  EXPECT_LE(reads, one) << "ending " << many.size() << " trees read the process table " << reads
                        << " times, ending one " << one;
  for (Tree& t : many) {
    EXPECT_EQ(t.root->Wait().String(), "signal: killed");
    EXPECT_TRUE(gone(t)) << "a process of one of the trees survived";
  }
  for (pid_t pid : kept.all) EXPECT_TRUE(Alive(pid)) << "the tree of a child left out lost " << pid;

  KillProcessTree(*kept.root);
  EXPECT_EQ(kept.root->Wait().String(), "signal: killed");
  EXPECT_TRUE(gone(kept));
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        OrphanAdoption::ReapNow();
        for (const Tree* t : {&kept, &single}) {
          if (!std::all_of(t->all.begin() + 1, t->all.end(), Reaped)) return false;
        }
        return std::all_of(many.begin(), many.end(),
                           [](const Tree& t) { return std::all_of(t.all.begin() + 1, t.all.end(), Reaped); });
      },
      kWait));
}

TEST(OrphansTest, TheReaperNeverTakesTheStatusOfASpawnedChild) {
  OrphanAdoption adoption;
  ASSERT_TRUE(adoption.active());
  std::atomic<bool> stop{false};
  std::thread reaper([&] {
    while (!stop.load()) OrphanAdoption::ReapNow();
  });
  // Each child leaves an orphan behind, which the reaper must take, and
  // exits with a status of its own, which its Process must get.
  std::vector<std::thread> spawners;
  std::atomic<int> wrong{0};
  std::vector<std::string> failures(4);
  for (int t = 0; t < 4; t++) {
    spawners.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        const int code = 1 + (t * 25 + i) % 100;
        SpawnOptions so;
        so.argv = {"/bin/sh", "-c", Sleeper("0.01") + " & exit " + std::to_string(code)};
        so.stdout_mode = so.stderr_mode = StdioMode::kNull;
        auto p = Process::Spawn(so);
        if (!p.ok()) {
          failures[t] = p.error().text();
          wrong++;
          continue;
        }
        const ExitStatus st = (*p)->Wait();
        if (st.code != code) {
          failures[t] = "exit " + std::to_string(code) + " seen as " + st.String();
          wrong++;
        }
      }
    });
  }
  for (auto& s : spawners) s.join();
  stop.store(true);
  reaper.join();
  EXPECT_EQ(wrong.load(), 0) << failures[0] << failures[1] << failures[2] << failures[3];

  // The orphans end, and none is left a zombie.
  EXPECT_TRUE(testutil::WaitUntil(
      [] {
        OrphanAdoption::ReapNow();
        return ReadOwnChildren().empty();
      },
      kWait))
      << ReadOwnChildren().size() << " children left";
}

TEST(OrphansTest, AdoptionsNestAndTheLastEndsTheSubreaper) {
  ASSERT_FALSE(IsSubreaper());
  {
    OrphanAdoption outer;
    {
      OrphanAdoption inner;
      EXPECT_TRUE(inner.active());
      EXPECT_TRUE(IsSubreaper());
    }
    EXPECT_TRUE(IsSubreaper());
  }
  EXPECT_FALSE(IsSubreaper());
}

}  // namespace
}  // namespace kelvor::base
