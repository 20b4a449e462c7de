/*
 * Exercises the terminal session tools against real shell processes. StartProcessEx runs a command
 * as a session held by a SessionManager and waits for exit, a ready pattern or its timeout.
 * ReadProcessOutput, InteractWithProcess, ForceTerminate and ListSessions then act on that session
 * by its pid. The fixture gives the manager a FakeClock, so runtimes and expiry move only when a
 * test advances it, and a FastClock shortens waits where a test hands it over. Commands sleep on a
 * Marker() string so fixtures can find, count and check for survivors of each process tree.
 */
#include "localtools/exec/terminal.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/orphans.h"
#include "exec_fixture.h"
#include "testutil/fast_clock.h"
#include "testutil/result_text.h"
#include "testutil/wait.h"

namespace kelvor::localtools::exec {
namespace {

using testutil::ResultText;

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A wall clock the test moves by hand.
class FakeClock {
 public:
  // Locked because the manager may read the time from its own threads while the test advances it.
  base::SysTime now() {
    std::lock_guard<std::mutex> lk(mu_);
    return t_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lk(mu_);
    t_ += d;
  }
  // The returned function holds this, so the clock must outlive every manager that uses it.
  SessionClock fn() {
    return [this] { return now(); };
  }

 private:
  std::mutex mu_;
  base::SysTime t_ = base::Now();
};

class TerminalTest : public fixtures::ExecTest {
 protected:
  void TearDown() override {
    sessions_.reset();  // ends every session and waits for its threads
    ExecTest::TearDown();
  }

  // A failed start is recorded as a test failure and yields an empty result, whose Pid is 0 and
  // whose Status is empty.
  mcp::CallToolResult Start(StartProcessOptions o) {
    auto r = StartProcessEx(base::Context::Background(), *config_, *sessions_, o);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : mcp::CallToolResult{};
  }
  // Defaults to a 300 ms wait and no ready pattern.
  static StartProcessOptions Opts(std::string command, int64_t timeout_ms = 300, std::string ready = "") {
    StartProcessOptions o;
    o.Command = std::move(command);
    o.TimeoutMS = timeout_ms;
    o.ReadyPattern = std::move(ready);
    return o;
  }
  static int64_t Pid(const mcp::CallToolResult& r) {
    auto it = r.StructuredContent.find("pid");
    return it == r.StructuredContent.end() ? 0 : it->second.as_int();
  }
  static std::string Status(const mcp::CallToolResult& r) {
    auto it = r.StructuredContent.find("status");
    return it == r.StructuredContent.end() ? "" : it->second.as_string();
  }
  // Without offset, returns the output that is new since the last read; with offset and length,
  // returns a slice of the retained output.
  std::string Read(int64_t pid, int64_t timeout_ms = 300, std::optional<int64_t> offset = std::nullopt,
                   std::optional<int64_t> length = std::nullopt) {
    return ResultText(ReadProcessOutput(base::Context::Background(), *sessions_, pid, timeout_ms, offset, length));
  }
  // Waits until the session of `pid` has exited.
  bool WaitExited(int64_t pid, milliseconds limit = milliseconds(5000)) {
    // Polls every 10 ms until the session is found and has exited, or until limit passes.
    return testutil::WaitUntil(
        [&] {
          auto s = sessions_->Lookup(pid);
          return s && s->exited();
        },
        limit, milliseconds(10));
  }

