// The logs command: prints the last lines of the agent log (or of the tool
// history, or of any file), follows it as it grows, or truncates it. What it
// prints has control characters made harmless (EscapeTerminalControls), as
// log lines carry text from the gateway and from tools. Used by main on its
// one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/command.h"

namespace kelvor::cmd {

// The longest line the reader takes.
inline constexpr size_t kMaxLogLineBytes = 2 * 1024 * 1024;

// `logs [-n N] [-f] [--file path] [--tool-history] [--clear]`. Returns 0, 1
// when the file cannot be read or cleared (or a line is over 2 MiB), 2 for
// a flag error. With -f it does not return.
int RunLogsCmd(const Invocation& inv);

struct LastLines {
  std::vector<std::string> lines;
  int64_t size = 0;  // the file's size after reading
  base::Error error;
};
// The last `n` lines of `path` (60 when `n` is below 1); the reader's error
// (the open error, or a line over kMaxLogLineBytes) with the lines kept
// before it.
LastLines readLastNLines(const std::string& path, int64_t n);

namespace internal {

// How -f follows, for tests.
struct FollowOptions {
  std::chrono::milliseconds poll{400};
  // Asked before each wait; true ends the loop. Empty: follow until the
  // process is stopped.
  std::function<bool()> stop;
};

int RunLogsCmd(const Invocation& inv, const FollowOptions& follow);

}  // namespace internal

}  // namespace kelvor::cmd
