/*
 * Tests the top-level dispatcher: Dispatch looks up the first word in a command table by exact,
 * case-sensitive match over words and aliases, then runs that row's handler with an Invocation
 * holding the word, the remaining arguments, the streams and the shared flag conventions. The bare
 * program and the mcp/stdio words instead run the local-server hook in DispatchIO, and RunDispatch
 * counts how many times that happens. EveryWordReachesItsHandler runs the real program in an
 * isolated home and proves that each table word and alias answers in its own way. The table tests
 * check the word set, the help topics, and, through a private table, how flag parsing and usage
 * pages behave.
 */
#include "cmd/dispatch.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "cmd/help.h"
#include "cmd/version.h"
#include "protocol/version.h"
#include "remoteagent/ops/daemon.h"
#include "run_kelvor.h"

namespace kelvor::cmd {
namespace {

// Brackets each element so empty arguments stay visible: {"a", ""} becomes "[a][]".
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += "[" + a + "]";
  return s;
}

struct Outcome {
  int status;
  std::string out, err;
  int server_runs;
};

// The hook returns server_result and counts its calls; the default empty Error is the success
// case.
Outcome RunDispatch(const std::vector<std::string>& args, base::Error server_result = {}) {
  std::ostringstream out, err;
  int runs = 0;
  DispatchIO io{out, err, [&] {
                  runs++;
                  return server_result;
                }};
  int status = kelvor::cmd::Dispatch(args, io);
  return {status, out.str(), err.str(), runs};
}

// The general page carries the full version, while topic pages in these tests pass an empty
// version.
std::string GeneralPage() { return ClientHelpText("", protocol::FullVersion()); }

TEST(DispatchTest, WordsPrintOrRefuse) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::string unknown_hint = "Run 'kelvor --help' for usage.\n";
  // Version words ignore anything after them. Help looks up topics by row, so "self-update" shows
  // the update page, while "stop" (which has no topic) and unknown topics fall back to the general
  // page. Unknown words give status 2 with control characters escaped, and none of these cases
  // runs the server hook.
  const std::vector<Case> cases = {
      {{"version"}, 0, BuildVersionLine(), ""},
      {{"-v"}, 0, BuildVersionLine(), ""},
      {{"--version"}, 0, BuildVersionLine(), ""},
      {{"version", "extra"}, 0, BuildVersionLine(), ""},
      {{"help"}, 0, GeneralPage(), ""},
      {{"-h"}, 0, GeneralPage(), ""},
      {{"--help"}, 0, GeneralPage(), ""},
      {{"help", "restart"}, 0, ClientHelpText("restart", ""), ""},
      {{"--help", "remote"}, 0, ClientHelpText("remote", ""), ""},
      {{"-h", "self-update"}, 0, ClientHelpText("update", ""), ""},
      {{"help", "stop"}, 0, GeneralPage(), ""},
      {{"help", "nonsense"}, 0, GeneralPage(), ""},
      {{"mcp", "-h"}, 0, GeneralPage(), ""},
      {{"stdio", "--help"}, 0, GeneralPage(), ""},
      // Matching is exact and case-sensitive.
      {{"STATUS"}, 2, "", "kelvor: unknown command \"STATUS\"\n" + unknown_hint},
      {{"Version"}, 2, "", "kelvor: unknown command \"Version\"\n" + unknown_hint},
      {{""}, 2, "", "kelvor: unknown command \"\"\n" + unknown_hint},
      {{"--v"}, 2, "", "kelvor: unknown command \"--v\"\n" + unknown_hint},
      {{"bad\nword\x01"}, 2, "", "kelvor: unknown command \"bad\\nword\\x01\"\n" + unknown_hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("args " + Join(c.args));
    Outcome r = RunDispatch(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.server_runs, 0);
  }
}

// The help page of `topic` as a usage hook prints it.
std::string Page(std::string_view topic) {
  std::ostringstream out;
  PrintClientHelp(topic, out);
  return out.str();
}

// Every word and alias of the program, run as a user runs it, reaches its
// own handler: each case asks for something only that handler answers (its
// usage hook's page, its own output) where that is harmless here (a home of
// its own, no gateway, nothing running).
TEST(DispatchTest, EveryWordReachesItsHandler) {
  testing::KelvorHome home;
  const std::string dead = "http://127.0.0.1:1";  // refused at once
  // The exact text stop prints when no daemon is recorded in the isolated home.
  const std::string no_daemon = std::string(remoteagent::ops::kNoDaemonText) + "\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // the whole output, or its start when `prefix`
    bool prefix;
    std::string err;
  };
  // prefix is set where the output goes on with a flag list or changing status details. stop -h
  // falls back to the flag set's own usage on err with status 2, and doctor reports status 1
  // against the refused gateway.
  const std::vector<Case> cases = {
      {{}, 0, "", false, ""},  // the local server, until the end of its (empty) input
      {{"mcp"}, 0, "", false, ""},
      {{"stdio", "extra"}, 0, "", false, ""},
      {{"mcp", "-h"}, 0, Page("mcp"), false, ""},
      {{"help"}, 0, Page(""), false, ""},
      {{"-h", "status"}, 0, Page("status"), false, ""},
      {{"--help", "logs"}, 0, Page("logs"), false, ""},
      {{"version"}, 0, BuildVersionLine(), false, ""},
      {{"-v"}, 0, BuildVersionLine(), false, ""},
      {{"--version"}, 0, BuildVersionLine(), false, ""},
      {{"login", "-h"}, 0, Page("login") + "\nUsage of login:\n", true, ""},
      {{"pair", "--help"}, 0, Page("login") + "\nUsage of login:\n", true, ""},
      {{"logout", "-h"}, 0, Page("logout") + "\nUsage of logout:\n", true, ""},
      {{"stop"}, 1, "", false, no_daemon},
      {{"stop", "-h"}, 2, "", false, "Usage of stop:\n"},
      {{"status", "--server", dead}, 0, "Kelvor Client Status (v", true, ""},
      {{"status", "--json", "--server", dead}, 0, "{\n  \"", true, ""},
      {{"whoami", "--json", "--server", dead}, 0, "{\n  \"", true, ""},
      {{"doctor", "--server", dead}, 1, "Kelvor Diagnostics Doctor (v", true, ""},
      {{"logs"}, 0, "No log entries yet at " + home.Device("logs/agent.log"), true, ""},
      {{"config"}, 0, "# Config path: " + home.ConfigDir() + "/config.json\n", true, ""},
      {{"remote", "-h"}, 0, Page("remote") + "\nUsage of remote:\n", true, ""},
      {{"start", "-h"}, 0, Page("remote") + "\nUsage of remote:\n", true, ""},
      {{"connect", "--help"}, 0, Page("remote") + "\nUsage of remote:\n", true, ""},
      {{"_offline_sync"}, 1, "", false, ""},  // no gateway named: nothing to report to
      {{"restart", "-h"}, 0, Page("restart") + "\nUsage of restart:\n", true, ""},
      {{"service", "--server=https://gw.example"}, 0, "# Save to ~/.config/systemd/user/kelvor.service\n", true, ""},
      {{"update", "-h"}, 0, Page("update") + "\nUsage of update:\n", true, ""},
      {{"upgrade", "-h"}, 0, Page("update") + "\nUsage of update:\n", true, ""},
      {{"self-update", "--help"}, 0, Page("update") + "\nUsage of update:\n", true, ""},
  };
  std::set<std::string> covered;
  for (const Case& c : cases) {
    SCOPED_TRACE("args " + Join(c.args));
    // An empty argument list counts as "mcp", because the bare program runs the first row.
    const std::string word = c.args.empty() ? "mcp" : c.args[0];
    const Command* row = FindCommand(Commands(), word);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->handler) << "no handler";
    covered.insert(word);
    const testing::KelvorRun r = home.Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.prefix) {
      EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, c.err);
  }
  // Every word and alias in the table must have been tried, so adding a row without adding a case
  // here fails the test.
  for (const Command& row : Commands()) {
    for (std::string_view w : row.aliases) EXPECT_TRUE(covered.count(std::string(w))) << w << " untried";
    EXPECT_TRUE(covered.count(std::string(row.word))) << row.word << " untried";
  }
  // None of these runs may leave a daemon recorded.
  EXPECT_FALSE(home.dir().Exists("device/agent.pid"));
}

