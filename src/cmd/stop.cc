#include "cmd/stop.h"

#include <fmt/format.h>

#include <ostream>

#include "remoteagent/daemon.h"

namespace kelvor::cmd {

int RunStopCmd(const Invocation& inv) {
  FlagSet flags = inv.Flags();
  if (flags.Parse(inv.args) != ParseResult::kOk) return kExitUsage;

  // TODO(service): stop the OS service when it runs, once the service commands land.
  auto stopped = remoteagent::StopDaemon("");
  if (!stopped.ok()) {
    inv.err() << stopped.error().text() << "\n";
    return kExitFailure;
  }
  inv.out() << fmt::format("Stopped background Kelvor daemon (PID {}).\n", *stopped);
  return kExitOK;
}

}  // namespace kelvor::cmd
