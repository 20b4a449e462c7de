#include "base/proc_tree.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "base/child_registry.h"
#include "base/file.h"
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

// A root of the trees to kill, and how to signal it and its process group.
struct Root {
  pid_t pid = 0;
  std::function<void(int)> signal_group;
  std::function<void(int)> signal;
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

void SignalMember(pid_t pid, const Member& m, int sig) {
  if (m.pidfd.ok()) {
    PidfdSignal(m.pidfd.get(), sig);
    return;
  }
  Result<ProcStat> now = ReadProcStat(pid);
  if (now.ok() && now->start_ticks == m.start) kill(pid, sig);
}

// Rounds of collecting newly found members; each round freezes what it
// found, so a tree that forks during the kill is still caught.
constexpr int kFreezeRounds = 8;

// Freezes, collects and kills the trees of `roots`, with every process of
// `groups`; returns the members, their handles still open.
std::map<pid_t, Member> KillTrees(const std::vector<Root>& roots, const std::set<pid_t>& groups = {}) {
  std::set<pid_t> root_pids;
  for (const Root& r : roots) {
    r.signal_group(SIGSTOP);
    r.signal(SIGSTOP);
    root_pids.insert(r.pid);
  }
  std::map<pid_t, Member> tree;
  for (int round = 0; round < kFreezeRounds; round++) {
    bool found = false;
    const std::vector<ProcEntry> table = ReadProcTable();
    const std::set<pid_t> members = TreeMembers(table, root_pids, groups);
    for (const ProcEntry& p : table) {
      if (members.count(p.pid) == 0 || tree.count(p.pid) != 0) continue;
      Member m;
      if (!OpenMember(p, &m)) continue;
      SignalMember(p.pid, m, SIGSTOP);
      tree.emplace(p.pid, std::move(m));
      found = true;
    }
    if (!found) break;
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

// The orphans adopted by this process that count as `root`'s (SpawnOptions::
// claim_orphans): children no Process started, outside our own session and
// the user's, whose marks (ChildRegistry::OwnerOf) say they come from `root`.
std::vector<ProcEntry> ClaimedOrphans(internal::ChildRegistry& registry, pid_t root,
                                      const std::vector<ProcEntry>& table) REQUIRES(registry.lock()) {
  std::vector<ProcEntry> claimed;
  const pid_t self = getpid();
  const pid_t own_session = getsid(0);
  std::set<pid_t> spared;
  for (const ProcEntry& p : table) {
    if (p.stat.ppid != self || p.pid == root || registry.Has(p.pid) || registry.Abandoned(p.pid)) continue;
    if (p.stat.session == own_session) continue;
    if (spared.empty()) spared = registry.SparedSessions();
    if (spared.count(p.stat.session) != 0) continue;
    internal::OrphanMarks marks{p.stat.pgrp, p.stat.session, p.stat.start_ticks, std::nullopt};
    // One that cleared its environment, or whose environment is kept from
    // us, has no run id to tell.
    Result<std::optional<std::string>> run_id = ReadProcEnvVar(p.pid, internal::kRunIdVar);
    if (run_id.ok()) marks.run_id = *run_id;
    if (registry.OwnerOf(marks) == root) claimed.push_back(p);
  }
  return claimed;
}

}  // namespace

void KillProcessTree(Process& proc) {
  if (proc.pid() < 2 || proc.exited()) return;
  internal::ChildRegistry& registry = internal::ChildRegistry::Get();
  // Nothing is spawned or reaped meanwhile, so the orphans found here,
  // unreaped children of ours, keep their pids until they are signalled.
  WriterLock holding(registry.lock());
  // A child that has exited meanwhile needs no signal: the failures say only that.
  std::vector<Root> roots = {Root{proc.pid(), [&proc](int sig) { (void)proc.SignalGroup(sig); },
                                  [&proc](int sig) { (void)proc.Signal(sig); }}};
  // An orphan's parents are gone; its process group and session, which its
  // tree shares, are numbers no other process can take while it lives. A
  // group or session of another child of ours is that child's, with
  // whatever lives in it.
  std::set<pid_t> groups;
  for (const ProcEntry& p : ClaimedOrphans(registry, proc.pid(), ReadProcTable())) {
    const pid_t pid = p.pid;
    roots.push_back(Root{pid, [](int) {}, [pid](int sig) { kill(pid, sig); }});
    for (pid_t id : {p.stat.pgrp, p.stat.session}) {
      if (!registry.GroupOfAnother(id, proc.pid())) groups.insert(id);
    }
  }
  KillTrees(roots, groups);
}

void KillChildTrees(const std::vector<pid_t>& roots, Clock::duration wait) {
  const auto deadline = Clock::now() + wait;
  std::vector<Root> signalled;
  std::vector<UniqueFd> root_fds;
  for (pid_t pid : roots) {
    if (pid < 2 || pid == getpid()) continue;
    // Unreaped children of ours: their pids, and so their process groups,
    // cannot name another process yet.
    signalled.push_back(Root{pid, [pid](int sig) { kill(-pid, sig); }, [pid](int sig) { kill(pid, sig); }});
    root_fds.emplace_back(PidfdOpen(pid));
  }
  if (signalled.empty()) return;
  std::map<pid_t, Member> tree = KillTrees(signalled);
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
