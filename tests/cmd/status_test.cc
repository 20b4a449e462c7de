// `kelvor status` (and `whoami`) run as a user runs it against the fake
// gateway, paired and unpaired, with a live agent and without; and the
// status lines for the states the gateway rarely shows.
#include "cmd/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "cmd/help.h"
#include "fake_systemctl.h"
#include "protocol/version.h"
#include "remoteagent/ops/daemon.h"
#include "run_kelvor.h"
#include "testutil/fake_gateway.h"
#include "testutil/paired_device.h"
#include "testutil/sleeper.h"

namespace kelvor::cmd {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using remoteagent::ops::StatusSnapshot;
using testing::KelvorHome;
using testing::KelvorRun;
using testutil::FakeGateway;
using testutil::Sleeper;
using testutil::TempDir;

// Device id shared by the paired files and the gateway's record. Every set_device and
// remove_device command, and each expected Device ID line, uses it. A mismatch would leave the
// gateway describing a different device from the one device.json names.
constexpr char kDevice[] = "dev-cmd-status";

// The status text with the measured figures of the health line replaced.
std::string Normalized(const std::string& text) {
  // RTT and clock skew are measured on each run, so the health line would never match fixed text.
  // The digits are replaced instead, and the skew may be negative, hence the optional minus. For
  // example, "RTT 3ms, Clock skew -1ms" becomes "RTT Nms, Clock skew Nms". The rest of the text is
  // left untouched.
  return std::regex_replace(text, std::regex(R"(RTT \d+ms, Clock skew -?\d+ms)"), "RTT Nms, Clock skew Nms");
}

// First line of every status text: the full protocol version and a fixed platform. The whole-text
// comparisons below therefore match only where the program reports linux/amd64.
std::string Title() { return "Kelvor Client Status (v" + protocol::FullVersion() + " \u00b7 linux/amd64)\n"; }

// Each test gets a fresh KelvorHome, but gw_ refers to the instance FakeGateway::Shared() returns
// rather than a gateway built for the test.
class StatusCmdTest : public ::testing::Test {
 protected:
  // Stops a test before any run when the shared gateway could not start, and prints its error.
  void SetUp() override { ASSERT_TRUE(gw_.ok()) << gw_.error(); }

  // A device paired with gw_ as its files say, and its gateway record.
  void Pair(const std::string& email, const std::string& device_name = "build-box") {
    // Writes device.json for kDevice with A1 as the access token, R1 as the refresh token, and the
    // given e-mail. Later tests expect bearer "A1" and reject these same two tokens by name.
    paired_ = testutil::WritePairedDevice(gw_, DeviceJson(), kDevice, {"A1", "R1", email});
    // The record is built as a JSON value and encoded, so a device name carrying control or markup
    // characters still reaches the gateway as valid JSON.
    Value cmd = Value::EmptyObject();
    cmd.Set("cmd", "set_device");
    cmd.Set("device_id", kDevice);
    cmd.Set("device_name", device_name);
    cmd.Set("status", "online");
    // The text output shows this timestamp with a blank in place of the T and without the Z.
    cmd.Set("last_seen", "2026-03-05T14:07:09Z");
    gw_.Command(base::json::Encode(cmd));
    // A second set_device call on the same id adds two tools. This is where "2 tools" and
    // tools_count 2 come from. It is plain concatenated text because nothing in it varies except
    // the id.
    gw_.Command(std::string(R"({"cmd":"set_device","device_id":")") + kDevice +
                R"(","tools":[{"name":"read_file","inputSchema":{"type":"object"}},)"
                R"({"name":"exec_command","inputSchema":{"type":"object"}}]})");
  }
  // A live agent of the program, recorded in agent.pid.
  std::unique_ptr<Sleeper> StartAgent() {
    // The sleeper runs in the test home under the base name of the kelvor binary, so it looks like
    // an agent of the program. Its pid is then recorded in agent.pid, which is where status looks
    // for the agent.
    auto agent = std::make_unique<Sleeper>(home_.dir(), base::paths::Base(KELVOR_BIN));
    EXPECT_TRUE(remoteagent::ops::WriteDaemonPID(home_.Device("agent.pid"), agent->pid()).ok());
    return agent;
  }
  std::string DeviceJson() const { return home_.Device("device.json"); }
  // The last two lines of every status text: the credentials path and the agent log path, both
  // under the home's device directory.
  std::string Tail() const {
    return "  Credentials File: " + DeviceJson() + "\n  Agent Log File:   " + home_.Device("logs/agent.log") + "\n";
  }
  // Expected in the Ed25519 Key Pin line and in the ed25519_fingerprint JSON field. Pair() must
  // run first, because paired_ holds the keys.
  std::string Fingerprint() const { return remoteagent::ops::shortFingerprint(paired_.keys.Ed25519PublicB64); }

