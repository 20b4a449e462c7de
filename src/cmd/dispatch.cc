/*
 * Picks the row the first argument names, the first matching row in table order winning, runs its
 * handler on the remaining arguments, and flushes both streams before returning the status.
 */
#include "cmd/dispatch.h"

#include <fmt/format.h>

#include <ostream>

#include "base/gofmt.h"

namespace kelvor::cmd {

const Command* FindCommand(std::span<const Command> table, std::string_view word) {
  for (const Command& c : table) {
    if (c.Names(word)) return &c;
  }
  return nullptr;
}

int Dispatch(std::span<const Command> table, const std::vector<std::string>& args, const DispatchIO& io) {
  const std::string_view word = args.empty() ? std::string_view() : std::string_view(args[0]);
  // Without arguments the first row runs with an empty word, so the table needs at least one row.
  const Command* command = args.empty() ? &table.front() : FindCommand(table, word);
  int status;
  if (command == nullptr || !command->handler) {
    io.err << fmt::format("kelvor: unknown command {}\nRun 'kelvor --help' for usage.\n", base::Quote(word));
    status = kExitUsage;
  } else {
    const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    status = command->handler(Invocation{*command, word, rest, io});
  }
  // Both streams are flushed on every path.
  io.out.flush();
  io.err.flush();
  return status;
}

int Dispatch(const std::vector<std::string>& args, const DispatchIO& io) { return Dispatch(Commands(), args, io); }

}  // namespace kelvor::cmd
