// The login command (also `pair`): pairs this machine with the gateway once
// (the agent's whole start-up, then its shutdown), without keeping an agent
// running and without touching agent.pid. Used by main on its one thread.
#pragma once

#include "cmd/command.h"

namespace kelvor::cmd {

// `login [--server url] [--name alias] [--config path] [--no-open]
// [--no-proxy]`. Returns 0 once the device is paired and registered, 1 when
// the agent cannot be made or its start-up fails (within 10 minutes, or at
// an interrupt), 2 for a flag error.
int RunLoginCmd(const Invocation& inv);

}  // namespace kelvor::cmd
