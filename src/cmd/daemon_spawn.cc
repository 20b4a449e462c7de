#include "cmd/daemon_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <thread>

#include "base/file.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/text.h"
#include "http/proxy.h"
#include "remoteagent/device/device_dir.h"
#include "remoteagent/ops/daemon.h"

namespace kelvor::cmd {

namespace {

// The stderr log opened for appending (created 0600), emptied first when it
// has grown past the limit; a size that cannot be read keeps it.
base::Result<base::UniqueFd> OpenStderrLog(const std::string& path) {
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && st.st_size > kDaemonStderrLogLimit && ::ftruncate(fd->get(), 0) != 0) {
    return base::Error::FromErrno("truncate", path, errno);
  }
  return std::move(fd).value();
}

// How much of a dead daemon's output is shown: its last lines, from what it
// wrote to the stderr log since `from`.
constexpr size_t kEarlyExitLines = 10;
constexpr size_t kEarlyExitBytes = 16 * 1024;

// The last lines that the stderr log at `path` holds after offset `from`,
// made safe for a terminal; empty when there are none.
std::vector<std::string> OutputSince(const std::string& path, off_t from) {
  std::vector<std::string> lines;
  auto fd = base::Open(path, O_RDONLY);
  struct stat st {};
  if (!fd.ok() || ::fstat(fd->get(), &st) != 0 || st.st_size <= from) return lines;
  const off_t start = std::max<off_t>(from, st.st_size - static_cast<off_t>(kEarlyExitBytes));
  std::string text(static_cast<size_t>(st.st_size - start), '\0');
  const ssize_t got = base::PreadRetry(fd->get(), text.data(), text.size(), start);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  std::string_view rest(text);
  // A cut first line is dropped unless it is all there is.
  if (start > from && rest.find('\n') != std::string_view::npos) rest.remove_prefix(rest.find('\n') + 1);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = base::TrimRight(rest.substr(0, nl), "\r");
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!base::IsBlank(line)) lines.push_back(base::EscapeTerminalControls(line));
  }
  if (lines.size() > kEarlyExitLines) lines.erase(lines.begin(), lines.end() - kEarlyExitLines);
  return lines;
}

void PrintAlreadyRunning(std::ostream& out, pid_t running) {
  out << fmt::format("Kelvor daemon is already running (PID {}).\n", running) << "  Check status: kelvor status\n"
      << "  Tail logs:    kelvor logs -f\n"
      << "  Stop daemon:  kelvor stop\n";
}

// How long a spawner waits for its daemon to end once another agent holds
// the device directory (the daemon refuses at once; this bounds a stuck one).
constexpr std::chrono::milliseconds kLoserExitWait{5000};
constexpr std::chrono::milliseconds kLoserExitPoll{20};

// Whether another agent than `child` runs the device directory: then
// `child` refuses to run, and this waits for it to end (killed after
// kLoserExitWait). Looks again while the directory's lock is held and
// nobody is recorded yet; leaves what it found last in `*found`, which
// names `child` when it turned out to be the agent after all.
bool WaitForOtherAgent(base::Process& child, remoteagent::ops::AliveDaemon* found) {
  const auto until = std::chrono::steady_clock::now() + kLoserExitWait;
  bool other = false;
  for (;;) {
    if (found->alive && found->pid == child.pid()) return false;
    other = found->alive && found->held;
    if (!other && !remoteagent::ops::AgentInstanceRunning("")) return false;
    if (other && child.TryWait().has_value()) return true;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(kLoserExitPoll);
    *found = remoteagent::ops::ReadAliveDaemonPID("");
  }
  if (!other) return false;
  (void)child.SignalGroup(SIGKILL);  // ours, and not the device's agent
  child.Wait();
  return true;
}

}  // namespace

pid_t RecordedAgentPID() {
  const remoteagent::ops::AliveDaemon found = remoteagent::ops::ReadAliveDaemonPID("");
  return found.alive && found.pid != ::getpid() ? found.pid : 0;
}

void TellStopFailure(std::ostream& err, const base::Result<pid_t>& stopped) {
  if (stopped.ok() || stopped.error().IsNotExist()) return;
  err << fmt::format("Warning: could not stop the running Kelvor agent: {}\n", stopped.error().text());
  err.flush();
}

int spawnBackgroundDaemon(const DaemonSettings& settings, std::ostream& out, std::ostream& err) {
  auto exe = base::paths::Executable();
  if (!exe.ok()) {
    err << fmt::format("Cannot locate kelvor executable: {}\n", exe.error().text());
    return 1;
  }
  return spawnBackgroundDaemonWithExe(*exe, settings, out, err);
}

int spawnBackgroundDaemonWithExe(const std::string& exe, const DaemonSettings& settings, std::ostream& out,
                                 std::ostream& err) {
  return internal::spawnBackgroundDaemonWithExe(exe, settings, out, err, internal::kDaemonSettleWait);
}

