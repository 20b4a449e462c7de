/*
 * Matches a row's word or aliases, and builds an invocation's help page and flag set from the
 * row's help topic.
 */
#include "cmd/command.h"

#include <algorithm>

#include "cmd/help.h"

namespace kelvor::cmd {

bool Command::Names(std::string_view w) const {
  return w == word || std::find(aliases.begin(), aliases.end(), w) != aliases.end();
}

void Invocation::PrintHelp() const { PrintClientHelp(command.help_topic, io.out); }

FlagSet Invocation::Flags() const {
  // Without a topic the set keeps its own usage text, written to standard error.
  if (command.help_topic.empty()) return FlagSet(std::string(command.word), io.err);
  return FlagSet(
      std::string(command.word), io.err, [topic = command.help_topic, &out = io.out] { PrintClientHelp(topic, out); },
      &io.out);
}

}  // namespace kelvor::cmd
