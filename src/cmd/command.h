// The frame every command of the command line shares: the row of the command
// table that names a command (its word, its aliases, its help topic and its
// handler) and what a handler receives (the arguments after the word, the
// output streams, and the flag set and help page of its command).
//
// A handler returns the process's exit status:
//
//   0  success, help output, the version line, an answered -h
//   1  the command ran and failed
//   2  usage error: unknown command word, flag error, missing argument
//
// Used by main on its one thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/flags.h"

namespace kelvor::cmd {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Where the commands write, and the seams the tests replace.
struct DispatchIO {
  std::ostream& out;
  std::ostream& err;
  // Runs the local MCP server; RunLocalStdioServer in the program.
  std::function<base::Error()> run_local_server;
};

struct Invocation;
using CommandHandler = std::function<int(const Invocation&)>;

// One row of the command table.
struct Command {
  std::string_view word;                  // the command's own word, also its flag set's name
  std::vector<std::string_view> aliases;  // further words that run the same handler
  std::string_view help_topic;            // the page of its usage hook; empty: the set's own usage text
  CommandHandler handler;                 // empty: refused like an unknown word

  // Whether `w` is the word or one of the aliases (exact, case-sensitive).
  bool Names(std::string_view w) const;
};

// One run of a command's handler.
struct Invocation {
  const Command& command;
  std::string_view word;                 // as typed; empty when the program got no argument
  const std::vector<std::string>& args;  // the arguments after the word
  const DispatchIO& io;

  std::ostream& out() const { return io.out; }
  std::ostream& err() const { return io.err; }

  // Prints the help page of the command's topic on standard output.
  void PrintHelp() const;

  // The command's flag set, named after its word. Its usage hook prints the
  // command's help page on standard output, followed there by "Usage of
  // <word>:" and the flags the command defines; a command without a help
  // topic keeps the set's own usage text on standard error. Parse problems
  // go to standard error.
  FlagSet Flags() const;
};

}  // namespace kelvor::cmd
