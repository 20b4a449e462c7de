#include "cmd/remote.h"

#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/malloc_tuning.h"
#include "base/rlimit.h"
#include "base/spawn.h"
#include "cmd/daemon_spawn.h"
#include "cmd/gateway_url.h"
#include "cmd/logout.h"
#include "cmd/signals.h"
#include "http/proxy.h"
#include "remoteagent/agent.h"
#include "remoteagent/device/device_dir.h"
#include "remoteagent/ops/daemon.h"
#include "remoteagent/ops/report.h"

namespace kelvor::cmd {

namespace {

// How long a start with --force waits for the agent it stopped to end.
constexpr std::chrono::milliseconds kForceTakeOverWait{5000};

struct RemoteFlags {
  std::string server, report_out;
  // What a daemon would be started with, bound to its flags; the server is
  // the resolved one.
  DaemonSettings launch;
  bool daemon = false, bg = false, logout = false, report = false, no_persist_session = false;
  bool no_open = false, force = false, quiet = false;
};

void DefineFlags(FlagSet& f, RemoteFlags& v) {
  f.String(&v.server, "server", "",
           "Kelvor Remote MCP Gateway URL (default: the saved server, else the build's default gateway)");
  f.String(&v.launch.device_name, "name", base::Getenv("KELVOR_DEVICE_NAME"), "Custom display name for this machine");
  f.String(&v.launch.config_path, "config", "", "Custom path to device.json");
  f.String(&v.launch.log_file, "log-file", "", "Custom path to agent.log (default ~/.kelvor-device/logs/agent.log)");
  f.Bool(&v.daemon, "daemon", false, "Run tunnel agent in background and write PID to ~/.kelvor-device/agent.pid");
  f.Bool(&v.daemon, "d", false, "Shorthand for --daemon");
  f.Bool(&v.bg, "_bg", false, "Internal background daemon marker");
  f.Bool(&v.logout, "logout", false, "Revoke this computer on the gateway and delete saved credentials");
  f.Bool(&v.report, "report", false, "Generate a redacted diagnostics zip without signing in and exit");
  f.String(&v.report_out, "report-out", "", "Output path for --report zip");
  f.Bool(&v.no_persist_session, "no-persist-session", false, "Do not reuse or save session credentials on disk");
  f.Bool(&v.launch.disable_no_sleep, "disable-no-sleep", false, "Do not run caffeinate on macOS");
  f.Bool(&v.no_open, "no-open", false, "Do not attempt to auto-open the verification URL in a browser");
  f.Bool(&v.launch.no_proxy, "no-proxy", false, "Bypass HTTP_PROXY/HTTPS_PROXY for gateway HTTP and WSS connections");
  f.Bool(&v.force, "force", false, "Take over even if another kelvor tunnel PID is recorded as running");
  f.Bool(&v.quiet, "quiet", false, "Only print warnings and errors to the console (still writes full agent.log)");
  f.Bool(&v.quiet, "q", false, "Shorthand for --quiet");
  f.Bool(&v.launch.debug, "debug", false, "Enable verbose debug output (heartbeats, fast-path fallbacks, timings)");
}

int RunReport(const Invocation& inv, const std::string& url, const RemoteFlags& f) {
  auto report = remoteagent::ops::WriteDiagnosticsReport(url, f.launch.config_path, f.report_out, {});
  if (!report.ok()) {
    inv.err() << "Failed to write diagnostics report: " << report.error().text() << "\n";
    return kExitFailure;
  }
  inv.out() << fmt::format("Diagnostics report written to: {}\n", report->path)
            << fmt::format("  Server: {} | RTT: {}ms | Clock skew: {}ms\n", report->summary.ServerOrigin,
                           report->summary.MCPInfoRTTMS, report->summary.ClockSkewMS);
  return kExitOK;
}

void PrintAlreadyRunning(const Invocation& inv, pid_t pid) {
  inv.err() << fmt::format("Error: another Kelvor tunnel is already running (PID {}).\n", pid)
            << "  Run 'kelvor stop' first, inspect with 'kelvor status' / 'kelvor logs -f', or pass '--force' "
               "to take over.\n";
}

// This process as the one agent of the device directory, held until every
// way out; nothing (and the refusal printed) while another runs. With
// `force`, a running agent is stopped first and its end waited for.
std::optional<remoteagent::ops::AgentPIDRecord> ClaimDeviceDirectory(const Invocation& inv, bool force) {
  using remoteagent::ops::AgentPIDRecord;
  std::chrono::milliseconds wait{0};
  if (force) {
    const remoteagent::ops::AliveDaemon running = remoteagent::ops::ReadAliveDaemonPID("");
    if (running.alive && running.pid != ::getpid()) {
      inv.err() << fmt::format("Stopping existing Kelvor tunnel (PID {}) due to --force...\n", running.pid);
      inv.err().flush();
      TellStopFailure(inv.err(), remoteagent::ops::StopDaemon(""));
      wait = kForceTakeOverWait;
    }
  }
  pid_t holder = 0;
  auto taken = AgentPIDRecord::Take("", wait, &holder);
  if (!taken.ok()) {
    if (taken.error().Is(base::ErrKind::kExist)) {
      PrintAlreadyRunning(inv, holder);
    } else {
      inv.err() << "Remote device error: take the device directory: " << taken.error().text() << "\n";
    }
    return std::nullopt;
  }
  if (const base::Error& err = taken->record_error(); !err.ok()) {
    inv.err() << fmt::format("Warning: this agent is not recorded in agent.pid ({}); 'kelvor stop' finds it "
                             "through its lock only\n",
                             err.text());
  }
  return std::move(taken).value();
}

int RunForeground(const Invocation& inv, const std::string& url, const RemoteFlags& f) {
  // As the local server does, so that an agent that carried large results
  // hands their memory back instead of keeping it. Before any thread starts.
  base::TuneAllocatorForServer(base::kAgentAllocator);
  // Before any thread starts, so that the interrupt and termination signals
  // always reach the watcher.
  auto watcher = SignalWatcher::Start(/*ignore_interrupt=*/false);
  if (!watcher.ok()) {
    inv.err() << "Remote device error: " << watcher.error().text() << "\n";
    return kExitFailure;
  }
  // After the watcher, so that its thread has the signals blocked too.
  base::IdleMemoryReturner give_back;

  // One step decides which agent of the device directory runs: the one that
  // takes its instance lock. A daemon takes it whatever --config says: its
  // spawner recorded it in the default agent.pid.
  const bool default_dir = f.launch.config_path.empty();
  std::optional<remoteagent::ops::AgentPIDRecord> claim;
  if (default_dir || f.bg) {
    auto taken = ClaimDeviceDirectory(inv, f.force && !f.bg);
    if (!taken) return kExitFailure;
    claim.emplace(std::move(*taken));
  }
  if (!f.bg) {
    inv.out() << RemoteBanner();
    inv.out().flush();
  }

  remoteagent::Options opts;
  opts.ServerURL = url;
  opts.ConfigPath = f.launch.config_path;
  opts.DeviceName = f.launch.device_name;
  opts.LogFilePath = f.launch.log_file;
  opts.PersistSession = !f.no_persist_session;
  opts.AutoOpen = !f.no_open && !f.bg;
  opts.ConsoleLog = !f.bg;
  opts.Quiet = f.quiet;
  opts.NoProxy = f.launch.no_proxy || http::IsNoProxyEnabled();
  opts.Debug = f.launch.debug;
  std::shared_ptr<remoteagent::Agent> agent = NewCommandAgent(inv, std::move(opts));
  if (!agent) return kExitFailure;
  SignalWatcher& w = **watcher;
  remoteagent::StopSignal signals{w.context(), [&w] { return w.received(); }};
  if (base::Error err = agent->RunUntilSignal(base::Context::Background(), signals); !err.ok()) {
    inv.err() << "Remote device error: " << err.text() << "\n";
    return kExitFailure;
  }
  return kExitOK;
}

}  // namespace

std::shared_ptr<remoteagent::Agent> NewCommandAgent(const Invocation& inv, remoteagent::Options opts) {
  if (base::Error err = RequireGatewayURL(opts.ServerURL); !err.ok()) {
    inv.err() << "Configuration error: " << err.text() << "\n";
    return nullptr;
  }
  opts.setup.out = &inv.out();
  opts.setup.err = &inv.err();
  // Raised before the agent starts: many remote calls at once each hold
  // descriptors (claims, deliveries). A refusal keeps the limit.
  (void)base::RaiseOpenFileLimit();
  auto agent = remoteagent::NewAgent(std::move(opts));
  if (!agent.ok()) {
    inv.err() << "Configuration error: " << agent.error().text() << "\n";
    return nullptr;
  }
  return std::move(agent).value();
}

std::string RemoteBanner() {
  return "\n"
         "  ██╗  ██╗███████╗██╗     ██╗   ██╗ ██████╗ ██████╗\n"
         "  ██║ ██╔╝██╔════╝██║     ██║   ██║██╔═══██╗██╔══██╗\n"
         "  █████╔╝ █████╗  ██║     ██║   ██║██║   ██║██████╔╝\n"
         "  ██╔═██╗ ██╔══╝  ██║     ╚██╗ ██╔╝██║   ██║██╔══██╗\n"
         "  ██║  ██╗███████╗███████╗ ╚████╔╝ ╚██████╔╝██║  ██║\n"
         "  ╚═╝  ╚═╝╚══════╝╚══════╝  ╚═══╝   ╚═════╝ ╚═╝  ╚═╝  Remote Tunnel\n";
}

int RunRemoteCmd(const Invocation& inv) {
  RemoteFlags f;
  FlagSet flags = inv.Flags();
  DefineFlags(flags, f);
  if (ParseResult r = flags.Parse(inv.args); r != ParseResult::kOk) return ParseExitStatus(r);
  // Before any thread starts: the environment is not safe to change later.
  if (f.launch.no_proxy) ::setenv("KELVOR_NO_PROXY", "1", 1);

  f.launch.server_url = resolveGatewayURL(f.server, f.launch.config_path);
  const std::string& url = f.launch.server_url;
  if (f.logout) return execLogout(url, f.launch.config_path, inv.out(), inv.err());
  if (f.report) return RunReport(inv, url, f);
  if (f.daemon && !f.bg) return spawnBackgroundDaemon(f.launch, inv.out(), inv.err());
  return RunForeground(inv, url, f);
}

}  // namespace kelvor::cmd
