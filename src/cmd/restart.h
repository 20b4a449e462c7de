// The restart command: restarts the OS service when it runs, otherwise stops
// a recorded agent and starts the background daemon again with the settings
// daemon.json saved at its last launch (so `restart` with nothing running
// starts a daemon). The respawn also serves the restart after a self-update.
// Used on the command's one thread.
#pragma once

#include <iosfwd>
#include <string>

#include "base/error.h"
#include "cmd/command.h"

namespace kelvor::cmd {

// `restart [--server url] [--no-proxy]`: 0 on success, 1 when the restart or
// the spawn failed, 2 for a flag error.
int RunRestartCmd(const Invocation& inv);

// Starts the background daemon from `exe` with the settings of daemon.json
// (its gateway, or the resolved one when it saved none), or, without saved
// settings, with the resolved gateway, KELVOR_DEVICE_NAME and the
// environment's proxy switch; the spawn's exit status.
int respawnSavedDaemonWithBinary(const std::string& exe, std::ostream& out, std::ostream& err);

namespace internal {

// RunRestartCmd with the program path given (the test's stand-in daemon).
int RunRestartCmd(const Invocation& inv, const base::Result<std::string>& exe);

}  // namespace internal

}  // namespace kelvor::cmd
