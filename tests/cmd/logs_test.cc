/*
 * Tests the logs command by calling its run function directly with string streams, inside a
 * temporary device directory named by KELVOR_DEVICE_CONFIG_DIR, and once through the full dispatch
 * table. The cases cover tailing with -n, line endings and the escaping of control bytes, the
 * over-long line limit, the other targets (--tool-history, --file), flag errors, --clear and
 * follow mode. Follow tests pass FollowOptions with a 5 ms poll and a stop callback that also
 * edits the log between turns, so each run ends after a fixed number of turns.
 */
#include "cmd/logs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/dispatch.h"
#include "cmd/help.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace kelvor::cmd {
namespace {

using namespace std::chrono_literals;
using testutil::ScopedEnv;
using testutil::TempDir;

struct Outcome {
  int status;
  std::string out, err;
};

class LogsCmdTest : public ::testing::Test {
 protected:
  // Builds the Invocation from the "logs" entry of the command table, so flags parse as in real
  // use; a caller that passes no follow options gets default-constructed ones.
  Outcome Logs(const std::vector<std::string>& args, const internal::FollowOptions& follow = {}) {
    std::ostringstream out, err;
    DispatchIO io{out, err, [] { return base::Error(); }};
    const Invocation inv{*FindCommand(Commands(), "logs"), "logs", args, io};
    const int status = internal::RunLogsCmd(inv, follow);
    return {status, out.str(), err.str()};
  }
  std::string LogPath() const { return dir_.Sub("logs/agent.log"); }
  static std::string Numbered(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  }

