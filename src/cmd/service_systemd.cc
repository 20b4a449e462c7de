// The OS service on Linux: a systemd user unit, driven with
// `systemctl --user`. The agent it starts records itself in agent.pid like
// any agent, so stopping the service also stops the agent recorded there.
//
// Machines without a reachable user manager are common (containers, SSH
// sessions of a user without lingering): every operation that changes
// something asks the manager first, so that a refusal leaves the running
// agent and the files as they were.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <ostream>

#include "base/context.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/text.h"
#include "cmd/daemon_spawn.h"
#include "cmd/service.h"
#include "remoteagent/ops/daemon.h"

namespace kelvor::cmd {

namespace {

constexpr std::chrono::seconds kQueryBound{30};
// Present when systemd runs the machine (sd_booted).
constexpr const char* kSystemdRunDir = "/run/systemd/system";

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
  base::ScopedContext ctx = base::Context::WithTimeout(base::Context(), kQueryBound);
  return base::RunCapture(ctx, opts);
}

std::string Unit() { return std::string(kSystemdUnitName); }

// systemctl on PATH.
base::Error SystemctlFound() {
  if (base::LookPath("systemctl", base::Getenv("PATH")).ok()) return {};
  return base::Error::New("systemctl was not found on PATH: the OS service is a systemd user unit and needs systemd");
}

// Whether the user manager answers; the error names it and what systemctl
// said.
base::Error ProbeUserManager() {
  if (base::Error err = SystemctlFound(); !err.ok()) return err;
  if (base::Error err = Systemctl({"show-environment"}); !err.ok()) {
    return base::Error::New(fmt::format("the systemd user manager cannot be reached ({})", err.text()));
  }
  return {};
}

bool SystemdBooted() {
  auto st = base::Lstat(kSystemdRunDir);
  return st.ok() && S_ISDIR(st->st_mode);
}

std::string UserName() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return envOr("USER", "$USER");
}

// Whether the unit file exists.
bool UnitFileExists() {
  auto path = SystemdUnitPath();
  return path.ok() && base::Lstat(*path).ok();
}

// The manager reached and the unit installed, before an operation that
// stops the running agent.
base::Error RequireInstalled() {
  if (base::Error err = OSServiceAvailable(); !err.ok()) return err;
  auto installed = QueryOSServiceInstalled();
  if (!installed.ok()) return installed.error();
  if (!*installed) {
    return base::Error::New(
        fmt::format("{} is not installed; install it with: kelvor service install", OSServiceDescription()));
  }
  return {};
}

// The unit file as it was before an install, to put back when the install
// fails.
struct PreviousUnit {
  std::string path;
  std::optional<std::string> content;  // none: there was no file

  // Puts it back and has the manager read it again; the first failure.
  base::Error Restore() const {
    base::Error err;
    if (content) {
      base::AtomicWriteOptions opts;
      opts.mode = 0644;
      err = base::Error::Wrap("put back the unit file found before", base::WriteFileAtomic(path, *content, opts));
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      err = base::Error::Wrap("remove the unit file written", base::Error::FromErrno("remove", path, errno));
    }
    base::Error reload = base::Error::Wrap("reload the units", Systemctl({"daemon-reload"}));
    return err.ok() ? reload : err;
  }
};

}  // namespace

namespace internal {

std::string UserManagerAdvice(bool systemd_booted, std::string_view user, unsigned uid) {
  if (systemd_booted) {
    return fmt::format(
        "systemd starts a user's manager only for a login session, unless lingering is on: run 'loginctl "
        "enable-linger {}', then run this again in a session where XDG_RUNTIME_DIR is /run/user/{}",
        user, uid);
  }
  return fmt::format(
      "this machine does not run systemd (no {}, as in most containers), so there is no service manager here: keep "
      "the tunnel up with 'kelvor remote --daemon' instead",
      kSystemdRunDir);
}

}  // namespace internal

