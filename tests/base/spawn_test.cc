/*
 * Tests Process::Spawn, RunCapture, LookPath and the environment helpers by running real programs
 * and reading their output, exit status and /proc entries. Cmd builds SpawnOptions in chained
 * calls, TempDir supplies scratch files and removes them through RunCapture itself, and MustRun
 * and MustSpawn record a failure but still return an empty output or null so each test decides
 * whether to stop. Many checks compare error and status texts word for word, so any change to
 * their wording surfaces here. Tests that start long sleeps either kill and reap them or check
 * that a deadline ended them.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/orphans.h"
#include "base/paths.h"
#include "base/procfs.h"
#include "testutil/wait.h"

namespace kelvor::base {
namespace {

using namespace std::chrono_literals;

// Bound on how long a deadline-driven kill may take to end a run and its background child, far
// above the 200ms deadline it is measured against.
constexpr auto kPrompt = 10s;

// SpawnOptions built step by step: Cmd({"/bin/sh", "-c", "x"}).Dir("/tmp").
struct Cmd : SpawnOptions {
  // Only argv is set; every other field keeps its SpawnOptions default until a setter below
  // changes it.
  Cmd(std::vector<std::string> args) { argv = std::move(args); }  // NOLINT
  // Each setter returns *this so calls chain on the temporary, and the finished Cmd is passed
  // wherever SpawnOptions is wanted.
  Cmd& Dir(std::string d) {
    dir = std::move(d);
    return *this;
  }
  Cmd& Env(std::vector<std::string> e) {
    env = std::move(e);
    return *this;
  }
  Cmd& PipeStdin() {
    stdin_mode = StdioMode::kPipe;
    return *this;
  }
  Cmd& Quiet() {
    stdout_mode = stderr_mode = StdioMode::kNull;
    return *this;
  }
  Cmd& MergeStderr() {
    stderr_to_stdout = true;
    return *this;
  }
  // Spawn otherwise gives the child a session of its own; this keeps it in the test's process
  // group.
  Cmd& SameSession() {
    new_session = false;
    return *this;
  }
};

// A temporary directory removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = paths::Join({paths::TempDir(), "kelvor-spawn-XXXXXX"});
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp replaces the six X characters in place, so it needs a writable NUL-terminated copy;
    // on failure path_ stays empty, which tests check and the destructor takes as nothing to
    // remove.
    char* made = mkdtemp(buf.data());
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    // Removal goes through RunCapture with a default Context and its result is discarded.
    if (!path_.empty()) (void)RunCapture(Context(), Cmd({"/bin/rm", "-rf", path_}));
  }
  const std::string& path() const { return path_; }
  // Neither the write nor chmod is checked; a failure shows later as a wrong test result. Returns
  // the full path.
  std::string File(const std::string& name, const std::string& content, mode_t mode) const {
    std::string p = paths::Join({path_, name});
    std::ofstream(p) << content;
    chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

// A failed run yields a default RunOutput, so later expectations fail on its empty fields instead
// of dereferencing an error.
RunOutput MustRun(const SpawnOptions& opts, const Context& ctx = Context()) {
  Result<RunOutput> r = RunCapture(ctx, opts);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : RunOutput{};
}

// Returns null on failure; callers follow with ASSERT_NE before using it.
std::unique_ptr<Process> MustSpawn(const SpawnOptions& opts) {
  Result<std::unique_ptr<Process>> p = Process::Spawn(opts);
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? std::move(p.value()) : nullptr;
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::string ProcStatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test for "Name:".
    if (line.rfind(name + ":", 0) == 0) {
      // Skips the spaces and tabs after the colon: "State:\tS (sleeping)" yields "S (sleeping)".
      size_t v = line.find_first_not_of(" \t", name.size() + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
  }
  // Distinguishes an absent file or field from an empty value.
  return "<missing>";
}

// True when pid no longer runs: gone, or a zombie left to another parent.
bool ProcessGone(pid_t pid) {
  std::string state = ProcStatusField(pid, "State");
  // A reaped process has no status file; a zombie's State begins with Z.
  return state == "<missing>" || state.rfind("Z", 0) == 0;
}

TEST(SpawnTest, ExitTextsMatchGo) {
  struct Case {
    ExitStatus st;
    const char* want;
  };
  // ExitStatus holds an exit code with signal 0, or -1 with the signal number; signal 64 has no
  // name of its own, so its text falls back to the number.
  const Case cases[] = {
      {{0, 0}, "exit status 0"},
      {{1, 0}, "exit status 1"},
      {{255, 0}, "exit status 255"},
      {{-1, SIGKILL}, "signal: killed"},
      {{-1, SIGTERM}, "signal: terminated"},
      {{-1, SIGINT}, "signal: interrupt"},
      {{-1, SIGSEGV}, "signal: segmentation fault"},
      {{-1, 64}, "signal: signal 64"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.st.String(), c.want);
  EXPECT_TRUE((ExitStatus{0, 0}.success()));
  EXPECT_FALSE((ExitStatus{-1, SIGKILL}.success()));

  const std::pair<int, const char*> names[] = {
      {SIGHUP, "hangup"},
      {SIGQUIT, "quit"},
      {SIGABRT, "aborted"},
      {SIGPIPE, "broken pipe"},
      {SIGUSR1, "user defined signal 1"},
      {SIGUSR2, "user defined signal 2"},
      {SIGALRM, "alarm clock"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGCHLD, "child exited"},
  };
  for (auto [sig, name] : names) EXPECT_EQ(SignalName(sig), name) << "signal " << sig;
}

TEST(SpawnTest, WaitReportsExitCodesAndSignals) {
  struct Case {
    const char* script;
    const char* want;
  };
  const Case cases[] = {
      {"exit 0", "exit status 0"},
      {"exit 3", "exit status 3"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
  };
  for (const Case& c : cases) {
    RunOutput out = MustRun(Cmd({"/bin/sh", "-c", c.script}));
    EXPECT_EQ(out.status.String(), c.want) << c.script;
  }
}

TEST(SpawnTest, CapturesLargeStdoutAndStderrWithoutDeadlock) {
  // stderr fills first: a reader that drained stdout to its end before
  // looking at stderr would block forever here.
  RunOutput out = MustRun(Cmd({"/bin/sh", "-c",
                               "head -c 2097152 /dev/zero | tr '\\0' e >&2; "
                               "head -c 3145728 /dev/zero | tr '\\0' o"}));
  EXPECT_TRUE(out.status.success()) << out.status.String();
  // 2097152 and 3145728 are 2 MiB and 3 MiB, far past a pipe's buffer; find_first_not_of returning
  // npos shows no byte crossed between the streams.
  EXPECT_EQ(out.err.size(), 2097152u);
  EXPECT_EQ(out.out.size(), 3145728u);
  EXPECT_EQ(out.err.find_first_not_of('e'), std::string::npos);
  EXPECT_EQ(out.out.find_first_not_of('o'), std::string::npos);
}

TEST(SpawnTest, StderrToStdoutSharesOnePipe) {
  // With one pipe the three lines keep the order they were written in, and nothing is left for
  // err.
  RunOutput out = MustRun(Cmd({"/bin/sh", "-c", "echo a; echo b >&2; echo c"}).MergeStderr());
  EXPECT_EQ(out.out, "a\nb\nc\n");
  EXPECT_EQ(out.err, "");
}

// A descriptor of ours as both output streams (a log file): the child
// writes through its own copy, ours stays open and in place, and no other
// descriptor leaks in.
TEST(SpawnTest, GivenDescriptorTakesBothOutputStreams) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string log = paths::Join({dir.path(), "child.log"});
  // The descriptor is close-on-exec, so the child can only receive it as 1 and 2 through Spawn;
  // any other copy would show up in the ls listing.
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "before\n", 7), 7);
  SpawnOptions opts = Cmd({"/bin/sh", "-c", "echo out; echo err >&2; ls /proc/self/fd >&2"});
  opts.stdout_mode = StdioMode::kFd;
  opts.stdout_fd = fd;
  opts.stderr_to_stdout = true;
  std::unique_ptr<Process> p = MustSpawn(opts);
  ASSERT_NE(p, nullptr);
  // With kFd no pipe is made, so there is no output descriptor to read.
  EXPECT_EQ(p->stdout_fd(), -1);
  EXPECT_TRUE(p->Wait().success());
  EXPECT_GE(fcntl(fd, F_GETFD), 0) << "the caller's descriptor stays open";
  ASSERT_EQ(write(fd, "after\n", 6), 6);
  close(fd);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // "before" and "after" around the child's lines show the child appended through the same open
  // file, and the listing of 0 to 3 shows nothing else leaked.
  EXPECT_EQ(text, "before\nout\nerr\n0\n1\n2\n3\nafter\n");  // 3 is ls's own directory handle

  SpawnOptions none = Cmd({"/bin/true"});
  none.stdout_mode = StdioMode::kFd;  // and no descriptor given
  EXPECT_FALSE(Process::Spawn(none).ok());
}

TEST(SpawnTest, WorkingDirectoryAndEnvironmentReachTheChild) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  RunOutput out =
      MustRun(Cmd({"/bin/sh", "-c", "pwd; echo \"$FOO|$BAR\""}).Dir(dir.path()).Env({"FOO=bar", "BAR=x=y"}));
  // The value x=y shows only the first '=' separates name from value.
  EXPECT_EQ(out.out, dir.path() + "\nbar|x=y\n");
}

TEST(SpawnTest, ProgramIsLookedUpOnTheChildsPath) {
  TempDir dir;
  std::string tool = dir.File("kelvor-test-tool", "#!/bin/sh\necho found \"$0\"\n", 0755);
  // The tool is reachable only through the child's PATH, after a missing element; $0 shows it ran
  // by the full path the search produced.
  RunOutput out = MustRun(Cmd({"kelvor-test-tool"}).Env({"PATH=/nonexistent:" + dir.path()}));
  EXPECT_EQ(out.out, "found " + tool + "\n");

  // The search uses the PATH given to the child, not the test's own, so even sh is not found.
  Result<std::unique_ptr<Process>> missing = Process::Spawn(Cmd({"sh"}).Env({"PATH=/nonexistent"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "exec: \"sh\": executable file not found in $PATH");
}

TEST(SpawnTest, LookPathRefusesLikeGo) {
  TempDir dir;
  std::string plain = dir.File("plain", "data", 0644);
  std::string runnable = dir.File("runnable", "#!/bin/sh\n", 0755);
  struct Case {
    std::string file, path_env, want_error;
  };
  // Bare names are searched in path_env and skip non-executable hits and relative elements; names
  // with a slash are checked directly, giving a directory, missing execute bits or a failed stat
  // as the error.
  const Case cases[] = {
      {"no-such-program-here", "/usr/bin:/bin", "exec: \"no-such-program-here\": executable file not found in $PATH"},
      {"sh", "", "exec: \"sh\": executable file not found in $PATH"},
      {"", "/bin", "exec: \"\": executable file not found in $PATH"},
      {dir.path(), "", "exec: \"" + dir.path() + "\": is a directory"},
      {plain, "", "exec: \"" + plain + "\": permission denied"},
      {dir.path() + "/missing", "",
       "exec: \"" + dir.path() + "/missing\": stat " + dir.path() + "/missing: no such file or directory"},
      {"plain", dir.path(), "exec: \"plain\": executable file not found in $PATH"},
      {"runnable", "relative/dir", "exec: \"runnable\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = LookPath(c.file, c.path_env);
    ASSERT_FALSE(r.ok()) << c.file << " found as " << r.value_or("");
    EXPECT_EQ(r.error().text(), c.want_error) << c.file;
  }
  // The empty element between the colons stands for the working directory, which holds no runnable
  // now, so the search reaches dir and returns the absolute path.
  EXPECT_EQ(LookPath("runnable", "/nonexistent::" + dir.path()).value_or("?"), runnable);
  // A name with a slash is returned as given, whatever PATH says.
  EXPECT_EQ(LookPath(runnable, "").value_or("?"), runnable);

  // An empty or relative PATH element resolves against the working
  // directory; Go refuses what it finds there.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // chdir affects the whole process, so the working directory is restored straight after the call
  // and before any ASSERT can return early.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // The leading empty element finds runnable in the working directory, which LookPath refuses
  // instead of returning.
  Result<std::string> dot = LookPath("runnable", ":/nonexistent");
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_FALSE(dot.ok());
  EXPECT_EQ(dot.error().text(), "exec: \"runnable\": cannot run executable found relative to current directory");
}

TEST(SpawnTest, SpawnFailuresReadAsGo) {
  TempDir dir;
  std::string noexec = dir.File("noexec", "#!/bin/sh\n", 0644);
  // badfmt carries execute bits but contents the kernel cannot load, so exec fails with exec
  // format error.
  std::string badfmt = dir.File("badfmt",
                                "\x7f"
                                "ELFjunk",
                                0755);
  struct Case {
    Cmd opts;
    std::string want;
  };
  // Failures of exec read "fork/exec <program>", a missing working directory reads "chdir <dir>",
  // while a working directory that is a file is reported against the program.
  const Case cases[] = {
      {Cmd({"/nonexistent/prog"}), "fork/exec /nonexistent/prog: no such file or directory"},
      {Cmd({noexec}), "fork/exec " + noexec + ": permission denied"},
      {Cmd({badfmt}), "fork/exec " + badfmt + ": exec format error"},
      {Cmd({"/bin/true"}).Dir("/nonexistent-dir"), "chdir /nonexistent-dir: no such file or directory"},
      {Cmd({"/bin/true"}).Dir(noexec), "fork/exec /bin/true: not a directory"},
      {Cmd({}), "exec: no command"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<Process>> p = Process::Spawn(c.opts);
    ASSERT_FALSE(p.ok()) << c.want;
    EXPECT_EQ(p.error().text(), c.want);
  }
  Result<std::unique_ptr<Process>> missing = Process::Spawn(Cmd({"/nonexistent/prog"}));
  // The exec-step ENOENT keeps its kind, not only its text.
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST(SpawnTest, MergeEnvReplacesByNameAndKeepsFirstPosition) {
  struct Case {
    std::vector<std::string> base, overrides, want;
  };
  // Overrides replace by name at the first position and the last one wins; duplicates collapse;
  // entries without '=' pass through unmerged; an empty entry or one holding a NUL is dropped.
  const Case cases[] = {
      {{"A=1", "B=2"}, {"C=3"}, {"A=1", "B=2", "C=3"}},
      {{"A=1", "B=2", "C=3"}, {"B=20"}, {"A=1", "B=20", "C=3"}},
      {{"A=1", "A=2"}, {}, {"A=2"}},
      {{"A=1"}, {"A=2", "A=3"}, {"A=3"}},
      {{"path=x", "PATH=y"}, {"PATH=z"}, {"path=x", "PATH=z"}},  // names are case-sensitive
      {{"A=1"}, {"A="}, {"A="}},
      {{"NOEQUALS", "A=1"}, {"NOEQUALS"}, {"NOEQUALS", "A=1", "NOEQUALS"}},
      {{"=X=1"}, {"=X=2"}, {"=X=2"}},
      {{"A=1", ""}, {std::string("B=2\0C=3", 7)}, {"A=1"}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& s : c.base) label += s + " ";
    label += "+ ";
    for (const std::string& s : c.overrides) label += s + " ";
    EXPECT_EQ(MergeEnv(c.base, c.overrides), c.want) << label;
  }
  // The split is at the first '='; without one the value is empty.
  EXPECT_EQ(SplitEnvEntry("K=V=W"), (std::pair<std::string_view, std::string_view>{"K", "V=W"}));
  EXPECT_EQ(SplitEnvEntry("K"), (std::pair<std::string_view, std::string_view>{"K", ""}));
}

TEST(SpawnTest, EnvironReturnsOurVariables) {
  setenv("KELVOR_SPAWN_TEST_VAR", "v1", 1);
  std::vector<std::string> env = Environ();
  // Unset before the check so a failing expectation does not leave the variable behind.
  unsetenv("KELVOR_SPAWN_TEST_VAR");
  EXPECT_NE(std::find(env.begin(), env.end(), "KELVOR_SPAWN_TEST_VAR=v1"), env.end());
}

TEST(SpawnTest, ChildGetsItsOwnSessionUnlessAsked) {
  std::unique_ptr<Process> p = MustSpawn(Cmd({"/bin/sleep", "30"}).Quiet());
  ASSERT_NE(p, nullptr);
  // By default the child leads its own group and session, so SignalGroup reaches that group alone.
  EXPECT_EQ(getpgid(p->pid()), p->pid());
  EXPECT_EQ(getsid(p->pid()), p->pid());
  EXPECT_TRUE(p->SignalGroup(SIGKILL).ok());
  EXPECT_EQ(p->Wait().String(), "signal: killed");

  std::unique_ptr<Process> same = MustSpawn(Cmd({"/bin/sleep", "30"}).Quiet().SameSession());
  ASSERT_NE(same, nullptr);
  // Here the child shares the test's group, so it is stopped with Signal on its PID only.
  EXPECT_EQ(getpgid(same->pid()), getpgrp());
  EXPECT_TRUE(same->Signal(SIGKILL).ok());
  EXPECT_EQ(same->Wait().String(), "signal: killed");
}

TEST(SpawnTest, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGINT);
  // The caller's blocked signals and ignored dispositions would pass through fork and exec;
  // setting them just before Spawn and restoring right after shows whether Spawn resets them.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {
  }, old_pipe{}, old_int{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGINT, &ignore, &old_int);

  std::unique_ptr<Process> p = MustSpawn(Cmd({"/bin/sleep", "30"}).Quiet());
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_NE(p, nullptr);

  // Hexadecimal bit masks from /proc; all zeros means no signal is blocked or ignored in the
  // child.
  EXPECT_EQ(ProcStatusField(p->pid(), "SigBlk"), "0000000000000000");
  EXPECT_EQ(ProcStatusField(p->pid(), "SigIgn"), "0000000000000000");
  (void)p->SignalGroup(SIGKILL);
  p->Wait();
}

TEST(SpawnTest, ChildSeesOnlyItsStandardDescriptors) {
  // Open in the test while the child starts, yet the listing below must still hold only 0 to 3.
  int extra = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 0);
  std::unique_ptr<Process> p = MustSpawn(Cmd({"/bin/ls", "/proc/self/fd"}).PipeStdin());
  close(extra);
  ASSERT_NE(p, nullptr);
  p->CloseStdin();
  std::string listing;
  char buf[4096];
  ssize_t n;
  while ((n = read(p->stdout_fd(), buf, sizeof buf)) > 0) listing.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE(p->Wait().success());
  EXPECT_EQ(listing, "0\n1\n2\n3\n");  // 3 is ls's own directory handle
}

TEST(SpawnTest, PipesCarryInputAndOutput) {
  std::unique_ptr<Process> p = MustSpawn(Cmd({"/bin/cat"}).PipeStdin());
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(write(p->stdin_fd(), "hello\n", 6), 6);
  // Gives cat end of file; without it cat never exits and the read loop below never ends.
  p->CloseStdin();
  EXPECT_EQ(p->stdin_fd(), -1);
  // Ownership passes to the caller, which closes it; the Process no longer reports it.
  int out = p->ReleaseStdout();
  EXPECT_EQ(p->stdout_fd(), -1);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(out, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(out);
  EXPECT_EQ(got, "hello\n");
  EXPECT_TRUE(p->Wait().success());
}

TEST(SpawnTest, SignalsAreRefusedOnceReaped) {
  std::unique_ptr<Process> p = MustSpawn(Cmd({"/bin/true"}));
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->exited());
  EXPECT_TRUE(p->Wait().success());
  EXPECT_TRUE(p->exited());
  // After reaping, TryWait returns the stored status rather than waiting again.
  EXPECT_TRUE(p->TryWait().has_value());
  EXPECT_TRUE(p->Wait().success());  // waiting again returns the same status
  EXPECT_EQ(p->Signal(SIGTERM).text(), "os: process already finished");
  EXPECT_EQ(p->SignalGroup(SIGTERM).text(), "os: process already finished");
}

TEST(SpawnTest, TryWaitDoesNotBlockAndConcurrentWaitersAgree) {
  std::unique_ptr<Process> p = MustSpawn(Cmd({"/bin/sleep", "30"}).Quiet());
  ASSERT_NE(p, nullptr);
  // The child sleeps for 30 seconds, so TryWait returns empty without blocking.
  EXPECT_FALSE(p->TryWait().has_value());
  std::string a, b;
  std::thread wa([&] { a = p->Wait().String(); });
  std::thread wb([&] { b = p->Wait().String(); });
  // Gives both threads time to block in Wait; the kernel delivers the child's status once, and
  // both waiters must still see it.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(p->Signal(SIGKILL).ok());
  wa.join();
  wb.join();
  EXPECT_EQ(a, "signal: killed");
  EXPECT_EQ(b, "signal: killed");
}

TEST(SpawnTest, DestructorLeavesARunningChildToItsOwner) {
  pid_t pid;
  {
    std::unique_ptr<Process> p = MustSpawn(Cmd({"/bin/sleep", "30"}).Quiet());
    ASSERT_NE(p, nullptr);
    pid = p->pid();
  }  // must return at once, without killing or reaping the child
  // Signal 0 only probes existence; the waitpid below succeeds only because the destructor left
  // the child unreaped.
  EXPECT_EQ(kill(pid, 0), 0);
  kill(pid, SIGKILL);
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st));
}

TEST(SpawnTest, ContextDeadlineKillsTheWholeGroupPromptly) {
  auto [ctx, cancel] = Context::WithTimeout(Context(), 200ms);
  auto start = Clock::now();
  // The shell prints its PID and the background sleep's, writes to stderr and waits; the 200ms
  // deadline must end both, not just the shell.
  RunOutput out = MustRun(Cmd({"/bin/sh", "-c", "echo $$; sleep 100 & echo $!; echo partial >&2; wait"}), ctx);
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_EQ(out.status.String(), "signal: killed");
  // Output written before the kill is kept in the result.
  EXPECT_EQ(out.err, "partial\n");
  std::istringstream pids(out.out);
  pid_t shell = 0, sleeper = 0;
  pids >> shell >> sleeper;
  ASSERT_GT(shell, 0) << out.out;
  ASSERT_GT(sleeper, 0) << out.out;
  EXPECT_TRUE(ProcessGone(shell));
  // The shell was reaped by RunCapture; the orphaned sleep may take a moment to go, so it is
  // polled.
  testutil::WaitUntil([&] { return ProcessGone(sleeper); }, kPrompt);
  EXPECT_TRUE(ProcessGone(sleeper)) << "background child " << sleeper << " survived";
}

// The live processes whose command line holds `mark`.
std::vector<pid_t> PidsWith(const std::string& mark) {
  // A process that exits between the table read and its cmdline read gives an empty line and is
  // skipped.
  std::vector<pid_t> found;
  for (const ProcEntry& p : ReadProcTable()) {
    std::ifstream in("/proc/" + std::to_string(p.pid) + "/cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(mark) != std::string::npos && !ProcessGone(p.pid)) found.push_back(p.pid);
  }
  return found;
}

// A sleep duration unique to this run, by which a test finds its processes.
std::string Mark() {
  // A sleep duration a little over 100 seconds whose digits come from the PID and the clock, so
  // concurrent runs do not share it.
  return "100." + std::to_string(getpid()) + std::to_string(Clock::now().time_since_epoch().count() % 1000000007);
}

// However the tree spread, a time-out ends all of it, at once: whatever left
// the process group, whatever lost its parents (adopted, as in the local
// server) and still holds the output open.
TEST(SpawnTest, ContextDeadlineEndsTheWholeTreeWhateverLeftTheGroup) {
  OrphanAdoption adoption;
  // Orphans must come to this process, so the kill can find sleeps whose parents exited; without
  // the adoption the test cannot run.
  ASSERT_TRUE(adoption.active());
  const char* forms[] = {
      "setsid sleep %m & wait",                         // another session, its parent still there
      "setsid -f sleep %m; sleep %m",                   // another session, parents gone, output held
      "(setsid sleep %m >/dev/null 2>&1 &); sleep %m",  // another session, parents gone
      "(sleep %m >/dev/null 2>&1 &); exec sleep %m",    // the session, parents gone
  };
  for (const char* form : forms) {
    const std::string m = Mark();
    std::string script = form;
    // Every %m is replaced, since some forms use it twice.
    for (size_t at; (at = script.find("%m")) != std::string::npos;) script.replace(at, 2, m);
    auto [ctx, cancel] = Context::WithTimeout(Context(), 300ms);
    const auto start = Clock::now();
    RunOutput out = MustRun(Cmd({"/bin/sh", "-c", script}), ctx);
    const auto took = Clock::now() - start;
    EXPECT_EQ(out.status.String(), "signal: killed") << form;
    // A survivor holding the output open would keep the run reading until its 100-second sleep
    // ended.
    EXPECT_LT(took, 1500ms) << form << ": the run waited for output that a survivor held";
    EXPECT_TRUE(testutil::WaitUntil([&] { return PidsWith(m).empty(); }, 1s)) << form << ": a process survived";
    // Clears any survivor so a failing form does not leave sleeps behind for the next.
    for (pid_t pid : PidsWith(m)) kill(pid, SIGKILL);
  }
}

TEST(SpawnTest, RunCaptureRefusesAnEndedContext) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  // The context ends before the run, so RunCapture must refuse it without starting the program.
  cancel();
  Result<RunOutput> r = RunCapture(ctx, Cmd({"/bin/true"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
}

}  // namespace
}  // namespace kelvor::base
