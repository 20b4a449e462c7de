// The daemon files of the device directory: agent.pid names the process of
// the running agent (foreground or background, "<pid>\n"), and daemon.json
// records how the background daemon was launched so that it can be launched
// again with the same settings. Both are replaced atomically (0600).
//
// A PID read back from either file is trusted only in 1..2147483647: any
// other number (0, a negative one, one that does not fit a pid_t) is stale
// and never reaches a signal, since kill(0) and kill(-1) would hit whole
// groups of processes.
//
// A running agent holds a record lock (fcntl) on its agent.pid for its
// lifetime (AgentPIDRecord), and the readers ask the lock who holds it: the
// holder is the agent, whatever name it was started by and however the wall
// clock has stepped since. A record that no process holds was left by an
// agent that ended without removing it, or written for a daemon that has not
// yet taken it over (or by an agent that does not lock it): it names our
// agent only while that process is alive, not a zombie, carries this
// executable's command name and started no later than agent.pid was written
// (a number reused by another program afterwards does not count); otherwise
// it is deleted. A held record is never deleted by a reader.
//
// Which agent runs is decided by one step: an flock on "agent.lock" beside
// agent.pid (kInstanceLockName), taken without waiting before the agent
// records itself and held for its whole life; the kernel drops it when the
// agent ends, however it ends. Of several agents started at once exactly one
// gets it; every other start is refused, whatever the timing. The lock file
// holds the holder's PID as "<pid>\n", for the moment before agent.pid names
// it, and is removed by its holder as it lets go (a killed one leaves it for
// the next); a taker keeps the lock only when the name still leads to the
// file it locked, so a removal in between never gives two holders.
//
// Plain functions, safe for concurrent use: concurrent readers may race to
// delete a stale agent.pid, which is harmless, and a reader never takes the
// record lock, so it cannot block or race an agent that is taking it. A
// reader that asks whether the instance lock is held tests it for a moment;
// an agent starting meanwhile tries again before it gives up. The
// operating-system side of the fallback check (process facts, signals,
// sleeping) sits behind DaemonOS.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/json.h"

namespace kelvor::remoteagent::ops {

inline constexpr std::string_view kNoDaemonText = "no running background kelvor daemon found";

// The single-instance lock's file name, in the directory of agent.pid.
inline constexpr std::string_view kInstanceLockName = "agent.lock";

// `value` as a PID that may be signalled: only 1..2147483647.
std::optional<pid_t> ValidDaemonPID(int64_t value);

// How the background daemon is launched: the settings that daemon.json
// records besides its PID and start time. The command line fills them from
// its flags (`remote --daemon`) or from daemon.json (`restart`, the respawn
// after an update).
struct DaemonSettings {
  std::string server_url;   // --server: the resolved gateway URL
  std::string device_name;  // --name
  std::string config_path;  // --config: a device.json other than the default
  std::string log_file;     // --log-file; empty: logs/agent.log beside device.json
  bool disable_no_sleep = false;
  bool no_proxy = false;
  bool debug = false;
};

// The content of daemon.json: two-space indented, no final line feed.
struct DaemonLaunchState : DaemonSettings {
  static constexpr std::string_view kJsonTypeName = "remoteagent.DaemonLaunchState";

  int64_t pid = 0;         // the background daemon; check with ProcessID before use
  std::string started_at;  // UTC RFC 3339, whole seconds

