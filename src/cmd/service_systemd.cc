// The OS service on Linux: a systemd user unit, driven with
// `systemctl --user`. The agent it starts records itself in agent.pid like
// any agent, so stopping the service also stops the agent recorded there.
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <ostream>

#include "base/context.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "cmd/daemon_spawn.h"
#include "cmd/service.h"
#include "remoteagent/daemon.h"

namespace kelvor::cmd {

namespace {

constexpr std::chrono::seconds kQueryBound{30};

base::Error Systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "--user");
  return runCmdCombined("systemctl", args);
}

// systemctl --user with `args`: its exit status and combined output.
base::Result<base::RunOutput> QuerySystemctl(std::vector<std::string> args) {
  base::SpawnOptions opts;
  opts.argv = {"systemctl", "--user"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.stderr_to_stdout = true;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), kQueryBound);
  auto run = base::RunCapture(ctx, opts);
  cancel();
  return run;
}

std::string Unit() { return std::string(kSystemdUnitName); }

}  // namespace

base::Error OSServiceAvailable() {
  const char* path = std::getenv("PATH");
  if (base::LookPath("systemctl", path != nullptr ? path : "").ok()) return {};
  return base::Error::New("systemctl was not found on PATH: the OS service is a systemd user unit and needs systemd");
}

std::string OSServiceDescription() { return "systemd user service " + base::Quote(kSystemdUnitName); }

base::Result<std::string> SystemdUnitPath() {
  // systemd reads user units from $XDG_CONFIG_HOME/systemd/user when that
  // names an absolute directory, else from ~/.config/systemd/user.
  std::string config_home = envOr("XDG_CONFIG_HOME", "");
  if (!base::paths::IsAbs(config_home)) {
    auto home = base::paths::HomeDir();
    if (!home.ok()) return base::Error::Wrap("locate the systemd user unit directory", home.error());
    config_home = base::paths::Join({*home, ".config"});
  }
  return base::paths::Join({config_home, "systemd", "user", std::string(kSystemdUnitName)});
}

bool isOSServiceInstalled() {
  auto path = SystemdUnitPath();
  return path.ok() && base::Stat(*path).ok();
}

bool isOSServiceActive() {
  if (!isOSServiceInstalled() || OSServiceAvailable()) return false;
  auto run = QuerySystemctl({"is-active", Unit()});
  return run.ok() && run->status.success();
}

base::Error installOSService(const ServiceSettings& settings, std::ostream& out) {
  if (base::Error err = OSServiceAvailable()) return err;
  auto path = SystemdUnitPath();
  if (!path.ok()) return path.error();
  base::AtomicWriteOptions opts;
  opts.mode = 0644;
  opts.parent_mode = 0755;
  if (base::Error err = base::WriteFileAtomic(*path, renderSystemdUnit(settings, envOr("HOME", "/root")), opts)) {
    return base::Error::Wrap("write systemd unit", err);
  }
  if (base::Error err = Systemctl({"daemon-reload"})) return err;
  if (base::Error err = Systemctl({"enable", "--now", Unit()})) return err;
  out << fmt::format("Registered and started {}.\n", OSServiceDescription());
  return {};
}

base::Error uninstallOSService(std::ostream& out) {
  if (base::Error err = OSServiceAvailable()) return err;
  if (base::Error err = Systemctl({"disable", "--now", Unit()})) return err;
  (void)remoteagent::StopDaemon("");
  auto path = SystemdUnitPath();
  if (!path.ok()) return path.error();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return base::Error::FromErrno("remove", *path, errno);
  if (base::Error err = Systemctl({"daemon-reload"})) return err;
  out << fmt::format("Removed {}.\n", OSServiceDescription());
  return {};
}

void stopOSService() {
  if (!OSServiceAvailable()) (void)Systemctl({"stop", Unit()});
  (void)remoteagent::StopDaemon("");
}

base::Error restartOSService() {
  if (base::Error err = OSServiceAvailable()) return err;
  (void)Systemctl({"stop", Unit()});
  (void)remoteagent::StopDaemon("");
  return Systemctl({"start", Unit()});
}

base::Error startOSService() {
  if (base::Error err = OSServiceAvailable()) return err;
  if (RecordedAgentPID() != 0) (void)remoteagent::StopDaemon("");
  return Systemctl({"start", Unit()});
}

int printOSServiceStatus(std::ostream& out, std::ostream& err) {
  if (!isOSServiceInstalled()) {
    out << fmt::format("Systemd user service {} is not installed. Install with: kelvor service install\n",
                       base::Quote(kSystemdUnitName));
    return 0;
  }
  base::Error failure = OSServiceAvailable();
  base::Result<base::RunOutput> run = base::RunOutput{};
  if (!failure) {
    run = QuerySystemctl({"status", "--no-pager", Unit()});
    if (!run.ok()) failure = run.error();
  }
  if (failure) {
    err << fmt::format("Failed to query OS service: {}\n", failure.text());
    return 1;
  }
  // Inactive and failed units exit non-zero; their status is still the answer.
  out << run->out;
  return 0;
}

}  // namespace kelvor::cmd
