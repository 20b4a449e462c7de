// The command dispatch of the executable: the first argument chooses the
// command word (exact, case-sensitive match), the handler gets the arguments
// after it, and its result is the process's exit status:
//
//   0  success, help output, the version line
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

namespace kelvor::cmd {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The version line: "kelvor version 0.2.0+abc (linux/amd64 · built <time>)",
// without the " · built" part when the build time is empty. Ends with a line
// feed.
std::string VersionLine(std::string_view version, std::string_view commit, std::string_view os,
                        std::string_view arch, std::string_view build_time);
// The version line of this build.
std::string BuildVersionLine();

struct DispatchIO {
  std::ostream& out;
  std::ostream& err;
  // Runs the local MCP server; RunLocalStdioServer in the program.
  std::function<base::Error()> run_local_server;
};

// Runs the command that `args` (the arguments after the program name) names
// and returns the exit status.
int Dispatch(const std::vector<std::string>& args, const DispatchIO& io);

}  // namespace kelvor::cmd
