// The version command: one line naming the build's version and commit, its
// platform and its build time.
#pragma once

#include <string>
#include <string_view>

#include "cmd/command.h"

namespace kelvor::cmd {

// The version line: "kelvor version 0.2.0+abc (linux/amd64 · built <time>)",
// without the " · built" part when the build time is empty. Ends with a line
// feed.
std::string VersionLine(std::string_view version, std::string_view commit, std::string_view os, std::string_view arch,
                        std::string_view build_time);
// The version line of this build.
std::string BuildVersionLine();

// `version`, `-v`, `--version`: prints the build's version line on standard
// output and returns 0; further arguments are ignored.
int RunVersionCmd(const Invocation& inv);

}  // namespace kelvor::cmd
