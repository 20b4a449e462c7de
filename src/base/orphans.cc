#include "base/orphans.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/child_registry.h"
#include "base/eintr.h"
#include "base/mutex.h"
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
  const int rc = RetryOnEintr([&] { return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT); });
  if (rc != 0) return errno != ECHILD;
  return info.si_pid != 0;
}

// Reaps the ended children that no Process waits for.
void ReapUnregistered(ChildRegistry& registry) REQUIRES(registry.lock()) {
  for (pid_t pid : ReadOwnChildren()) {
    if (registry.Has(pid)) continue;
    const pid_t r = RetryOnEintr([pid] { return waitpid(pid, nullptr, WNOHANG); });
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
    MutexLock life(life_mu_);
    if (holders_++ > 0) return running_;
    was_subreaper_ = false;
    int flag = 0;
    if (prctl(PR_GET_CHILD_SUBREAPER, &flag) == 0) was_subreaper_ = flag != 0;
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return running_ = false;
    {
      MutexLock lock(mu_);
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
    MutexLock life(life_mu_);
    if (--holders_ > 0 || !running_) return;
    {
      MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.NotifyAll();
    thread_.join();
    running_ = false;
    // Children adopted from now on go to init (or to whoever adopted us).
    prctl(PR_SET_CHILD_SUBREAPER, was_subreaper_ ? 1 : 0);
    OrphanAdoption::ReapNow();
  }

 private:
  Reaper() = default;

  void Loop() {
    MutexLock lock(mu_);
    while (!cv_.WaitFor(lock, OrphanAdoption::kReapInterval, [this]() REQUIRES(mu_) { return stop_; })) {
      lock.Unlock();
      OrphanAdoption::ReapNow();
      lock.Lock();
    }
  }

  Mutex life_mu_;
  int holders_ GUARDED_BY(life_mu_) = 0;
  bool running_ GUARDED_BY(life_mu_) = false;
  bool was_subreaper_ GUARDED_BY(life_mu_) = false;
  std::thread thread_ GUARDED_BY(life_mu_);

  Mutex mu_;
  CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace

OrphanAdoption::OrphanAdoption() : active_(Reaper::Get().Acquire()) {}

OrphanAdoption::~OrphanAdoption() { Reaper::Get().Release(); }

void OrphanAdoption::ReapNow() {
  if (!SomeChildEnded()) return;
  ChildRegistry& registry = ChildRegistry::Get();
  WriterLock reaping(registry.lock());
  ReapUnregistered(registry);
  if (!registry.SparedSessions().empty()) registry.PruneSparedSessions(SessionsOf(ReadProcTable()));
}

size_t EndAdoptedTrees(Clock::duration wait) {
  ChildRegistry& registry = ChildRegistry::Get();
  WriterLock ending(registry.lock());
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