base::Error OSServiceAvailable() {
  if (base::Error err = SystemctlFound(); !err.ok()) return err;
  if (base::Error err = ProbeUserManager(); !err.ok()) {
    return base::Error::New(
        fmt::format("{}; {}", err.text(), internal::UserManagerAdvice(SystemdBooted(), UserName(), ::geteuid())));
  }
  return {};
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

base::Result<bool> QueryOSServiceInstalled() {
  if (!UnitFileExists()) return false;
  if (base::Error err = SystemctlFound(); !err.ok()) return err;
  const std::vector<std::string> args = {"show", "--property=LoadState", "--value", Unit()};
  auto run = QuerySystemctl(args);
  if (!run.ok()) return run.error();
  // An unknown unit is "not-found" with status 0: a failure is the manager's.
  if (!run->status.success()) {
    return base::Error::New(fmt::format("the systemd user manager cannot be reached (systemctl --user {}: {} ({}))",
                                        base::Join(args, " "), run->status.String(), base::TrimSpace(run->out)));
  }
  return base::TrimSpace(run->out) == "loaded";
}

bool isOSServiceInstalled() { return QueryOSServiceInstalled().value_or(false); }

bool isOSServiceActive() {
  if (!UnitFileExists() || !SystemctlFound().ok()) return false;
  auto run = QuerySystemctl({"is-active", Unit()});
  return run.ok() && run->status.success();
}

base::Error installOSService(const ServiceSettings& settings, std::ostream& out,
                             const std::function<void()>& before_start) {
  const std::string home = envOr("HOME", "/root");
  if (base::Error err = CheckSystemdUnit(settings, home); !err.ok()) return err;
  if (base::Error err = OSServiceAvailable(); !err.ok()) return err;
  auto path = SystemdUnitPath();
  if (!path.ok()) return path.error();
  PreviousUnit previous{*path, std::nullopt};
  if (auto old = base::ReadRegularFile(*path); old.ok()) {
    previous.content = std::move(*old);
  } else if (!old.error().IsNotExist()) {
    return base::Error::Wrap("read the installed systemd unit", old.error());
  }

  base::AtomicWriteOptions opts;
  opts.mode = 0644;
  opts.parent_mode = 0755;
  if (base::Error err = base::WriteFileAtomic(*path, renderSystemdUnit(settings, home), opts); !err.ok()) {
    return base::Error::Wrap("write systemd unit", err);
  }
  base::Error failed = Systemctl({"daemon-reload"});
  if (failed.ok()) {
    if (before_start) before_start();
    failed = Systemctl({"enable", "--now", Unit()});
  }
  if (!failed.ok()) {
    if (base::Error restore = previous.Restore(); !restore.ok()) {
      return base::Error::New(fmt::format("{}; undoing the install failed too: {}", failed.text(), restore.text()));
    }
    return failed;
  }
  out << fmt::format("Registered and started {}.\n", OSServiceDescription());
  return {};
}

base::Error uninstallOSService(std::ostream& out, std::ostream& err) {
  auto path = SystemdUnitPath();
  if (!path.ok()) return path.error();
  if (!base::Lstat(*path).ok()) {
    return base::Error::New(fmt::format("{} is not installed (no {})", OSServiceDescription(), *path));
  }
  // An unreachable manager is not running the unit: the file goes anyway,
  // and the manager reads the change when it starts.
  const base::Error unreachable = ProbeUserManager();
  if (unreachable.ok()) {
    if (base::Error e = Systemctl({"disable", "--now", Unit()}); !e.ok()) return e;
  }
  TellStopFailure(err, remoteagent::ops::StopDaemon(""));  // the service is removed either way
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return base::Error::FromErrno("remove", *path, errno);
  if (!unreachable.ok()) {
    err << fmt::format("Warning: {}; removed {} without telling it\n", unreachable.text(), *path);
  } else if (base::Error e = Systemctl({"daemon-reload"}); !e.ok()) {
    return e;
  }
  out << fmt::format("Removed {}.\n", OSServiceDescription());
  return {};
}

void stopOSService() {
  if (SystemctlFound().ok()) (void)Systemctl({"stop", Unit()});  // best effort: stopping what runs
  (void)remoteagent::ops::StopDaemon("");                        // best effort: stopping what runs
}

base::Error restartOSService() {
  if (base::Error err = RequireInstalled(); !err.ok()) return err;
  (void)Systemctl({"stop", Unit()});  // a stopped unit is fine: it is started next
  (void)remoteagent::ops::StopDaemon("");  // none running is fine: the unit is started next
  return Systemctl({"start", Unit()});
}

base::Error startOSService() {
  if (base::Error err = RequireInstalled(); !err.ok()) return err;
  if (RecordedAgentPID() != 0) (void)remoteagent::ops::StopDaemon("");  // the service takes over either way
  return Systemctl({"start", Unit()});
}

int printOSServiceStatus(std::ostream& out, std::ostream& err) {
  auto installed = QueryOSServiceInstalled();
  if (installed.ok() && !*installed) {
    out << fmt::format("Systemd user service {} is not installed. Install with: kelvor service install\n",
                       base::Quote(kSystemdUnitName));
    return 0;
  }
  base::Result<base::RunOutput> run = installed.ok() ? QuerySystemctl({"status", "--no-pager", Unit()})
                                                     : base::Result<base::RunOutput>(installed.error());
  if (!run.ok()) {
    err << fmt::format("Failed to query OS service: {}\n", run.error().text());
    return 1;
  }
  // Inactive and failed units exit non-zero; their status is still the answer.
  out << run->out;
  return 0;
}

}  // namespace kelvor::cmd