  KelvorHome home_;
  FakeGateway& gw_ = FakeGateway::Shared();
  testutil::PairedDevice paired_;
};

// Unpaired with no agent: no Device ID, Machine Name or Tunnel Status lines appear, only the
// gateway named with --server.
TEST_F(StatusCmdTest, UnpairedWithoutAgentShowsTheGatewayHealth) {
  // status and whoami must give identical output. SCOPED_TRACE tags any failure with the word that
  // ran.
  for (const char* word : {"status", "whoami"}) {
    SCOPED_TRACE(word);
    const KelvorRun r = home_.Run({word, "--server", gw_.origin()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Normalized(r.out), Title() + kRuleLine +
                                     "  Paired Account:   Not paired (run 'kelvor login' or 'kelvor remote')\n"
                                     "  Local Daemon:     Stopped\n"
                                     "  Gateway Origin:   " +
                                     gw_.origin() + "\n" + "  Gateway Health:   Reachable (RTT Nms, Clock skew Nms)\n" +
                                     Tail());
  }
  // Without a saved session, status must not ask the gateway about any device.
  EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("device-info")).empty());
}

TEST_F(StatusCmdTest, PairedWithAgentShowsTheGatewayRecordOfTheSavedGateway) {
  Pair("user@example.test");
  auto agent = StartAgent();
  // No --server is given, so status uses the origin saved in device.json.
  const KelvorRun r = home_.Run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Normalized(r.out), Title() + kRuleLine +
                                   "  Paired Account:   user@example.test\n"
                                   "  Device ID:        " +
                                   kDevice + "\n" +
                                   "  Machine Name:     build-box\n"
                                   "  Ed25519 Key Pin:  " +
                                   Fingerprint() + "\n" + "  Local Daemon:     Running (PID " +
                                   std::to_string(agent->pid()) + ")\n" + "  Gateway Origin:   " + gw_.origin() + "\n" +
                                   "  Gateway Health:   Reachable (RTT Nms, Clock skew Nms)\n"
                                   "  Tunnel Status:    ONLINE (2 tools, last seen 2026-03-05 14:07:09)\n" +
                                   Tail());
  // Waits up to 5s for the device lookup to be logged. It must carry the saved access token as its
  // bearer.
  auto lookup = gw_.WaitFor(FakeGateway::RequestTo("device-info"), 5s);
  ASSERT_TRUE(lookup.has_value());
  EXPECT_EQ(FakeGateway::Str(*lookup, "bearer"), "A1");
  // Ended(0ms) checks without waiting that the sleeper is still alive. Status only reads the pid;
  // it must not stop or signal the agent.
  EXPECT_FALSE(agent->Ended(0ms)) << "status touched the agent";
}

