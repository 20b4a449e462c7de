// The two rules the local guardrails apply before anything runs: which
// environment variables a caller may not set for a command, and whether a
// command line matches one blocked pattern of the configuration.
//
// Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace kelvor::protocol {

// True when `name` (trimmed, compared without regard to case) is a hook
// variable of the program loader, a shell or a language runtime, such as
// LD_PRELOAD, BASH_ENV or any BASH_FUNC_ name. False for an empty name.
bool IsDangerousExecEnvKey(std::string_view name);

// True when `command` matches the blocked `pattern`. Both are trimmed and
// lower-cased; a blank command or pattern never matches. The bare pattern
// "format" stands for a drive-format command (format followed by a drive
// letter, /fs: or /q). Any other pattern matches by plain containment, first
// as written, then with runs of white space collapsed to one blank, then with
// inline quotes and letter-escaping backslashes removed from the command.
bool MatchesBlockedCommand(std::string_view command, std::string_view pattern);

// A command prepared once for matching against many patterns (a long
// standard input against every blocked pattern): Matches gives
// MatchesBlockedCommand's answer for each. Keeps a view of `command`, which
// must outlive it.
class BlockedCommandText {
 public:
  explicit BlockedCommandText(std::string_view command);
  bool Matches(std::string_view pattern) const;

 private:
  std::string_view command_;  // as received, for the drive-format rule
  std::string lower_;         // trimmed and lower-cased
  std::string collapsed_;     // lower_ with runs of white space collapsed
  std::string stripped_;      // collapsed_ made from lower_ without inline quotes
};

// `text` without ' and " characters and without each backslash that
// precedes a lower-case ASCII letter; every other character is kept.
std::string stripInlineShellQuotes(std::string_view text);

}  // namespace kelvor::protocol
