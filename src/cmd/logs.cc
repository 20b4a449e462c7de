/*
 * Picks the target file (the --file path, the tool history through its configuration manager, or
 * the default agent log). It then either clears that file or prints its last lines escaped for the
 * terminal. With -f it polls: a byte offset starts at the size the tail reader saw, and each turn
 * reads what lies past it in 64 KiB chunks through FollowWriter. FollowWriter holds back a
 * trailing carriage return or a cut UTF-8 character between reads. A file that shrinks resets the
 * offset to zero.
 */
#include "cmd/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <thread>

#include "base/file.h"
#include "base/spawn.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cmd/local_server.h"
#include "localtools/guard/config.h"
#include "remoteagent/device/device_dir.h"
#include "remoteagent/device/log_tail.h"

namespace kelvor::cmd {

namespace {

constexpr int64_t kDefaultLines = 60;
// Bytes per read while following; one turn keeps reading until a read returns nothing.
constexpr size_t kFollowChunk = 64 * 1024;

// Writes followed bytes as lines, made safe for the terminal: a carriage
// return before a line feed is dropped, and a last carriage return or a
// character cut by the end of a read waits for the bytes after it.
class FollowWriter {
 public:
  explicit FollowWriter(std::ostream& out) : out_(out) {}

  // Example: pending "ab" plus "c\r\nd\r" writes "abc\n" and "d", and keeps "\r" for the next
  // call, whose first byte may be its line feed.
  void Write(std::string_view data) {
    pending_.append(data);
    std::string_view rest(pending_);
    std::string text;
    // Each complete line loses one trailing carriage return and is escaped on its own.
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      text += base::EscapeTerminalControls(line);
      text += '\n';
    }
    size_t keep = 0;
    if (!rest.empty() && rest.back() == '\r') {
      keep = 1;
    } else {
      // Otherwise, the bytes of a character left unfinished at the end of the data, possibly none.
      keep = base::utf8::CutShortSuffix(rest);
    }
    text += base::EscapeTerminalControls(rest.substr(0, rest.size() - keep));
    // Built as a new string before the assignment, because rest still views pending_'s buffer.
    pending_ = std::string(rest.substr(rest.size() - keep));
    out_ << text;
    out_.flush();
  }

  // Writes what was held back (the file it came from is gone).
  void Flush() {
    out_ << base::EscapeTerminalControls(pending_);
    out_.flush();
    pending_.clear();
  }

