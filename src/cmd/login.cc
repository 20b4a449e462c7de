/*
 * Pairs this machine in one run: it parses the flags, refuses while an agent is recorded running,
 * then runs a pairing-only agent start-up under the signal watcher's context with a ten-minute
 * cap. After a successful start it reads the device id, shuts the agent down and prints the next
 * commands. The flag parsing and the proxy variable come before the watcher starts its thread.
 */
#include "cmd/login.h"

#include <stdlib.h>

#include <fmt/format.h>

#include <chrono>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/spawn.h"
#include "cmd/daemon_spawn.h"
#include "cmd/gateway_url.h"
#include "cmd/remote.h"
#include "cmd/signals.h"
#include "http/proxy.h"
#include "remoteagent/agent.h"

namespace kelvor::cmd {

namespace {

// The cap on the agent's whole start-up; a pairing still unfinished after 600 seconds makes Start
// return with the context's error.
constexpr auto kLoginTimeout = std::chrono::seconds(600);

}  // namespace

int RunLoginCmd(const Invocation& inv) {
  std::string server, name, config;
  bool no_open = false, no_proxy = false;
  FlagSet flags = inv.Flags();
  flags.String(&server, "server", defaultGatewayURL(), "Kelvor Remote MCP Gateway URL");
  flags.String(&name, "name", base::Getenv("KELVOR_DEVICE_NAME"), "Custom display name for this machine");
  flags.String(&config, "config", "", "Custom path to device.json");
  flags.Bool(&no_open, "no-open", false, "Do not auto-open browser");
  flags.Bool(&no_proxy, "no-proxy", false, "Bypass HTTP_PROXY/HTTPS_PROXY when connecting to gateway");
  if (ParseResult r = flags.Parse(inv.args); r != ParseResult::kOk) return ParseExitStatus(r);
  // Before any thread starts: the environment is not safe to change later.
  if (no_proxy) ::setenv("KELVOR_NO_PROXY", "1", 1);
  // A login would take the running agent's tunnel over, and report the
  // device offline when it ends.
  if (const pid_t running = RecordedAgentPID(); running != 0) {
    inv.err() << fmt::format("Error: a Kelvor tunnel is running on this device (PID {}).\n", running)
              << "  Run 'kelvor stop' first, then 'kelvor login' again.\n";
    return kExitFailure;
  }

  // An interrupt while pairing ends the start-up, which stops the child.
  auto watcher = SignalWatcher::Start(/*ignore_interrupt=*/false);
  if (!watcher.ok()) {
    inv.err() << "Login failed: " << watcher.error().text() << "\n";
    return kExitFailure;
  }

  remoteagent::Options opts;
  opts.ServerURL = server;
  opts.DeviceName = name;
  opts.ConfigPath = config;
  opts.AutoOpen = !no_open;
  // Either the flag or http::IsNoProxyEnabled() turns the proxy off for the agent.
  opts.NoProxy = no_proxy || http::IsNoProxyEnabled();
  opts.PersistSession = true;
  opts.setup.pairing_only = true;
  std::shared_ptr<remoteagent::Agent> agent = NewCommandAgent(inv, std::move(opts));
  if (!agent) return kExitFailure;

  // The timeout context derives from the watcher's, so either an interrupt or the 600 seconds ends
  // Start, whichever comes first.
  base::ScopedContext ctx = base::Context::WithTimeout((*watcher)->context(), kLoginTimeout);
  base::Error err = agent->Start(ctx);
  // Releases the timeout context at once, before the result is looked at.
  ctx.Cancel();
  if (!err.ok()) {
    inv.err() << "Login failed: " << err.text() << "\n";
    return kExitFailure;
  }
  // Taken only after a successful start, and before Shutdown.
  const std::string device_id = agent->DeviceID();
  agent->Shutdown();
  inv.out() << fmt::format("\nAuthentication & cryptographic key pinning complete (Device ID: {}).\n", device_id)
            << "  Start foreground tunnel:  kelvor remote\n"
            << "  Start background daemon:  kelvor remote --daemon\n";
  return kExitOK;
}

}  // namespace kelvor::cmd
