// The daemon files of the device directory: agent.pid names the process of
// the running agent (foreground or background, "<pid>\n"), and daemon.json
// records how the background daemon was launched so that it can be launched
// again with the same settings. Both are replaced atomically (0600).
//
// A PID read back from either file is trusted only in 1..2147483647: any
// other number (0, a negative one, one that does not fit a pid_t) is stale
// and never reaches a signal, since kill(0) and kill(-1) would hit whole
// groups of processes. A recorded PID names our agent only while that
// process is alive, not a zombie, carries this executable's command name and
// started no later than agent.pid was written (a number reused by another
// program afterwards does not count).
//
// Plain functions, safe for concurrent use; no locks: concurrent readers may
// race to delete a stale agent.pid, which is harmless. The operating-system
// side (process facts, signals, sleeping) sits behind DaemonOS.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gofmt.h"
#include "base/json.h"

namespace kelvor::remoteagent {

inline constexpr std::string_view kNoDaemonText = "no running background kelvor daemon found";

// `value` as a PID that may be signalled: only 1..2147483647.
std::optional<pid_t> ValidDaemonPID(int64_t value);

// The content of daemon.json: two-space indented, no final line feed.
struct DaemonLaunchState {
  static constexpr std::string_view kJsonTypeName = "remoteagent.DaemonLaunchState";

  int64_t pid = 0;             // the background daemon; check with ProcessID before use
  std::string server_url;      // --server
  std::string device_name;     // --name
  std::string config_path;     // --config
  std::string log_file;        // --log-file
  bool disable_no_sleep = false;
  bool no_proxy = false;
  bool debug = false;
  std::string started_at;  // UTC RFC 3339, whole seconds

  template <class V>
  void JsonFields(V& v) {
    v.Field("pid", pid);
    v.Field("server_url", server_url, base::json::kOmitEmpty);
    v.Field("device_name", device_name, base::json::kOmitEmpty);
    v.Field("config_path", config_path, base::json::kOmitEmpty);
    v.Field("log_file", log_file, base::json::kOmitEmpty);
    v.Field("disable_no_sleep", disable_no_sleep, base::json::kOmitEmpty);
    v.Field("no_proxy", no_proxy, base::json::kOmitEmpty);
    v.Field("debug", debug, base::json::kOmitEmpty);
    v.Field("started_at", started_at, base::json::kOmitEmpty);
  }

  // `pid` when it is a PID that may be signalled.
  std::optional<pid_t> ProcessID() const { return ValidDaemonPID(pid); }
};

// What the operating system tells about one process.
struct ProcessFacts {
  std::string comm;  // its command name (at most 15 bytes on Linux)
  bool zombie = false;
  base::SysTime started{};
};

// The operating-system side of the daemon files; PosixDaemonOS() is the real
// one, tests replace members. Every member must be set.
struct DaemonOS {
  std::function<pid_t()> self_pid;
  // The command name that processes of this executable carry; "" unknown.
  std::function<std::string()> own_comm;
  // The facts of a process; an error when it is gone or cannot be read.
  std::function<base::Result<ProcessFacts>(pid_t)> inspect;
  // Sends `sig` to the process; 0 or an errno value.
  std::function<int(pid_t, int)> kill;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};
const DaemonOS& PosixDaemonOS();

// Writes "<pid>\n" to `path` (agent.pid in the device directory when empty)
// atomically with mode 0600. Refuses a PID outside 1..2147483647 ("invalid
// PID %d"); otherwise the errors of the path and the write.
base::Error WriteDaemonPID(std::string_view path, int64_t pid);

// Stamps `state->started_at` with the current UTC time (whole seconds) when
// it is empty, then writes daemon.json in the device directory (0600).
base::Error SaveDaemonLaunchState(DaemonLaunchState* state);

// daemon.json read and decoded; read and decode errors unchanged.
base::Result<DaemonLaunchState> LoadDaemonLaunchState();

// Whether `pid` is positive and the pid of daemon.json (which is not read for
// a PID outside 1..2147483647).
bool IsBackgroundDaemonProcess(int64_t pid);

struct AliveDaemon {
  pid_t pid = 0;       // 0 unless alive
  bool alive = false;  // a live agent of this program
};

// The agent named by `path` (agent.pid in the device directory when empty).
// A missing or unreadable file is no agent and is left alone; garbage, a PID
// outside 1..2147483647, or a PID that is not a live agent of this program
// deletes the file. The own PID is always alive.
AliveDaemon ReadAliveDaemonPID(std::string_view path, const DaemonOS& os = PosixDaemonOS());

// Kills the agent named by `path` at once (SIGKILL: it does not report
// itself offline), waits up to 4 s for it to be gone, deletes the PID file
// and returns the PID, also when the process outlived the wait. Fails with
// kNoDaemonText (the file deleted) when no live agent is recorded, this
// process included, and with "kill process %d: ..." when the signal fails.
base::Result<pid_t> StopDaemon(std::string_view path, const DaemonOS& os = PosixDaemonOS());

namespace internal {

// Whether `pid` is this process, or a live, non-zombie process of this
// executable's command name that started no later than `recorded_at` (the
// PID file's modification time).
bool isVerifiedKelvorProcess(pid_t pid, base::SysTime recorded_at, const DaemonOS& os);

// The PID in the text of agent.pid: its first line, trimmed, as a decimal
// number; nothing for garbage.
std::optional<int64_t> ParsePIDText(std::string_view text);

}  // namespace internal

}  // namespace kelvor::remoteagent
