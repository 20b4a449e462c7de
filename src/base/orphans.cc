#include "base/orphans.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/child_registry.h"
#include "base/proc_tree.h"
#include "base/procfs.h"

namespace kelvor::base {

namespace {

using internal::ChildRegistry;

// Whether some child of ours has ended and waits to be reaped (registered
// or not); true when that cannot be told.
bool SomeChildEnded() {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno != ECHILD;
  return info.si_pid != 0;
}

// Reaps the ended children that no Process waits for; the caller holds the
// registry's lock exclusively.
void ReapUnregistered(ChildRegistry& registry) {
  for (pid_t pid : ReadOwnChildren()) {
    if (registry.Has(pid)) continue;
    pid_t r;
    do {
      r = waitpid(pid, nullptr, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) registry.Reaped(pid);
  }
}

// The sessions that still have a member among `table`.
std::set<pid_t> SessionsOf(const std::vector<ProcEntry>& table) {
  std::set<pid_t> sessions;
  for (const ProcEntry& p : table) sessions.insert(p.stat.session);
  return sessions;
}

// The one reaper of the process, started by the first adoption and joined
// by the end of the last.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* reaper = new Reaper();  // never destroyed: see ChildRegistry
    return *reaper;
  }

  bool Acquire() {
    std::lock_guard life(life_mu_);
    if (holders_++ > 0) return running_;
    was_subreaper_ = false;
    int flag = 0;
    if (prctl(PR_GET_CHILD_SUBREAPER, &flag) == 0) was_subreaper_ = flag != 0;
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return running_ = false;
    {
      std::lock_guard lock(mu_);
      stop_ = false;
    }
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      // Without a reaper, adoptees would stay zombies: adopt none.
      prctl(PR_SET_CHILD_SUBREAPER, was_subreaper_ ? 1 : 0);
      return running_ = false;
    }
    return running_ = true;
  }

  void Release() {
    std::lock_guard life(life_mu_);
    if (--holders_ > 0 || !running_) return;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    running_ = false;
    // Children adopted from now on go to init (or to whoever adopted us).
    prctl(PR_SET_CHILD_SUBREAPER, was_subreaper_ ? 1 : 0);
    OrphanAdoption::ReapNow();
  }

 private:
  Reaper() = default;

  void Loop() {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, OrphanAdoption::kReapInterval, [this] { return stop_; })) {
      lock.unlock();
      OrphanAdoption::ReapNow();
      lock.lock();
    }
  }

  std::mutex life_mu_;  // guards holders_, running_, was_subreaper_, thread_
  int holders_ = 0;
  bool running_ = false;
  bool was_subreaper_ = false;
  std::thread thread_;

  std::mutex mu_;  // guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace

OrphanAdoption::OrphanAdoption() : active_(Reaper::Get().Acquire()) {}

OrphanAdoption::~OrphanAdoption() { Reaper::Get().Release(); }

void OrphanAdoption::ReapNow() {
  if (!SomeChildEnded()) return;
  ChildRegistry& registry = ChildRegistry::Get();
  std::unique_lock reaping(registry.lock());
  ReapUnregistered(registry);
  if (!registry.SparedSessions().empty()) registry.PruneSparedSessions(SessionsOf(ReadProcTable()));
}

size_t EndAdoptedTrees(Clock::duration wait) {
  ChildRegistry& registry = ChildRegistry::Get();
  std::unique_lock ending(registry.lock());
  const pid_t self = getpid();
  const pid_t own_session = getsid(0);
  const std::vector<ProcEntry> table = ReadProcTable();
  registry.PruneSparedSessions(SessionsOf(table));
  const std::set<pid_t> spared = registry.SparedSessions();
  std::vector<pid_t> roots;
  for (const ProcEntry& p : table) {
    if (p.stat.ppid != self || registry.Has(p.pid) || registry.Abandoned(p.pid)) continue;
    if (p.stat.session == own_session || spared.count(p.stat.session) != 0) continue;
    roots.push_back(p.pid);
  }
  KillChildTrees(roots, wait);
  ReapUnregistered(registry);
  return roots.size();
}

}  // namespace kelvor::base
