#include "cmd/local_server.h"

#include <cstdlib>
#include <ostream>

#include "base/defer.h"
#include "base/malloc_tuning.h"
#include "base/orphans.h"
#include "base/rlimit.h"
#include "base/spawn.h"
#include "cmd/signals.h"
#include "localtools/engine.h"
#include "mcp/remote_child.h"
#include "mcp/server.h"
#include "mcp/stdio.h"
#include "protocol/buildinfo.h"

namespace kelvor::cmd {

std::string ConfigDirFromEnv() { return base::Getenv(kConfigDirEnv); }

base::Error ServeLocal(const base::Context& ctx, const LocalServeOptions& opts) {
  auto engine = localtools::NewEngine(opts.config_dir);
  if (!engine.ok()) return engine.error();
  // Requests still running after ctx ends keep the server, and through their
  // handlers the engine, alive until they finish.
  base::Defer close_engine([&e = **engine] { e.Close(); });
  // The remote agent's child does not serve under guardrails other than the
  // user's: its start fails, and the agent answers the calls with why.
  if (const base::Error& bad = (*engine)->Config().LoadError(); opts.child_mode && !bad.ok()) {
    return base::Error::New(bad.text() + "; remote calls are refused until it is fixed");
  }

  auto server = mcp::NewServer(std::string(kServerName), protocol::kBuildVersion, std::string(kServerInstructions));
  (*engine)->RegisterAll(*server);
  server->SetPolicySyncTrusted(opts.child_mode);
  (*engine)->Config().SetRemoteDeviceChild(opts.child_mode);

  base::Error err = mcp::ServeStdio(ctx, server, opts.in_fd, opts.out_fd);
  if (ctx.Done()) return {};
  return err;
}

base::Error RunLocalStdioServer() {
  base::TuneAllocatorForServer(base::kLocalServerAllocator);
  // Read once and taken out of the environment before any thread starts: a
  // command this server runs, and a kelvor started by one, must not find it.
  const bool child = mcp::TakeRemoteDeviceMarker();
  // Many calls at once each hold a few descriptors; a refusal keeps the limit.
  (void)base::RaiseOpenFileLimit();
  // The signals are blocked before the engine or the server start a thread.
  auto watcher = SignalWatcher::Start(/*ignore_interrupt=*/child);
  if (!watcher.ok()) return watcher.error();
  // After the watcher, so that its thread has the signals blocked too.
  base::IdleMemoryReturner give_back;
  // What a command's tree orphans comes to this server, not to init, so
  // that a time-out or the server's end still finds it, and is reaped once
  // it ends; outlives the engine, which ends the commands.
  const base::OrphanAdoption adoption;

  LocalServeOptions opts;
  opts.config_dir = ConfigDirFromEnv();
  opts.child_mode = child;
  base::Error err = ServeLocal((*watcher)->context(), opts);
  (*watcher)->Stop();
  return err;
}

int RunLocalServerCmd(const Invocation& inv) {
  if (!inv.args.empty() && (inv.args[0] == "--help" || inv.args[0] == "-h")) {
    inv.PrintHelp();
    return kExitOK;
  }
  if (base::Error err = inv.io.run_local_server(); !err.ok()) {
    inv.err() << "[kelvor] fatal error: " << err.text() << "\n";
    return kExitFailure;
  }
  return kExitOK;
}

}  // namespace kelvor::cmd