  TempDir dir_;
  // Declared after dir_ on purpose: members are built in declaration order, so the directory
  // exists before its path is exported.
  ScopedEnv env_{"KELVOR_DEVICE_CONFIG_DIR", dir_.path()};
};

TEST_F(LogsCmdTest, PrintsTheLastLinesOfTheAgentLog) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"default 60", Numbered(1, 100), {}, Numbered(41, 100)},
      {"-n 3", Numbered(1, 100), {"-n", "3"}, Numbered(98, 100)},
      {"-n 0 means 60", Numbered(1, 100), {"-n", "0"}, Numbered(41, 100)},
      {"negative means 60", Numbered(1, 100), {"-n=-4"}, Numbered(41, 100)},
      {"more than there are", Numbered(1, 2), {"-n", "10"}, Numbered(1, 2)},
      {"CRLF", "one\r\ntwo\r\n", {}, "one\ntwo\n"},
      {"last line without LF", "one\ntwo", {}, "one\ntwo\n"},
      {"lone CR and escapes", "a\rb\x1b[31mred\x07\n", {}, "a\\x0db\\x1b[31mred\\x07\n"},
      {"empty file", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("logs/agent.log", c.file);
    const Outcome r = Logs(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(LogsCmdTest, IsACommandOfTheTable) {
  dir_.Write("logs/agent.log", "a\nb\n");
  std::ostringstream out, err;
  EXPECT_EQ(Dispatch({"logs", "-n", "1"}, DispatchIO{out, err, [] { return base::Error(); }}), 0);
  EXPECT_EQ(out.str(), "b\n");
}

TEST_F(LogsCmdTest, OverLongLineFailsWithoutPrintingAnything) {
  // 3 << 20 is 3 MiB, above the 2097152-byte limit; the run fails before anything is printed, so
  // even "before" is missing from the output.
  dir_.Write("logs/agent.log", "before\n" + std::string(3 << 20, 'x') + "\nafter\n");
  Outcome r = Logs({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to read " + LogPath() + ": line longer than 2097152 bytes\n");

  // Exactly the longest line is still a line.
  dir_.Write("logs/agent.log", std::string(kMaxLogLineBytes, 'y') + "\n");
  // A line of exactly kMaxLogLineBytes plus its LF passes, and the output is that many bytes plus
  // one.
  r = Logs({"-n", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), kMaxLogLineBytes + 1);
}

TEST_F(LogsCmdTest, MissingLogAndOtherTargets) {
  Outcome r = Logs({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No log entries yet at " + LogPath() + "\n");

  TempDir config;
  ScopedEnv config_env("KELVOR_CONFIG_DIR", config.path());
  config.WriteFile("tool-history.jsonl", "{\"tool\":\"a\"}\n{\"tool\":\"b\"}\n");
  r = Logs({"--tool-history", "-n", "1"});
  EXPECT_EQ(r.out, "{\"tool\":\"b\"}\n");

  const std::string other = dir_.Write("other.log", "custom\n");
  // When both flags are given, --file wins over --tool-history.
  r = Logs({"--tool-history", "--file", other});
  EXPECT_EQ(r.out, "custom\n");

  r = Logs({"--file", dir_.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to read " + dir_.path() + ": read " + dir_.path() + ": is a directory\n");

  // An unknown flag exits with 2, puts the help and flag usage on standard output and the parse
  // error on standard error.
  r = Logs({"-x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, ClientHelpText("logs", "") +
                       "\nUsage of logs:\n"
                       "  -clear\n    \tTruncate the target log file\n"
                       "  -f\tFollow live log output\n"
                       "  -file string\n    \tCustom log file path\n"
                       "  -n int\n    \tNumber of recent log lines to print (default 60)\n"
                       "  -tool-history\n"
                       "    \tInspect local MCP tool execution history (~/.kelvor/tool-history.jsonl)\n");
  EXPECT_EQ(r.err, "flag provided but not defined: -x\n");
}

TEST_F(LogsCmdTest, ClearTruncatesOrCreatesTheFileOnly) {
  dir_.Write("logs/agent.log", Numbered(1, 5));
  // --clear returns after truncating, even with -f, so nothing is followed.
  Outcome r = Logs({"--clear", "-f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Cleared log file: " + LogPath() + "\n");
  EXPECT_EQ(dir_.ReadFile("logs/agent.log"), "");

  // With the logs directory gone, --clear still succeeds and prints the same message.
  std::filesystem::remove_all(dir_.Sub("logs"));
  r = Logs({"--clear"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Cleared log file: " + LogPath() + "\n");

  r = Logs({"--clear", "--file", dir_.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Failed to clear " + dir_.path() + ": ")) << r.err;

  const std::string fresh = dir_.Sub("fresh.log");
  EXPECT_EQ(Logs({"--clear", "--file", fresh}).status, 0);
  // A file that --clear creates gets mode 0600.
  EXPECT_EQ(TempDir::PermissionBits(fresh), 0600u);
}

// Follows a log that grows, is truncated (rotated) and grows again, with a
// line feed and a CRLF split across turns; the script runs between turns.
TEST_F(LogsCmdTest, FollowReadsOnAcrossTruncation) {
  dir_.Write("logs/agent.log", "old 1\nold 2\n");
  int turn = 0;
  const std::vector<std::function<void()>> script = {
      [&] { dir_.Write("logs/agent.log", "old 1\nold 2\nnew 3\r"); },
      [&] { dir_.Write("logs/agent.log", "old 1\nold 2\nnew 3\r\npart"); },
      [&] { dir_.Write("logs/agent.log", "old 1\nold 2\nnew 3\r\npartial\n"); },
      [&] { dir_.Write("logs/agent.log", "r1\n"); },  // rotated: smaller
      [&] { dir_.Write("logs/agent.log", "r1\nr2 \x1b[2J\n"); },
  };
  internal::FollowOptions follow;
  follow.poll = 5ms;
  follow.stop = [&] {
    // Two turns per step, so every change is seen before the next.
    if (turn % 2 == 0 && turn / 2 < static_cast<int>(script.size())) script[turn / 2]();
    // Script steps run on turns 0, 2, 4, 6 and 8; the callback returns true once turn reaches 12.
    // A trailing CR and the fragment "part" are held back until their line completes, and the
    // shrunken file after the fourth step is read again from its start.
    return ++turn > 2 * static_cast<int>(script.size()) + 1;
  };
  const Outcome r = Logs({"-n", "1", "-f"}, follow);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "--- Following " + LogPath() + " (Ctrl+C to stop) ---\n");
  EXPECT_EQ(r.out, "old 2\nnew 3\npartial\nr1\nr2 \\x1b[2J\n");
}

TEST_F(LogsCmdTest, FollowOfAMissingLogWaitsForIt) {
  int turn = 0;
  internal::FollowOptions follow;
  follow.poll = 5ms;
  follow.stop = [&] {
    // On the third call the log appears; the missing-log message is printed once before it, and
    // the run stops after the fifth call.
    if (turn == 2) dir_.Write("logs/agent.log", "first\n");
    return ++turn > 4;
  };
  const Outcome r = Logs({"-f"}, follow);
  EXPECT_EQ(r.out, "No log entries yet at " + LogPath() + "\nfirst\n");
}

}  // namespace
}  // namespace kelvor::cmd
