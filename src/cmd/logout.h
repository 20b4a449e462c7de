// The logout command, and the logout shared with `remote --logout`: a
// running background agent is stopped first, then the device is revoked at
// the gateway and its saved credentials deleted (only when the gateway
// confirms). Used by main on its one thread.
#pragma once

#include <iosfwd>
#include <string_view>

#include "cmd/command.h"

namespace kelvor::cmd {

// `logout [--server url] [--config path]`: execLogout with the resolved
// gateway URL. 2 for a flag error.
int RunLogoutCmd(const Invocation& inv);

// Stops the agent recorded in the default agent.pid, then revokes the
// device saved in `config_path` (the default device.json when empty) at
// `gateway_url`. 0 with "Logged out and revoked device on gateway. Removed
// <path>", or 1 with "Logout failed: <error>" on `err`, or 1 with "Nothing
// to revoke: this computer is not paired (no <path>)." when there is no
// such file.
int execLogout(std::string_view gateway_url, std::string_view config_path, std::ostream& out, std::ostream& err);

}  // namespace kelvor::cmd
