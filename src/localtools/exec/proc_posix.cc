// The POSIX (Linux) side of the process tools: single kills, our own ids,
// `ps` for the listing. Tree kills are base/proc_tree.h's.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "localtools/exec/proc.h"

namespace kelvor::localtools::exec {

std::string_view PlatformName() { return "linux"; }

base::Error KillSingleProcess(pid_t pid) {
  if (kill(pid, SIGKILL) == 0) return base::Error();
  if (errno == ESRCH) return base::Error::New("os: process already finished");
  return base::Error::New(base::ErrnoText(errno), errno == EPERM ? base::ErrKind::kPermission : base::ErrKind::kOther);
}

bool IsOwnProcess(pid_t pid) {
  if (pid == getpid()) return true;
  struct stat st {};
  return pid > 0 && stat(("/proc/self/task/" + std::to_string(pid)).c_str(), &st) == 0;
}

std::vector<std::string> ProcessListerArgv() { return {"ps", "-e", "-ww", "-o", "pid,ppid,user,%cpu,%mem,args"}; }

std::vector<std::string> ProcessListerEnv() { return {"LC_ALL=C"}; }

}  // namespace kelvor::localtools::exec
