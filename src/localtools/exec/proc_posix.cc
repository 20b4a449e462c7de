// The POSIX (Linux) side of the process tools: /proc for the process tree,
// pidfds for race-free signalling, `ps` for the listing.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "base/file.h"
#include "base/procfs.h"
#include "localtools/exec/proc.h"

namespace kelvor::localtools::exec {

namespace {

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  unsigned long long start = 0;  // clock ticks since boot
};

// Reads /proc/<pid>/stat; false when the process is gone.
bool ReadProcInfo(pid_t pid, ProcInfo* out) {
  base::Result<base::ProcStat> st = base::ReadProcStat(pid);
  if (!st.ok()) return false;
  out->pid = pid;
  out->ppid = st->ppid;
  out->pgrp = st->pgrp;
  out->session = st->session;
  out->start = st->start_ticks;
  return true;
}

std::vector<ProcInfo> ReadProcTable() {
  std::vector<ProcInfo> table;
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir("/proc");
  if (!entries.ok()) return table;
  for (const base::DirEntry& e : *entries) {
    char* end = nullptr;
    long pid = std::strtol(e.name.c_str(), &end, 10);
    if (end == e.name.c_str() || *end != '\0' || pid <= 0) continue;
    ProcInfo info;
    if (ReadProcInfo(static_cast<pid_t>(pid), &info)) table.push_back(info);
  }
  return table;
}

// Every process of `table` that belongs to the tree of `root`: its
// descendants by parent, and whatever still carries its process group or
// session (orphans adopted elsewhere after their parent died).
std::set<pid_t> TreeMembers(const std::vector<ProcInfo>& table, pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::set<pid_t> members;
  for (const ProcInfo& p : table) {
    children.emplace(p.ppid, p.pid);
    if (p.pid != root && (p.pgrp == root || p.session == root)) members.insert(p.pid);
  }
  std::vector<pid_t> todo{root};
  for (pid_t p : members) todo.push_back(p);
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(parent);
    for (auto it = b; it != e; ++it) {
      if (it->second != root && members.insert(it->second).second) todo.push_back(it->second);
    }
  }
  members.erase(getpid());
  return members;
}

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

// A process of the tree, held so that signals reach it and nothing else.
struct Member {
  int pidfd = -1;  // -1: pidfds unsupported, signal by pid
  unsigned long long start = 0;
};

// Opens a handle on `p` and confirms that it still names the same process
// (same start time) after opening; false when it is gone or was replaced.
bool OpenMember(const ProcInfo& p, Member* m) {
  int fd = PidfdOpen(p.pid);
  if (fd < 0 && errno != ENOSYS) return false;
  ProcInfo now;
  if (!ReadProcInfo(p.pid, &now) || now.start != p.start) {
    if (fd >= 0) close(fd);
    return false;
  }
  m->pidfd = fd;
  m->start = p.start;
  return true;
}

void SignalMember(pid_t pid, const Member& m, int sig) {
  if (m.pidfd >= 0) {
    PidfdSignal(m.pidfd, sig);
    return;
  }
  ProcInfo now;
  if (ReadProcInfo(pid, &now) && now.start == m.start) kill(pid, sig);
}

// Rounds of collecting newly found members; each round freezes what it
// found, so a tree that forks during the kill is still caught.
constexpr int kFreezeRounds = 8;

}  // namespace

std::string_view platformName() { return "linux"; }

void killProcessTree(base::Process& proc) {
  const pid_t root = proc.pid();
  if (root < 2 || proc.exited()) return;
  proc.SignalGroup(SIGSTOP);
  proc.Signal(SIGSTOP);

  std::map<pid_t, Member> tree;
  for (int round = 0; round < kFreezeRounds; round++) {
    bool found = false;
    std::vector<ProcInfo> table = ReadProcTable();
    std::set<pid_t> members = TreeMembers(table, root);
    for (const ProcInfo& p : table) {
      if (members.count(p.pid) == 0 || tree.count(p.pid) != 0) continue;
      Member m;
      if (!OpenMember(p, &m)) continue;
      SignalMember(p.pid, m, SIGSTOP);
      tree.emplace(p.pid, m);
      found = true;
    }
    if (!found) break;
  }

  proc.SignalGroup(SIGKILL);
  for (auto& [pid, m] : tree) {
    SignalMember(pid, m, SIGKILL);
    if (m.pidfd >= 0) close(m.pidfd);
  }
  proc.Signal(SIGKILL);
}

base::Error killSingleProcess(pid_t pid) {
  if (kill(pid, SIGKILL) == 0) return base::Error();
  if (errno == ESRCH) return base::Error::New("os: process already finished");
  return base::Error::New(base::ErrnoText(errno), errno == EPERM ? base::ErrKind::kPermission : base::ErrKind::kOther);
}

bool isOwnProcess(pid_t pid) {
  if (pid == getpid()) return true;
  struct stat st {};
  return pid > 0 && stat(("/proc/self/task/" + std::to_string(pid)).c_str(), &st) == 0;
}

std::vector<std::string> processListerArgv() {
  return {"ps", "-e", "-ww", "-o", "pid,ppid,user,%cpu,%mem,args"};
}

std::vector<std::string> processListerEnv() { return {"LC_ALL=C"}; }

}  // namespace kelvor::localtools::exec
