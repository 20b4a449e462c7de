// The Linux side of the daemon files: /proc for what a process is, kill(2)
// for stopping it.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/paths.h"
#include "base/procfs.h"
#include "remoteagent/ops/daemon.h"

namespace kelvor::remoteagent::ops {

namespace {

std::string OwnComm() {
  auto exe = base::paths::Executable();
  if (!exe.ok()) return "";
  return base::paths::Base(*exe).substr(0, base::kProcCommMax);
}

base::Result<ProcessFacts> Inspect(pid_t pid) {
  auto st = base::ReadProcStat(pid);
  if (!st.ok()) return st.error();
  auto comm = base::ReadProcComm(pid);
  if (!comm.ok()) return comm.error();
  auto started = base::ProcStartTime(st->start_ticks);
  if (!started.ok()) return started.error();
  return ProcessFacts{*comm, st->state == 'Z' || st->state == 'X', *started};
}

int Kill(pid_t pid, int sig) {
  // Never a group or every process: only single, valid PIDs get here.
  if (pid < 1) return EINVAL;
  return ::kill(pid, sig) == 0 ? 0 : errno;
}

}  // namespace

const DaemonOS& PosixDaemonOS() {
  static const DaemonOS os{
      [] { return ::getpid(); },
      OwnComm,
      Inspect,
      Kill,
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      [] { return std::chrono::steady_clock::now(); },
  };
  return os;
}

}  // namespace kelvor::remoteagent::ops
