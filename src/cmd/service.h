// The OS service: the remote agent started by the operating system at every
// logon instead of by hand. On Linux it is a systemd user unit
// (~/.config/systemd/user/kelvor.service, or under $XDG_CONFIG_HOME) driven
// with `systemctl --user`; the operations below are that platform's, kept in
// service_systemd.cc so that another platform brings its own. The `service`
// command manages it and prints the setup texts of the three service
// managers (a systemd unit, a launchd property list, the commands of a
// Windows scheduled task); `stop`, `status`, `restart` and the restart after
// a self-update use the operations too.
//
// Plain functions for the command's one thread; the texts are pure.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/command.h"

namespace kelvor::cmd {

inline constexpr std::string_view kSystemdUnitName = "kelvor.service";
inline constexpr std::string_view kWindowsTaskName = "KelvorRemoteAgent";
inline constexpr std::string_view kLaunchdLabel = "com.kelvor.agent";

// What a service starts: the program, the gateway, the device name and the
// proxy switch, and the user's own directories, so that the service reads
// the same config.json and saved session as the user's commands.
struct ServiceSettings {
  std::string exe;
  std::string url;
  std::string name;  // trimmed where it is used; blank adds no --name
  bool no_proxy = false;
  std::string config_path;        // --config of the agent (absolute); empty: none
  std::string config_dir;         // KELVOR_CONFIG_DIR carried into the unit (absolute); empty: none
  std::string device_config_dir;  // KELVOR_DEVICE_CONFIG_DIR carried into the unit (absolute); empty: none
};

// `service [subcommand] [--server url] [--name alias] [--config path]
// [--no-proxy]`: the subcommand is the first argument that does not begin
// with "-" (none: the systemd unit is printed). Returns 0, 1 when an
// operation failed (or `stop` found nothing installed), 2 for a flag error or
// an unknown subcommand.
int RunServiceCmd(const Invocation& inv);

// ---------------------------------------------------------------- texts

// The systemd user unit; also the unit that `service install` writes. The
// program path and every value of Environment= are double-quoted with C
// escapes, and '%' is doubled everywhere (and '$' in the arguments of
// ExecStart), so a path, a HOME or a name holding blanks, quotes, '%' or '$'
// reaches the agent unchanged. KELVOR_CONFIG_DIR and
// KELVOR_DEVICE_CONFIG_DIR follow HOME as Environment= lines when set.
std::string renderSystemdUnit(const ServiceSettings& settings, std::string_view home);
// Why systemd would not take that unit, checked before anything changes: a
// program path holding a quote, a backslash or a control character (systemd
// refuses such an executable), or a HOME or carried directory that is not
// UTF-8 (systemd drops such an Environment= line). No error when it would.
base::Error CheckSystemdUnit(const ServiceSettings& settings, std::string_view home);
// The launchd property list, every text passed through xmlEscapeText.
std::string renderLaunchdPlist(const ServiceSettings& settings, std::string_view home);
// The schtasks commands that register and manage the Windows task.
std::string renderWindowsTaskHelp(const ServiceSettings& settings);
// The Windows task's command line: the quoted program, `remote --_bg
// --no-open --server URL`, `--no-proxy`, and `--name "NAME"`, each value one
// argument under the Windows command-line rules.
std::string buildWindowsTaskCommand(const ServiceSettings& settings);
// `text` with & < > and " as &amp; &lt; &gt; &quot;.
std::string xmlEscapeText(std::string_view text);
// The variable's value, or `fallback` when it is unset or empty.
std::string envOr(const char* variable, std::string_view fallback);

// Runs `program` with `args` and collects its output streams together; an
// error "%s %s: %w (%s)" (program, arguments joined by blanks, the run's
// failure, the trimmed output) or "%s %s: %w" without output.
base::Error runCmdCombined(const std::string& program, const std::vector<std::string>& args);

// ---------------------------------------------------------------- the platform's service

// Whether the service manager this platform drives can be reached:
// systemctl on PATH and the user manager answering (`systemctl --user
// show-environment`). The error names what is missing and what cures it:
// "the systemd user manager cannot be reached (...); ..." with `loginctl
// enable-linger` where systemd runs but no manager for this user does.
base::Error OSServiceAvailable();
// The service as messages name it: "systemd user service \"kelvor.service\"".
std::string OSServiceDescription();
// Where the unit file lies; an error when no home directory is known.
base::Result<std::string> SystemdUnitPath();

// Whether the service is installed: its unit file exists and the manager
// knows the unit (LoadState "loaded"). An error when there is a unit file
// but the manager cannot be asked; without a unit file, false at once.
base::Result<bool> QueryOSServiceInstalled();
// QueryOSServiceInstalled, false when it cannot be told.
bool isOSServiceInstalled();
// Whether it is installed and running (systemctl --user is-active).
bool isOSServiceActive();
// Reaches the manager first (OSServiceAvailable), then writes the unit
// (atomically, 0644), reloads systemd, runs `before_start` (the command
// stops a standalone agent there) and enables and starts the unit, then
// prints "Registered and started systemd user service %q.". A failure after
// the unit was written puts back the unit file found before (or removes the
// new one) and reloads again, so no unit is left that the manager cannot run.
base::Error installOSService(const ServiceSettings& settings, std::ostream& out,
                             const std::function<void()>& before_start = {});
// Disables and stops it, stops the recorded agent, removes the unit and
// reloads systemd, then prints "Removed systemd user service %q.". When the
// manager cannot be reached the unit file is still removed (and the agent
// stopped), with a warning on `err` that the manager was not told. Fails
// when there is no unit file.
base::Error uninstallOSService(std::ostream& out, std::ostream& err);
// Stops the service and the recorded agent; never fails.
void stopOSService();
// Reaches the manager and finds the unit installed, then stops the service
// and the recorded agent and starts the service.
base::Error restartOSService();
// Reaches the manager and finds the unit installed, then stops a recorded
// agent and starts the service.
base::Error startOSService();
// Prints the service's status (systemctl --user status --no-pager), or the
// not-installed line; 1 only when the status cannot be asked for.
int printOSServiceStatus(std::ostream& out, std::ostream& err);

namespace internal {

// What cures an unreachable user manager: `loginctl enable-linger` when
// systemd runs the machine (`systemd_booted`), else the background daemon.
std::string UserManagerAdvice(bool systemd_booted, std::string_view user, unsigned uid);

}  // namespace internal

}  // namespace kelvor::cmd
