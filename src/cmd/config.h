// The config command: shows and edits the guardrail configuration
// (config.json in the configuration directory) from the command line, by
// the guardrails' own ConfigManager, so a change is checked and saved
// exactly as a tool's change would be. Takes no lock: the configuration is
// last-writer-wins across processes. Used by main on its one thread.
#pragma once

#include "cmd/command.h"

namespace kelvor::cmd {

// `config [subcommand [argument]]`: show (also list, or none), reset,
// allow-dir <dir>, clear-dirs, block-cmd <pattern>, unblock-cmd <pattern>,
// set-shell <shell>, help. Returns 0, 1 when the configuration cannot be
// loaded or a change fails, 2 for an unknown subcommand or a missing
// argument. Further arguments are ignored.
int RunConfigCmd(const Invocation& inv);

}  // namespace kelvor::cmd
