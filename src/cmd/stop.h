// The stop command: ends the running agent. When the OS service runs it is
// stopped; otherwise the agent recorded in agent.pid is killed at once (it
// runs no shutdown of its own, so it reports nothing offline). A recorded
// PID is signalled only while it names a live agent of this program (see
// remoteagent/ops/daemon.h). Used by main on its one thread.
#pragma once

#include "cmd/command.h"

namespace kelvor::cmd {

// `stop`: takes no flags; any flag, -h included, prints the flag set's usage
// header on standard error and gives 2; other arguments are ignored. 0 after
// a stop, 1 with the reason on standard error when nothing could be stopped.
int RunStopCmd(const Invocation& inv);

}  // namespace kelvor::cmd
