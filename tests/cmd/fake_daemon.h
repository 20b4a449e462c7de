// A stand-in for the kelvor executable in tests of the daemon spawn, restart
// and self-update: a small shell script that records how it was started
// (its arguments, its standard input, its session) in the file named by
// KELVOR_FAKE_DAEMON_RECORD, writes a line to each output stream, and then
// either exits at once (KELVOR_FAKE_DAEMON_MODE=exit) or stays up for at most
// 60 s: it becomes `sleep` through a link of its own name in ".sleep" beside
// it, so it keeps its PID and its command name and leaves no child behind
// when it is killed. Named like the program the liveness check compares
// with, it passes for a live agent. Test support only.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/procfs.h"
#include "base/spawn.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"

namespace kelvor::cmd::testing {

inline constexpr const char* kFakeDaemonRecordEnv = "KELVOR_FAKE_DAEMON_RECORD";
inline constexpr const char* kFakeDaemonModeEnv = "KELVOR_FAKE_DAEMON_MODE";

// The script's text; `padding` bytes of comment make it as large as asked
// (a release artifact must hold at least 1024 bytes).
inline std::string FakeDaemonScript(size_t padding = 0) {
  std::string s =
      "#!/bin/sh\n"
      // Records only when asked to: a default of /dev/null would make the
      // mv below replace the machine's /dev/null (as root) with this record.
      "rec=\"$KELVOR_FAKE_DAEMON_RECORD\"\n"
      "if [ -n \"$rec\" ]; then {\n"
      "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
      "  printf 'stdin=%s\\n' \"$(readlink /proc/$$/fd/0)\"\n"
      "  set -- $(cat /proc/$$/stat)\n"
      "  printf 'pid=%s\\nsession=%s\\n' \"$1\" \"$6\"\n"
      "} > \"$rec.tmp\" && mv \"$rec.tmp\" \"$rec\"; fi\n"
      "echo \"fake daemon out\"\n"
      "echo \"fake daemon err\" >&2\n"
      "[ \"$KELVOR_FAKE_DAEMON_MODE\" = exit ] && exit 3\n"
      "exec \"${0%/*}/.sleep/${0##*/}\" 60\n";
  if (padding > 0) s += "# " + std::string(padding, 'p') + "\n";
  return s;
}

// The command name that the liveness check of the daemon files expects of
// an agent started from this test program.
inline std::string OwnComm() {
  auto exe = base::paths::Executable();
  EXPECT_TRUE(exe.ok());
  return base::paths::Base(exe.value_or("")).substr(0, base::kProcCommMax);
}

// Makes `exe_dir`/.sleep/`name`, the link to sleep that the script named
// `name` in `exe_dir` becomes.
inline void LinkFakeDaemonSleep(const std::string& exe_dir, const std::string& name) {
  std::filesystem::create_directories(exe_dir + "/.sleep");
  std::error_code ec;
  std::filesystem::remove(exe_dir + "/.sleep/" + name, ec);
  std::filesystem::create_symlink("/bin/sleep", exe_dir + "/.sleep/" + name);
}

// Writes the script as `dir`/bin/`name` (the test program's own command name
// by default), mode 0755, with its sleep link, and returns its path.
inline std::string InstallFakeDaemon(const testutil::TempDir& dir, std::string name = "", size_t padding = 0) {
  if (name.empty()) name = OwnComm();
  const std::string path = dir.Write("bin/" + name, FakeDaemonScript(padding));
  ::chmod(path.c_str(), 0755);
  LinkFakeDaemonSleep(dir.Sub("bin"), name);
  return path;
}

// What the script recorded: its "key=value" lines.
struct FakeDaemonRecord {
  std::vector<std::string> args;
  std::string stdin_target;
  pid_t pid = 0;
  pid_t session = 0;
};

// Waits (bounded) for the record at `path` and reads it.
inline FakeDaemonRecord ReadFakeDaemonRecord(const std::string& path) {
  FakeDaemonRecord r;
  EXPECT_TRUE(testutil::WaitUntil([&] { return ::access(path.c_str(), F_OK) == 0; }, std::chrono::seconds(10)))
      << "the fake daemon wrote no record at " << path;
  const std::string text = testutil::TempDir::ReadAll(path);
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "arg") r.args.emplace_back(value);
    if (key == "stdin") r.stdin_target = std::string(value);
    if (key == "pid") r.pid = static_cast<pid_t>(std::stol(std::string(value)));
    if (key == "session") r.session = static_cast<pid_t>(std::stol(std::string(value)));
  }
  return r;
}

// Ends a fake daemon named `comm` (the test program's own command name by
// default): SIGKILL and a reap when it is an unreaped child of ours; a
// process of another parent only while it still carries that name (so a
// number reused since is never signalled), then a bounded wait until it is
// gone.
inline void KillFakeDaemon(pid_t pid, std::string comm = "") {
  if (pid <= 0) return;
  if (comm.empty()) comm = OwnComm();
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    if (info.si_pid == 0) ::kill(pid, SIGKILL);  // still running
    ::waitpid(pid, nullptr, 0);
    return;
  }
  auto gone = [&] {
    auto st = base::ReadProcStat(pid);
    return !st.ok() || st->state == 'Z' || base::ReadProcComm(pid).value_or("") != comm;
  };
  if (gone()) return;
  ::kill(pid, SIGKILL);
  testutil::WaitUntil(gone, std::chrono::seconds(10));
}

// A stand-in started by the test itself (an agent run by hand), killed and
// reaped when the test ends, however it ends.
class OwnedChild {
 public:
  explicit OwnedChild(std::vector<std::string> argv) {
    base::SpawnOptions so;
    so.argv = std::move(argv);
    so.stdout_mode = so.stderr_mode = base::StdioMode::kNull;
    auto p = base::Process::Spawn(so);
    EXPECT_TRUE(p.ok()) << p.error().text();
    if (p.ok()) proc_ = std::move(p).value();
  }
  ~OwnedChild() {
    if (proc_ && !proc_->exited()) (void)proc_->Signal(SIGKILL);
    if (proc_) proc_->Wait();
  }
  OwnedChild(const OwnedChild&) = delete;
  OwnedChild& operator=(const OwnedChild&) = delete;

  bool ok() const { return proc_ != nullptr; }
  pid_t pid() const { return proc_ ? proc_->pid() : 0; }
  // Whether it is still running (reaping it once it has ended).
  bool running() const { return proc_ && !proc_->TryWait().has_value(); }
  // Waits (bounded) until it carries the command name `comm`.
  bool WaitForComm(const std::string& comm) const {
    return testutil::WaitUntil([&] { return base::ReadProcComm(pid()).value_or("") == comm; },
                               std::chrono::seconds(10));
  }

 private:
  std::unique_ptr<base::Process> proc_;
};

}  // namespace kelvor::cmd::testing
