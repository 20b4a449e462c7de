/*
 * Gathers the status snapshot for the resolved gateway and prints it either as indented JSON or as
 * aligned lines for a person. RunStatusCmd parses the flags, may set KELVOR_NO_PROXY before the
 * probe, resolves the gateway URL and calls InspectGateway. Only the text path asks whether the OS
 * service is installed and active, and it hands StatusText a TerminalSafe copy of the snapshot.
 * Every path after flag parsing returns kExitOK.
 */
#include "cmd/status.h"

#include <stdlib.h>

#include <fmt/format.h>

#include <ostream>

#include "base/ascii.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/gateway_url.h"
#include "cmd/service.h"
#include "protocol/version.h"

namespace kelvor::cmd {

namespace {

// Runs once at static initialisation to build kRuleLine: 56 copies of a character that takes three
// bytes in UTF-8, so the string is 169 bytes with the line feed even though it shows as 56
// columns.
std::string RuleLine() {
  std::string line;
  for (int i = 0; i < 56; ++i) line += "\u2500";
  return line + "\n";
}

}  // namespace

const std::string kRuleLine = RuleLine();

std::string_view valueOr(std::string_view value, std::string_view fallback) {
  return base::IsBlank(value) ? fallback : value;
}

remoteagent::ops::StatusSnapshot InspectGateway(std::string_view url, std::string_view config_path) {
  remoteagent::ops::StatusSnapshot s = remoteagent::ops::InspectStatus(url, config_path, {});
  // An empty origin means no gateway URL was resolved at all, so the health line names that case
  // instead of falling back to "connection failed".
  if (s.ServerOrigin.empty()) s.ServerError = std::string(kNoGatewayText);
  return s;
}

int RunStatusCmd(const Invocation& inv) {
  std::string server, config;
  bool no_proxy = false, json = false;
  FlagSet flags = inv.Flags();
  flags.String(&server, "server", "", "Override gateway URL");
  flags.String(&config, "config", "", "Custom path to device.json");
  flags.Bool(&no_proxy, "no-proxy", false, "Bypass HTTP_PROXY/HTTPS_PROXY when probing gateway");
  flags.Bool(&json, "json", false, "Output machine-readable JSON");
  if (ParseResult r = flags.Parse(inv.args); r != ParseResult::kOk) return ParseExitStatus(r);
  // Sets the variable in the process environment, overwriting any old value, so the probe made
  // inside InspectStatus bypasses proxies; it stays set for the rest of the process.
  if (no_proxy) ::setenv("KELVOR_NO_PROXY", "1", 1);

  const std::string url = resolveGatewayURL(server, config);
  const remoteagent::ops::StatusSnapshot snapshot = InspectGateway(url, config);
  // JSON is written before the service is queried, so --json never runs systemctl and prints the
  // raw snapshot rather than the TerminalSafe one.
  if (json) {
    inv.out() << base::json::Encode(snapshot, 2) << "\n";
    return kExitOK;
  }
  const internal::ServiceState service{isOSServiceInstalled(), isOSServiceActive()};
  inv.out() << internal::StatusText(remoteagent::ops::TerminalSafe(snapshot), service);
  return kExitOK;
}

namespace internal {

std::string StatusText(const remoteagent::ops::StatusSnapshot& s, ServiceState service) {
  std::string t = fmt::format("Kelvor Client Status (v{} \u00b7 {})\n", protocol::FullVersion(), s.OSArch);
  t += kRuleLine;
  if (s.Paired) {
    t += fmt::format("  Paired Account:   {}\n", valueOr(s.UserEmail, "(authenticated)"));
    t += fmt::format("  Device ID:        {}\n", s.DeviceID);
    if (!s.DeviceName.empty()) t += fmt::format("  Machine Name:     {}\n", s.DeviceName);
    if (!s.Ed25519Fingerprint.empty()) t += fmt::format("  Ed25519 Key Pin:  {}\n", s.Ed25519Fingerprint);
  } else {
    t += "  Paired Account:   Not paired (run 'kelvor login' or 'kelvor remote')\n";
  }
  // The daemon line takes the first case that holds: a recorded running agent with its PID, then
  // an active service, then an installed but inactive one, then stopped.
  if (s.DaemonRunning) {
    t += fmt::format("  Local Daemon:     Running (PID {})\n", s.DaemonPID);
  } else if (service.installed && service.active) {
    t += "  Local Daemon:     Running via OS Service\n";
  } else if (service.installed) {
    t += "  Local Daemon:     Stopped (OS service installed; run 'kelvor service start')\n";
  } else {
    t += "  Local Daemon:     Stopped\n";
  }
  t += fmt::format("  Gateway Origin:   {}\n", s.ServerOrigin.empty() ? "(not configured)" : s.ServerOrigin);
  if (s.ServerReachable) {
    t += fmt::format("  Gateway Health:   Reachable (RTT {}ms, Clock skew {}ms)\n", s.ServerRTTMS, s.ClockSkewMS);
  } else {
    t += fmt::format("  Gateway Health:   Unreachable ({})\n", valueOr(s.ServerError, "connection failed"));
  }
  if (!s.SessionError.empty()) t += fmt::format("  Saved Session:    {}\n", s.SessionError);
  if (!s.RemoteStatus.empty()) {
    // The remote status is upper-cased, and a missing last-seen time prints as "-".
    t += fmt::format("  Tunnel Status:    {} ({} tools, last seen {})\n", base::UpperASCII(s.RemoteStatus),
                     s.ToolsCount, s.LastSeen.empty() ? "-" : s.LastSeen);
  }
  t += fmt::format("  Credentials File: {}\n", s.ConfigPath);
  t += fmt::format("  Agent Log File:   {}\n", s.LogPath);
  return t;
}

}  // namespace internal

}  // namespace kelvor::cmd
