/*
 * Runs the doctor checks and prints one [PASS], [FAIL], [WARN] or [INFO] line per finding: the
 * sandbox configuration and local engine, the device directory, then gateway, pairing and daemon
 * state from a status snapshot. WARN and INFO lines never add to the failure count. Local results
 * are flushed before the gateway is inspected, and any counted failure makes the status 1.
 */
#include "cmd/doctor.h"

#include <stdlib.h>

#include <fmt/format.h>

#include <cstdlib>
#include <ostream>

#include "base/file.h"
#include "base/spawn.h"
#include "base/text.h"
#include "cmd/config.h"
#include "cmd/gateway_url.h"
#include "cmd/local_server.h"
#include "cmd/status.h"
#include "localtools/engine.h"
#include "localtools/guard/config.h"
#include "localtools/guard/sandbox.h"
#include "protocol/buildinfo.h"
#include "remoteagent/device/device_dir.h"

namespace kelvor::cmd {

namespace {

// A gateway clock this far off, either way, earns a note.
constexpr int64_t kSkewNoteMS = 60000;

using base::EscapeTerminalControls;

// The sandbox configuration and the engine built on it; the failures found.
// A config.json that the start did not take whole leaves guardrails other
// than the ones written in it (the defaults, for a file that is not JSON):
// a failure, with each reason the manager gave.
int CheckLocalTools(std::string& lines) {
  const std::string dir = ConfigDirFromEnv();
  int failures = 0;
  std::vector<std::string> problems;
  // The callback gathers each reason the manager reports while loading; a manager that loads yet
  // reports reasons is still a failure below.
  auto mgr = localtools::guard::ConfigManager::New(dir, [&](const std::string& line) { problems.push_back(line); });
  if (!mgr.ok()) {
    lines += fmt::format("  [FAIL] Local Sandbox Config: {}\n", EscapeTerminalControls(mgr.error().text()));
    failures++;
  } else if (!problems.empty()) {
    // The first reason rides on the FAIL line and the rest follow indented beneath it; three
    // reasons give three lines but add only one failure.
    lines += fmt::format("  [FAIL] Local Sandbox Config: {}\n", EscapeTerminalControls(problems.front()));
    for (size_t i = 1; i < problems.size(); ++i) {
      lines += fmt::format("         {}\n", EscapeTerminalControls(problems[i]));
    }
    failures++;
  } else {
    const localtools::guard::Config config = (*mgr)->Get();
    const std::string roots = config.AllowedDirectories.empty()
                                  ? "unrestricted user paths"
                                  : fmt::format("{} allowed directory root(s)", config.AllowedDirectories.size());
    // Without a file there is nothing to check: say what is in force.
    const std::string where = (*mgr)->ConfigFileFound()
                                  ? EscapeTerminalControls((*mgr)->ConfigPath())
                                  : fmt::format("no {}, the defaults are in force",
                                                EscapeTerminalControls((*mgr)->ConfigPath()));
    lines += fmt::format("  [PASS] Local Sandbox Config: {} (shell={}, {})\n", where,
                         EscapeTerminalControls(config.DefaultShell), roots);
    // Not counted: the configuration is sound, but nothing under such a
    // root can be reached until it exists.
    for (const std::string& root : config.AllowedDirectories) {
      // Each root goes through expandHome before AllowedDirProblem stats it, so the WARN text
      // names the expanded path.
      const std::string problem = AllowedDirProblem(localtools::guard::expandHome(root));
      if (!problem.empty()) lines += fmt::format("  [WARN] Allowed Directory: {}\n", EscapeTerminalControls(problem));
    }
  }
  // The engine is tried even when the configuration failed; a built engine is closed at once,
  // since only its construction is checked.
  if (auto engine = localtools::NewEngine(dir); !engine.ok()) {
    lines += fmt::format("  [FAIL] Local MCP Engine: {}\n", EscapeTerminalControls(engine.error().text()));
    failures++;
  } else {
    (*engine)->Close();
    lines += "  [PASS] Local MCP Engine: initialized cleanly (PTY, surgical file edit & ripgrep-style search ready)\n";
  }
  return failures;
}

// The default device directory (whatever --config names) made if missing
// and found writable by making a file in it.
int CheckDeviceDir(std::string& lines) {
  auto dir = remoteagent::device::DefaultDeviceConfigDir();
  // Errors chain: a failed lookup skips the mkdir, a failed mkdir skips the probe, and the first
  // error is the one reported.
  base::Error err = dir.ok() ? base::MkdirAll(*dir, 0700) : dir.error();
  if (err.ok()) err = base::ProbeWritableDir(*dir);
  const std::string shown = EscapeTerminalControls(dir.value_or(""));
  if (!err.ok()) {
    lines += fmt::format("  [FAIL] Device Identity Dir ({}): {}\n", shown, EscapeTerminalControls(err.text()));
    return 1;
  }
  lines += fmt::format("  [PASS] Device Identity Dir: {} writable\n", shown);
  return 0;
}

}  // namespace

int RunDoctorCmd(const Invocation& inv) {
  std::string server, config;
  bool no_proxy = false;
  FlagSet flags = inv.Flags();
  flags.String(&server, "server", "", "Gateway URL to verify");
  flags.String(&config, "config", "", "Custom path to device.json");
  flags.Bool(&no_proxy, "no-proxy", false, "Bypass HTTP_PROXY/HTTPS_PROXY when probing gateway");
  // Any result but kOk, a help request among them, ends the command with the status
  // ParseExitStatus gives it.
  if (ParseResult r = flags.Parse(inv.args); r != ParseResult::kOk) return ParseExitStatus(r);
  // The switch reaches later code only through the process environment, overwriting any value;
  // leaving the flag off keeps an inherited setting.
  if (no_proxy) ::setenv("KELVOR_NO_PROXY", "1", 1);
  const std::string url = resolveGatewayURL(server, config);

  std::string lines = fmt::format("Kelvor Diagnostics Doctor (v{} \u00b7 {}/{})\n", protocol::kBuildVersion,
                                  protocol::kBuildOS, protocol::kBuildArch);
  lines += kRuleLine;
  int failures = CheckLocalTools(lines);
  failures += CheckDeviceDir(lines);
  inv.out() << lines;
  inv.out().flush();  // the gateway probe may take seconds

  const remoteagent::ops::StatusSnapshot snapshot = InspectGateway(url, config);
  lines =
      internal::DoctorSnapshotLines(EscapeTerminalControls(url), remoteagent::ops::TerminalSafe(snapshot), &failures);
  lines += kRuleLine;
  // For example, a config failure and an unreachable gateway give "Doctor finished with 2
  // failure(s)" and status 1.
  if (failures > 0) {
    lines += fmt::format(
        "Doctor finished with {} failure(s). Run 'kelvor remote --report' to export a support bundle.\n", failures);
  } else {
    lines += "All core checks passed.\n";
  }
  inv.out() << lines;
  return failures > 0 ? kExitFailure : kExitOK;
}

namespace internal {

// Builds the gateway, pairing and daemon lines, adding one to *failures for each FAIL line
// written.
std::string DoctorSnapshotLines(std::string_view url, const remoteagent::ops::StatusSnapshot& s, int* failures) {
  std::string t;
  // An empty ServerOrigin fails with ServerError alone; an origin that did not answer fails with
  // the URL, and "unreachable" when no error text came.
  if (s.ServerOrigin.empty()) {
    t += fmt::format("  [FAIL] Gateway Reachability: {}\n", s.ServerError);
    ++*failures;
  } else if (s.ServerReachable) {
    // The bound is strict either way: a skew of exactly 60000 or -60000 ms gets no note, -61000
    // does.
    const bool skewed = s.ClockSkewMS > kSkewNoteMS || s.ClockSkewMS < -kSkewNoteMS;
    t += fmt::format("  [PASS] Gateway Reachability: {} (RTT {}ms, skew {}ms){}\n", s.ServerOrigin, s.ServerRTTMS,
                     s.ClockSkewMS, skewed ? " [clock skew >60s; auto-compensated by Kelvor]" : "");
  } else {
    t += fmt::format("  [FAIL] Gateway Reachability ({}): {}\n", url, valueOr(s.ServerError, "unreachable"));
    ++*failures;
  }
  // An unpaired machine is a WARN before any session error is looked at, and a session error
  // outranks a fingerprint.
  if (!s.Paired) {
    t += "  [WARN] Paired Identity: machine not paired yet (run 'kelvor login' or 'kelvor remote')\n";
  } else if (!s.SessionError.empty()) {
    t += fmt::format("  [FAIL] Paired Identity: {}: {}\n", s.DeviceID, s.SessionError);
    ++*failures;
  } else if (!s.Ed25519Fingerprint.empty()) {
    t += fmt::format("  [PASS] Paired Identity: {} ({} \u00b7 {})\n", s.DeviceID, valueOr(s.UserEmail, "paired"),
                     s.Ed25519Fingerprint);
  } else {
    t += fmt::format("  [WARN] Paired Identity: {} paired, Ed25519 key will enroll on next connect\n", s.DeviceID);
  }
  // A stopped daemon is INFO and never counts as a failure.
  if (s.DaemonRunning) {
    t += fmt::format("  [PASS] Background Daemon: active (PID {})\n", s.DaemonPID);
  } else {
    t += "  [INFO] Background Daemon: not running (start with 'kelvor remote --daemon')\n";
  }
  return t;
}

}  // namespace internal

}  // namespace kelvor::cmd
