// The seven fixed help pages of the command line, chosen by topic: the
// general page (which carries the version in its title) and the pages of the
// remote agent, the guardrails, self-update, the OS service, the log viewer
// and restart, and the help command that prints them. The page builders are
// pure functions, safe for concurrent use.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "cmd/command.h"

namespace kelvor::cmd {

// The page for `topic` (exact match): "logs"; "remote", "start", "connect";
// "config"; "update", "upgrade", "self-update"; "service"; "restart". Every
// other topic, the empty one included, gives the general page, whose title
// shows `version_text`.
std::string ClientHelpText(std::string_view topic, std::string_view version_text);

// Writes the page for `topic` with this build's version to `out`.
void PrintClientHelp(std::string_view topic, std::ostream& out);

// `help`, `-h`, `--help`: prints the page for the topic that follows the word
// (none: the general page) on standard output and returns 0.
int RunHelpCmd(const Invocation& inv);

}  // namespace kelvor::cmd
