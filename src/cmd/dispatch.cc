#include "cmd/dispatch.h"

#include <fmt/format.h>

#include <ostream>

#include "base/gofmt.h"
#include "cmd/help.h"
#include "protocol/buildinfo.h"
#include "protocol/version.h"

namespace kelvor::cmd {

namespace {

// Command words whose commands are not part of this build yet. They are
// named in the help pages, so refusing them as unknown would mislead.
constexpr std::string_view kNotBuiltWords[] = {
    "login", "pair",   "logout",  "stop",   "status",  "whoami",  "doctor",      "logs",
    "config", "remote", "start",  "connect", "_offline_sync", "restart", "service", "update",
    "upgrade", "self-update",
};

bool IsNotBuilt(std::string_view word) {
  for (std::string_view w : kNotBuiltWords) {
    if (w == word) return true;
  }
  return false;
}

int RunLocal(const DispatchIO& io) {
  base::Error err = io.run_local_server();
  if (err) {
    io.err << "[kelvor] fatal error: " << err.text() << "\n";
    io.err.flush();
    return kExitFailure;
  }
  return kExitOK;
}

}  // namespace

std::string VersionLine(std::string_view version, std::string_view commit, std::string_view os,
                        std::string_view arch, std::string_view build_time) {
  std::string v = protocol::FormatVersionWithCommit(version, commit);
  if (build_time.empty()) return fmt::format("kelvor version {} ({}/{})\n", v, os, arch);
  return fmt::format("kelvor version {} ({}/{} \u00b7 built {})\n", v, os, arch, build_time);
}

std::string BuildVersionLine() {
  return VersionLine(protocol::kBuildVersion, protocol::kBuildCommit, protocol::kBuildOS,
                     protocol::kBuildArch, protocol::kBuildTime);
}

int Dispatch(const std::vector<std::string>& args, const DispatchIO& io) {
  if (args.empty()) return RunLocal(io);
  const std::string& word = args[0];

  if (word == "mcp" || word == "stdio") {
    if (args.size() >= 2 && (args[1] == "--help" || args[1] == "-h")) {
      PrintClientHelp("mcp", io.out);
      return kExitOK;
    }
    return RunLocal(io);
  }
  if (word == "-h" || word == "--help" || word == "help") {
    PrintClientHelp(args.size() >= 2 ? std::string_view(args[1]) : std::string_view(), io.out);
    return kExitOK;
  }
  if (word == "-v" || word == "--version" || word == "version") {
    io.out << BuildVersionLine();
    io.out.flush();
    return kExitOK;
  }
  if (IsNotBuilt(word)) {
    io.err << fmt::format("kelvor: the {} command is not available in this build\n", base::Quote(word));
    io.err.flush();
    return kExitFailure;
  }
  io.err << fmt::format("kelvor: unknown command {}\nRun 'kelvor --help' for usage.\n", base::Quote(word));
  io.err.flush();
  return kExitUsage;
}

}  // namespace kelvor::cmd