namespace internal {

std::vector<std::string> DaemonCommandLine(const std::string& exe, const DaemonSettings& settings,
                                           const std::string& log_file, bool no_proxy) {
  std::vector<std::string> argv = {exe,          "remote", "--_bg", "--no-open", "--server", settings.server_url,
                                   "--log-file", log_file};
  if (!settings.device_name.empty()) argv.insert(argv.end(), {"--name", settings.device_name});
  if (!settings.config_path.empty()) argv.insert(argv.end(), {"--config", settings.config_path});
  if (settings.disable_no_sleep) argv.push_back("--disable-no-sleep");
  if (no_proxy) argv.push_back("--no-proxy");
  if (settings.debug) argv.push_back("--debug");
  return argv;
}

int spawnBackgroundDaemonWithExe(const std::string& exe, const DaemonSettings& settings, std::ostream& out,
                                 std::ostream& err, std::chrono::milliseconds settle) {
  if (pid_t running = RecordedAgentPID(); running != 0) {
    PrintAlreadyRunning(out, running);
    return 0;
  }

  auto device_config = remoteagent::device::SessionPathOrDefault(settings.config_path);
  if (!device_config.ok()) {
    err << fmt::format("Cannot locate the device directory: {}\n", device_config.error().text());
    return 1;
  }
  if (auto st = base::Stat(*device_config); !st.ok() && st.error().IsNotExist()) {
    err << "This computer has not been paired yet.\n"
        << "Run 'kelvor login' (or 'kelvor remote' once interactively) first, then start '--daemon'.\n";
    return 1;
  }

  const std::string log_file = !settings.log_file.empty()
                                   ? settings.log_file
                                   : base::paths::Join({base::paths::Dir(*device_config), "logs", "agent.log"});
  const std::string log_dir = base::paths::Dir(log_file);
  if (base::Error e = base::MkdirAll(log_dir, 0700); !e.ok()) {
    err << fmt::format("Failed to create log directory: {}\n", e.text());
    return 1;
  }
  const std::string stderr_log = base::paths::Join({log_dir, "agent.stderr.log"});
  auto log_fd = OpenStderrLog(stderr_log);
  if (!log_fd.ok()) {
    err << fmt::format("Failed to open daemon stderr log {}: {}\n", stderr_log, log_fd.error().text());
    return 1;
  }
  // Where this daemon's own output will begin.
  struct stat log_st {};
  const off_t output_start = ::fstat(log_fd->get(), &log_st) == 0 ? log_st.st_size : 0;

  const bool no_proxy = settings.no_proxy || http::IsNoProxyEnabled();
  base::SpawnOptions opts;
  opts.argv = DaemonCommandLine(exe, settings, log_file, no_proxy);
  opts.stdin_mode = base::StdioMode::kNull;
  opts.stdout_mode = base::StdioMode::kFd;
  opts.stdout_fd = log_fd->get();
  opts.stderr_to_stdout = true;
  opts.new_session = true;
  auto spawned = base::Process::Spawn(opts);
  log_fd->reset();
  if (!spawned.ok()) {
    err << fmt::format("Failed to start background daemon: {}\n", spawned.error().text());
    return 1;
  }
  std::unique_ptr<base::Process> child = std::move(spawned).value();
  const pid_t pid = child->pid();

  // The daemon records itself too; one that got there first keeps its record.
  (void)remoteagent::ops::WriteDaemonPIDIfAbsent("", pid);
  remoteagent::ops::DaemonLaunchState state;
  state.settings() = settings;
  state.pid = pid;
  state.no_proxy = no_proxy;
  (void)remoteagent::ops::SaveDaemonLaunchState(&state);  // best effort: the daemon runs without it

  std::this_thread::sleep_for(settle);
  // A child that died is reaped here, so the check below finds it gone
  // rather than a zombie; one still running is left to run on its own.
  child->TryWait();
  remoteagent::ops::AliveDaemon after = remoteagent::ops::ReadAliveDaemonPID("");
  if (!(after.alive && after.pid == pid) && WaitForOtherAgent(*child, &after)) {
    // Another agent took the device directory first (a start at the same
    // moment): the new daemon refused and ended.
    PrintAlreadyRunning(out, after.pid);
    return 0;
  }
  if (!(after.alive && after.pid == pid)) {
    // Why it ended is in its own output, not in the agent log that
    // `kelvor logs` shows.
    err << "Daemon exited early. Inspect logs with: kelvor logs -n 50\n";
    const std::vector<std::string> lines = OutputSince(stderr_log, output_start);
    if (lines.empty()) {
      err << fmt::format("It wrote nothing to {}.\n", stderr_log);
    } else {
      err << fmt::format("Its last output, in {}:\n", stderr_log);
      for (const std::string& line : lines) err << "  " << line << "\n";
    }
    return 1;
  }
  out << fmt::format("Kelvor background tunnel started (PID {})\n", pid)
      << fmt::format("  Log file:     {}\n", log_file) << "  Check status: kelvor status\n"
      << "  Follow logs:  kelvor logs -f\n"
      << "  Stop tunnel:  kelvor stop\n";
  return 0;
}

}  // namespace internal

}  // namespace kelvor::cmd
