/*
 * Builds the one-line version string from the version joined with its commit by
 * protocol::FormatVersionWithCommit, the platform as os/arch, and a build-time part only when one
 * is set.
 */
#include "cmd/version.h"

#include <fmt/format.h>

#include <ostream>

#include "protocol/buildinfo.h"
#include "protocol/version.h"

namespace kelvor::cmd {

std::string VersionLine(std::string_view version, std::string_view commit, std::string_view os, std::string_view arch,
                        std::string_view build_time) {
  std::string v = protocol::FormatVersionWithCommit(version, commit);
  // With an empty build time the line is just "kelvor version <v> (<os>/<arch>)" plus the line
  // feed.
  if (build_time.empty()) return fmt::format("kelvor version {} ({}/{})\n", v, os, arch);
  return fmt::format("kelvor version {} ({}/{} \u00b7 built {})\n", v, os, arch, build_time);
}

std::string BuildVersionLine() {
  return VersionLine(protocol::kBuildVersion, protocol::kBuildCommit, protocol::kBuildOS, protocol::kBuildArch,
                     protocol::kBuildTime);
}

int RunVersionCmd(const Invocation& inv) {
  inv.out() << BuildVersionLine();
  return kExitOK;
}

}  // namespace kelvor::cmd