  DaemonSettings& settings() { return *this; }
  const DaemonSettings& settings() const { return *this; }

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

// As WriteDaemonPID, for a daemon just started, but only while there is no
// record at `path`: a daemon that already recorded (and locked) itself keeps
// its record. No error when a record is there.
base::Error WriteDaemonPIDIfAbsent(std::string_view path, int64_t pid);

// The running agent's claim on its device directory: the single-instance
// lock, and its own record, "<pid>\n" in agent.pid, held under a record lock
// for as long as the object lives. The record is written to a
// temporary file that is locked before it is renamed into place, so no
// reader ever finds it unheld while the agent runs. The descriptor is
// close-on-exec and a record lock does not pass to a child of fork, so no
// process the agent starts holds it, with or without exec; being opened by
// the agent itself, after its own start, it is out of reach of the
// descriptor closing of the spawn that started it. Any close of the file in
// this process would end the lock, so the readers here never open a record
// this process holds (they answer with this process at once).
//
// The destructor deletes agent.pid while it is still this record (an agent
// that took over since keeps its own) and ends the lock. One owner.
class AgentPIDRecord {
 public:
  // Takes the single-instance lock beside `path` (agent.pid in the device
  // directory when empty), waiting up to `wait` for a holder to end, then
  // records this process in `path`. While another agent holds the lock it
  // fails with kind kExist and "another agent runs (PID %d)", its PID in
  // `*running` when given (0 when it cannot be told), and nothing is taken.
  // Other failures to take the lock are returned as they are. A record that
  // cannot be written (the errors of the temporary file, its lock and the
  // rename) does not undo the claim: the lock is held, agent.pid is
  // unchanged, and record_error() says why.
  static base::Result<AgentPIDRecord> Take(std::string_view path, std::chrono::milliseconds wait = {},
                                           pid_t* running = nullptr, const DaemonOS& os = PosixDaemonOS());

  AgentPIDRecord(AgentPIDRecord&& o) noexcept;
  AgentPIDRecord& operator=(AgentPIDRecord&& o) noexcept;
  AgentPIDRecord(const AgentPIDRecord&) = delete;
  AgentPIDRecord& operator=(const AgentPIDRecord&) = delete;
  ~AgentPIDRecord();

  const std::string& path() const { return path_; }
  // Why agent.pid does not name this agent; no error when it does.
  const base::Error& record_error() const { return record_error_; }

 private:
  AgentPIDRecord() = default;
  void Release();

  std::string path_;
  std::string instance_path_;
  base::UniqueFd instance_;  // agent.lock, flocked while the object lives
  base::Error record_error_;
  base::UniqueFd fd_;  // open, locked, on the file that was renamed to path_
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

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
  bool held = false;   // it holds its record (not only named by it)
};

// Whether some process holds the single-instance lock beside `path`
// (agent.pid in the device directory when empty): an agent of the device
// directory runs. No lock file, or one that cannot be tested, is no agent.
bool AgentInstanceRunning(std::string_view path);

// The agent named by `path` (agent.pid in the device directory when empty):
// the process that holds the record's lock, else (a record nobody holds) its
// PID when the fallback check passes. A missing or unreadable file is no
// agent and is left alone, and so is a record held by a process outside this
// PID namespace (no PID here can be signalled for it); an unheld record of
// garbage, a PID outside 1..2147483647, or a PID that is not a live agent of
// this program is deleted. The own PID is always alive.
AliveDaemon ReadAliveDaemonPID(std::string_view path, const DaemonOS& os = PosixDaemonOS());

// Kills the agent named by `path` at once (SIGKILL: it does not report
// itself offline), waits up to 4 s for it to be gone, deletes the PID file
// and returns the PID (one that outlives the wait keeps its file). Succeeds
// only when no agent of the device directory
// runs afterwards: an agent that holds the instance lock without being
// recorded (or one that lost a start race and was recorded by its spawner)
// is looked for and stopped too, a few rounds at most. Fails with
// kNoDaemonText and kind kNotExist (the file deleted) when no live agent is
// found, this process included; with "kill process %d: ..." when the signal
// fails; with "agent (PID %d) still runs %ds after it was killed" when it
// outlives the wait; and with "an agent of this device directory still runs
// (PID %d)" when another keeps the instance lock. A record that an agent
// holds by the time it would be deleted (one that started meanwhile, or this
// process's own) stays.
base::Result<pid_t> StopDaemon(std::string_view path, const DaemonOS& os = PosixDaemonOS());

namespace internal {

// The fallback check of a record nobody holds: whether `pid` is this
// process, or a live, non-zombie process of this executable's command name
// that started no later than `recorded_at` (the PID file's modification
// time).
bool isVerifiedKelvorProcess(pid_t pid, base::SysTime recorded_at, const DaemonOS& os);

// The PID in the text of agent.pid: its first line, trimmed, as a decimal
// number; nothing for garbage.
std::optional<int64_t> ParsePIDText(std::string_view text);

}  // namespace internal

}  // namespace kelvor::remoteagent::ops
