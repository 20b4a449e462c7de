// The last lines of a log file, read once from its beginning with a bound on
// the length of a line: what `kelvor logs` prints and what the diagnostics
// report samples from the agent log. A line ends at a line feed, a carriage
// return just before it is dropped, and a last line without a line feed
// counts. A plain function, safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelvor::remoteagent::device {

struct LogTail {
  std::vector<std::string> lines;  // the last lines read, oldest first
  int64_t size = 0;                // the read position at the end: the file's size then
  // The open error (its kind tells a missing file), a read error, or "line
  // longer than <max> bytes"; the lines before it are kept.
  base::Error error;
};

// The last `n` lines of `path` (none for `n` 0), each at most `max_line`
// bytes long.
LogTail ReadLastLines(const std::string& path, size_t n, size_t max_line);

}  // namespace kelvor::remoteagent::device
