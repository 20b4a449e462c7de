// The command dispatch of the executable: the first argument chooses a row of
// the command table by its word or an alias (exact, case-sensitive match),
// the row's handler gets the arguments after the word, and its result is the
// process's exit status (see cmd/command.h). Without an argument the first
// row, the local server, runs.
//
// A later command is added as one row of Commands() (commands.cc) and one
// src/cmd/<command>.cc holding its handler. Used by main on its one thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "cmd/command.h"

namespace kelvor::cmd {

// The command table: the local server first, then the help and version words
// and every other command word, each row with its handler.
std::span<const Command> Commands();

// The row naming `word`, or nullptr.
const Command* FindCommand(std::span<const Command> table, std::string_view word);

// Runs the command that `args` (the arguments after the program name) names
// in `table` and returns the exit status. An unknown word (or a row without
// a handler) gives "kelvor: unknown command %q" and the usage hint on
// standard error and 2.
int Dispatch(std::span<const Command> table, const std::vector<std::string>& args, const DispatchIO& io);
// The same with Commands().
int Dispatch(const std::vector<std::string>& args, const DispatchIO& io);

}  // namespace kelvor::cmd
