#include "base/proc_tree.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "base/child_registry.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/procfs.h"

namespace kelvor::base {

namespace {

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

int PidfdSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// A root of the trees to kill, and how to signal it and its process group;
// `signal` says whether the signal was sent.
struct Root {
  pid_t pid = 0;
  std::function<void(int)> signal_group;
  std::function<bool(int)> signal;
};

// A process of a tree, held so that signals reach it and nothing else.
struct Member {
  UniqueFd pidfd;  // unset: pidfds unsupported, signal by pid
  uint64_t start = 0;
};

// Every process of `table` that belongs to the trees of `roots`, the roots
// themselves and this process left out: their descendants by parent, and
// whatever still carries a root's process group or session, or one of
// `groups` (process group or session ids).
std::set<pid_t> TreeMembers(const std::vector<ProcEntry>& table, const std::set<pid_t>& roots,
                            const std::set<pid_t>& groups) {
  std::multimap<pid_t, pid_t> children;
  std::set<pid_t> members;
  auto in = [&](pid_t id) { return roots.count(id) != 0 || groups.count(id) != 0; };
  for (const ProcEntry& p : table) {
    children.emplace(p.stat.ppid, p.pid);
    if (roots.count(p.pid) == 0 && (in(p.stat.pgrp) || in(p.stat.session))) members.insert(p.pid);
  }
  std::vector<pid_t> todo(roots.begin(), roots.end());
  todo.insert(todo.end(), members.begin(), members.end());
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(parent);
    for (auto it = b; it != e; ++it) {
      if (roots.count(it->second) == 0 && members.insert(it->second).second) todo.push_back(it->second);
    }
  }
  members.erase(getpid());
  return members;
}

// Opens a handle on `p` and confirms that it still names the same process
// (same start time) after opening; false when it is gone or was replaced.
bool OpenMember(const ProcEntry& p, Member* m) {
  UniqueFd fd(PidfdOpen(p.pid));
  if (!fd.ok() && errno != ENOSYS) return false;
  Result<ProcStat> now = ReadProcStat(p.pid);
  if (!now.ok() || now->start_ticks != p.stat.start_ticks) return false;
  m->pidfd = std::move(fd);
  m->start = p.stat.start_ticks;
  return true;
}

// Whether the signal was sent.
bool SignalMember(pid_t pid, const Member& m, int sig) {
  if (m.pidfd.ok()) return PidfdSignal(m.pidfd.get(), sig) == 0;
  Result<ProcStat> now = ReadProcStat(pid);
  return now.ok() && now->start_ticks == m.start && kill(pid, sig) == 0;
}

// Rounds of collecting newly found members; each round freezes what it
// found, so a tree that forks during the kill is still caught.
constexpr int kFreezeRounds = 8;

// How long one kill waits, in all, for the processes it told to stop to
// show stopped, and how often it looks. One that never stops (waiting on
// a vfork child that is stopped itself, or held in the kernel) costs the
// kill this wait once, and the kill then goes on through all its rounds.
// Each stop needs its process to be scheduled once: on two busy cores ten
// of them took over 100 ms, so the wait leaves room for a loaded machine.
constexpr auto kStopWait = std::chrono::milliseconds(500);
constexpr auto kStopLook = std::chrono::microseconds(250);

// The processes a kill has told to stop and not seen stopped yet. A stop
// takes effect only when the process next leaves the kernel: a fork under
// way completes first, and its child, which a stop sent to the parent
// alone does not reach, shows in /proc only then.
class Halting {
 public:
  void Add(pid_t pid) { pending_.insert(pid); }

  // Waits, within the kill's budget, until every process added has stopped
  // or ended; returns whether all have, so that a table read now shows
  // every process they started.
  bool Settle() {
    for (;;) {
      std::erase_if(pending_, [](pid_t pid) { return Halted(pid); });
      if (pending_.empty()) return true;
      const Clock::time_point now = Clock::now();
      if (now >= until_) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(kStopLook, until_ - now));
    }
  }

 private:
  // Every thread stopped or ended, or the process gone.
  static bool Halted(pid_t pid) {
    Result<std::string> states = ReadProcThreadStates(pid);
    return !states.ok() || states->find_first_not_of("TtZX") == std::string::npos;
  }

  std::set<pid_t> pending_;
  const Clock::time_point until_ = Clock::now() + kStopWait;
};

// Adds, from a table read during a kill, more roots (with the groups whose
// processes go with them) to it; a root it already has may come again.
using MoreRoots = std::function<void(const std::vector<ProcEntry>& table, std::vector<Root>* roots,
                                     std::set<pid_t>* groups)>;

