// The hidden `_offline_sync` command: the child the agent runs at shutdown
// to report the device offline. It takes the gateway origin, the device id
// and the device.json path as arguments and the access and refresh tokens
// on its standard input, one per line, so that no token ever appears on a
// command line. Used by main on its one thread.
#pragma once

#include <cstddef>

#include "cmd/command.h"

namespace kelvor::cmd {

// The most bytes read from standard input.
inline constexpr size_t kOfflineSyncInputLimit = 64 * 1024;

// `_offline_sync <origin> <device id> [<device.json>]` with the tokens on
// standard input. 0 once the gateway took the report; 1, silently, for
// fewer than two arguments or no access token; 4 with "offline sync
// failed: <error>" on standard error when the origin is refused or the
// report failed.
int RunOfflineSyncCmd(const Invocation& inv);

}  // namespace kelvor::cmd