  // As the local server does: what a session orphans comes to this process.
  base::OrphanAdoption adoption_;
  FakeClock clock_;
  testutil::FastClock fast_{1000};  // for the tests that hand it to their manager
  // Declared after clock_, so it is destroyed before the clock that its function points to.
  std::unique_ptr<SessionManager> sessions_ = std::make_unique<SessionManager>(clock_.fn());
};

TEST_F(TerminalTest, ReadyPatternReturnsEarlyAndLaterReadsGetOnlyNewOutput) {
  // Each Marker() is passed to sleep, which keeps the session alive and lets fixtures find its
  // processes by that text.
  const std::string m = Marker();
  // The ready pattern appears on the second line, so the start returns long before the 0.3 s sleep
  // ends; the initial output it printed is consumed, and the next read sees only later.
  auto r =
      Start(Opts("echo booting; echo server listening now; sleep 0.3; echo later; sleep " + m, 10000, "listening now"));
  int64_t pid = Pid(r);
  EXPECT_EQ(Status(r), "matched_ready");
  EXPECT_TRUE(r.StructuredContent.at("matched_ready").as_bool());
  EXPECT_LT(r.StructuredContent.at("elapsed_ms").as_int(), 5000);
  std::string text = r.Content[0].Text;
  // rfind at position 0 tests that text starts with the prefix; the elapsed milliseconds that
  // follow vary.
  EXPECT_EQ(text.rfind(fmt::format("Process started with PID {} (matched ready_pattern in ", pid), 0), 0u) << text;
  EXPECT_NE(text.find("ms; running in background)\nInitial output:\nbooting\nserver listening now\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(Read(pid, 3000), "later\n");
}

TEST_F(TerminalTest, InvalidReadyPatternMatchesLiterally) {
  const std::string m = Marker();
  // "[" is not a valid expression, so it is searched for as plain text and matches the a[b line.
  auto r = Start(Opts("echo 'a[b'; sleep " + m, 5000, "["));
  EXPECT_EQ(Status(r), "matched_ready") << r.Content[0].Text;
  // A valid expression is used as one.
  r = Start(Opts("echo 'port 8080'; sleep " + m, 5000, "port \\d+"));
  EXPECT_EQ(Status(r), "matched_ready") << r.Content[0].Text;
}

TEST_F(TerminalTest, StillRunningAtTimeout) {
  const std::string m = Marker();
  // With no ready pattern, the status is running and matched_ready is absent; with a pattern that
  // never shows, matched_ready is present and false.
  auto r = Start(Opts("sleep " + m, 200));
  int64_t pid = Pid(r);
  EXPECT_EQ(Status(r), "running");
  EXPECT_EQ(r.StructuredContent.count("matched_ready"), 0u);
  EXPECT_EQ(
      r.Content[0].Text,
      fmt::format("Process started with PID {} (still running in background after 200ms)\nInitial output:\n", pid));
  r = Start(Opts("sleep " + m, 200, "never printed"));
  EXPECT_EQ(Status(r), "running");
  EXPECT_FALSE(r.StructuredContent.at("matched_ready").as_bool());
}

TEST_F(TerminalTest, WaitsAreMeasuredOnTheSessionsClock) {
  // A clock a thousand times faster: a minute's wait takes well under a
  // second, and the texts still speak of the lengths asked for.
  sessions_ = std::make_unique<SessionManager>(clock_.fn(), fast_);
  const std::string m = Marker();
  const auto started = std::chrono::steady_clock::now();
  auto r = Start(Opts("sleep " + m, 60000));
  const int64_t pid = Pid(r);
  EXPECT_EQ(Status(r), "running");
  // A 60000 ms read on the fast clock ends after about 60 real ms, but the message and the start
  // text still say 60000ms.
  EXPECT_EQ(Read(pid, 60000), fmt::format("[PID {} still running, no new output]", pid));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "a wait took real time";
  EXPECT_EQ(
      r.Content[0].Text,
      fmt::format("Process started with PID {} (still running in background after 60000ms)\nInitial output:\n", pid));
}

TEST_F(TerminalTest, ProcessEndingDuringWaitReportsItsExit) {
  // The process exits well within the 5000 ms wait, so the start reports exited with its code
  // instead of running.
  auto r = Start(Opts("echo hi; exit 4", 5000));
  int64_t pid = Pid(r);
  EXPECT_EQ(Status(r), "exited");
  EXPECT_EQ(r.StructuredContent.at("exit_code").as_int(), 4);
  EXPECT_EQ(r.Content[0].Text, fmt::format("Process {} finished with exit code 4\nhi\n", pid));
}

TEST_F(TerminalTest, StartRefusesBadArguments) {
  struct Case {
    StartProcessOptions opts;
    std::string want;
  };
  StartProcessOptions env = Opts("true");
  env.Env = {{"BASH_ENV", "/x"}};
  StartProcessOptions cwd = Opts("true");
  // A cwd that does not exist; its full path appears in the error.
  cwd.Cwd = dir_.Sub("missing");
  // A NUL byte would cut each of these short; each would create the marker.
  const std::string ran = dir_.Sub("ran");
  const std::string nul("\0", 1);
  StartProcessOptions nul_shell = Opts("touch " + ran);
  // Each NUL case is refused before any process runs; the cwd error prints the NUL as \x00.
  nul_shell.Shell = "/bin/sh" + nul + "garbage";
  StartProcessOptions nul_cwd = Opts("touch " + ran);
  nul_cwd.Cwd = dir_.path() + nul + "x";
  const Case cases[] = {
      {Opts("  "), "command must not be empty"},
      {Opts("mkfs /dev/sda"), "command blocked by safety guardrail matching \"mkfs\""},
      {env, "environment variable \"BASH_ENV\" is blocked by execution safety guardrail"},
      {cwd, "cwd is not an accessible directory: " + dir_.Sub("missing")},
      {Opts("touch " + ran + nul + "; echo second"), "command contains NUL byte"},
      {nul_shell, "shell contains NUL byte"},
      {nul_cwd, "invalid cwd: invalid path \"" + dir_.path() + "\\x00x\": contains a NUL byte"},
  };
  for (const Case& c : cases) {
    auto r = StartProcessEx(base::Context::Background(), *config_, *sessions_, c.opts);
    ASSERT_FALSE(r.ok()) << c.opts.Command;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // Refused starts register no session and, as the missing ran file shows, run nothing.
  EXPECT_EQ(ResultText(ListSessions(*sessions_)), "No active or recent terminal sessions.");
  EXPECT_FALSE(std::filesystem::exists(ran));
}

// Input typed into a session's shell passes the same check as the command
// that started it, with the same refusal; the refused line never reaches the
// shell, and the session goes on taking other input.
TEST_F(TerminalTest, BlockedInteractInputIsRefusedAndNeverSent) {
  // Adds rm -rf to the blocked list of this test's config.
  ASSERT_TRUE(config_->SetValue("blockedCommands", std::vector<std::string>{"rm -rf"}).ok());
  const std::string victim = dir_.Sub("v11");
  ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
  const std::string m = Marker();
  int64_t pid = Pid(Start(Opts("bash; sleep " + m, 200)));
  ASSERT_GT(pid, 0);
  // The check sees through letter case, extra spaces, a preceding cd && and quotes inside a word:
  // each variant is refused with the same message naming the configured pattern.
  for (const std::string& input : {"rm -rf " + victim, "cd /tmp &&  RM  -rf " + victim + "\n", "r'm' -rf " + victim}) {
    auto r = InteractWithProcess(base::Context::Background(), *config_, *sessions_, pid, input, 500);
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error().text(), "command blocked by safety guardrail matching \"rm -rf\"") << input;
  }
  // After the refusals, the shell still runs a permitted line.
  EXPECT_EQ(
      ResultText(InteractWithProcess(base::Context::Background(), *config_, *sessions_, pid, "echo still here", 5000)),
      "still here\n");
  EXPECT_TRUE(std::filesystem::exists(victim));
  ASSERT_TRUE(ForceTerminate(*sessions_, pid).ok());
  EXPECT_TRUE(WaitExited(pid));
}

TEST_F(TerminalTest, InteractInputIsDataAndKeepsItsNulBytes) {
  const std::string m = Marker();
  // head ends after the input's four bytes, so od prints them at once.
  int64_t pid = Pid(Start(Opts("head -c 4 | od -An -tx1; sleep " + m, 200)));
  auto out = InteractWithProcess(base::Context::Background(), *config_, *sessions_, pid, std::string("a\0b", 3), 5000);
  // Interact adds a line feed after the three bytes, which gives head its fourth byte: 61 00 62
  // 0a, with the NUL intact.
  EXPECT_EQ(ResultText(out), " 61 00 62 0a\n");
}

TEST_F(TerminalTest, InteractSendsALineAndWaitsForQuiet) {
  const std::string m = Marker();
  // The sleep after cat keeps the session alive when its input closes.
  auto r = Start(Opts("cat; sleep " + m, 200));
  int64_t pid = Pid(r);
  auto started = Clock::now();
  auto out = InteractWithProcess(base::Context::Background(), *config_, *sessions_, pid, "help", 5000);
  EXPECT_EQ(ResultText(out), "help\n");
  // The 5000 ms timeout is only an upper bound; interact returns once output has gone quiet.
  EXPECT_LT(Clock::now() - started, milliseconds(2000)) << "did not return once quiet";
  // An input that already ends with a line feed gets no second one.
  EXPECT_EQ(ResultText(InteractWithProcess(base::Context::Background(), *config_, *sessions_, pid, "x\n", 5000)),
            "x\n");
  // Once the session has ended, interact reports the remainder.
  ASSERT_TRUE(ForceTerminate(*sessions_, pid).ok());
  ASSERT_TRUE(WaitExited(pid));
  // After force_terminate the exit code is -1, and interact returns the exited text rather than an
  // error.
  EXPECT_EQ(ResultText(InteractWithProcess(base::Context::Background(), *config_, *sessions_, pid, "y", 500)),
            fmt::format("Process {} has already exited (code -1).\nRemaining output:\n", pid));
}

TEST_F(TerminalTest, WriteToFullInputPipeIsBoundedByTimeoutAndCancellation) {
  const std::string m = Marker();
  int64_t pid = Pid(Start(Opts("sleep " + m, 100)));
  const std::string big(4 << 20, 'z');  // far more than a pipe holds

  auto started = Clock::now();
  // sleep never reads its input, so the pipe fills and the write stops at the 300 ms timeout with
  // an error naming it.
  auto r = InteractWithProcess(base::Context::Background(), *config_, *sessions_, pid, big, 300);
  EXPECT_LT(Clock::now() - started, milliseconds(2000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind(fmt::format("write to process {} stdin: timed out after 300ms", pid), 0), 0u)
      << r.error().text();

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    c();
  });
  started = Clock::now();
  // Cancellation after 200 ms ends the same write well before its 60000 ms timeout.
  r = InteractWithProcess(ctx, *config_, *sessions_, pid, big, 60000);
  canceller.join();
  EXPECT_LT(Clock::now() - started, milliseconds(2000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
}

TEST_F(TerminalTest, ReadWithOffsetsSlicesRetainedOutput) {
  const std::string m = Marker();
  // The output is 20 bytes: 0123456789abcdef, a line feed at byte 16, then é as bytes 17 and 18
  // (c3 a9), and x at byte 19; the pattern x$ waits for that last byte.
  auto r = Start(Opts("printf '0123456789abcdef\\n\\xc3\\xa9x'; sleep " + m, 5000, "x$"));
  int64_t pid = Pid(r);
  ASSERT_EQ(Status(r), "matched_ready");
  const std::string head = fmt::format("[PID {} - running]\n", pid);
  EXPECT_EQ(Read(pid, 0, 0, 10), head + "0123456789");
  // A timeout of 0 returns at once; a negative offset counts back from the end, so -3 starts at é.
  EXPECT_EQ(Read(pid, 0, -3), head + "\xc3\xa9x");
  // Starting inside a character skips to the next one; ending inside one stops before it.
  EXPECT_EQ(Read(pid, 0, -2), head + "x");
  // Bytes 16 and 17 are the line feed and é's first byte, so only the line feed is returned.
  EXPECT_EQ(Read(pid, 0, 16, 2), head + "\n");
  // Out-of-range offsets clamp: 1000 gives nothing, and -1000 starts at byte 0.
  EXPECT_EQ(Read(pid, 0, 1000), head);
  EXPECT_EQ(Read(pid, 0, -1000, 1), head + "0");
  // Extreme values neither overflow nor fail.
  EXPECT_EQ(Read(pid, 0, INT64_MIN, INT64_MAX), head + "0123456789abcdef\n\xc3\xa9x");
  EXPECT_EQ(Read(pid, 0, INT64_MAX, INT64_MAX), head);
  // A length of 0 reads to the end.
  EXPECT_EQ(Read(pid, 0, 3, 0), head + "3456789abcdef\n\xc3\xa9x");
  // Slices leave the read cursor alone: nothing new without offset.
  EXPECT_EQ(Read(pid, 150), fmt::format("[PID {} still running, no new output]", pid));
}

TEST_F(TerminalTest, ReadsAfterMoreThanFourMebibytesStartAtOldestRetainedByte) {
  const std::string m = Marker();
  // seq prints 6888896 bytes, about 6.9 MB, plus 12 for the marker line, which is more than
  // kSessionOutputLimit.
  int64_t pid = Pid(Start(Opts("seq 1 1000000; echo done-marker; sleep " + m, 20000, "done-marker")));
  std::string expected;
  for (int i = 1; i <= 1000000; i++) expected += std::to_string(i) + "\n";
  expected += "done-marker\n";
  ASSERT_GT(expected.size(), kSessionOutputLimit);

  std::string all = Read(pid, 0, 0);
  const std::string head = fmt::format("[PID {} - running]\n", pid);
  ASSERT_EQ(all.rfind(head, 0), 0u);
  std::string retained = all.substr(head.size());
  EXPECT_LE(retained.size(), kSessionOutputLimit);
  EXPECT_GE(retained.size(), kSessionOutputLimit / 2);
  // The retained bytes are the stream's newest ones, starting about 2 MiB in.
  ASSERT_LE(retained.size(), expected.size());
  EXPECT_EQ(retained, expected.substr(expected.size() - retained.size()));
  EXPECT_GT(expected.size() - retained.size(), size_t{2} << 20);
  // done-marker\n is 12 bytes, so an offset of -12 returns exactly the last line.
  EXPECT_EQ(Read(pid, 0, -12), head + "done-marker\n");
}

TEST_F(TerminalTest, SilentProcessGivesNoNewOutputText) {
  const std::string m = Marker();
  int64_t pid = Pid(Start(Opts("sleep " + m, 100)));
  auto started = Clock::now();
  // With no output, the read waits its whole 200 ms before reporting.
  EXPECT_EQ(Read(pid, 200), fmt::format("[PID {} still running, no new output]", pid));
  EXPECT_GE(Clock::now() - started, milliseconds(190));
}

TEST_F(TerminalTest, ExitedSessionsReportTheirEnd) {
  auto r = Start(Opts("echo bye; exit 2", 5000));
  ASSERT_EQ(Status(r), "exited");
  int64_t pid = Pid(r);
  ASSERT_TRUE(WaitExited(pid));
  // A plain read after exit gives the exit line; an offset read gives the status header and the
  // retained output.
  EXPECT_EQ(Read(pid), fmt::format("Process {} exited with code 2\n", pid));
  EXPECT_EQ(Read(pid, 0, 0), fmt::format("[PID {} - exited (code 2)]\nbye\n", pid));
}

TEST_F(TerminalTest, ForceTerminateKillsTheTreeAndStaysListed) {
  const std::string m = Marker();
  // Two background sleeps, one moved into its own session by setsid, plus a foreground sleep: all
  // of them must die with the session.
  int64_t pid = Pid(Start(Opts("sleep " + m + " & setsid sleep " + m + " & sleep " + m, 200)));
  EXPECT_EQ(ResultText(ForceTerminate(*sessions_, pid)), fmt::format("Terminated session PID {}", pid));
  ASSERT_TRUE(WaitExited(pid));
  EXPECT_TRUE(fixtures::NoneLeft(m, milliseconds(1000)));
  EXPECT_EQ(ResultText(ListSessions(*sessions_)).find(fmt::format("PID: {} | Status: exited(-1) | Runtime: ", pid)),
            0u);
  // A second terminate kills nothing and still reports.
  EXPECT_EQ(ResultText(ForceTerminate(*sessions_, pid)), fmt::format("Terminated session PID {}", pid));
}

TEST_F(TerminalTest, EndingASessionTakesItsWholeTreeWithWhatLeftItsSession) {
  struct Case {
    std::string name;
    std::string command;  // %m: the marker
  };
  const Case cases[] = {
      {"left the session, parent gone, keeps the output", "setsid sh -c 'sleep %m &'; sleep %m"},
      {"left the session and the output, parent gone", "setsid sh -c 'sleep %m >/dev/null 2>&1 &'; sleep %m"},
      {"shell gone, subshell keeps the output", "(while :; do sleep %m; done) & exit 0"},
  };
  for (bool close_all : {false, true}) {
    for (const Case& c : cases) {
      const std::string name = c.name + (close_all ? " (server's end)" : " (force_terminate)");
      const std::string m = Marker();
      std::string command = c.command;
      // Replaces every %m; the condition assigns at on each pass.
      for (size_t at; (at = command.find("%m")) != std::string::npos;) command.replace(at, 2, m);
      const int64_t pid = Pid(Start(Opts(command, 300)));
      // Waits for at least two marker processes, so the background part of the tree exists before
      // the session is ended.
      ASSERT_TRUE(testutil::WaitUntil([&] { return fixtures::PidsWithMarker(m).size() >= 2; }, milliseconds(5000)))
          << name;
      if (close_all) {
        sessions_->CloseAll();
      } else {
        EXPECT_EQ(ResultText(ForceTerminate(*sessions_, pid)), fmt::format("Terminated session PID {}", pid));
      }
      EXPECT_TRUE(WaitExited(pid)) << name;
      EXPECT_TRUE(fixtures::NoneLeft(m, milliseconds(1000))) << name << ": a process of the tree survived";
      // CloseAll leaves the manager closed to new sessions, so the next case gets a fresh one.
      if (close_all) sessions_ = std::make_unique<SessionManager>(clock_.fn());
    }
  }
}

TEST_F(TerminalTest, WhatAFinishedSessionLeftRunsOnThroughTheServersEnd) {
  const std::string kept = Marker();
  // This session has already exited and leaves two detached sleeps behind; CloseAll must not end
  // them, while the running session's tree must go.
  auto r = Start(Opts("setsid sh -c 'sleep " + kept + " >/dev/null 2>&1 &'; sleep " + kept + " >/dev/null 2>&1 & exit 0",
                      5000));
  ASSERT_EQ(Status(r), "exited") << r.Content[0].Text;
  ASSERT_TRUE(testutil::WaitUntil([&] { return fixtures::PidsWithMarker(kept).size() == 2; }, milliseconds(5000)));
  // The exact pids are kept, to show afterwards that none of them changed.
  const std::vector<pid_t> before = fixtures::PidsWithMarker(kept);
  const std::string ended = Marker();
  const int64_t pid = Pid(Start(Opts("setsid sh -c 'sleep " + ended + " >/dev/null 2>&1 &'; sleep " + ended, 300)));
  ASSERT_TRUE(testutil::WaitUntil([&] { return fixtures::PidsWithMarker(ended).size() >= 2; }, milliseconds(5000)));
  sessions_->CloseAll();
  EXPECT_TRUE(WaitExited(pid));
  EXPECT_TRUE(fixtures::NoneLeft(ended, milliseconds(1000)));
  EXPECT_EQ(fixtures::PidsWithMarker(kept), before) << "a finished session's background process was ended";
}

TEST_F(TerminalTest, AtTheThreadLimitAStartFailsOrRunsAndNeverLeavesAChild) {
  if (!fixtures::InLimitedChild()) return fixtures::RunLimitedChild();
  // Whatever starts a thread at its first use has done so, and the warm-up
  // session's thread is gone.
  const int idle = fixtures::TaskCount();
  auto warm = Start(Opts("exit 0", 5000));
  ASSERT_EQ(Status(warm), "exited");
  ASSERT_TRUE(WaitExited(Pid(warm)));
  ASSERT_TRUE(testutil::WaitUntil([&] { return fixtures::TaskCount() <= idle; }, milliseconds(5000)))
      << fixtures::TaskCount() << " tasks, " << idle << " before";
  const std::string m = Marker();
  // With one task to spare the process starts but no thread can watch it:
  // the start fails and takes the process with it. With two the session runs.
  fixtures::LimitTasks(1);
  // Any exception becomes a failed result whose text lacks the start process: prefix, so a throw
  // fails the checks below.
  base::Result<mcp::CallToolResult> r = base::Error::New("threw");
  try {
    r = StartProcessEx(base::Context::Background(), *config_, *sessions_, Opts("sleep " + m, 300));
  } catch (const std::exception& e) {
    r = base::Error::New(std::string("threw: ") + e.what());
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("start process: ", 0), 0u) << r.error().text();
  EXPECT_TRUE(fixtures::NoneLeft(m, milliseconds(1000))) << "a failed start left its process running";
  EXPECT_EQ(ResultText(ListSessions(*sessions_)).find(m), std::string::npos) << "a failed start stays listed";

  fixtures::LimitTasks(2);
  auto started = Start(Opts("sleep " + m, 300));
  ASSERT_EQ(Status(started), "running") << started.Content[0].Text;
  EXPECT_EQ(Read(Pid(started), 100), fmt::format("[PID {} still running, no new output]", Pid(started)));
  EXPECT_TRUE(ForceTerminate(*sessions_, Pid(started)).ok());
  EXPECT_TRUE(WaitExited(Pid(started)));
  EXPECT_TRUE(fixtures::NoneLeft(m, milliseconds(1000)));
}

TEST_F(TerminalTest, UnknownPidsAreReportedPerTool) {
  // 0 and 4294967297, a value past 32 bits, name no session; each tool words the miss in its own
  // way.
  for (int64_t pid : {int64_t{0}, int64_t{4294967297}}) {
    EXPECT_EQ(ResultText(InteractWithProcess(base::Context::Background(), *config_, *sessions_, pid, "x", 100)),
              fmt::format("error: no active session found for PID {}", pid));
    EXPECT_EQ(Read(pid), fmt::format("error: no session found for PID {}", pid));
    EXPECT_EQ(ResultText(ForceTerminate(*sessions_, pid)),
              fmt::format("error: no managed session found for PID {}", pid));
  }
}

TEST_F(TerminalTest, ListSessionsShowsStatusRuntimeShellAndCommand) {
  EXPECT_EQ(ResultText(ListSessions(*sessions_)), "No active or recent terminal sessions.");
  const std::string m = Marker();
  // A 50 ms wait leaves the sleep running, while exit 7 ends within its own wait.
  int64_t running = Pid(Start(Opts("sleep " + m, 50)));
  int64_t done = Pid(Start(Opts("exit 7", 2000)));
  ASSERT_TRUE(WaitExited(done));
  // The fake clock moves 1.5 s in total, so the running session shows 1.5s, while the one that
  // exited before the advance shows 0s.
  clock_.Advance(std::chrono::milliseconds(1500));
  std::string text = ResultText(ListSessions(*sessions_));
  const std::string shell = config_->Get().DefaultShell;
  EXPECT_NE(text.find(fmt::format("PID: {} | Status: running | Runtime: 1.5s | Shell: {} | Command: sleep {}", running,
                                  shell, m)),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(fmt::format("PID: {} | Status: exited(7) | Runtime: 0s | Shell: {} | Command: exit 7", done, shell)),
      std::string::npos)
      << text;
}

TEST_F(TerminalTest, ExitedSessionsExpireAfterThirtyMinutes) {
  int64_t old_pid = Pid(Start(Opts("exit 0", 2000)));
  ASSERT_TRUE(WaitExited(old_pid));
  // After 31 minutes, past the thirty-minute limit, the old exited session is gone from the list
  // and the new one stays.
  clock_.Advance(std::chrono::minutes(31));
  int64_t new_pid = Pid(Start(Opts("exit 0", 2000)));
  ASSERT_TRUE(WaitExited(new_pid));
  std::string text = ResultText(ListSessions(*sessions_));
  EXPECT_EQ(text.find(fmt::format("PID: {} |", old_pid)), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("PID: {} |", new_pid)), std::string::npos) << text;
}

TEST_F(TerminalTest, AtMostSixtyFourExitedSessionsStay) {
  std::vector<int64_t> pids;
  // Starts two more exited sessions than the 64 that are kept.
  for (int i = 0; i < 66; i++) {
    int64_t pid = Pid(Start(Opts("exit 0", 2000)));
    ASSERT_TRUE(WaitExited(pid));
    pids.push_back(pid);
    // Distinct exit times let the manager tell the oldest sessions from the newest.
    clock_.Advance(std::chrono::seconds(1));
  }
  std::string text = ResultText(ListSessions(*sessions_));
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  // There is one line per session: 66 exited sessions minus the two oldest leaves
  // kMaxExitedSessions.
  EXPECT_EQ(lines, kMaxExitedSessions);
  for (int i = 0; i < 2; i++) EXPECT_EQ(text.find(fmt::format("PID: {} |", pids[i])), std::string::npos);
  EXPECT_NE(text.find(fmt::format("PID: {} |", pids.back())), std::string::npos);
}

TEST_F(TerminalTest, CancelledStartKillsTheProcess) {
  const std::string m = Marker();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    c();
  });
  // Cancelled 200 ms into a 60000 ms wait, the start fails and both sleeps are killed.
  auto r = StartProcessEx(ctx, *config_, *sessions_, Opts("sleep " + m + " & sleep " + m, 60000));
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_TRUE(fixtures::NoneLeft(m, milliseconds(2000)));
  // The session stays behind and is marked exited by its waiter.
  auto sessions = sessions_->CollectAndList();
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_TRUE(WaitExited(sessions[0]->PID));
  EXPECT_NE(ResultText(ListSessions(*sessions_)).find("Status: exited(-1)"), std::string::npos);
}

TEST_F(TerminalTest, CloseAllEndsSessionsAndLaterOnesAtOnce) {
  const std::string m = Marker();
  int64_t pid = Pid(Start(Opts("sleep " + m + " & sleep " + m, 100)));
  // CloseAll ends the running tree, and the manager then stays closed.
  sessions_->CloseAll();
  ASSERT_TRUE(WaitExited(pid));
  EXPECT_TRUE(fixtures::NoneLeft(m, milliseconds(1000)));
  // A session that registers after closing is ended at once.
  auto r = Start(Opts("sleep " + m, 5000));
  EXPECT_EQ(Status(r), "exited") << r.Content[0].Text;
  EXPECT_TRUE(fixtures::NoneLeft(m, milliseconds(1000)));
}

TEST_F(TerminalTest, SessionEnvironmentGetsDefaultsOnlyWithCallerVariables) {
  // Prints NO_COLOR and MINE in brackets to show which of these variables the shell received.
  StartProcessOptions o = Opts("echo \"[$NO_COLOR][$MINE]\"", 5000);
  auto r = Start(o);
  // The inherited environment unchanged (this test process sets no NO_COLOR).
  if (getenv("NO_COLOR") == nullptr) {
    EXPECT_NE(r.Content[0].Text.find("[][]"), std::string::npos) << r.Content[0].Text;
  }
  o.Env = {{"MINE", "v"}};
  r = Start(o);
  // Passing any Env also sets NO_COLOR=1 alongside the caller's variable.
  EXPECT_NE(r.Content[0].Text.find("[1][v]"), std::string::npos) << r.Content[0].Text;
}

TEST_F(TerminalTest, CarriageReturnRedrawsCollapseUnlessRaw) {
  // %% prints a literal %, and each \r returns to the start of the line; by default only the last
  // redraw, 3%, remains.
  StartProcessOptions o = Opts("printf '1%%\\r2%%\\r3%%\\n'", 5000);
  EXPECT_NE(Start(o).Content[0].Text.find("\n3%\n"), std::string::npos);
  o.RawOutput = true;
  EXPECT_NE(Start(o).Content[0].Text.find("\n1%\r2%\r3%\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvor::localtools::exec
