/*
 * Carries out `restart`: RunRestartCmd parses --server and --no-proxy, then restarts the OS
 * service when it is installed and active. Otherwise it stops any recorded agent and spawns the
 * background daemon from the program path it is given. Without flags, respawnSavedDaemonWithBinary
 * reuses the settings saved at the last launch. With a flag, those saved settings are merged under
 * the flag values.
 */
#include "cmd/restart.h"

#include <stdlib.h>

#include <fmt/format.h>

#include <ostream>

#include "base/paths.h"
#include "cmd/daemon_spawn.h"
#include "cmd/gateway_url.h"
#include "cmd/service.h"
#include "http/proxy.h"
#include "remoteagent/ops/daemon.h"

namespace kelvor::cmd {

int respawnSavedDaemonWithBinary(const std::string& exe, std::ostream& out, std::ostream& err) {
  DaemonSettings settings;
  if (auto saved = remoteagent::ops::LoadDaemonLaunchState(); saved.ok()) {
    settings = saved->settings();
    // A saved launch without a gateway resolves one from its saved config path.
    if (settings.server_url.empty()) settings.server_url = resolveGatewayURL("", saved->config_path);
  } else {
    settings.server_url = resolveGatewayURL("", "");
    settings.device_name = envOr("KELVOR_DEVICE_NAME", "");
    settings.no_proxy = http::IsNoProxyEnabled();
  }
  return spawnBackgroundDaemonWithExe(exe, settings, out, err);
}

int RunRestartCmd(const Invocation& inv) { return internal::RunRestartCmd(inv, base::paths::Executable()); }

namespace internal {

int RunRestartCmd(const Invocation& inv, const base::Result<std::string>& exe) {
  std::string server;
  bool no_proxy = false;
  FlagSet flags = inv.Flags();
  flags.String(&server, "server", "", "Override gateway URL if starting background daemon");
  flags.Bool(&no_proxy, "no-proxy", false, "Bypass HTTP_PROXY/HTTPS_PROXY");
  if (ParseResult r = flags.Parse(inv.args); r != ParseResult::kOk) return ParseExitStatus(r);
  // Exported so child processes started from here, including the respawned daemon, inherit the
  // switch.
  if (no_proxy) ::setenv("KELVOR_NO_PROXY", "1", 1);

  if (isOSServiceInstalled() && isOSServiceActive()) {
    if (base::Error err = restartOSService(); !err.ok()) {
      inv.err() << fmt::format("Failed to restart Kelvor OS service: {}\n", err.text());
      return kExitFailure;
    }
    inv.out() << "Restarted Kelvor OS service.\n";
    return kExitOK;
  }

  if (pid_t running = RecordedAgentPID(); running != 0) {
    inv.out() << fmt::format("Stopping running Kelvor tunnel (PID {})...\n", running);
    TellStopFailure(inv.err(), remoteagent::ops::StopDaemon(""));  // the restart follows either way
  }
  // The path is checked only after the stop, so a missing executable still leaves the old agent
  // stopped.
  if (!exe.ok()) {
    inv.err() << fmt::format("Cannot locate kelvor executable: {}\n", exe.error().text());
    return kExitFailure;
  }
  if (server.empty() && !no_proxy) return respawnSavedDaemonWithBinary(*exe, inv.out(), inv.err());

  DaemonSettings settings;
  settings.server_url = resolveGatewayURL(server, "");
  settings.no_proxy = no_proxy || http::IsNoProxyEnabled();
  if (auto saved = remoteagent::ops::LoadDaemonLaunchState(); saved.ok()) {
    const std::string resolved = settings.server_url;
    const bool switch_on = settings.no_proxy;
    settings = saved->settings();
    settings.server_url = !server.empty() ? server : !saved->server_url.empty() ? saved->server_url : resolved;
    // The bypass stays on if either the flag, the environment or the saved launch turned it on.
    settings.no_proxy = switch_on || saved->no_proxy;
  }
  return cmd::spawnBackgroundDaemonWithExe(*exe, settings, inv.out(), inv.err());
}

}  // namespace internal

}  // namespace kelvor::cmd