TEST(DispatchTest, LocalServerWords) {
  // Each form runs the hook exactly once, including "mcp --version": words after a server word are
  // not read as commands.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"mcp"}, {"stdio"}, {"stdio", "extra"}, {"mcp", "--version"}}) {
    SCOPED_TRACE("args " + Join(args));
    Outcome r = RunDispatch(args);
    EXPECT_EQ(r.server_runs, 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(DispatchTest, LocalServerFailureIsFatalErrorLine) {
  base::Error cause = base::Error::FromErrno("mkdir", "/nope/.kelvor", EACCES);
  // The hook's wrapped error chain is printed on a single fatal line, with status 1.
  Outcome r = RunDispatch({}, base::Error::Wrap("create config directory", cause));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[kelvor] fatal error: create config directory: mkdir /nope/.kelvor: permission denied\n");
}

TEST(VersionLineTest, FormatsWithAndWithoutBuildTime) {
  // A leading "v" is dropped and the commit is appended after "+", but not when the commit is
  // "dev" or empty. The build time is added after a middle dot only when it is given.
  EXPECT_EQ(VersionLine("v0.2.0", "abc1234", "linux", "amd64", "2026-01-02T03:04:05Z"),
            "kelvor version 0.2.0+abc1234 (linux/amd64 \u00b7 built 2026-01-02T03:04:05Z)\n");
  EXPECT_EQ(VersionLine("0.2.0", "dev", "linux", "arm64", ""), "kelvor version 0.2.0 (linux/arm64)\n");
  EXPECT_EQ(VersionLine("0.2.0+beef", "", "linux", "amd64", ""), "kelvor version 0.2.0+beef (linux/amd64)\n");
}

TEST(VersionLineTest, BuildLineIsOneLine) {
  std::string line = BuildVersionLine();
  // rfind with position 0 works as a starts-with test; the second check allows only the final
  // newline.
  EXPECT_EQ(line.rfind("kelvor version " + protocol::FullVersion() + " (linux/", 0), 0u) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

TEST(CommandTableTest, EveryWordNamesOneRow) {
  // A multiset, so a word listed in two rows, or twice in one row, shows up as a count mismatch.
  std::multiset<std::string> words;
  for (const Command& c : Commands()) {
    words.insert(std::string(c.word));
    for (std::string_view a : c.aliases) words.insert(std::string(a));
  }
  const std::multiset<std::string> want = {
      "mcp",     "stdio",   "-h",     "--help",  "help",       "-v",      "--version",
      "version", "login",   "pair",   "logout",  "stop",       "status",  "whoami",
      "doctor",  "logs",    "config", "remote",  "start",      "connect", "_offline_sync",
      "restart", "service", "update", "upgrade", "self-update"};
  EXPECT_EQ(words, want);
  EXPECT_EQ(Commands().front().word, "mcp") << "the bare program runs the first row";
}

TEST(CommandTableTest, UsageHooksPrintTheCommandsPage) {
  // Aliases share their row's topic; stop and _offline_sync have no topic, so their help falls
  // back as shown above.
  const std::vector<std::pair<std::string, std::string>> topics = {
      {"login", "login"},     {"pair", "login"},      {"logout", "logout"},  {"status", "status"},
      {"doctor", "doctor"},   {"logs", "logs"},       {"remote", "remote"},  {"connect", "remote"},
      {"restart", "restart"}, {"service", "service"}, {"update", "update"},  {"self-update", "update"},
      {"config", "config"},   {"stop", ""},           {"_offline_sync", ""}, {"mcp", "mcp"},
  };
  for (const auto& [word, topic] : topics) {
    const Command* c = FindCommand(Commands(), word);
    ASSERT_NE(c, nullptr) << word;
    EXPECT_EQ(c->help_topic, topic) << word;
  }
}

// A command with flags, parsed by the shared conventions.
int FlagCommand(const Invocation& inv) {
  bool daemon = false;
  std::string server;
  // The flag set comes from the Invocation, so its usage output follows the row's help topic. A
  // result other than kOk is turned into the exit status: 0 for -h, 2 for a bad flag in these
  // cases.
  FlagSet flags = inv.Flags();
  flags.Bool(&daemon, "daemon", false, "Run in the background");
  flags.String(&server, "server", "", "Gateway `url`");
  if (ParseResult r = flags.Parse(inv.args); r != ParseResult::kOk) return ParseExitStatus(r);
  inv.out() << inv.word << " daemon=" << daemon << " server=" << server << " rest=" << Join(flags.Args());
  return kExitOK;
}

// Echoes the word and its raw arguments, so the test can see what the dispatcher passed in.
int BareCommand(const Invocation& inv) {
  inv.out() << "bare word=" << inv.word << " args=" << Join(inv.args);
  return kExitOK;
}

TEST(CommandTableTest, HandlersShareTheFlagConventions) {
  // The first row runs for an empty argument list. "later" has no handler, so its alias "soon" is
  // treated as an unknown command.
  const std::vector<Command> table = {
      {"first", {}, "", BareCommand},
      {"remote", {"start"}, "remote", FlagCommand},
      {"stop", {}, "", FlagCommand},
      {"later", {"soon"}, "logs", nullptr},
  };
  // The command's page, then every flag it defines.
  const std::string page = ClientHelpText("remote", "") +
                           "\nUsage of remote:\n"
                           "  -daemon\n    \tRun in the background\n"
                           "  -server url\n    \tGateway url\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // On a flag error the page goes to out and the error line to err. Parsing stops at the first
  // non-flag, which leaves "-x" among the rest, and the handler sees the alias it was called by
  // ("start").
  const std::vector<Case> cases = {
      {{}, 0, "bare word= args=", ""},
      {{"first", "x"}, 0, "bare word=first args=[x]", ""},
      {{"remote", "-h"}, 0, page, ""},
      {{"start", "--help"}, 0, page, ""},
      {{"remote", "--bogus"}, 2, page, "flag provided but not defined: -bogus\n"},
      {{"start", "-server"}, 2, page, "flag needs an argument: -server\n"},
      {{"start", "--daemon", "--server=https://g", "extra", "-x"},
       0,
       "start daemon=1 server=https://g rest=[extra][-x]",
       ""},
      {{"soon"}, 2, "", "kelvor: unknown command \"soon\"\nRun 'kelvor --help' for usage.\n"},
      {{"Remote"}, 2, "", "kelvor: unknown command \"Remote\"\nRun 'kelvor --help' for usage.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("args " + Join(c.args));
    std::ostringstream out, err;
    DispatchIO io{out, err, [] { return base::Error(); }};
    EXPECT_EQ(Dispatch(table, c.args, io), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }

  // Without a help topic the flag set keeps its own usage text.
  std::ostringstream out, err;
  DispatchIO io{out, err, [] { return base::Error(); }};
  // stop has no help topic, so -h prints nothing to out and writes the flag set's usage to err,
  // with status 0 from this table.
  EXPECT_EQ(Dispatch(table, {"stop", "-h"}, io), 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str().rfind("Usage of stop:\n  -daemon\n", 0), 0u) << err.str();
}

}  // namespace
}  // namespace kelvor::cmd