// Freezes, collects and kills the trees of `roots`, with the roots and
// groups that `more` adds from each table; every table is read through
// `read_table`. Returns the members, their handles still open.
std::map<pid_t, Member> KillTrees(std::vector<Root> roots, const internal::TableReader& read_table,
                                  const MoreRoots& more = nullptr) {
  Halting halting;
  std::set<pid_t> root_pids;
  auto stop_root = [&](const Root& r) {
    r.signal_group(SIGSTOP);
    if (r.signal(SIGSTOP)) halting.Add(r.pid);
  };
  for (const Root& r : roots) {
    root_pids.insert(r.pid);
    stop_root(r);
  }
  std::set<pid_t> groups;
  std::map<pid_t, Member> tree;
  for (int round = 0; round < kFreezeRounds; round++) {
    // Only a table read once everything told to stop has stopped, and that
    // shows no one new, ends the rounds.
    const bool settled = halting.Settle();
    const std::vector<ProcEntry> table = read_table();
    bool found = false;
    if (more) {
      // Orphans come to us whenever a process of the tree exits, also one
      // that was exiting as its stop came.
      std::vector<Root> added;
      more(table, &added, &groups);
      for (Root& r : added) {
        if (tree.count(r.pid) != 0 || !root_pids.insert(r.pid).second) continue;
        stop_root(r);
        roots.push_back(std::move(r));
        found = true;
      }
    }
    const std::set<pid_t> members = TreeMembers(table, root_pids, groups);
    for (const ProcEntry& p : table) {
      if (members.count(p.pid) == 0 || tree.count(p.pid) != 0) continue;
      Member m;
      if (!OpenMember(p, &m)) continue;
      if (SignalMember(p.pid, m, SIGSTOP)) halting.Add(p.pid);
      tree.emplace(p.pid, std::move(m));
      found = true;
    }
    if (!found && settled) break;
  }

  for (const Root& r : roots) r.signal_group(SIGKILL);
  for (auto& [pid, m] : tree) SignalMember(pid, m, SIGKILL);
  for (const Root& r : roots) r.signal(SIGKILL);
  return tree;
}

// Waits until every handle in `fds` reports its process ended, or `deadline`.
void WaitEnded(std::vector<pollfd> fds, Clock::time_point deadline) {
  while (!fds.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    if (PollRetry(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left, 1000000))) < 0) return;
    std::erase_if(fds, [](const pollfd& p) { return p.revents != 0; });
    for (pollfd& p : fds) p.revents = 0;
  }
}

// The orphans adopted by this process that count as one of `roots`'
// (SpawnOptions::claim_orphans), each with the root it counts as: children
// no Process started, outside our own session and the user's, whose marks
// (ChildRegistry::OwnerOf) say they come from that root.
std::vector<std::pair<ProcEntry, pid_t>> ClaimedOrphans(internal::ChildRegistry& registry,
                                                        const std::set<pid_t>& roots,
                                                        const std::vector<ProcEntry>& table)
    REQUIRES(registry.lock()) {
  std::vector<std::pair<ProcEntry, pid_t>> claimed;
  const pid_t self = getpid();
  const pid_t own_session = getsid(0);
  std::set<pid_t> spared;
  for (const ProcEntry& p : table) {
    if (p.stat.ppid != self || roots.count(p.pid) != 0 || registry.Has(p.pid) || registry.Abandoned(p.pid)) {
      continue;
    }
    if (p.stat.session == own_session) continue;
    if (spared.empty()) spared = registry.SparedSessions();
    if (spared.count(p.stat.session) != 0) continue;
    internal::OrphanMarks marks{p.stat.pgrp, p.stat.session, p.stat.start_ticks, std::nullopt};
    // One that cleared its environment, or whose environment is kept from
    // us, has no run id to tell.
    Result<std::optional<std::string>> run_id = ReadProcEnvVar(p.pid, internal::kRunIdVar);
    if (run_id.ok()) marks.run_id = *run_id;
    const std::optional<pid_t> owner = registry.OwnerOf(marks);
    if (owner && roots.count(*owner) != 0) claimed.emplace_back(p, *owner);
  }
  return claimed;
}

