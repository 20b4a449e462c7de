#include "base/proc_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/orphans.h"
#include "base/procfs.h"
#include "base/spawn.h"
#include "testutil/wait.h"

namespace kelvor::base {
namespace {

using namespace std::chrono_literals;

// A sleep duration unique to this run, by which the test finds its processes.
std::string Mark() {
  std::random_device rd;
  return "100." + std::to_string(rd() % 900000 + 100000) + std::to_string(rd() % 900000 + 100000);
}

// The command line of `pid`, empty once it is gone.
std::string CommandLine(pid_t pid) {
  UniqueFd fd(open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  char buf[4096];
  for (ssize_t n; fd.ok() && (n = read(fd.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

// The live (not zombie) processes whose command line holds `mark`.
std::vector<pid_t> PidsWith(const std::string& mark) {
  std::vector<pid_t> found;
  for (const ProcEntry& p : ReadProcTable()) {
    if (p.pid == getpid() || p.stat.state == 'Z' || p.stat.state == 'X') continue;
    if (CommandLine(p.pid).find(mark) != std::string::npos) found.push_back(p.pid);
  }
  return found;
}

// A kill lands on a tree while a process that left its session is forking:
// the fork under way completes before the stop takes effect, and the child,
// which the stop does not reach, shows only then; or a short-lived process
// forks and exits before its stop comes, and its child comes to us as an
// orphan after the kill's first look. Neither may outlive the kill.
TEST(ProcTreeTest, AKillEndsWhatATreeForksAndOrphansWhileItIsBeingFrozen) {
  OrphanAdoption adoption;
  ASSERT_TRUE(adoption.active());
  struct Case {
    std::string name;
    std::string script;  // %m: the mark
  };
  const Case cases[] = {
      // A large process forks slowly: it is inside fork most of the time.
      {"forks on outside the session",
       "setsid perl -e '$x = \"x\" x 60e6; $| = 1; print \"go\\n\"; while (1) { $p = fork(); exec(\"sleep\", \"%m\") if $p == 0; kill 9, $p; "
       "waitpid($p, 0) }' & wait"},
      {"orphans on outside the session", "setsid sh -c 'echo go; while :; do sh -c \"sleep %m &\"; done' & wait"},
  };
  constexpr int kTries = 6;
  std::mt19937 rnd(std::random_device{}());
  for (const Case& c : cases) {
    for (int i = 0; i < kTries; i++) {
      const std::string m = Mark();
      std::string script = c.script;
      for (size_t at; (at = script.find("%m")) != std::string::npos;) script.replace(at, 2, m);
      SpawnOptions so;
      so.argv = {"/bin/sh", "-c", script};
      so.stdout_mode = StdioMode::kPipe;
      so.stderr_mode = StdioMode::kNull;
      so.claim_orphans = true;
      auto proc = Process::Spawn(so);
      ASSERT_TRUE(proc.ok()) << proc.error().text();
      // The loop runs once the forker says so.
      pollfd ready{(*proc)->stdout_fd(), POLLIN, 0};
      char go[3] = {};
      EXPECT_TRUE(poll(&ready, 1, 5000) == 1 && read(ready.fd, go, sizeof go) == 3) << c.name;
      std::this_thread::sleep_for(std::chrono::milliseconds(rnd() % 10));
      KillProcessTree(**proc);
      (*proc)->Wait();
      const bool none_left = testutil::WaitUntil([&] { return PidsWith(m).empty(); }, 1000ms);
      EXPECT_TRUE(none_left) << c.name << ", try " << i << ": a process of the tree survived the kill";
      testutil::WaitUntil(
          [&] {
            for (pid_t pid : PidsWith(m)) kill(pid, SIGKILL);
            return PidsWith(m).empty();
          },
          5000ms);
    }
  }
}

}  // namespace
}  // namespace kelvor::base