// A saved session the gateway no longer knows is shown as such, in the text
// and in the JSON, instead of only leaving the tunnel line out.
TEST_F(StatusCmdTest, SessionTheGatewayNoLongerKnowsIsShown) {
  Pair("user@example.test");
  // The gateway forgets the device while device.json still holds its session.
  gw_.Command(std::string(R"({"cmd":"remove_device","device_id":")") + kDevice + "\"}");
  KelvorRun r = home_.Run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  // There is no Machine Name line, since the name came from the gateway record. A Saved Session
  // line takes the place of Tunnel Status, and the exit code stays 0.
  EXPECT_EQ(Normalized(r.out), Title() + kRuleLine +
                                   "  Paired Account:   user@example.test\n"
                                   "  Device ID:        " +
                                   kDevice + "\n" + "  Ed25519 Key Pin:  " + Fingerprint() + "\n" +
                                   "  Local Daemon:     Stopped\n"
                                   "  Gateway Origin:   " +
                                   gw_.origin() + "\n" +
                                   "  Gateway Health:   Reachable (RTT Nms, Clock skew Nms)\n"
                                   "  Saved Session:    the gateway does not know this device any more: run kelvor "
                                   "login\n" +
                                   Tail());
  // The JSON form must carry the same message in session_error.
  r = home_.Run({"status", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto json = base::json::Parse(r.out);
  ASSERT_TRUE(json.ok()) << r.out;
  ASSERT_NE(json->Find("session_error"), nullptr) << r.out;
  EXPECT_EQ(json->Find("session_error")->as_string(),
            "the gateway does not know this device any more: run kelvor login");
}

// A session the gateway refuses while the agent runs is lost to the agent
// too (it saves every token it renews): shown as after a stop, in the text
// and in the JSON, and the saved tokens are left to the agent.
TEST_F(StatusCmdTest, SessionLostWhileTheAgentRunsIsShown) {
  Pair("user@example.test");
  // The gateway now refuses both saved tokens. The agent is started afterwards and is still
  // running when status runs.
  gw_.Command(R"({"cmd":"tokens","reject_access":["A1"],"reject_refresh":["R1"]})");
  auto agent = StartAgent();
  // Snapshot of device.json, to prove status neither renews nor rewrites the tokens.
  const std::string before = TempDir::ReadAll(DeviceJson());
  KelvorRun r = home_.Run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("  Local Daemon:     Running (PID " + std::to_string(agent->pid()) + ")\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  Saved Session:    the gateway does not know this device any more: run kelvor login\n"),
            std::string::npos)
      << r.out;
  r = home_.Run({"status", "--json"});
  auto json = base::json::Parse(r.out);
  ASSERT_TRUE(json.ok()) << r.out;
  ASSERT_NE(json->Find("session_error"), nullptr) << r.out;
  EXPECT_EQ(json->Find("session_error")->as_string(),
            "the gateway does not know this device any more: run kelvor login");
  // No request reached the token endpoint: with the agent running, renewal is left to it.
  EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("token")).empty());
  EXPECT_EQ(TempDir::ReadAll(DeviceJson()), before);
}

// Without any gateway (none given, none saved, no default in the build) the
// snapshot says how to name one and nothing is probed.
TEST_F(StatusCmdTest, NoGatewayConfiguredSaysHowToNameOne) {
  // The exact message is checked in both the text and the JSON forms.
  const std::string no_gateway =
      "no gateway is configured: name one with --server URL or the environment variable KELVOR_SERVER_URL";
  KelvorRun r = home_.Run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  // With no origin, the origin line reads "(not configured)" and the health line carries the
  // message.
  EXPECT_NE(
      r.out.find("\n  Gateway Origin:   (not configured)\n  Gateway Health:   Unreachable (" + no_gateway + ")\n"),
      std::string::npos)
      << r.out;
  r = home_.Run({"status", "--json"});
  auto json = base::json::Parse(r.out);
  ASSERT_TRUE(json.ok()) << r.out;
  ASSERT_NE(json->Find("server_error"), nullptr) << r.out;
  EXPECT_EQ(json->Find("server_error")->as_string(), no_gateway);
  // server_origin is present as an empty string, not left out.
  EXPECT_EQ(json->Find("server_origin")->as_string(), "");
}

