// The remote command (also `start` and `connect`): turns this machine into
// a paired device of the gateway, in the foreground until a signal or as a
// background daemon, keeping one agent per device directory through
// agent.pid. Its one-shot branches revoke the device (--logout) or write a
// diagnostics report (--report). Used by main on its one thread; the
// foreground agent starts its own threads only after the signal watcher.
#pragma once

#include <memory>
#include <string>

#include "cmd/command.h"
#include "remoteagent/agent.h"

namespace kelvor::cmd {

// `remote [flags]`. Returns 0 after a foreground run that ended in a
// shutdown, a started (or already running) daemon, a logout or a report;
// 1 when another agent runs, the agent cannot be made or fails to start,
// or a branch fails; 2 for a flag error.
int RunRemoteCmd(const Invocation& inv);

// The agent of a command (remote, login), its messages on the invocation's
// streams; null, with "Configuration error: <error>" on its standard
// error, when NewAgent refuses the options.
std::shared_ptr<remoteagent::Agent> NewCommandAgent(const Invocation& inv, remoteagent::Options opts);

// The start banner: a blank line and the program's name in large letters,
// six lines, the last followed by "  Remote Tunnel".
std::string RemoteBanner();

}  // namespace kelvor::cmd
