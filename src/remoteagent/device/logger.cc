/*
 * Writes agent log lines to a size-capped file and, filtered by level, to a console descriptor
 * with optional ANSI colours. Every AgentLogger sharing a State writes under its one mutex; each
 * public writer takes it, stamps the time once, and passes that stamp to both the file writer and
 * the console writer, so the two copies agree. The file is opened lazily on the first line and
 * renamed to "<path>.1" once the bytes counted reach max_bytes. A logger without state does
 * nothing on any call.
 */
#include "remoteagent/device/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/ascii.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/mutex.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/utf8.h"
#include "remoteagent/device/device_dir.h"

namespace kelvor::remoteagent::device {

namespace {

constexpr size_t kBadgeWidth = 5;
constexpr size_t kToolWidth = 21;

constexpr int kBold = 1;
constexpr int kRed = 31;
constexpr int kGreen = 32;
constexpr int kGrey = 90;

struct BadgeColour {
  std::string_view level;
  int code;
};
constexpr BadgeColour kBadgeColours[] = {
    {"INFO", 36}, {"WARN", 33}, {"CALL", 32}, {"EXEC", 34}, {"DEBUG", 90}, {"ERROR", 31},
};

// Unknown levels get 0, which Ansi treats as no colour.
int BadgeCode(std::string_view level) {
  for (const BadgeColour& b : kBadgeColours) {
    if (b.level == level) return b.code;
  }
  return 0;
}

// Go's %-*s: padded with blanks to `width` characters, never cut.
std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  const size_t n = base::utf8::RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// One event's time, as the file and the console show it.
struct Stamp {
  std::string rfc3339;  // local, whole seconds, with the zone offset
  // Offset 11 skips "YYYY-MM-DDT" and the next 8 characters are hh:mm:ss.
  std::string_view clock() const { return std::string_view(rfc3339).substr(11, 8); }  // hh:mm:ss
};

Stamp Now() { return Stamp{base::FormatRFC3339Local(base::Now())}; }

}  // namespace

struct AgentLogger::State {
  base::Mutex mu;  // serialises the lines; the settings below it are fixed once made
  std::string path;
  base::UniqueFd file GUARDED_BY(mu);
  int64_t written GUARDED_BY(mu) = 0;
  int64_t max_bytes = kDefaultMaxLogBytes;
  int console = -1;
  LogLevel level = kLogNormal;
  bool color = false;
  int pid = 0;

  // ESC [ code m, the text, ESC [0m; the text alone without colour.
  std::string Ansi(int code, std::string_view text) const {
    if (!color || code == 0) return std::string(text);
    return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
  }

  // rename replaces an existing "<path>.1"; its failure is ignored and the count restarts
  // regardless.
  void RotateLocked() REQUIRES(mu) {
    ::rename(path.c_str(), (path + ".1").c_str());
    written = 0;
  }