// Kills the trees of `procs` in one pass.
void KillTogether(const std::vector<Process*>& procs, const internal::TableReader& read_table) {
  internal::ChildRegistry& registry = internal::ChildRegistry::Get();
  // Nothing is spawned or reaped meanwhile, so the orphans found here,
  // unreaped children of ours, keep their pids until they are signalled.
  WriterLock holding(registry.lock());
  // A child that has exited meanwhile needs no signal: the failures say only that.
  std::vector<Root> roots;
  std::set<pid_t> ending;
  for (Process* proc : procs) {
    if (proc->pid() < 2 || proc->exited() || !ending.insert(proc->pid()).second) continue;
    roots.push_back(Root{proc->pid(), [proc](int sig) { (void)proc->SignalGroup(sig); },
                         [proc](int sig) { return proc->Signal(sig).ok(); }});
  }
  if (roots.empty()) return;
  // The orphans are found in the tables the rounds read: one table serves
  // them all.
  auto orphans = [&](const std::vector<ProcEntry>& table, std::vector<Root>* more, std::set<pid_t>* groups)
                     NO_THREAD_SAFETY_ANALYSIS {
    // An orphan's parents are gone; its process group and session, which
    // its tree shares, are numbers no other process can take while it
    // lives. A group or session of another child of ours is that child's,
    // with whatever lives in it.
    for (const auto& [p, owner] : ClaimedOrphans(registry, ending, table)) {
      const pid_t pid = p.pid;
      more->push_back(Root{pid, [](int) {}, [pid](int sig) { return kill(pid, sig) == 0; }});
      for (pid_t id : {p.stat.pgrp, p.stat.session}) {
        if (!registry.GroupOfAnother(id, owner)) groups->insert(id);
      }
    }
  };
  KillTrees(std::move(roots), read_table, orphans);
}

// The kills asked for while one runs wait for it, then run as one pass: when
// many commands end at once (the server's end, a client that cancels them
// all), their trees share each read of the process table instead of taking
// turns with a read each. Process-wide, as the registry's lock that
// serialises the kills is.
class KillBatches {
 public:
  static KillBatches& Get() {
    // Never destroyed: a command may still be ended while the process exits.
    static KillBatches* batches = new KillBatches();
    return *batches;
  }

  // Returns once `procs`' trees have been killed, by this thread or by the
  // one whose pass took them along.
  void Kill(const std::vector<Process*>& procs, const internal::TableReader& read_table) {
    Request req{&procs};
    MutexLock lk(mu_);
    pending_.push_back(&req);
    while (!req.done) {
      if (running_) {
        cv_.Wait(lk);
        continue;
      }
      running_ = true;
      std::vector<Request*> batch;
      batch.swap(pending_);
      lk.Unlock();
      // The askers wait until their request is done: their processes live.
      std::vector<Process*> all;
      for (const Request* r : batch) all.insert(all.end(), r->procs->begin(), r->procs->end());
      KillTogether(all, read_table);
      lk.Lock();
      for (Request* r : batch) r->done = true;
      running_ = false;
      cv_.NotifyAll();
    }
  }

 private:
  struct Request {
    const std::vector<Process*>* procs;
    bool done = false;
  };
  Mutex mu_;
  CondVar cv_;
  std::vector<Request*> pending_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
};

}  // namespace

namespace internal {

void KillProcessTrees(const std::vector<Process*>& procs, const TableReader& read_table) {
  KillBatches::Get().Kill(procs, read_table);
}

}  // namespace internal

void KillProcessTree(Process& proc) { internal::KillProcessTrees({&proc}, ReadProcTable); }

void KillProcessTrees(const std::vector<std::shared_ptr<Process>>& procs) {
  std::vector<Process*> all;
  for (const auto& p : procs) all.push_back(p.get());
  internal::KillProcessTrees(all, ReadProcTable);
}

void KillChildTrees(const std::vector<pid_t>& roots, Clock::duration wait) {
  const auto deadline = Clock::now() + wait;
  std::vector<Root> signalled;
  std::vector<UniqueFd> root_fds;
  for (pid_t pid : roots) {
    if (pid < 2 || pid == getpid()) continue;
    // Unreaped children of ours: their pids, and so their process groups,
    // cannot name another process yet.
    signalled.push_back(
        Root{pid, [pid](int sig) { kill(-pid, sig); }, [pid](int sig) { return kill(pid, sig) == 0; }});
    root_fds.emplace_back(PidfdOpen(pid));
  }
  if (signalled.empty()) return;
  std::map<pid_t, Member> tree = KillTrees(std::move(signalled), ReadProcTable);
  std::vector<pollfd> fds;
  for (const UniqueFd& fd : root_fds) {
    if (fd.ok()) fds.push_back({fd.get(), POLLIN, 0});
  }
  for (const auto& [pid, m] : tree) {
    if (m.pidfd.ok()) fds.push_back({m.pidfd.get(), POLLIN, 0});
  }
  WaitEnded(std::move(fds), deadline);
}

}  // namespace kelvor::base
