/*
 * Exercises ExecCommand end to end against real processes. It checks that argument, guardrail,
 * NUL-byte, environment and cwd errors come back before anything runs, and that the text result
 * and structured content agree. Time-outs, cancellation and registry shutdown must end whole
 * process trees, including descendants that left the group or session, while a finished command's
 * leftovers are spared. Stdin, output spills, progress collapsing, environment and signal state
 * are covered too, along with the ShellArgv and ResolveShell helpers. Runs are found through a
 * unique marker in their sleep arguments, and fast_commands_ runs deadlines and grace on a clock
 * ten times faster.
 */
#include "localtools/exec/exec_command.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/orphans.h"
#include "exec_fixture.h"
#include "localtools/exec/shell.h"
#include "testutil/fast_clock.h"
#include "testutil/result_text.h"

namespace kelvor::localtools::exec {
namespace {

using testutil::ResultText;

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class ExecCommandTest : public fixtures::ExecTest {
 protected:
  // As the local server does: what a command orphans comes to this process.
  base::OrphanAdoption adoption_;
  mcp::CallToolResult Run(ExecCommandOptions opts, const base::Context& ctx = base::Context::Background()) {
    return RunOn(commands_, opts, ctx);
  }
  // Runs on fast_commands_, whose deadlines and grace pass on a clock ten
  // times faster than real time.
  mcp::CallToolResult RunFast(ExecCommandOptions opts, const base::Context& ctx = base::Context::Background()) {
    return RunOn(fast_commands_, opts, ctx);
  }
  // A refused call is recorded as a test failure, and an empty result is returned so the caller's
  // remaining checks still run.
  mcp::CallToolResult RunOn(CommandRegistry& commands, ExecCommandOptions opts, const base::Context& ctx) {
    auto r = ExecCommand(ctx, *config_, commands, opts);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : mcp::CallToolResult{};
  }
  static ExecCommandOptions Cmd(std::string command) {
    ExecCommandOptions o;
    o.Command = std::move(command);
    return o;
  }
  // A missing key yields a static null value, so callers can call is_null on absent spill paths.
  // Returning a reference to a local would dangle.
  static const json::Value& Data(const mcp::CallToolResult& r, const std::string& key) {
    static const json::Value null;
    auto it = r.StructuredContent.find(key);
    return it == r.StructuredContent.end() ? null : it->second;
  }
  CommandRegistry commands_;
  // fast_ must be declared before fast_commands_, which is constructed from it in declaration
  // order.
  testutil::FastClock fast_{10};
  CommandRegistry fast_commands_{fast_};
};

TEST_F(ExecCommandTest, ArgumentAndGuardrailErrorsComeBeforeAnythingRuns) {
  struct Case {
    std::string name;
    ExecCommandOptions opts;
    std::string want;
  };
  // The one message covers no command, a blank command and both forms given at once.
  const std::string both_msg = "provide exactly one of 'command' (shell string) or 'argv' (direct executable array)";
  ExecCommandOptions blank_cmd;
  blank_cmd.Command = "   ";
  ExecCommandOptions both = Cmd("echo x");
  both.Argv = {"echo", "x"};
  ExecCommandOptions blank_argv0;
  blank_argv0.Argv = {"  ", "x"};
  // Upper case and extra spaces still match; the error names the pattern in its configured lower
  // case.
  ExecCommandOptions blocked = Cmd("sudo   REBOOT now");
  ExecCommandOptions bad_env = Cmd("true");
  // A name containing '=' is refused as invalid, apart from the separate block on hook variables
  // such as LD_PRELOAD.
  bad_env.Env = {{"A=B", "1"}};
  ExecCommandOptions hook_env = Cmd("true");
  hook_env.Env = {{"LD_PRELOAD", "/x.so"}};
  ExecCommandOptions file_cwd = Cmd("true");
  dir_.WriteFile("plain", "x");
  file_cwd.Cwd = dir_.Sub("plain");
  ExecCommandOptions missing_cwd = Cmd("true");
  missing_cwd.Cwd = dir_.Sub("missing");
  const Case cases[] = {
      {"nothing", ExecCommandOptions{}, both_msg},
      {"blank command", blank_cmd, both_msg},
      {"both", both, both_msg},
      {"blank argv[0]", blank_argv0, "argv[0] must not be empty"},
      {"blocked", blocked, "command blocked by safety guardrail matching \"reboot\""},
      {"env name", bad_env, "invalid environment variable name \"A=B\""},
      {"env hook", hook_env, "environment variable \"LD_PRELOAD\" is blocked by execution safety guardrail"},
      {"cwd file", file_cwd, "cwd is not an accessible directory: " + dir_.Sub("plain")},
      {"cwd missing", missing_cwd, "cwd is not an accessible directory: " + dir_.Sub("missing")},
  };
  // Each case must fail with exactly the expected text.
  for (const Case& c : cases) {
    auto r = ExecCommand(base::Context::Background(), *config_, commands_, c.opts);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

// Text on standard input is run by a shell or interpreter as commands, so it
// passes the same check as the command line, with the same refusal, and
// nothing runs.
TEST_F(ExecCommandTest, BlockedTextOnStandardInputIsRefusedLikeTheCommand) {
  // The test configures "rm -rf" as a blocked command so that the stdin cases below have a pattern
  // to match.
  ASSERT_TRUE(config_->SetValue("blockedCommands", std::vector<std::string>{"rm -rf"}).ok());
  const std::string victim = dir_.Sub("v1");
  ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
  struct Case {
    std::string name;
    ExecCommandOptions opts;
  };
  ExecCommandOptions shell = Cmd("bash");
  shell.Stdin = "rm -rf " + victim + "\n";
  ExecCommandOptions spaced = Cmd("sh");
  // The blocked text sits on the second line, with extra spaces and mixed case, and is still
  // found.
  spaced.Stdin = "echo start\n  RM   -Rf " + victim + "\n";
  ExecCommandOptions quoted;
  quoted.Argv = {"bash", "-s"};
  // The quotes split the word as written, but a shell would read it as rm, and it still matches.
  quoted.Stdin = "r\"m\" -rf " + victim;
  for (const Case& c : {Case{"bash", shell}, Case{"spaced, upper case", spaced}, Case{"argv, quoted", quoted}}) {
    auto r = ExecCommand(base::Context::Background(), *config_, commands_, c.opts);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), "command blocked by safety guardrail matching \"rm -rf\"") << c.name;
  }
  // The directory survives, which shows none of the three commands ran.
  EXPECT_TRUE(std::filesystem::exists(victim));
  // Input that matches no pattern still runs, and an empty one too.
  ExecCommandOptions fine = Cmd("cat");
  // "rm -r" followed later by "-rf" is not the pattern, so this input runs.
  fine.Stdin = "rm -r is not -rf here";
  auto r = ExecCommand(base::Context::Background(), *config_, commands_, fine);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ExecCommandOptions empty = Cmd("cat");
  empty.Stdin = "";
  EXPECT_TRUE(ExecCommand(base::Context::Background(), *config_, commands_, empty).ok());
}

TEST_F(ExecCommandTest, NulBytesInWhatReachesTheSystemAreRefusedBeforeAnythingRuns) {
  // The system would read each of these up to the NUL byte and run a
  // shorter command; every one would create the marker file.
  const std::string marker = dir_.Sub("ran");
  // The length argument keeps the NUL byte; std::string("\0") would be empty.
  const std::string nul("\0", 1);
  struct Case {
    std::string name;
    ExecCommandOptions opts;
    std::string want;
  };
  ExecCommandOptions command = Cmd("touch " + marker + nul + "; echo second");
  ExecCommandOptions argv0;
  argv0.Argv = {"/usr/bin/touch" + nul + "garbage", marker};
  ExecCommandOptions argv1;
  argv1.Argv = {"touch", marker + nul + "two", "three"};
  ExecCommandOptions shell = Cmd("touch " + marker);
  shell.Shell = "/bin/sh" + nul + "garbage";
  ExecCommandOptions cwd = Cmd("touch " + marker);
  cwd.Cwd = dir_.path() + nul + "x";
  const Case cases[] = {
      {"command", command, "command contains NUL byte"},
      {"argv[0]", argv0, "argv[0] contains NUL byte"},
      {"argv[1]", argv1, "argv[1] contains NUL byte"},
      {"shell", shell, "shell contains NUL byte"},
      {"cwd", cwd, "invalid cwd: invalid path \"" + dir_.path() + "\\x00x\": contains a NUL byte"},
  };
  for (const Case& c : cases) {
    auto r = ExecCommand(base::Context::Background(), *config_, commands_, c.opts);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  // The configured default shell is checked as well.
  ASSERT_TRUE(config_->SetValue("defaultShell", json::Value("/bin/sh" + nul + "garbage")).ok());
  auto r = ExecCommand(base::Context::Background(), *config_, commands_, Cmd("touch " + marker));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "shell contains NUL byte");
  // The marker is absent after all six refusals, so no variant ran even the part before its NUL.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ExecCommandTest, StdinIsDataAndKeepsItsNulBytes) {
  ExecCommandOptions o;
  // od -An -tx1 prints each byte in hex without offsets: "a\0b" gives 61 00 62.
  o.Argv = {"od", "-An", "-tx1"};
  o.Stdin = std::string("a\0b", 3);
  const std::string text = ResultText(Run(o));
  EXPECT_NE(text.find("---\n 61 00 62\n"), std::string::npos) << text;
}

TEST_F(ExecCommandTest, CwdOutsideAllowedDirectoriesIsRefused) {
  // Only dir_/config is allowed, so "/" falls outside it.
  ASSERT_TRUE(config_->SetValue("allowedDirectories", std::vector<std::string>{dir_.Sub("config")}).ok());
  ExecCommandOptions o = Cmd("true");
  o.Cwd = "/";
  auto r = ExecCommand(base::Context::Background(), *config_, commands_, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("invalid cwd: ", 0), 0u) << r.error().text();
}

TEST_F(ExecCommandTest, NonZeroExitIsANormalResult) {
  ExecCommandOptions o = Cmd("echo out; exit 3");
  o.Cwd = dir_.path();
  mcp::CallToolResult r = Run(o);
  EXPECT_FALSE(r.IsError);
  std::string text = ResultText(r);
  // A non-zero exit is reported in the header and leaves IsError false.
  EXPECT_EQ(text.rfind("Exit Code: 3 | Duration: ", 0), 0u) << text;
  EXPECT_NE(
      text.find("| Timed Out: false | Truncated: false | Cwd: " + dir_.path() + "\n--- stdout (4 bytes) ---\nout\n"),
      std::string::npos)
      << text;
  // Nothing on standard error: no stderr section, zero bytes in the data.
  EXPECT_EQ(text.find("--- stderr"), std::string::npos) << text;
  // "out\n" is 4 bytes; with nothing on stderr the count is 0 and no spill path is set.
  EXPECT_EQ(Data(r, "exit_code").as_int(), 3);
  EXPECT_EQ(Data(r, "stderr_bytes").as_int(), 0);
  EXPECT_EQ(Data(r, "stdout_bytes").as_int(), 4);
  EXPECT_EQ(Data(r, "cwd").as_string(), dir_.path());
  EXPECT_FALSE(Data(r, "timed_out").as_bool());
  EXPECT_FALSE(Data(r, "cancelled").as_bool());
  EXPECT_TRUE(Data(r, "stdout_spill_path").is_null());
}

TEST_F(ExecCommandTest, StderrGetsItsOwnSection) {
  ExecCommandOptions o;
  o.Argv = {"sh", "-c", "echo a; echo bb >&2"};
  mcp::CallToolResult r = Run(o);
  std::string text = ResultText(r);
  // "a\n" is 2 bytes and "bb\n" is 3; the stderr section follows stdout after a blank line.
  EXPECT_NE(text.find("\n--- stdout (2 bytes) ---\na\n\n--- stderr (3 bytes) ---\nbb\n"), std::string::npos) << text;
  EXPECT_EQ(Data(r, "exit_code").as_int(), 0);
}

TEST_F(ExecCommandTest, TimeoutKillsWholeTreeWithinGrace) {
  const std::string m = Marker();
  // One sleep runs in the background and one in the foreground; both carry the marker.
  ExecCommandOptions o = Cmd("sleep " + m + " & sleep " + m);
  o.TimeoutMS = 500;
  auto started = Clock::now();
  mcp::CallToolResult r = RunFast(o);
  auto took = Clock::now() - started;
  // RealDuration converts the run clock's 500 ms plus grace into real time, and 1.5 s of real
  // slack is allowed on top.
  EXPECT_LT(took, fast_.RealDuration(milliseconds(500) + kStreamGrace) + milliseconds(1500))
      << "the run outlived its time-out";
  std::string text = ResultText(r);
  // A time-out is tagged [ERR_CMD_TIMEOUT] at the start and sets IsError, with -1 as the exit
  // code.
  EXPECT_EQ(text.rfind("[ERR_CMD_TIMEOUT] Exit Code: -1 | ", 0), 0u) << text;
  EXPECT_NE(text.find("| Timed Out: true |"), std::string::npos) << text;
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(Data(r, "timed_out").as_bool());
  EXPECT_EQ(Data(r, "exit_code").as_int(), -1);
  EXPECT_TRUE(fixtures::NoneLeft(m, milliseconds(1000))) << "a process of the tree survived the time-out";
}

TEST_F(ExecCommandTest, TimeoutAlsoReachesDescendantsThatLeftTheGroup) {
  const std::string m = Marker();
  // setsid puts the grandchild into a session and group of its own.
  ExecCommandOptions o = Cmd("setsid sleep " + m + " & sleep " + m);
  o.TimeoutMS = 400;
  mcp::CallToolResult r = RunFast(o);
  EXPECT_TRUE(Data(r, "timed_out").as_bool()) << ResultText(r);
  EXPECT_TRUE(fixtures::NoneLeft(m, milliseconds(1000))) << "a descendant outside the group survived";
}

TEST_F(ExecCommandTest, TimeOutAndCancellationEndTheWholeTreeWhateverTheShellDid) {
  struct Case {
    std::string name;
    std::string command;  // %m: the marker
    bool cancel;
  };
  const Case cases[] = {
      {"shell gone, subshell keeps the output", "(while :; do sleep %m; done) & exit 0", false},
      {"shell gone, cancelled", "(while :; do sleep %m; done) & exit 0", true},
      {"left the session, parent gone, keeps the output", "setsid sh -c 'sleep %m &'; sleep %m", false},
      {"left the session and the output, parent gone", "setsid sh -c 'sleep %m >/dev/null 2>&1 &'; sleep %m", false},
      {"left the session and the output, cancelled", "setsid sh -c 'sleep %m >/dev/null 2>&1 &'; sleep %m", true},
      {"left the session, shell gone", "setsid sh -c 'sleep %m &'; exit 0", false},
  };
  for (const Case& c : cases) {
    const std::string m = Marker();
    std::string command = c.command;
    // Each %m is replaced by this case's marker, so its processes can be found and counted.
    for (size_t at; (at = command.find("%m")) != std::string::npos;) command.replace(at, 2, m);
    ExecCommandOptions o = Cmd(command);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // The cancelling cases get a 60 s deadline so that only the cancellation can end them.
    o.TimeoutMS = c.cancel ? 60000 : 1000;
    // The canceller captures its values by copy and returns at once for the time-out cases.
    // Otherwise it waits 500 ms of run clock, converted to real time.
    std::thread canceller([c = cancel, on = c.cancel, after = fast_.RealDuration(milliseconds(500))] {
      if (!on) return;
      std::this_thread::sleep_for(after);
      c();
    });
    mcp::CallToolResult r = RunFast(o, ctx);
    canceller.join();
    const std::string text = ResultText(r);
    EXPECT_EQ(Data(r, "timed_out").as_bool(), !c.cancel) << c.name << ": " << text;
    EXPECT_EQ(Data(r, "cancelled").as_bool(), c.cancel) << c.name << ": " << text;
    EXPECT_EQ(Data(r, "exit_code").as_int(), -1) << c.name << ": " << text;
    // A cancelled result carries no time-out tag, only the -1 exit code.
    EXPECT_EQ(text.rfind(c.cancel ? "Exit Code: -1 | " : "[ERR_CMD_TIMEOUT] Exit Code: -1 | ", 0), 0u)
        << c.name << ": " << text;
    EXPECT_TRUE(fixtures::NoneLeft(m, milliseconds(1000))) << c.name << ": a process of the tree survived";
  }
}

TEST_F(ExecCommandTest, WhatAFinishedCommandLeftRunsOnThroughLaterTimeOuts) {
  const std::string kept = Marker();
  // Ends at once and normally: its background processes are the user's.
  mcp::CallToolResult r =
      Run(Cmd("setsid sh -c 'sleep " + kept + " >/dev/null 2>&1 &'; sleep " + kept + " >/dev/null 2>&1 & exit 0"));
  ASSERT_EQ(Data(r, "exit_code").as_int(), 0) << ResultText(r);
  // Both left processes must be seen before their pids are recorded.
  ASSERT_TRUE(testutil::WaitUntil([&] { return fixtures::PidsWithMarker(kept).size() == 2; }, milliseconds(5000)));
  const std::vector<pid_t> before = fixtures::PidsWithMarker(kept);

  const std::string ended = Marker();
  ExecCommandOptions o = Cmd("setsid sh -c 'sleep " + ended + " >/dev/null 2>&1 &'; sleep " + ended);
  o.TimeoutMS = 1000;
  // A later command times out on the fast registry; its own tree dies.
  r = RunFast(o);
  EXPECT_TRUE(Data(r, "timed_out").as_bool()) << ResultText(r);
  EXPECT_TRUE(fixtures::NoneLeft(ended, milliseconds(1000)));
  // Closing both registries must not touch processes left by a command that had already finished.
  commands_.CloseAll();
  fast_commands_.CloseAll();
  EXPECT_EQ(fixtures::PidsWithMarker(kept), before) << "a finished command's background process was ended";
}

TEST_F(ExecCommandTest, AForkBombUnderAProcessLimitIsEndedWhole) {
  // Without root and setpriv the test is skipped, since the bomb needs a uid of its own for the
  // limit and the cleanup.
  if (!fixtures::CanSwitchUser()) GTEST_SKIP() << "needs root and setpriv to run the bomb as a user of its own";
  const uid_t uid = fixtures::UnusedUid();
  const std::string m = Marker();
  std::string as_user;
  // AsUser gives the words that run a command as uid; they are joined with trailing spaces ahead
  // of the sh.
  for (const std::string& w : fixtures::AsUser(uid)) as_user += w + " ";
  // The shell leaves at once; what it forked forks on until the limit.
  ExecCommandOptions o = Cmd("exec prlimit --nproc=60 " + as_user + "sh -c 'b() { sleep " + m +
                             " & b | b & }; b; exit 0'");
  o.TimeoutMS = 1000;
  mcp::CallToolResult r = Run(o);
  size_t left = 0;
  // left is updated on every poll, so after the wait it holds the last count, whether or not the
  // wait succeeded.
  testutil::WaitUntil([&] { return (left = fixtures::PidsOfUser(uid).size()) == 0; }, milliseconds(1000));
  // KillUser removes any survivors before the assertions, so a failure here leaves nothing
  // running.
  EXPECT_TRUE(fixtures::KillUser(uid));
  EXPECT_TRUE(Data(r, "timed_out").as_bool()) << ResultText(r);
  EXPECT_EQ(Data(r, "exit_code").as_int(), -1) << ResultText(r);
  EXPECT_EQ(left, 0u) << "processes of the bomb outlived its time-out";
}

TEST_F(ExecCommandTest, AtTheThreadLimitACommandStillRunsAndLeavesNothing) {
  // The body runs only inside the limited child; the outer process starts that child and returns.
  if (!fixtures::InLimitedChild()) return fixtures::RunLimitedChild();
  // Whatever starts a thread at its first use has done so.
  ExecCommandOptions warm;
  warm.Argv = {"true"};
  warm.TimeoutMS = 5000;
  // A first run lets anything that starts a thread on first use do so before the limit is set.
  ASSERT_EQ(Data(Run(warm), "exit_code").as_int(), 0);
  const std::string m = Marker();
  ExecCommandOptions o;
  o.Argv = {"sleep", m};
  o.TimeoutMS = 500;
  // One task more: the command's process, and no thread.
  fixtures::LimitTasks(1);
  // r starts as an error so that a thrown exception can be recorded in the catch block as a failed
  // result.
  base::Result<mcp::CallToolResult> r = base::Error::New("threw");
  try {
    // The call runs on fast_commands_, so its 500 ms deadline passes on the fast clock.
    r = ExecCommand(base::Context::Background(), *config_, fast_commands_, o);
  } catch (const std::exception& e) {
    r = base::Error::New(std::string("threw: ") + e.what());
  }
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(Data(*r, "timed_out").as_bool()) << ResultText(*r);
  EXPECT_TRUE(fixtures::NoneLeft(m, milliseconds(1000))) << "the command outlived its call";
}

TEST_F(ExecCommandTest, CancellationIsReportedAndKillsTheTree) {
  const std::string m = Marker();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancellation comes after 300 ms of real time; commands_ uses the real clock and no time-out is
  // set.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(milliseconds(300));
    c();
  });
  ExecCommandOptions o = Cmd("sleep " + m);
  mcp::CallToolResult r = Run(o, ctx);
  canceller.join();
  std::string text = ResultText(r);
  // The header ends with the cancellation flag, and IsError is set without time-out being
  // reported.
  EXPECT_NE(text.find(" | Cancelled: true\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("Exit Code: -1 |", 0), 0u) << text;
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(Data(r, "cancelled").as_bool());
  EXPECT_FALSE(Data(r, "timed_out").as_bool());
  EXPECT_TRUE(fixtures::NoneLeft(m, milliseconds(1000)));
}

TEST_F(ExecCommandTest, BackgroundDescendantHoldingPipesGivesNormalResultAfterGrace) {
  const std::string m = Marker();
  // The background sleep keeps the output pipe open after the shell exits, so the run waits out
  // the grace before closing the streams.
  ExecCommandOptions o = Cmd("sleep " + m + " & echo started");
  // The grace is measured on the run's clock; the slack is real time.
  auto started = Clock::now();
  // The grace is checked on the fast clock, allowing 100 ms of rounding; the bound on the whole
  // run is checked in real time.
  auto started_fast = fast_.Now();
  mcp::CallToolResult r = RunFast(o);
  auto took = Clock::now() - started;
  EXPECT_GE(fast_.Now() - started_fast, kStreamGrace - milliseconds(100));
  EXPECT_LT(took, fast_.RealDuration(kStreamGrace) + milliseconds(2000));
  EXPECT_FALSE(r.IsError) << ResultText(r);
  EXPECT_EQ(ResultText(r).rfind("Exit Code: 0 |", 0), 0u) << ResultText(r);
  EXPECT_NE(ResultText(r).find("started\n"), std::string::npos);
  // The background process was not asked to stop; TearDown ends it.
}

TEST_F(ExecCommandTest, StdinAbsentEmptyAndGiven) {
  ExecCommandOptions absent;
  // Without Stdin, the child's standard input is /dev/null, as readlink shows.
  absent.Argv = {"readlink", "/proc/self/fd/0"};
  EXPECT_NE(ResultText(Run(absent)).find("\n/dev/null\n"), std::string::npos) << ResultText(Run(absent));

  ExecCommandOptions empty;
  empty.Argv = {"cat"};
  // Empty stdin is closed at once, so cat sees end of input; otherwise it would run into the 5 s
  // time-out.
  empty.Stdin = "";
  empty.TimeoutMS = 5000;
  mcp::CallToolResult r = Run(empty);
  EXPECT_FALSE(Data(r, "timed_out").as_bool()) << "cat did not see end of input";
  EXPECT_EQ(Data(r, "stdout_bytes").as_int(), 0);

  ExecCommandOptions given;
  given.Argv = {"cat"};
  given.Stdin = "hello\nworld";
  EXPECT_NE(ResultText(Run(given)).find("---\nhello\nworld"), std::string::npos);
}

TEST_F(ExecCommandTest, LargeStdinNeverBlocksTheRun) {
  // A command that never reads its input: the unread input must not hang.
  ExecCommandOptions o = Cmd("true");
  // 4 MiB is more than a pipe holds, and true exits without reading any of it.
  o.Stdin = std::string(4 << 20, 'x');
  o.TimeoutMS = 5000;
  auto started = Clock::now();
  mcp::CallToolResult r = Run(o);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  EXPECT_FALSE(Data(r, "timed_out").as_bool());
  EXPECT_EQ(Data(r, "exit_code").as_int(), 0);

  // And one that reads it all while writing it back.
  ExecCommandOptions echo;
  echo.Argv = {"cat"};
  echo.Stdin = std::string(1 << 20, 'y');
  r = Run(echo);
  // The byte count covers the whole 1 MiB echoed back, while truncated shows that the text shown
  // was cut.
  EXPECT_EQ(Data(r, "stdout_bytes").as_int(), 1 << 20);
  EXPECT_TRUE(Data(r, "truncated").as_bool());
}

TEST_F(ExecCommandTest, InputNeverReadEndsWithTheDeadline) {
  // More input than the pipe holds, for a command that never reads it: the
  // deadline still ends the run, and its tree.
  const std::string m = Marker();
  ExecCommandOptions o;
  o.Argv = {"sleep", m};
  // The 4 MiB of stdin fills the pipe, and the reader never reads.
  o.Stdin = std::string(4 << 20, 'x');
  o.TimeoutMS = 500;
  mcp::CallToolResult r = RunFast(o);
  EXPECT_TRUE(Data(r, "timed_out").as_bool()) << ResultText(r);
  EXPECT_EQ(Data(r, "exit_code").as_int(), -1) << ResultText(r);
  EXPECT_TRUE(fixtures::NoneLeft(m, milliseconds(1000)));
}

TEST_F(ExecCommandTest, AClockJumpDuringTheGraceEndsItWithoutAKill) {
  // The clock leaps ahead (a machine waking from sleep) while a process the
  // command left holds its output: the grace is over, the streams close, the
  // result is normal and the process is left alone.
  const std::string m = Marker();
  // The jump comes after 50 ms, while the background sleep still holds the output.
  std::thread jumper([this] {
    std::this_thread::sleep_for(milliseconds(50));
    fast_.Jump(std::chrono::hours(1));
  });
  mcp::CallToolResult r = RunFast(Cmd("sleep " + m + " & echo started"));
  jumper.join();
  EXPECT_FALSE(r.IsError) << ResultText(r);
  EXPECT_EQ(Data(r, "exit_code").as_int(), 0) << ResultText(r);
  // The sleep is still alive, so ending the grace early killed nothing.
  EXPECT_FALSE(fixtures::PidsWithMarker(m).empty()) << "the left process was killed";
}

TEST_F(ExecCommandTest, CutOutputIsSpilledAndAnnounced) {
  // 300000 bytes of 'a' plus "tail-end\n" make 300009 bytes, the spill size checked below.
  ExecCommandOptions o = Cmd("head -c 300000 /dev/zero | tr '\\0' a; echo tail-end");
  o.MaxBytes = 1;  // raised to 1024
  mcp::CallToolResult r = Run(o);
  std::string text = ResultText(r);
  EXPECT_TRUE(Data(r, "truncated").as_bool());
  EXPECT_NE(text.find("| Truncated: true |"), std::string::npos);
  EXPECT_NE(text.find("\n... [truncated "), std::string::npos);
  const json::Value& spill = Data(r, "stdout_spill_path");
  ASSERT_TRUE(spill.is_string()) << text;
  // Spill files are written into the configuration's spill directory.
  EXPECT_EQ(std::filesystem::path(spill.as_string()).parent_path().string(), config_->SpillDir());
  EXPECT_NE(text.find("tail-end\n\n[Full stdout spilled to " + spill.as_string() +
                      " \xE2\x80\x94 inspect middle lines via read_file]"),
            std::string::npos)
      << text;
  EXPECT_EQ(testutil::TempDir::ReadAll(spill.as_string()).size(), 300009u);
  EXPECT_TRUE(Data(r, "stderr_spill_path").is_null());
  // The text holds head and tail of the 1024-byte budget, not the stream.
  EXPECT_LT(text.size(), 2000u);
}

TEST_F(ExecCommandTest, ASpillOfTheFirstFourMebibytesSaysSo) {
  // 5000000 bytes of 'a' plus "tail-end\n" make 5000009 bytes. Only the first 4194304 (4 MiB) are
  // spilled, and 5000009 − 4194304 − 49152 = 756553 bytes are reported as not kept.
  ExecCommandOptions o = Cmd("head -c 5000000 /dev/zero | tr '\\0' a; echo tail-end");
  mcp::CallToolResult r = Run(o);
  const std::string text = ResultText(r);
  const json::Value& spill = Data(r, "stdout_spill_path");
  ASSERT_TRUE(spill.is_string()) << text.substr(0, 200);
  EXPECT_EQ(testutil::TempDir::ReadAll(spill.as_string()).size(), 4194304u);
  // 5000009 bytes, of which the tail shows the last 49152.
  EXPECT_NE(text.find("tail-end\n\n[First 4194304 of 5000009 stdout bytes spilled to " + spill.as_string() +
                      " \xE2\x80\x94 inspect middle lines via read_file; the 756553 bytes after them, up to the "
                      "tail shown, were not kept]"),
            std::string::npos)
      << text.substr(text.size() - 300);
  // With only part of the stream kept, the "Full stdout" note must not appear.
  EXPECT_EQ(text.find("[Full stdout"), std::string::npos);
}

TEST_F(ExecCommandTest, ProgressRedrawsCollapseUnlessRaw) {
  // printf turns %% into % and draws 10 %, 50 % and 100 % with carriage returns, followed by
  // coloured ok. By default only the last redraw is kept and the escapes are dropped.
  ExecCommandOptions o = Cmd("printf '10 %%\\r50 %%\\r100 %%\\n\\033[32mok\\033[0m\\n'");
  EXPECT_NE(ResultText(Run(o)).find("---\n100 %\nok\n"), std::string::npos) << ResultText(Run(o));
  o.RawOutput = true;
  // With RawOutput, the carriage returns and colour escapes come through as written.
  EXPECT_NE(ResultText(Run(o)).find("---\n10 %\r50 %\r100 %\n\x1b[32mok\x1b[0m\n"), std::string::npos);
}

TEST_F(ExecCommandTest, EnvironmentRulesApply) {
  // Lower-case path is a separate variable from PATH, which stays set; NO_COLOR arrives as 1 and
  // MINE as given.
  ExecCommandOptions o = Cmd("printf '%s|%s|%s|%s' \"$path\" \"${PATH:+set}\" \"$NO_COLOR\" \"$MINE\"");
  o.Env = {{"path", "x"}, {"MINE", "v"}};
  EXPECT_NE(ResultText(Run(o)).find("---\nx|set|1|v"), std::string::npos) << ResultText(Run(o));
}

TEST_F(ExecCommandTest, ChildrenStartWithDefaultSignalsAndEmptyMask) {
  // The server ignores SIGPIPE and may block signals; its children must not inherit that.
  struct sigaction ignore {
  }, old_pipe{};
  // The test process ignores SIGPIPE and blocks SIGINT and SIGUSR1 itself; both changes are undone
  // right after the run.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  ExecCommandOptions o;
  // grep reads the child's own status: an all-zero SigBlk and SigIgn mean nothing is blocked or
  // ignored.
  o.Argv = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  mcp::CallToolResult r = Run(o);
  // The mask and the handler are restored before any assertion can end the test.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_NE(ResultText(r).find("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"), std::string::npos)
      << ResultText(r);
}

TEST_F(ExecCommandTest, LaunchFailureIsAnError) {
  ExecCommandOptions o;
  // A program that does not exist fails at launch, which is an error and not a result.
  o.Argv = {dir_.Sub("no-such-program")};
  auto r = ExecCommand(base::Context::Background(), *config_, commands_, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("exec_command failed to launch: ", 0), 0u) << r.error().text();
}

TEST_F(ExecCommandTest, WindowsShellNamesFallBackToTheDefaultShell) {
  for (const char* shell : {"powershell.exe", "PWSH.EXE", "cmd", "cmd.exe"}) {
    // $0 expands to the shell actually used, which must be one under /bin/.
    ExecCommandOptions o = Cmd("echo via-$0");
    o.Shell = shell;
    mcp::CallToolResult r = Run(o);
    EXPECT_EQ(Data(r, "exit_code").as_int(), 0) << shell << ": " << ResultText(r);
    EXPECT_NE(ResultText(r).find("via-/bin/"), std::string::npos) << shell << ": " << ResultText(r);
  }
}

TEST(ShellTest, ArgumentsFollowTheShellKind) {
  struct Case {
    std::string shell;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/bin/bash", {"/bin/bash", "-c", "ls"}},
      {"C:\\Program Files\\PowerShell\\7\\PWSH.EXE",
       {"C:\\Program Files\\PowerShell\\7\\PWSH.EXE", "-NoProfile", "-Command", "ls"}},
      {"powershell", {"powershell", "-NoProfile", "-Command", "ls"}},
      {"/usr/bin/pwsh", {"/usr/bin/pwsh", "-NoProfile", "-Command", "ls"}},
      {"C:\\Windows\\System32\\CMD.EXE", {"C:\\Windows\\System32\\CMD.EXE", "/C", "ls"}},
  };
  // The flags follow the shell's base name, whatever its case: -c for bash, -NoProfile -Command
  // for PowerShell and pwsh, /C for cmd.
  for (const Case& c : cases) EXPECT_EQ(ShellArgv(c.shell, "ls"), c.want) << c.shell;
}

TEST(ShellTest, ResolutionPrefersRequestThenConfigurationAndSkipsMissingWindowsShells) {
  // The request is trimmed and takes precedence; an empty request uses the configured shell, and
  // Windows names in either place give way to the fallback.
  EXPECT_EQ(ResolveShell("  /bin/sh ", "/bin/bash", "/fallback"), "/bin/sh");
  EXPECT_EQ(ResolveShell("", "/bin/bash", "/fallback"), "/bin/bash");
  EXPECT_EQ(ResolveShell("", "powershell.exe", "/fallback"), "/fallback");
  EXPECT_EQ(ResolveShell("CMD.exe", "/bin/bash", "/fallback"), "/fallback");
  EXPECT_EQ(ResolveShell("", "", "/fallback"), "/fallback");
  // Other names are kept even when missing: their failure is reported.
  EXPECT_EQ(ResolveShell("/no/such/zsh", "/bin/bash", "/fallback"), "/no/such/zsh");
}

}  // namespace
}  // namespace kelvor::localtools::exec
