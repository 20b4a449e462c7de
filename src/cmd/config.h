// The config command: shows and edits the guardrail configuration
// (config.json in the configuration directory) from the command line, by
// the guardrails' own ConfigManager, so a change is checked and saved
// exactly as a tool's change would be. Takes no lock: the configuration is
// last-writer-wins across processes. Used by main on its one thread.
#pragma once

#include <string>

#include "cmd/command.h"

namespace kelvor::cmd {

// `config [subcommand [argument]]`: show (also list, or none), reset,
// allow-dir <dir>, clear-dirs, block-cmd <pattern>, unblock-cmd <pattern>,
// set-shell <shell>, help. Returns 0, 1 when the configuration cannot be
// loaded, a change fails or unblock-cmd names a pattern that is not in the
// list, 2 for an unknown subcommand, a missing argument, or a change given
// more words than it takes (which changes nothing). set-shell warns about a
// shell that cannot be run here, allow-dir about a directory that does not
// exist; both are saved all the same. show and help ignore further words.
int RunConfigCmd(const Invocation& inv);

// What keeps `dir`, an allowed directory, from being reached: "<dir> does
// not exist (<stat error>)", "<dir> is not a directory", or "" when it is a
// directory. The text of allow-dir's warning and of doctor's.
std::string AllowedDirProblem(const std::string& dir);

}  // namespace kelvor::cmd