  void EnsureFileLocked() REQUIRES(mu) {
    // Rotation is checked before each write, so the file can pass max_bytes by at most the last
    // line written.
    if (file.ok() && written >= max_bytes) {
      file.reset();
      RotateLocked();
    }
    if (file.ok()) return;
    struct stat st {};
    written = 0;
    // On reopening, an existing file's size seeds the count so the cap holds across restarts; a
    // file already at the cap is rotated first, and a missing one starts from 0.
    if (::stat(path.c_str(), &st) == 0) {
      if (st.st_size < max_bytes) {
        written = st.st_size;
      } else {
        RotateLocked();
      }
    }
    // If the open fails, `file` stays empty and the next line tries again.
    file.reset(base::OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  }

  void WriteFileLineLocked(const Stamp& t, std::string_view level, std::string_view message) REQUIRES(mu) {
    if (path.empty()) return;
    EnsureFileLocked();
    if (!file.ok()) return;
    const std::string line = fmt::format("{} [{}] [pid={}] {}\n", t.rfc3339, PadRight(level, kBadgeWidth), pid,
                                         base::EscapeTerminalControls(message));
    // A failed write closes the file; the next line reopens it and reads its size afresh.
    if (base::WriteAll(file.get(), line) != 0) {
      file.reset();
      written = 0;
      return;
    }
    written += static_cast<int64_t>(line.size());
  }

  // `message` is already escaped; it may hold this logger's colours.
  void WriteConsoleLineLocked(const Stamp& t, std::string_view badge, std::string_view message) REQUIRES(mu) {
    if (console < 0) return;
    const std::string line = fmt::format("{}  {}  {}\n", Ansi(kGrey, t.clock()),
                                         Ansi(BadgeCode(badge), PadRight(badge, kBadgeWidth)), message);
    base::WriteAll(console, line);
  }

  // WARN and ERROR always reach the console, even at the quiet level.
  bool ShouldPrintConsoleLocked(std::string_view level) const {
    if (level == "WARN" || level == "ERROR") return true;
    if (level == "DEBUG") return this->level >= kLogDebug;
    return this->level >= kLogNormal;
  }
};

// A non-empty NO_COLOR or a TERM of "dumb" in any case disables colour before the descriptor is
// tested; the probe's hooks replace getenv and isatty when set.
bool IsTerminalWriter(int fd, const TerminalProbe& probe) {
  auto env = [&](const char* name) -> std::string {
    if (probe.getenv) return probe.getenv(name);
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
  if (!env("NO_COLOR").empty() || base::LowerASCII(env("TERM")) == "dumb") return false;
  if (fd < 0) return false;
  return probe.isatty ? probe.isatty(fd) : ::isatty(fd) == 1;
}

AgentLogger NewAgentLoggerWithOptions(std::string_view path, int console_fd, LogLevel level, bool color,
                                      int64_t max_bytes) {
  AgentLogger logger;
  logger.state_ = std::make_shared<AgentLogger::State>();
  AgentLogger::State& s = *logger.state_;
  s.path = std::string(base::TrimSpace(path));
  // Without a usable default the path stays empty and only the console copy is written.
  if (s.path.empty()) s.path = DefaultAgentLogPath().value_or("");
  // A directory that cannot be made only means the file cannot be opened:
  // every line then tries again and the console copy still shows.
  if (!s.path.empty()) (void)base::MkdirAll(base::paths::Dir(s.path), 0700);
  // A cap below 1 falls back to the default.
  s.max_bytes = max_bytes < 1 ? kDefaultMaxLogBytes : max_bytes;
  s.console = console_fd;
  s.level = level;
  s.color = color;
  s.pid = static_cast<int>(::getpid());
  return logger;
}

void AgentLogger::Log(std::string_view level, std::string_view message) {
  if (!state_) return;
  // The level is normalised first: " warn " becomes "WARN", and an empty one becomes "INFO".
  std::string lvl = base::EscapeTerminalControls(base::UpperASCII(base::TrimSpace(level)));
  if (lvl.empty()) lvl = "INFO";
  // DEBUG lines below the debug level are dropped before locking, from both the file and the
  // console.
  if (lvl == "DEBUG" && state_->level < kLogDebug) return;
  base::MutexLock hold(state_->mu);
  const Stamp t = Now();
  state_->WriteFileLineLocked(t, lvl, message);
  if (state_->ShouldPrintConsoleLocked(lvl)) {
    state_->WriteConsoleLineLocked(t, lvl, base::EscapeTerminalControls(message));
  }
}

void AgentLogger::FileInfo(std::string_view message) {
  if (!state_) return;
  base::MutexLock hold(state_->mu);
  const Stamp t = Now();
  state_->WriteFileLineLocked(t, "INFO", message);
  // The console copy appears only above the normal level.
  if (state_->level > kLogNormal) state_->WriteConsoleLineLocked(t, "INFO", base::EscapeTerminalControls(message));
}

void AgentLogger::CallStart(std::string_view tool, std::string_view summary) {
  if (!state_) return;
  State& s = *state_;
  base::MutexLock hold(s.mu);
  const Stamp t = Now();
  if (s.level >= kLogDebug) {
    std::string line = fmt::format("remote call started tool={}", tool);
    if (!summary.empty()) line.append(" summary=").append(base::Quote(summary));
    s.WriteFileLineLocked(t, "DEBUG", line);
  }
  // Nothing reaches the console at the quiet level or below.
  if (s.console < 0 || s.level <= kLogQuiet) return;
  const std::string name = s.Ansi(kBold, PadRight(base::EscapeTerminalControls(tool), kToolWidth));
  const std::string marker = s.Ansi(kGrey, "(running\u2026)");
  const std::string message = summary.empty()
                                  ? fmt::format("{} {}", name, marker)
                                  : fmt::format("{} {}  {}", name, base::EscapeTerminalControls(summary), marker);
  s.WriteConsoleLineLocked(t, "EXEC", message);
}

void AgentLogger::CallDone(std::string_view call_id, std::string_view tool, std::string_view summary,
                           int64_t duration_ms, bool is_error, std::string_view error_text) {
  if (!state_) return;
  State& s = *state_;
  base::MutexLock hold(s.mu);
  const Stamp t = Now();
  // The "failed" wording is used only when an error carries text; an error without text reads
  // "completed ... is_error=true".
  std::string line =
      is_error && !error_text.empty()
          ? fmt::format("remote call failed id={} tool={} duration_ms={} is_error=true", call_id, tool, duration_ms)
          : fmt::format("remote call completed id={} tool={} duration_ms={} is_error={}", call_id, tool, duration_ms,
                        is_error);
  if (!summary.empty()) line.append(" summary=").append(base::Quote(summary));
  if (!error_text.empty()) line.append(" err=").append(base::Quote(error_text));
  s.WriteFileLineLocked(t, is_error ? "ERROR" : "INFO", line);

  // Errors reach the console at any level; successes need at least the normal level.
  if (s.console < 0 || (!is_error && s.level < kLogNormal)) return;
  std::string message = PadRight(base::EscapeTerminalControls(tool), kToolWidth);
  if (!summary.empty()) message.append(" ").append(base::EscapeTerminalControls(summary));
  message += fmt::format("  ({} \u00b7 {})", s.Ansi(kGrey, fmt::format("{}ms", duration_ms)),
                         is_error ? s.Ansi(kRed, "err") : s.Ansi(kGreen, "ok"));
  if (is_error && !error_text.empty()) {
    message.append(" \u2014 ").append(s.Ansi(kRed, base::EscapeTerminalControls(error_text)));
  }
  s.WriteConsoleLineLocked(t, is_error ? "ERROR" : "CALL", message);
}

bool AgentLogger::HasConsole() const { return state_ && state_->console >= 0; }

std::string AgentLogger::Path() const { return state_ ? state_->path : std::string(); }

LogLevel AgentLogger::level() const { return state_ ? state_->level : kLogQuiet; }

base::Error AgentLogger::Close() {
  if (!state_) return base::Error();
  base::MutexLock hold(state_->mu);
  if (!state_->file.ok()) return base::Error();
  // The descriptor is taken from the state before closing, so a failed close still leaves nothing
  // held; a later line reopens the file.
  const int fd = state_->file.release();
  if (::close(fd) != 0) return base::Error::FromErrno("close", state_->path, errno);
  return base::Error();
}

}  // namespace kelvor::remoteagent::device
