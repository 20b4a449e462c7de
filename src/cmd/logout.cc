/*
 * Stops a recorded background daemon, then revokes the device: it resolves the session path,
 * refuses when that file does not exist, requires a gateway URL and calls the gateway logout. Each
 * step's error is reported under one "Logout failed" line.
 */
#include "cmd/logout.h"

#include <fmt/format.h>

#include <ostream>
#include <string>

#include "base/file.h"
#include "cmd/daemon_spawn.h"
#include "cmd/gateway_url.h"
#include "remoteagent/device/device_dir.h"
#include "remoteagent/ops/daemon.h"
#include "remoteagent/ops/device_logout.h"

namespace kelvor::cmd {

int execLogout(std::string_view gateway_url, std::string_view config_path, std::ostream& out, std::ostream& err) {
  // Only a positive recorded pid leads to a stop attempt.
  if (const pid_t pid = RecordedAgentPID(); pid > 0) {
    out << fmt::format("Stopping running background daemon (PID {})...\n", pid);
    out.flush();
    TellStopFailure(err, remoteagent::ops::StopDaemon(""));  // the logout follows either way
  }
  auto path = remoteagent::device::SessionPathOrDefault(config_path);
  // Without saved credentials there is nothing to revoke, and "Logged out"
  // would claim a revocation that never happened.
  if (path.ok() && base::Stat(*path).error().IsNotExist()) {
    err << fmt::format("Nothing to revoke: this computer is not paired (no {}).\n", *path);
    return kExitFailure;
  }
  // The first failing step wins: the path error, then the gateway URL check; Logout runs only when
  // both passed.
  base::Error failed = !path.ok() ? path.error() : RequireGatewayURL(gateway_url);
  if (failed.ok()) failed = remoteagent::ops::Logout(gateway_url, *path);
  if (!failed.ok()) {
    err << "Logout failed: " << failed.text() << "\n";
    return kExitFailure;
  }
  out << fmt::format("Logged out and revoked device on gateway. Removed {}\n", *path);
  return kExitOK;
}

int RunLogoutCmd(const Invocation& inv) {
  std::string server, config;
  FlagSet flags = inv.Flags();
  flags.String(&server, "server", "", "Kelvor Remote MCP Gateway URL");
  flags.String(&config, "config", "", "Custom path to device.json");
  if (ParseResult r = flags.Parse(inv.args); r != ParseResult::kOk) return ParseExitStatus(r);
  // The gateway URL is resolved from --server and --config; execLogout's RequireGatewayURL decides
  // whether the result is usable.
  return execLogout(resolveGatewayURL(server, config), config, inv.out(), inv.err());
}

}  // namespace kelvor::cmd
