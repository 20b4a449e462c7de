/*
 * Manages agent.pid and daemon.json, and decides whether a recorded PID still names this program's
 * agent before anything signals it. ReadAliveDaemonPID opens the PID file, parses and range-checks
 * the number, and verifies the process through DaemonOS against the file's modification time. It
 * deletes the file only when it is stale and still the same file that was read. StopDaemon builds
 * on that: SIGKILL, then polling until the agent is gone or the wait runs out.
 */
#include "remoteagent/daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "remoteagent/device_dir.h"

namespace kelvor::remoteagent {

namespace {

using base::Error;
using base::Result;

// A process start is known to whole seconds of the boot time only, so one
// that seems to have started a little after the PID file was written is
// still taken for the recorded one.
constexpr std::chrono::seconds kStartSlack{2};
// Together these give roughly 34 re-reads of the PID file before the wait ends.
constexpr std::chrono::milliseconds kStopWait{4000};
constexpr std::chrono::milliseconds kStopPoll{120};

Result<std::string> PIDPathOrDefault(std::string_view path) {
  if (path.empty()) return DefaultAgentPIDPath();
  return std::string(path);
}

// Deletes the PID file at `path` when it is still the file that was read:
// an agent that has just replaced it keeps its record.
void RemoveIfSame(const std::string& path, const struct stat& read) {
  // Lstat compares the link itself. A file written anew in its place has another inode, so it is
  // left in place.
  auto now = base::Lstat(path);
  if (now.ok() && now->st_dev == read.st_dev && now->st_ino == read.st_ino) ::unlink(path.c_str());
}

base::SysTime ModTime(const struct stat& st) {
  return base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

std::optional<pid_t> ValidDaemonPID(int64_t value) {
  // Pins pid_t to 32 bits, so the cast below never truncates. For example, 4294967296 is rejected
  // rather than turned into 0.
  static_assert(std::numeric_limits<pid_t>::max() == 2147483647);
  if (value < 1 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(value);
}

namespace internal {

std::optional<int64_t> ParsePIDText(std::string_view text) {
  // Only the first line counts. "  +42 \nxyz" gives 42, because from_chars does not accept a
  // leading '+'.
  std::string_view line = base::TrimSpace(text.substr(0, text.find('\n')));
  if (!line.empty() && line[0] == '+') line.remove_prefix(1);
  int64_t value = 0;
  auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  // Trailing text ("42x") or an overflowing number fails here. A negative number parses and is
  // left to ValidDaemonPID.
  if (line.empty() || ec != std::errc() || p != line.data() + line.size()) return std::nullopt;
  return value;
}

bool isVerifiedKelvorProcess(pid_t pid, base::SysTime recorded_at, const DaemonOS& os) {
  if (pid == os.self_pid()) return true;
  const std::string own = os.own_comm();
  // Without a known command name, no other process can be verified.
  if (own.empty()) return false;
  auto facts = os.inspect(pid);
  if (!facts.ok()) return false;
  // With the file written at t, a start reported at t+1.9 s passes and one at t+3 s fails, as a
  // reused PID.
  return !facts->zombie && facts->comm == own && facts->started <= recorded_at + kStartSlack;
}

}  // namespace internal

Error WriteDaemonPID(std::string_view path, int64_t pid) {
  if (!ValidDaemonPID(pid)) return Error::New(fmt::format("invalid PID {}", pid));
  auto target = PIDPathOrDefault(path);
  if (!target.ok()) return target.error();
  return WriteFileAtomic(*target, fmt::format("{}\n", pid), 0600);
}

Error SaveDaemonLaunchState(DaemonLaunchState* state) {
  // Only an empty stamp is set, so a caller's value is kept. Flooring drops the fraction from the
  // RFC 3339 text.
  if (state->started_at.empty()) {
    state->started_at = base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(base::Now()));
  }
  auto path = DefaultDaemonStatePath();
  if (!path.ok()) return path.error();
  return WriteFileAtomic(*path, base::json::Encode(*state, 2), 0600);
}

Result<DaemonLaunchState> LoadDaemonLaunchState() {
  auto path = DefaultDaemonStatePath();
  if (!path.ok()) return path.error();
  auto text = base::ReadRegularFile(*path);
  if (!text.ok()) return text.error();
  DaemonLaunchState state;
  if (Error err = base::json::Decode(*text, state, DaemonLaunchState::kJsonTypeName)) return err;
  return state;
}

bool IsBackgroundDaemonProcess(int64_t pid) {
  if (!ValidDaemonPID(pid)) return false;
  auto state = LoadDaemonLaunchState();
  // Any load or decode failure counts as not the daemon.
  return state.ok() && state->pid == pid;
}

AliveDaemon ReadAliveDaemonPID(std::string_view path, const DaemonOS& os) {
  auto target = PIDPathOrDefault(path);
  if (!target.ok()) return {};
  auto file = base::OpenRegularFile(*target);
  // A missing or unreadable file returns before the removal, so it is never deleted.
  if (!file.ok()) return {};
  std::string text;
  if (base::ReadAppend(file->fd.get(), &text, 4096) != 0) return {};
  // Garbage parses to nothing, which becomes 0 and is rejected, so garbage and out-of-range PIDs
  // both fall through to the removal.
  const std::optional<pid_t> pid = ValidDaemonPID(internal::ParsePIDText(text).value_or(0));
  if (pid && internal::isVerifiedKelvorProcess(*pid, ModTime(file->st), os)) return {*pid, true};
  RemoveIfSame(*target, file->st);
  return {};
}

Result<pid_t> StopDaemon(std::string_view path, const DaemonOS& os) {
  auto target = PIDPathOrDefault(path);
  if (!target.ok()) return target.error();
  // This read may itself delete a stale file.
  const AliveDaemon found = ReadAliveDaemonPID(*target, os);
  // A stale file may name this very process; stopping it would end the
  // command that asked.
  if (!found.alive || found.pid == os.self_pid()) {
    ::unlink(target->c_str());
    // This also removes a file naming this process, which ReadAliveDaemonPID counts as alive and
    // keeps.
    return Error::New(std::string(kNoDaemonText));
  }
  // When the signal fails, the function returns before any wait and the PID file is kept.
  if (int e = os.kill(found.pid, SIGKILL); e != 0) {
    return Error::Wrap(fmt::format("kill process {}", found.pid), Error::Errno("kill", e));
  }
  // Polls every 120 ms on the injected clock. A re-read that finds the agent gone also deletes the
  // file, and the final unlink covers the case where the wait ran out.
  const auto killed_at = os.now();
  while (os.now() - killed_at < kStopWait && ReadAliveDaemonPID(*target, os).alive) os.sleep(kStopPoll);
  ::unlink(target->c_str());
  // The PID is returned even when the process outlived the wait.
  return found.pid;
}

}  // namespace kelvor::remoteagent