 private:
  std::ostream& out_;
  std::string pending_;
};

// Reads what `path` gained past `*offset` and writes it; nothing when the
// file cannot be examined or opened this turn.
void FollowTurn(const std::string& path, int64_t* offset, FollowWriter& writer) {
  auto st = base::Stat(path);
  if (!st.ok()) return;
  if (st->st_size < *offset) {  // truncated, rotated or replaced
    // Held-back bytes belong to the old content, so they are written before reading restarts at
    // offset 0.
    writer.Flush();
    *offset = 0;
  }
  if (st->st_size == *offset) return;
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO.
  auto fd = base::Open(path, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return;
  // A failed seek ends the turn with the offset unchanged, so the next poll tries again.
  if (::lseek(fd->get(), *offset, SEEK_SET) < 0) return;
  std::string chunk(kFollowChunk, '\0');
  for (;;) {
    const ssize_t got = base::ReadRetry(fd->get(), chunk.data(), chunk.size());
    // End of file or a read error ends the turn; bytes appended while reading are taken in the
    // same loop.
    if (got <= 0) break;
    *offset += got;
    writer.Write(std::string_view(chunk.data(), static_cast<size_t>(got)));
  }
}

// The file the command works on, or the printed failure; with the
// configuration that owns it when it is the tool history, whose rule on
// links the clear keeps.
struct Target {
  std::string path;
  // Non-null only for the tool history; the clear then goes through ClearHistory instead of
  // Truncate.
  std::unique_ptr<localtools::guard::ConfigManager> history;
};

base::Result<Target> TargetFile(const std::string& file, bool tool_history) {
  // An explicit --file wins over --tool-history.
  if (!file.empty()) return Target{file, nullptr};
  if (tool_history) {
    auto mgr = localtools::guard::NewConfigManager(ConfigDirFromEnv());
    if (!mgr.ok()) return base::Error::Wrap("Cannot resolve tool history path", mgr.error());
    std::string path = (*mgr)->HistoryPath();
    return Target{std::move(path), std::move(mgr).value()};
  }
  auto log = remoteagent::device::DefaultAgentLogPath();
  if (!log.ok()) return base::Error::Wrap("Cannot resolve agent log path", log.error());
  return Target{*log, nullptr};
}

int ClearFile(const Invocation& inv, const std::string& path, const base::Error& err) {
  // A missing file counts as already cleared.
  if (!err.ok() && !err.IsNotExist()) {
    inv.err() << fmt::format("Failed to clear {}: {}\n", path, err.text());
    return kExitFailure;
  }
  inv.out() << fmt::format("Cleared log file: {}\n", path);
  return kExitOK;
}

base::Error Truncate(const std::string& path) {
  // O_CREAT makes clearing a missing file leave an empty one with mode 0600, before the umask.
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  return fd.ok() ? base::Error() : fd.error();
}

}  // namespace

LastLines readLastNLines(const std::string& path, int64_t n) {
  remoteagent::device::LogTail tail =
      remoteagent::device::ReadLastLines(path, static_cast<size_t>(n < 1 ? kDefaultLines : n), kMaxLogLineBytes);
  return {std::move(tail.lines), tail.size, tail.error};
}

// The default FollowOptions poll every 400 ms and have no stop, so -f runs until the process is
// stopped.
int RunLogsCmd(const Invocation& inv) { return internal::RunLogsCmd(inv, {}); }

namespace internal {

int RunLogsCmd(const Invocation& inv, const FollowOptions& follow) {
  int64_t lines = kDefaultLines;
  bool follow_flag = false, tool_history = false, clear = false;
  std::string file;
  FlagSet flags = inv.Flags();
  flags.Int(&lines, "n", kDefaultLines, "Number of recent log lines to print");
  flags.Bool(&follow_flag, "f", false, "Follow live log output");
  flags.String(&file, "file", "", "Custom log file path");
  flags.Bool(&tool_history, "tool-history", false,
             "Inspect local MCP tool execution history (~/.kelvor/tool-history.jsonl)");
  flags.Bool(&clear, "clear", false, "Truncate the target log file");
  if (ParseResult r = flags.Parse(inv.args); r != ParseResult::kOk) return ParseExitStatus(r);

  auto target = TargetFile(file, tool_history);
  if (!target.ok()) {
    inv.err() << target.error().text() << "\n";
    return kExitFailure;
  }
  const std::string& path = target->path;
  if (clear) return ClearFile(inv, path, target->history ? target->history->ClearHistory() : Truncate(path));

  LastLines read = readLastNLines(path, lines);
  // Following starts at the size the tail reader saw, so the lines printed below are not printed a
  // second time.
  int64_t offset = read.size;
  // A missing file is no error: without -f the command ends with 0, and with -f the file is
  // awaited from offset 0.
  if (!read.error.ok() && read.error.IsNotExist()) {
    inv.out() << fmt::format("No log entries yet at {}\n", path);
    if (!follow_flag) return kExitOK;
    offset = 0;
  } else if (!read.error.ok()) {
    inv.err() << fmt::format("Failed to read {}: {}\n", path, read.error.text());
    return kExitFailure;
  }
  std::string text;
  for (const std::string& line : read.lines) {
    text += base::EscapeTerminalControls(line);
    text += '\n';
  }
  inv.out() << text;
  if (!follow_flag) return kExitOK;

  // The banner goes to standard error, so standard output carries only the file's content.
  inv.err() << fmt::format("--- Following {} (Ctrl+C to stop) ---\n", path);
  inv.out().flush();
  inv.err().flush();
  FollowWriter writer(inv.out());
  // stop is asked before each wait; when it is empty the loop has no exit.
  while (!(follow.stop && follow.stop())) {
    std::this_thread::sleep_for(follow.poll);
    FollowTurn(path, &offset, writer);
  }
  return kExitOK;
}

}  // namespace internal

}  // namespace kelvor::cmd