TEST_F(StatusCmdTest, JsonIsTheSnapshotAloneWithItsEscapes) {
  // A name from the gateway that a terminal would act on, and the
  // characters JSON writes as escapes.
  Pair("user@example.test", "box\x1b[2J<&>");
  auto agent = StartAgent();
  for (const char* word : {"status", "whoami"}) {
    SCOPED_TRACE(word);
    const KelvorRun r = home_.Run({word, "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.out.empty());
    // Only the object may appear on stdout: no banner before it, a single newline after it, and
    // two-blank indentation.
    EXPECT_EQ(r.out.front(), '{') << "nothing before the object";
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
    EXPECT_NE(r.out.find("\n  \"version\": "), std::string::npos) << "indented by two blanks:\n" << r.out;
    EXPECT_NE(r.out.find(R"("device_name": "box\u001b[2J\u003c\u0026\u003e")"), std::string::npos) << r.out;
    auto parsed = base::json::Parse(r.out);
    ASSERT_TRUE(parsed.ok()) << r.out;
    EXPECT_EQ(FakeGateway::Num(*parsed, "daemon_pid"), agent->pid());
    EXPECT_TRUE(parsed->Find("daemon_running")->as_bool());
    EXPECT_TRUE(parsed->Find("paired")->as_bool());
    EXPECT_TRUE(parsed->Find("server_reachable")->as_bool());
    EXPECT_EQ(FakeGateway::Str(*parsed, "device_id"), kDevice);
    EXPECT_EQ(FakeGateway::Str(*parsed, "user_email"), "user@example.test");
    EXPECT_EQ(FakeGateway::Str(*parsed, "remote_status"), "online");
    EXPECT_EQ(FakeGateway::Num(*parsed, "tools_count"), 2);
    EXPECT_EQ(FakeGateway::Str(*parsed, "last_seen"), "2026-03-05 14:07:09");
    EXPECT_EQ(FakeGateway::Str(*parsed, "ed25519_fingerprint"), Fingerprint());
    EXPECT_EQ(FakeGateway::Str(*parsed, "server_origin"), gw_.origin());
    EXPECT_EQ(FakeGateway::Str(*parsed, "config_path"), DeviceJson());
  }
  // On a terminal the same name is made harmless.
  const KelvorRun plain = home_.Run({"status"});
  // In the text form, ESC is written as the four literal characters \x1b, while <&> stay as they
  // are.
  EXPECT_NE(plain.out.find("  Machine Name:     box\\x1b[2J<&>\n"), std::string::npos) << plain.out;
}

// Unpaired JSON leaves the device fields out entirely rather than writing nulls. server_error is
// absent too, because the gateway answered.
TEST_F(StatusCmdTest, JsonOfAnUnpairedMachineLeavesTheDeviceOut) {
  const KelvorRun r = home_.Run({"status", "--json", "--server", gw_.origin()});
  EXPECT_EQ(r.code, 0) << r.err;
  auto parsed = base::json::Parse(r.out);
  ASSERT_TRUE(parsed.ok()) << r.out;
  for (const char* absent : {"daemon_pid", "user_email", "device_id", "device_name", "remote_status", "tools_count",
                             "last_seen", "ed25519_fingerprint", "server_error"}) {
    EXPECT_EQ(parsed->Find(absent), nullptr) << absent;
  }
  EXPECT_FALSE(parsed->Find("paired")->as_bool());
  EXPECT_FALSE(parsed->Find("daemon_running")->as_bool());
  EXPECT_EQ(FakeGateway::Str(*parsed, "server_origin"), gw_.origin());
}

// The saved tokens go to the gateway the session belongs to and to no
// other, however the other one is named.
TEST_F(StatusCmdTest, SavedTokensGoOnlyToTheSavedGateway) {
  Pair("user@example.test");
  // A second gateway made just for this test, so its request log holds only this test's events.
  FakeGateway other;
  ASSERT_TRUE(other.ok()) << other.error();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool to_saved;  // the saved gateway is probed and asked with the token
  };
  // In the first three cases, another gateway is named by flag or by either environment variable:
  // it is probed, and the saved one is asked nothing. In the last case, --server names the saved
  // origin with a trailing slash; the flag wins over KELVOR_SERVER_URL and still counts as the
  // saved gateway.
  const Case cases[] = {
      {"--server", {"--server", other.origin()}, {}, false},
      {"KELVOR_SERVER_URL", {}, {"KELVOR_SERVER_URL=" + other.origin()}, false},
      {"MCP_SERVER_URL", {}, {"MCP_SERVER_URL=" + other.origin()}, false},
      {"the saved origin given with a slash",
       {"--server", gw_.origin() + "/"},
       {"KELVOR_SERVER_URL=" + other.origin()},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log positions taken here make each Find and WaitFor below see only this case's events.
    const size_t saved_mark = gw_.Mark(), other_mark = other.Mark();
    std::vector<std::string> args = {"status"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const KelvorRun r = home_.Run(args, c.env);
    EXPECT_EQ(r.code, 0) << r.err;
    FakeGateway& probed = c.to_saved ? gw_ : other;
    EXPECT_NE(r.out.find("  Gateway Origin:   " + probed.origin() + "\n"), std::string::npos) << r.out;
    // A Tunnel Status line appears only when the saved gateway was asked about the device.
    EXPECT_EQ(r.out.find("Tunnel Status") != std::string::npos, c.to_saved) << r.out;
    // Whichever gateway was named must receive the mcp-info health probe.
    EXPECT_TRUE(probed.WaitFor(FakeGateway::RequestTo("mcp-info"), 5s, c.to_saved ? saved_mark : other_mark));
    const auto saved_lookups = gw_.Find(FakeGateway::RequestTo("device-info"), saved_mark);
    if (c.to_saved) {
      ASSERT_EQ(saved_lookups.size(), 1u);
      EXPECT_EQ(FakeGateway::Str(saved_lookups[0], "bearer"), "A1");
    } else {
      EXPECT_TRUE(saved_lookups.empty());
    }
    // Every request the other gateway received has no bearer and is only the health probe.
    for (const Value& ev : other.Find(FakeGateway::EventIs("request"), other_mark)) {
      EXPECT_EQ(FakeGateway::Str(ev, "bearer"), "")
          << "a token reached the other gateway at " << FakeGateway::Str(ev, "path");
      EXPECT_EQ(FakeGateway::Str(ev, "endpoint"), "mcp-info");
    }
  }
}

TEST_F(StatusCmdTest, UnreachableGatewayStillExitsZero) {
  // Makes the shared gateway answer mcp-info with 503, so the first case sees a gateway that
  // answers but is not healthy.
  gw_.Command(R"({"cmd":"queue","endpoint":"mcp-info","status":503})");
  struct Case {
    std::string server;
    std::string health;  // a pattern
  };
  // Port 1 on loopback is expected to refuse the connection. The pattern allows any text around
  // the address.
  const Case cases[] = {
      {gw_.origin(), R"(Unreachable \(HTTP 503 from /api/mcp-info\))"},
      {"http://127.0.0.1:1", R"(Unreachable \(.*127\.0\.0\.1:1.*connection refused\))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    const KelvorRun r = home_.Run({"status", "--server", c.server});
    EXPECT_EQ(r.code, 0) << r.err;
    // The exit code stays 0, and the whole health line must match, from the newline before it to
    // the one after.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  Gateway Health:   " + c.health + "\n"))) << r.out;
  }
}

// Without a recorded agent, the daemon line tells how the installed OS
// service stands, as the service manager says.
TEST_F(StatusCmdTest, TheDaemonLineTellsHowTheServiceStands) {
  // PATH puts the fake systemctl ahead of the system's, so status queries the fake. Its log sits
  // in the test home.
  const std::vector<std::string> env = {"PATH=" + testing::InstallFakeSystemctl(home_.dir()) + ":/usr/bin:/bin",
                                        "FAKE_SYSTEMCTL_LOG=" + home_.dir().Sub("systemctl.log")};
  struct Case {
    std::string name;
    bool installed, active;
    std::string line;
  };
  // The home is not reset between cases and files are never removed. The cases must therefore run
  // from fewer files to more, with "not installed" first.
  const Case cases[] = {
      {"not installed", false, false, "  Local Daemon:     Stopped\n"},
      {"installed, stopped", true, false,
       "  Local Daemon:     Stopped (OS service installed; run 'kelvor service start')\n"},
      {"running", true, true, "  Local Daemon:     Running via OS Service\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A unit file in the home's user systemd directory makes the service count as installed.
    if (c.installed) home_.dir().Write("home/.config/systemd/user/kelvor.service", "[Unit]\n");
    // A marker file named after the log plus ".active". This case uses it to have the service
    // report as active.
    if (c.active) home_.dir().Write("systemctl.log.active", "");
    const KelvorRun r = home_.Run({"status", "--server", gw_.origin()}, env);
    EXPECT_EQ(r.code, 0) << r.err;
    // The daemon line must come immediately before the origin line.
    EXPECT_NE(r.out.find("\n" + c.line + "  Gateway Origin:"), std::string::npos) << r.out;
  }
}

// The flags of the commands whose help page is the general one, as -h and a
// flag error list them after the page.
const std::map<std::string, std::string> kFlagLists = {
    {"status",
     "\nUsage of status:\n"
     "  -config string\n    \tCustom path to device.json\n"
     "  -json\n    \tOutput machine-readable JSON\n"
     "  -no-proxy\n    \tBypass HTTP_PROXY/HTTPS_PROXY when probing gateway\n"
     "  -server string\n    \tOverride gateway URL\n"},
    {"doctor",
     "\nUsage of doctor:\n"
     "  -config string\n    \tCustom path to device.json\n"
     "  -no-proxy\n    \tBypass HTTP_PROXY/HTTPS_PROXY when probing gateway\n"
     "  -server string\n    \tGateway URL to verify\n"},
    {"login",
     "\nUsage of login:\n"
     "  -config string\n    \tCustom path to device.json\n"
     "  -name string\n    \tCustom display name for this machine\n"
     "  -no-open\n    \tDo not auto-open browser\n"
     "  -no-proxy\n    \tBypass HTTP_PROXY/HTTPS_PROXY when connecting to gateway\n"
     "  -server string\n    \tKelvor Remote MCP Gateway URL\n"},
    {"logout",
     "\nUsage of logout:\n"
     "  -config string\n    \tCustom path to device.json\n"
     "  -server string\n    \tKelvor Remote MCP Gateway URL\n"},
};

// The usage hook of status, doctor, login and logout prints the general
// help page, then the command's own flags: the page alone names none of them.
TEST(StatusFlagsTest, HelpAndFlagErrorsListTheCommandsFlags) {
  KelvorHome home;
  // The help page of status is the general page itself, so the command's flags can only come from
  // the list added after it.
  const std::string page = ClientHelpText("status", protocol::FullVersion());
  ASSERT_EQ(page, ClientHelpText("", protocol::FullVersion()));
  // Each word maps to the flag set it shares: whoami uses the status flags and pair uses the login
  // flags.
  const std::vector<std::pair<std::string, std::string>> words = {{"status", "status"}, {"whoami", "status"},
                                                                  {"doctor", "doctor"}, {"login", "login"},
                                                                  {"pair", "login"},    {"logout", "logout"}};
  for (const auto& [word, set] : words) {
    SCOPED_TRACE(word);
    const std::string want = page + kFlagLists.at(set);
    for (const char* help : {"-h", "--help"}) {
      const KelvorRun r = home.Run({word, help});
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.out, want);
      EXPECT_EQ(r.err, "");
    }
    // An unknown flag exits 2, prints the same page and flags on stdout, and names the flag on
    // stderr.
    const KelvorRun bad = home.Run({word, "--bogus"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.out, want);
    EXPECT_EQ(bad.err, "flag provided but not defined: -bogus\n");
    // --server with no value after it is also a flag error with exit 2.
    const KelvorRun missing = home.Run({word, "--server"});
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.err, "flag needs an argument: -server\n");
  }
  // No device directory was created, so none of the help or flag-error runs went on to run the
  // command.
  EXPECT_FALSE(home.dir().Exists("device")) << "a flag error ran the command";
}

// Tests StatusText directly on hand-built snapshots, with no gateway or process involved. This
// reaches states the fake gateway rarely shows.
TEST(StatusTextTest, LinesForEachState) {
  StatusSnapshot base;
  base.OSArch = "linux/amd64";
  base.ConfigPath = "/d/device.json";
  base.LogPath = "/d/logs/agent.log";
  base.ServerOrigin = "https://gw.example";
  const std::string tail = "  Credentials File: /d/device.json\n  Agent Log File:   /d/logs/agent.log\n";
  const std::string origin = "  Gateway Origin:   https://gw.example\n";
  const std::string unreachable = "  Gateway Health:   Unreachable (connection failed)\n";
  const std::string stopped = "  Local Daemon:     Stopped\n";

  // edit changes a copy of base, so each case starts from an unpaired snapshot with no server
  // reply. body is the text between the rule and the tail.
  struct Case {
    std::string name;
    std::function<void(StatusSnapshot&)> edit;
    internal::ServiceState service;
    std::string body;  // between the rule and the tail
  };
  // An e-mail of only whitespace is shown as "(authenticated)". Without a device name or key, the
  // Machine Name and Key Pin lines are left out.
  const std::vector<Case> cases = {
      {"blank e-mail, no name, no key",
       [](StatusSnapshot& s) {
         s.Paired = true;
         s.DeviceID = "d1";
         s.UserEmail = " \t ";
       },
       {},
       "  Paired Account:   (authenticated)\n  Device ID:        d1\n" + stopped + origin + unreachable},
      {"service running",
       [](StatusSnapshot&) {},
       {true, true},
       "  Paired Account:   Not paired (run 'kelvor login' or 'kelvor remote')\n"
       "  Local Daemon:     Running via OS Service\n" +
           origin + unreachable},
      {"service installed, stopped",
       [](StatusSnapshot&) {},
       {true, false},
       "  Paired Account:   Not paired (run 'kelvor login' or 'kelvor remote')\n"
       "  Local Daemon:     Stopped (OS service installed; run 'kelvor service start')\n" +
           origin + unreachable},
      {"agent before service",
       [](StatusSnapshot& s) {
         // A recorded agent wins over a running service: the line shows the PID, not "via OS
         // Service".
         s.DaemonRunning = true;
         s.DaemonPID = 4242;
       },
       {true, true},
       "  Paired Account:   Not paired (run 'kelvor login' or 'kelvor remote')\n"
       "  Local Daemon:     Running (PID 4242)\n" +
           origin + unreachable},
      {"reachable, status without last seen",
       [](StatusSnapshot& s) {
         s.ServerReachable = true;
         s.ServerRTTMS = 12;
         s.ClockSkewMS = -3;
         // The status is printed in upper case. With no tools and no last-seen time, it shows 0
         // tools and "-".
         s.RemoteStatus = "offline";
       },
       {},
       "  Paired Account:   Not paired (run 'kelvor login' or 'kelvor remote')\n" + stopped + origin +
           "  Gateway Health:   Reachable (RTT 12ms, Clock skew -3ms)\n"
           "  Tunnel Status:    OFFLINE (0 tools, last seen -)\n"},
      {"session refused",
       [](StatusSnapshot& s) {
         s.ServerReachable = true;
         // RTT and skew left at zero print as 0ms. The session line replaces the tunnel line even
         // though RemoteStatus is empty.
         s.SessionError = "the gateway does not know this device any more: run kelvor login";
       },
       {},
       "  Paired Account:   Not paired (run 'kelvor login' or 'kelvor remote')\n" + stopped + origin +
           "  Gateway Health:   Reachable (RTT 0ms, Clock skew 0ms)\n"
           "  Saved Session:    the gateway does not know this device any more: run kelvor login\n"},
      {"no origin",
       [](StatusSnapshot& s) {
         // An empty origin prints "(not configured)", and the error text goes in parentheses on
         // the health line.
         s.ServerOrigin = "";
         s.ServerError = "no gateway is configured";
       },
       {},
       "  Paired Account:   Not paired (run 'kelvor login' or 'kelvor remote')\n" + stopped +
           "  Gateway Origin:   (not configured)\n  Gateway Health:   Unreachable (no gateway is configured)\n"},
      {"error text",
       [](StatusSnapshot& s) { s.ServerError = "HTTP 502 from /api/mcp-info"; },
       {},
       "  Paired Account:   Not paired (run 'kelvor login' or 'kelvor remote')\n" + stopped + origin +
           "  Gateway Health:   Unreachable (HTTP 502 from /api/mcp-info)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusSnapshot s = base;
    c.edit(s);
    // Title, rule and tail are the same for every case, so only the body differs.
    EXPECT_EQ(internal::StatusText(s, c.service), Title() + kRuleLine + c.body + tail);
  }
}

}  // namespace
}  // namespace kelvor::cmd
