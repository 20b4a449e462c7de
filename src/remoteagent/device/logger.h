// The remote agent's log: one file, logs/agent.log in the device directory,
// rotated at 5 MiB into a single ".1" backup, plus, in the foreground, a short
// copy on the console (standard output) with a badge, coloured only when
// asked. File lines read "<local RFC 3339 time> [LEVEL] [pid=N] message".
//
// Messages often carry text from the gateway (tool names, summaries, error
// texts), so control characters in them are shown as escapes
// (EscapeTerminalControls) in the file and on the console alike; only the
// logger's own colour sequences reach the console.
//
// AgentLogger is a handle: copies share one logger, and a default-made
// handle is the absent logger, on which every operation does nothing. All
// operations are safe for concurrent use; each holds the logger's mutex for
// its whole output, so lines never interleave and the file and console
// copies of an event carry the same time. The logger calls nothing back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace kelvor::remoteagent::device {

// Verbosity: quiet shows only warnings and errors on the console; debug
// writes DEBUG lines at all and shows more.
using LogLevel = int;
inline constexpr LogLevel kLogQuiet = 0;
inline constexpr LogLevel kLogNormal = 1;
inline constexpr LogLevel kLogDebug = 2;

inline constexpr int64_t kDefaultMaxLogBytes = 5 * 1024 * 1024;

// The outside facts behind IsTerminalWriter; null members mean the process
// environment and isatty(3).
struct TerminalProbe {
  std::function<std::string(const char*)> getenv;
  std::function<bool(int)> isatty;
};

// Whether colour may be written to `fd`: false when NO_COLOR is non-empty or
// TERM is "dumb" in any case; otherwise whether `fd` is an open terminal.
bool IsTerminalWriter(int fd, const TerminalProbe& probe = {});

class AgentLogger {
 public:
  AgentLogger() = default;  // the absent logger

  // One line at `level` (trimmed and upper-cased; empty is INFO). DEBUG is
  // dropped below debug level. The console shows WARN and ERROR always,
  // DEBUG at debug level and anything else from normal level on.
  void Log(std::string_view level, std::string_view message);
  template <class... A>
  void Logf(std::string_view level, fmt::format_string<A...> format, A&&... args) {
    if (state_) Log(level, fmt::format(format, std::forward<A>(args)...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> format, A&&... args) {
    Logf("INFO", format, std::forward<A>(args)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> format, A&&... args) {
    Logf("WARN", format, std::forward<A>(args)...);
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> format, A&&... args) {
    if (state_ && level() >= kLogDebug) Logf("DEBUG", format, std::forward<A>(args)...);
  }
  // An INFO line for the file that reaches the console only at debug level.
  void FileInfo(std::string_view message);
  template <class... A>
  void FileInfof(fmt::format_string<A...> format, A&&... args) {
    if (state_) FileInfo(fmt::format(format, std::forward<A>(args)...));
  }

  // The start of a long-running remote call: a DEBUG file line at debug
  // level, and an EXEC console line unless quiet.
  void CallStart(std::string_view tool, std::string_view summary);
  // The end of a remote call: an INFO (ERROR with `is_error`) file line, and
  // a CALL console line unless quiet, or an ERROR one always.
  void CallDone(std::string_view call_id, std::string_view tool, std::string_view summary, int64_t duration_ms,
                bool is_error, std::string_view error_text);

  // Whether console output is on; false for the absent logger.
  bool HasConsole() const;
  // The log file's path; "" for the absent logger or when no file is kept.
  std::string Path() const;
  LogLevel level() const;
  // Closes the file and returns the close error; the next line reopens it.
  base::Error Close();

 private:
  struct State;
  friend AgentLogger NewAgentLoggerWithOptions(std::string_view, int, LogLevel, bool, int64_t);
  std::shared_ptr<State> state_;
};

// A logger writing to `path` (trimmed; empty means DefaultAgentLogPath, and
// no file when that cannot be found), whose directory is created (0700) now
// and whose file is opened by the first line. `console_fd` is where console
// lines go (not owned; -1 for none); `color` wraps their pieces in ANSI
// colours; a `max_bytes` below 1 means kDefaultMaxLogBytes.
AgentLogger NewAgentLoggerWithOptions(std::string_view path, int console_fd, LogLevel level, bool color,
                                      int64_t max_bytes);

}  // namespace kelvor::remoteagent::device
