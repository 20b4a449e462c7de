#include "cmd/stop.h"

#include <fmt/format.h>

#include <ostream>

#include "cmd/service.h"
#include "remoteagent/ops/daemon.h"

namespace kelvor::cmd {

int RunStopCmd(const Invocation& inv) {
  FlagSet flags = inv.Flags();
  if (flags.Parse(inv.args) != ParseResult::kOk) return kExitUsage;

  // A service-run agent would only be started again by the service manager.
  if (isOSServiceActive()) {
    stopOSService();
    inv.out() << "Stopped Kelvor OS service.\n";
    return kExitOK;
  }
  auto stopped = remoteagent::ops::StopDaemon("");
  if (!stopped.ok()) {
    inv.err() << stopped.error().text() << "\n";
    return kExitFailure;
  }
  inv.out() << fmt::format("Stopped background Kelvor daemon (PID {}).\n", *stopped);
  return kExitOK;
}

}  // namespace kelvor::cmd
