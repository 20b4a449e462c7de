// The background daemon: a detached copy of this program started as
// `remote --_bg --no-open ...` in a session of its own, with standard input
// from /dev/null, standard output and error appended to agent.stderr.log
// beside its log file, and no other descriptor of ours. The spawner records
// the child in agent.pid and daemon.json, waits a moment and reports whether
// it stayed up; it reaps a child that died at once, so a daemon that exited
// early is reported dead and never taken for alive as a zombie.
//
// Used by `remote --daemon`, `restart` and the restart after a self-update,
// on the command's one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

#include "remoteagent/ops/daemon.h"

namespace kelvor::cmd {

// How the daemon is launched (its no_proxy is also on when KELVOR_NO_PROXY
// says so); daemon.json records it with the daemon's PID.
using remoteagent::ops::DaemonSettings;

// The stderr log is appended to while it holds at most this many bytes and
// truncated at the next spawn once it is larger.
inline constexpr long long kDaemonStderrLogLimit = 2 * 1024 * 1024;

// The live agent recorded in the default agent.pid, or 0. This very
// process is a command, not an agent: a record naming it counts as none.
pid_t RecordedAgentPID();

// Tells on `err` why stopping the recorded agent failed ("Warning: could
// not stop the running Kelvor agent: %v"); nothing when it stopped or none
// was running.
void TellStopFailure(std::ostream& err, const base::Result<pid_t>& stopped);

// Finds this program's path ("Cannot locate kelvor executable: %v" and 1
// when it cannot) and returns spawnBackgroundDaemonWithExe with it.
int spawnBackgroundDaemon(const DaemonSettings& settings, std::ostream& out, std::ostream& err);

// Starts `exe` as the daemon and returns the exit status: 0 when a daemon
// already runs (the "already running" lines) or when the new one is alive
// after the settle wait ("Kelvor background tunnel started (PID %d)" and its
// lines); 1, with one message on `err`, when the machine is not paired (no
// device.json), the log directory or the stderr log cannot be made, the
// start fails, or the daemon exited early (then with the last lines it
// wrote to the stderr log, where the reason is, or the note that it wrote
// nothing there).
int spawnBackgroundDaemonWithExe(const std::string& exe, const DaemonSettings& settings, std::ostream& out,
                                 std::ostream& err);

namespace internal {

// How long the spawner waits before it looks whether the daemon stayed up.
inline constexpr std::chrono::milliseconds kDaemonSettleWait{600};

int spawnBackgroundDaemonWithExe(const std::string& exe, const DaemonSettings& settings, std::ostream& out,
                                 std::ostream& err, std::chrono::milliseconds settle);

// The daemon's command line, `exe` first; `no_proxy` is the daemon's
// switch (the setting or the environment).
std::vector<std::string> DaemonCommandLine(const std::string& exe, const DaemonSettings& settings,
                                           const std::string& log_file, bool no_proxy);

}  // namespace internal

}  // namespace kelvor::cmd
