/*
 * Tests the OS service command at three levels. The first covers the pure text builders: the
 * systemd unit, the Windows task command, the launchd plist, and the checks for what systemd
 * refuses. The second runs the command through Dispatch with PATH on an empty directory, so no
 * systemctl can be reached. The third copies the built executable into a path with blanks, '%' and
 * '$', and runs it as a child process with the systemctl installed by InstallFakeSystemctl first
 * on PATH; that systemctl logs each call to a file. Calls() reads and deletes the log, so each
 * check sees only the calls made since the previous one.
 */
#include "cmd/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/procfs.h"
#include "base/spawn.h"
#include "cmd/dispatch.h"
#include "cmd/gateway_url.h"
#include "cmd/help.h"
#include "fake_daemon.h"
#include "fake_systemctl.h"
#include "protocol/version.h"
#include "remoteagent/ops/daemon.h"
#include "run_kelvor.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace kelvor::cmd {
namespace {

using namespace std::chrono_literals;
using testing::CopyKelvor;
using testing::RunKelvor;
using testutil::ScopedEnv;
using testutil::TempDir;

// Sets the four fields most cases vary; the config paths stay empty, so no --config or directory
// lines appear unless a test sets them.
ServiceSettings Spec(std::string exe, std::string url, std::string name, bool no_proxy) {
  ServiceSettings s;
  s.exe = std::move(exe);
  s.url = std::move(url);
  s.name = std::move(name);
  s.no_proxy = no_proxy;
  return s;
}

// ---------------------------------------------------------------- texts

TEST(ServiceTextsTest, SystemdUnitIsTheTemplate) {
  // A name of only blanks is dropped, so no --name appears; the program path is quoted even
  // without blanks.
  EXPECT_EQ(renderSystemdUnit(Spec("/usr/local/bin/kelvor", "https://gw.example", "   ", false), "/home/ann"),
            "# Save to ~/.config/systemd/user/kelvor.service\n"
            "# Or install automatically with: kelvor service install\n"
            "\n"
            "[Unit]\n"
            "Description=Kelvor Zero-Trust Remote MCP Agent\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/usr/local/bin/kelvor\" remote --no-open --server https://gw.example\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "KillMode=process\n"
            "TimeoutStopSec=15\n"
            "Environment=\"HOME=/home/ann\"\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

// Blanks, quotes, backslashes, control characters, '%' and '$' reach the
// agent as they are: quoted with C escapes, '%' doubled against specifier
// expansion, '$' doubled only in ExecStart's arguments (the program path and
// Environment= take it literally).
TEST(ServiceTextsTest, SystemdUnitQuotesAndEscapesEveryValue) {
  // Trace: outer blanks and the tab are trimmed from the name; the inner quotes become \", the
  // backslash becomes \\, $HOME becomes $$HOME, and 50% becomes 50%%. The program path gets %% but
  // keeps its single $. --no-proxy adds both the flag and a KELVOR_NO_PROXY=1 line.
  const std::string unit = renderSystemdUnit(
      Spec("/opt/my bin %h$x/kelvor", "https://gw.example/a b", " Box \"1\" \\ $HOME 50%\t ", true), "/home/a b%h$x");
  EXPECT_NE(unit.find("ExecStart=\"/opt/my bin %%h$x/kelvor\" remote --no-open --no-proxy "
                      "--name \"Box \\\"1\\\" \\\\ $$HOME 50%%\" --server \"https://gw.example/a b\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Environment=\"HOME=/home/a b%%h$x\"\nEnvironment=\"KELVOR_NO_PROXY=1\"\n"), std::string::npos)
      << unit;
  // A newline is written as the escape \n, so a value can never start a new unit line such as a
  // [Service] header.
  const std::string newline = renderSystemdUnit(Spec("/k", "https://gw", "a\nb", false), "/h\n[Service]");
  EXPECT_NE(newline.find("--name \"a\\nb\""), std::string::npos) << newline;
  EXPECT_NE(newline.find("Environment=\"HOME=/h\\n[Service]\""), std::string::npos) << newline;
}

TEST(ServiceTextsTest, WindowsTaskCommandKeepsEachValueOneArgument) {
  struct Case {
    std::string url, name;
    bool no_proxy;
    // Expected command text after the fixed prefix named here.
    std::string tail;  // after the program and "remote --_bg --no-open --server "
  };
  // The name is quoted whenever it is not empty; the URL only when it holds a blank or a quote.
  // Backslashes are doubled only before a quote or at the closing quote. Example: a\"b becomes
  // "a\\\"b": two backslashes for the one before the quote, then \" for the quote itself.
  const Case cases[] = {
      {"https://gw", "", false, "https://gw"},
      {"https://gw", "   ", false, "https://gw"},
      {"https://gw", " Box 1 ", true, "https://gw --no-proxy --name \"Box 1\""},
      {"https://gw", "a\"b", false, "https://gw --name \"a\\\"b\""},
      {"https://gw", "a\\b", false, "https://gw --name \"a\\b\""},
      {"https://gw", "a\\", false, "https://gw --name \"a\\\\\""},
      {"https://gw", "a\\\"b", false, "https://gw --name \"a\\\\\\\"b\""},
      {"https://g w", "", false, "\"https://g w\""},
      {"https://g\"w\\", "", false, "\"https://g\\\"w\\\\\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildWindowsTaskCommand(Spec("C:\\Program Files\\kelvor.exe", c.url, c.name, c.no_proxy)),
              "\"C:\\Program Files\\kelvor.exe\" remote --_bg --no-open --server " + c.tail)
        << c.url << " / " << c.name;
  }
  // The whole task command is quoted again for /TR, so each inner quote becomes \" and the
  // backslashes before it double again.
  EXPECT_EQ(renderWindowsTaskHelp(Spec("C:\\k.exe", "https://gw", "a\"b", false)),
            "# Register Windows logon background task (or run 'kelvor service install'):\n"
            "schtasks /Create /F /SC ONLOGON /RL LIMITED /TN KelvorRemoteAgent /TR "
            "\"\\\"C:\\\\k.exe\\\" remote --_bg --no-open --server https://gw --name \\\"a\\\\\\\"b\\\"\"\n"
            "schtasks /Run /TN KelvorRemoteAgent\n"
            "\n"
            "# Manage task:\n"
            "schtasks /Query /TN KelvorRemoteAgent\n"
            "schtasks /End /TN KelvorRemoteAgent\n"
            "schtasks /Delete /F /TN KelvorRemoteAgent\n");
}

TEST(ServiceTextsTest, LaunchdPlistEscapesItsTexts) {
  // Only &, <, > and the double quote are escaped; the apostrophe stays as it is.
  EXPECT_EQ(xmlEscapeText("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  // The name's outer blanks are trimmed before escaping. Both log paths are built from the HOME
  // argument, so HOME is escaped as well.
  EXPECT_EQ(
      renderLaunchdPlist(Spec("/k&<b>", "https://gw/\"", " n&m ", true), "/Users/a<b"),
      "<!-- Save to ~/Library/LaunchAgents/com.kelvor.agent.plist -->\n"
      "<!-- Or install automatically with: kelvor service install -->\n"
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>com.kelvor.agent</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>/k&amp;&lt;b&gt;</string>\n"
      "    <string>remote</string>\n"
      "    <string>--no-open</string>\n"
      "    <string>--no-proxy</string>\n"
      "    <string>--name</string>\n"
      "    <string>n&amp;m</string>\n"
      "    <string>--server</string>\n"
      "    <string>https://gw/&quot;</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>KeepAlive</key>\n"
      "  <true/>\n"
      "  <key>StandardOutPath</key>\n"
      "  <string>/Users/a&lt;b/.kelvor-device/logs/launchd.out.log</string>\n"
      "  <key>StandardErrorPath</key>\n"
      "  <string>/Users/a&lt;b/.kelvor-device/logs/launchd.err.log</string>\n"
      "</dict>\n"
      "</plist>\n");
}

// The service reads the user's own config.json and saved session: the
// directories of the installing environment, and --config, reach the unit.
TEST(ServiceTextsTest, SystemdUnitCarriesTheUsersDirectories) {
  ServiceSettings s = Spec("/usr/local/bin/kelvor", "https://gw.example", "", false);
  // config_path becomes --config before --server in ExecStart; config_dir and device_config_dir
  // become Environment lines after HOME.
  s.config_path = "/srv/my box/device.json";
  // The '%' here comes out doubled in the Environment line, as in the expectation below.
  s.config_dir = "/srv/cfg 100%";
  s.device_config_dir = "/srv/dev";
  const std::string unit = renderSystemdUnit(s, "/home/ann");
  EXPECT_NE(unit.find("ExecStart=\"/usr/local/bin/kelvor\" remote --no-open --config \"/srv/my box/device.json\" "
                      "--server https://gw.example\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Environment=\"HOME=/home/ann\"\n"
                      "Environment=\"KELVOR_CONFIG_DIR=/srv/cfg 100%%\"\n"
                      "Environment=\"KELVOR_DEVICE_CONFIG_DIR=/srv/dev\"\n\n[Install]\n"),
            std::string::npos)
      << unit;
  s.config_dir.clear();
  // An empty config_dir writes no KELVOR_CONFIG_DIR line at all, rather than an empty value.
  EXPECT_EQ(renderSystemdUnit(s, "/home/ann").find("KELVOR_CONFIG_DIR"), std::string::npos) << "unset: no line";
}

// What systemd 252 refuses (a program path with a quote, a backslash or a
// control character; an Environment= value that is not UTF-8) is found
// before anything is installed; what it takes passes.
TEST(ServiceTextsTest, CheckSystemdUnitNamesWhatSystemdRefuses) {
  struct Case {
    std::string exe, home, config_dir;
    std::string error;  // empty: taken
  };
  const std::string special =
      "systemd cannot start a program whose path holds a quote, a backslash or a control character: ";
  // The first case shows that blanks, '%', '$' and even a tab are accepted outside the program
  // path. Only the path is checked for quotes, backslashes and control characters, and only HOME
  // and the directory values are checked for UTF-8. Messages quote the offending value with C
  // escapes, so the tab shows as \t and DEL as \x7f.
  const Case cases[] = {
      {"/opt/my bin %h $x/kelvor", "/home/a b%$", "/c\tx", ""},
      {"/opt/\xc3\xa9t\xc3\xa9/kelvor", "/home/\xc3\xa9", "", ""},
      {"/opt/it's/kelvor", "/h", "", special + "\"/opt/it's/kelvor\"; install kelvor under another path"},
      {"/opt/a\"b/kelvor", "/h", "", special + "\"/opt/a\\\"b/kelvor\"; install kelvor under another path"},
      {"/opt/a\\b/kelvor", "/h", "", special + "\"/opt/a\\\\b/kelvor\"; install kelvor under another path"},
      {"/opt/a\tb/kelvor", "/h", "", special + "\"/opt/a\\tb/kelvor\"; install kelvor under another path"},
      {"/opt/a\x7f/kelvor", "/h", "", special + "\"/opt/a\\x7f/kelvor\"; install kelvor under another path"},
      {"/k", "/home/\xff", "", "systemd does not take HOME \"/home/\\xff\" into a unit: it is not valid UTF-8"},
      {"/k", "/h", "/c\xc3", "systemd does not take KELVOR_CONFIG_DIR \"/c\\xc3\" into a unit: it is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe + " " + c.home);
    ServiceSettings s = Spec(c.exe, "https://gw", "", false);
    s.config_dir = c.config_dir;
    // A default, ok error means the unit is taken; the expectation compares the text against an
    // empty string in that case.
    const base::Error err = CheckSystemdUnit(s, c.home);
    EXPECT_EQ(!err.ok() ? err.text() : "", c.error);
  }
}

TEST(ServiceTextsTest, UnreachableManagerAdviceFitsTheMachine) {
  // The boolean picks the advice: true gives the lingering command for the user and the runtime
  // directory built from the uid; false says there is no systemd.
  EXPECT_EQ(internal::UserManagerAdvice(true, "ann", 1000),
            "systemd starts a user's manager only for a login session, unless lingering is on: run 'loginctl "
            "enable-linger ann', then run this again in a session where XDG_RUNTIME_DIR is /run/user/1000");
  EXPECT_EQ(internal::UserManagerAdvice(false, "ann", 1000),
            "this machine does not run systemd (no /run/systemd/system, as in most containers), so there is no "
            "service manager here: keep the tunnel up with 'kelvor remote --daemon' instead");
}

// ---------------------------------------------------------------- the command

struct Outcome {
  int status;
  std::string out, err;
};

class ServiceCmdTest : public ::testing::Test {
 protected:
  Outcome Service(std::vector<std::string> args) {
    // Prepends "service" and goes through Dispatch, the same entry point the command line uses, so
    // subcommand and flag parsing are covered.
    args.insert(args.begin(), "service");
    std::ostringstream out, err;
    DispatchIO io{out, err, [] { return base::Error(); }};
    const int status = Dispatch(args, io);
    return {status, out.str(), err.str()};
  }
  ServiceSettings Here(std::string name = "", bool no_proxy = false) const {
    // The program path is this test binary's own path, or empty when it cannot be found. The
    // config directories match the variables the fixture sets.
    ServiceSettings s = Spec(base::paths::Executable().value_or(""), "https://gw.example", std::move(name), no_proxy);
    s.config_dir = dir_.Sub("config");
    s.device_config_dir = dir_.Sub("device");
    return s;
  }
  static std::string HelpPage() { return ClientHelpText("service", protocol::FullVersion()); }
  // The page and the flags of the set named `set`.
  static std::string HelpWithFlags(const std::string& set) {
    // Help for a flag set: the page, then "Usage of <set>:" and the four flags in the flag
    // package's layout.
    return HelpPage() + "\nUsage of " + set +
           ":\n"
           "  -config string\n    \tCustom path to device.json for the service's agent\n"
           "  -name string\n    \tCustom device alias\n"
           "  -no-proxy\n    \tBypass HTTP_PROXY/HTTPS_PROXY in service\n"
           "  -server string\n    \tGateway URL for installed service\n";
  }

  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.Sub("home")};
  ScopedEnv device_dir_{"KELVOR_DEVICE_CONFIG_DIR", dir_.Sub("device")};
  ScopedEnv config_dir_{"KELVOR_CONFIG_DIR", dir_.Sub("config")};
  ScopedEnv server_{"KELVOR_SERVER_URL", "https://gw.example"};
  ScopedEnv name_{"KELVOR_DEVICE_NAME", std::nullopt};
  ScopedEnv no_proxy_{"KELVOR_NO_PROXY", std::nullopt};
  // No systemctl: these cases must never reach this machine's own services.
  ScopedEnv path_{"PATH", dir_.Sub("empty")};
};

TEST_F(ServiceCmdTest, SubcommandsAndFlags) {
  const std::string home = dir_.Sub("home");
  const std::string unknown_box = "Unknown service subcommand \"box\". Run 'kelvor service --help'.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // An empty subcommand acts like none, and both print the systemd unit. Flags work before or
  // after the subcommand. "help" prints the page without flags, while -h prints it with the flag
  // set. A flag value written as a separate word before the subcommand is read as the subcommand
  // itself, so "--name box install" reports "box".
  const Case cases[] = {
      {{}, 0, renderSystemdUnit(Here(), home), ""},
      {{""}, 0, renderSystemdUnit(Here(), home), ""},
      {{"--no-proxy"}, 0, renderSystemdUnit(Here("", true), home), ""},
      {{"systemd", "--name", " Box "}, 0, renderSystemdUnit(Here("Box"), home), ""},
      {{"--server=https://other.example", "systemd"},
       0,
       renderSystemdUnit(
           [&] {
             ServiceSettings other = Here();
             other.url = "https://other.example";
             return other;
           }(),
           home),
       ""},
      {{"windows", "--no-proxy"}, 0, renderWindowsTaskHelp(Here("", true)), ""},
      {{"launchd"}, 0, renderLaunchdPlist(Here(), home), ""},
      {{"-h"}, 0, HelpWithFlags("service"), ""},
      {{"--no-proxy", "--help"}, 0, HelpWithFlags("service"), ""},
      {{"help"}, 0, HelpPage(), ""},
      {{"status", "-help"}, 0, HelpWithFlags("service status"), ""},
      {{"--name", "box", "install"}, 2, "", unknown_box},
      {{"box"}, 2, "", unknown_box},
      {{"status", "--bogus"}, 2, HelpWithFlags("service status"), "flag provided but not defined: -bogus\n"},
      // Nothing installed: nothing was stopped, and saying so is no success.
      {{"stop"}, 1, "", "Systemd user service \"kelvor.service\" is not installed; nothing to stop.\n"},
      {{"status"},
       0,
       "Systemd user service \"kelvor.service\" is not installed. Install with: kelvor service install\n",
       ""},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += "[" + a + "]";
    const Outcome r = Service(c.args);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

// With no gateway named anywhere, no text is printed that names an agent
// which could never start (a --server ""): the commands say what `remote`
// says, with status 1.
TEST_F(ServiceCmdTest, TextsWithoutAGatewaySayNoneIsConfigured) {
  // Skips when the build has a default gateway compiled in, since the no-gateway case cannot arise
  // then.
  if (!BuildDefaultGatewayOrigin().empty()) return;  // this build always names one
  ScopedEnv no_server{"KELVOR_SERVER_URL", std::nullopt};
  ScopedEnv no_mcp_server{"MCP_SERVER_URL", std::nullopt};
  const std::string said = "Cannot print the service text: " + std::string(kNoGatewayText) + "\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"systemd"}, {"windows"}, {"launchd"}, {"--no-proxy", "systemd"}}) {
    std::string label;
    for (const std::string& a : args) label += "[" + a + "]";
    const Outcome r = Service(args);
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, said) << label;
  }
  // A gateway named by the flag is enough.
  const Outcome named = Service({"systemd", "--server", "https://gw.example"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, renderSystemdUnit(Here(), dir_.Sub("home")));
}

// ---------------------------------------------------------------- installing, with a stand-in systemctl

class ServiceInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy sits in a path with a blank, "%h" and "$x", so every install writes a program path
    // that needs escaping.
    CopyKelvor(exe_);
    testing::InstallFakeSystemctl(dir_);
    dir_.MakeDir("empty");
    dir_.MakeDir("run");
    // HOME gets the same special characters, which exercises the HOME line and the unit path under
    // it.
    dir_.MakeDir("home %h $x");
  }

  // Runs `exe` (the copy in a path with blanks and '%' by default) with the
  // stand-in systemctl first on PATH (or no systemctl), failing `fail`, and
  // `extra` variables last.
  testing::KelvorRun Kelvor(const std::vector<std::string>& args, bool with_systemctl = true,
                            const std::string& fail = "", const std::vector<std::string>& extra = {},
                            const std::string& exe = "") {
    // fakebin comes first so its systemctl shadows any real one, while the system directories
    // still supply ordinary tools; the empty directory leaves no systemctl at all.
    const std::string path = with_systemctl ? dir_.Sub("fakebin") + ":/usr/bin:/bin" : dir_.Sub("empty");
    std::vector<std::string> env = {"HOME=" + home_, "PATH=" + path, "KELVOR_DEVICE_CONFIG_DIR=" + dir_.Sub("device"),
                                    "FAKE_SYSTEMCTL_LOG=" + dir_.Sub("systemctl.log"), "FAKE_SYSTEMCTL_FAIL=" + fail};
    env.insert(env.end(), extra.begin(), extra.end());
    return RunKelvor(exe.empty() ? exe_ : exe, args, env);
  }
  // The systemctl calls since the last look.
  std::string Calls() {
    // Reads and then deletes the log, so an unchecked run must call Calls() to keep its calls out
    // of the next check.
    std::string log = dir_.Exists("systemctl.log") ? TempDir::ReadAll(dir_.Sub("systemctl.log")) : "";
    ::unlink(dir_.Sub("systemctl.log").c_str());
    return log;
  }
  std::string Unit() const { return home_ + "/.config/systemd/user/kelvor.service"; }
  bool UnitExists() const { return dir_.Exists("home %h $x/.config/systemd/user/kelvor.service"); }
  // A paired machine with an agent started by hand, recorded in agent.pid.
  std::unique_ptr<testing::OwnedChild> StartAgent() {
    dir_.Write("device/device.json", "{}");
    // Installed under the name "kelvor", so the agent's process name matches what the command
    // looks for before it stops a standalone agent.
    const std::string fake_agent = testing::InstallFakeDaemon(dir_, "kelvor");
    auto agent = std::make_unique<testing::OwnedChild>(std::vector<std::string>{fake_agent});
    EXPECT_TRUE(agent->ok());
    // Waits until the process name is "kelvor"; writing agent.pid earlier could let the command
    // see a process with the wrong name.
    EXPECT_TRUE(agent->WaitForComm("kelvor"));
    dir_.Write("device/agent.pid", std::to_string(agent->pid()) + "\n");
    return agent;
  }
  // What systemd itself says of the unit file.
  void ExpectSystemdTakesTheUnit() {
    // Asks the real systemd-analyze to verify the written unit, with an empty runtime directory
    // and the test HOME. It must succeed with nothing on stderr, so even warnings fail the test.
    auto verify = base::RunCapture(base::Context(), [&] {
      base::SpawnOptions o;
      o.argv = {"systemd-analyze", "verify", "--user", Unit()};
      o.env = base::MergeEnv(base::Environ(), {"XDG_RUNTIME_DIR=" + dir_.Sub("run"), "HOME=" + home_});
      return o;
    }());
    ASSERT_TRUE(verify.ok()) << verify.error().text();
    EXPECT_TRUE(verify->status.success()) << verify->out << verify->err;
    EXPECT_EQ(verify->err, "");
  }

  TempDir dir_;
  const std::string exe_ = dir_.Sub("my bin %h $x/kelvor");
  const std::string home_ = dir_.Sub("home %h $x");
  // The LoadState query that status, stop and restart send first to learn whether the unit is
  // installed.
  const std::string show_ = "--user show --property=LoadState --value kelvor.service\n";
};

TEST_F(ServiceInstallTest, InstallStatusRestartUninstall) {
  // Pairing is checked first, whatever else is wrong.
  testing::KelvorRun r = Kelvor({"service", "install", "--server", "http://gw.example"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "This computer has not been paired yet.\n"
            "Run 'kelvor login' once first, then run 'kelvor service install'.\n");
  EXPECT_EQ(Calls(), "");
  dir_.Write("device/device.json", "{}");

  r = Kelvor({"service", "install", "--server", "http://gw.example"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Failed to install OS service: invalid gateway URL \"http://gw.example\": unsafe server URL "
            "\"http://gw.example\": HTTPS required for non-local hosts\n");
  // With neither --server nor KELVOR_SERVER_URL in the run's environment, install names both ways
  // to give a gateway.
  r = Kelvor({"service", "install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Failed to install OS service: no gateway is configured: name one with --server URL or the environment "
            "variable KELVOR_SERVER_URL\n");
  EXPECT_EQ(Calls(), "");

  // Without systemctl nothing changes, a running agent included.
  auto agent = StartAgent();
  const pid_t agent_pid = agent->pid();
  // Without systemctl the install fails before stopping the agent or writing the unit.
  r = Kelvor({"service", "install", "--server", "https://gw.example:8443"}, false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Failed to install OS service: systemctl was not found on PATH", 0), 0u) << r.err;
  EXPECT_TRUE(agent->running()) << "the agent keeps running";
  EXPECT_FALSE(UnitExists());

  // The order is: stop the standalone agent, check the user manager answers, reload, then enable
  // --now.
  r = Kelvor({"service", "install", "--server", "https://gw.example:8443", "--name", "Box 1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Stopping standalone tunnel process (PID " + std::to_string(agent_pid) +
                       ") before enabling OS service...\n"
                       "Registered and started systemd user service \"kelvor.service\".\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testutil::WaitUntil([&] { return !agent->running(); }, 10s)) << "the agent was stopped";
  EXPECT_EQ(Calls(), "--user show-environment\n--user daemon-reload\n--user enable --now kelvor.service\n");
  ServiceSettings want = Spec(exe_, "https://gw.example:8443", "Box 1", false);
  // Only the device directory is set; KELVOR_CONFIG_DIR never reaches the run, so the unit has no
  // line for it.
  want.device_config_dir = dir_.Sub("device");
  EXPECT_EQ(TempDir::ReadAll(Unit()), renderSystemdUnit(want, home_));
  EXPECT_EQ(TempDir::PermissionBits(Unit()), 0644u);

  // systemd itself reads the unit: the quoted program path with its '%' and
  // blanks must name the copy that exists.
  ExpectSystemdTakesTheUnit();

  r = Kelvor({"service", "status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "* kelvor.service - Kelvor Zero-Trust Remote MCP Agent\n   Active: active (running)\n");
  EXPECT_EQ(Calls(), show_ + "--user status --no-pager kelvor.service\n");

  // The top-level restart sees the installed service and restarts it through systemctl (stop, then
  // start) instead of spawning a daemon.
  r = Kelvor({"restart"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Restarted Kelvor OS service.\n");
  EXPECT_EQ(Calls(), show_ + "--user is-active kelvor.service\n--user show-environment\n" + show_ +
                         "--user stop kelvor.service\n--user start kelvor.service\n");

  // A failing systemctl start reports the command, its exit status and its stderr in parentheses;
  // Calls() then discards that run's log.
  r = Kelvor({"service", "restart"}, true, "start");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Failed to restart OS service: systemctl --user start kelvor.service: exit status 1 "
            "(Failed to start unit: boom)\n");
  Calls();

  r = Kelvor({"service", "stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Stopped Kelvor OS service.\n");
  EXPECT_EQ(Calls(), show_ + "--user stop kelvor.service\n");

  r = Kelvor({"service", "uninstall"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed systemd user service \"kelvor.service\".\n");
  EXPECT_EQ(Calls(), "--user show-environment\n--user disable --now kelvor.service\n--user daemon-reload\n");
  EXPECT_FALSE(UnitExists());

  r = Kelvor({"service", "status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Systemd user service \"kelvor.service\" is not installed. Install with: kelvor service install\n");
  // A second uninstall fails on the missing file before calling systemctl, naming the path it
  // looked for.
  r = Kelvor({"service", "uninstall"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Failed to uninstall OS service: systemd user service \"kelvor.service\" is not installed (no " +
                       Unit() + ")\n");
  EXPECT_EQ(Calls(), "");
}

TEST_F(ServiceInstallTest, FailuresOfSystemctlReachTheUser) {
  dir_.Write("device/device.json", "{}");
  testing::KelvorRun r = Kelvor({"service", "install", "--server", "https://gw.example"}, true, "enable");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Failed to install OS service: systemctl --user enable --now kelvor.service: exit status 1 "
            "(Failed to enable unit: boom)\n");
  EXPECT_EQ(r.out, "");
  // The unit the manager could not enable is not left behind.
  EXPECT_FALSE(UnitExists());
  // After the failed enable, the unit is removed and the manager is reloaded again, so it forgets
  // the unit.
  EXPECT_EQ(Calls(),
            "--user show-environment\n--user daemon-reload\n--user enable --now kelvor.service\n"
            "--user daemon-reload\n");

  r = Kelvor({"service", "install", "--server", "https://gw.example"});
  ASSERT_EQ(r.code, 0) << r.err;
  // "remove" is accepted as uninstall; a failing disable leaves the unit file in place.
  r = Kelvor({"service", "remove"}, true, "disable");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Failed to uninstall OS service: systemctl --user disable --now kelvor.service: exit status 1 "
            "(Failed to disable unit: boom)\n");
  EXPECT_TRUE(UnitExists()) << "nothing removed";

  r = Kelvor({"service", "start"}, false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Failed to start OS service: systemctl was not found on PATH", 0), 0u) << r.err;
  r = Kelvor({"service", "status"}, false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Failed to query OS service: systemctl was not found on PATH", 0), 0u) << r.err;
}

// A reinstall that fails puts the unit found before back, byte for byte.
TEST_F(ServiceInstallTest, FailedReinstallPutsBackTheUnitFoundBefore) {
  dir_.Write("device/device.json", "{}");
  const std::string old_unit = "[Unit]\nDescription=the one installed before\n";
  dir_.Write("home %h $x/.config/systemd/user/kelvor.service", old_unit);
  // daemon-reload is the first systemctl step after the write to fail; the earlier unit text must
  // come back unchanged.
  const testing::KelvorRun r = Kelvor({"service", "install", "--server", "https://gw.example"}, true, "daemon-reload");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Failed to install OS service: systemctl --user daemon-reload: exit status 1", 0), 0u) << r.err;
  EXPECT_EQ(TempDir::ReadAll(Unit()), old_unit);
}

// An install that fails and then cannot put back what it found says both:
// the unit file found before (or the one it wrote) could not be restored.
TEST_F(ServiceInstallTest, AFailedUndoOfTheInstallIsTold) {
  dir_.Write("device/device.json", "{}");
  struct Case {
    const char* name;
    std::string before;  // the unit file found; empty: none
    std::string undo;
  } cases[] = {
      {"a unit found before", "[Unit]\nDescription=the one installed before\n", "put back the unit file found before: "},
      {"no unit before", "", "remove the unit file written: remove " + Unit() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Unit().c_str());
    if (!c.before.empty()) dir_.Write("home %h $x/.config/systemd/user/kelvor.service", c.before);
    // The failing enable leaves a directory where the unit file was.
    const std::string in_the_way = "rm -f \"$HOME/.config/systemd/user/kelvor.service\"; mkdir -p "
                                   "\"$HOME/.config/systemd/user/kelvor.service/x\"";
    const testing::KelvorRun r = Kelvor({"service", "install", "--server", "https://gw.example"}, true, "enable",
                                        {"FAKE_SYSTEMCTL_ON_FAIL=" + in_the_way});
    EXPECT_EQ(r.code, 1);
    const std::string failed =
        "Failed to install OS service: systemctl --user enable --now kelvor.service: exit status 1 "
        "(Failed to enable unit: boom); undoing the install failed too: " +
        c.undo;
    EXPECT_EQ(r.err.rfind(failed, 0), 0u) << r.err;
    // Clears the directory, so the next case starts without a unit file.
    std::filesystem::remove_all(Unit());
  }
}

// Where no user manager answers (a container, an SSH session without
// lingering) nothing is changed: the agent keeps running and no unit file
// is written; the service counts as not installed, and a unit file found
// there can still be removed.
TEST_F(ServiceInstallTest, UnreachableUserManagerChangesNothing) {
  auto agent = StartAgent();
  const std::vector<std::string> no_bus = {"FAKE_SYSTEMCTL_NO_BUS=1"};
  // Message prefix for an unreachable manager; uninstall below reuses it without its trailing ";
  // ".
  const std::string unreachable =
      "the systemd user manager cannot be reached (systemctl --user show-environment: exit status 1 (Failed to "
      "connect to bus: No medium found)); ";
  testing::KelvorRun r = Kelvor({"service", "install", "--server", "https://gw.example"}, true, "", no_bus);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Failed to install OS service: " + unreachable, 0), 0u) << r.err;
  // Passes when exactly one piece of advice is present. If neither text appears, both finds return
  // npos and the values are equal.
  EXPECT_NE(r.err.find("enable-linger"), r.err.find("kelvor remote --daemon")) << "no advice: " << r.err;
  EXPECT_FALSE(UnitExists());
  EXPECT_TRUE(agent->running()) << "the agent was stopped for an install that cannot happen";
  // Only the reachability probe ran: the check comes before stopping the agent and before writing
  // the unit.
  EXPECT_EQ(Calls(), "--user show-environment\n");

  for (const char* sub : {"start", "restart"}) {
    SCOPED_TRACE(sub);
    r = Kelvor({"service", sub}, true, "", no_bus);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(unreachable), std::string::npos) << r.err;
    EXPECT_TRUE(agent->running()) << "the agent was stopped for a start that cannot happen";
  }

  // A unit file the manager cannot be asked about is not "installed".
  dir_.Write("home %h $x/.config/systemd/user/kelvor.service", "[Unit]\n");
  r = Kelvor({"service", "stop"}, true, "", no_bus);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Failed to stop OS service: the systemd user manager cannot be reached", 0), 0u) << r.err;
  r = Kelvor({"service", "status"}, true, "", no_bus);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Failed to query OS service: the systemd user manager cannot be reached", 0), 0u) << r.err;
  agent.reset();
  // The top-level status still exits 0 and reports the local daemon as stopped, even though the
  // manager cannot be reached.
  r = Kelvor({"status", "--server", "http://127.0.0.1:1"}, true, "", no_bus);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("\n  Local Daemon:     Stopped\n"), std::string::npos) << r.out;
  Calls();

  r = Kelvor({"service", "uninstall"}, true, "", no_bus);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed systemd user service \"kelvor.service\".\n");
  // Uninstall removes the file anyway and exits 0, but warns that systemd was not told.
  EXPECT_EQ(r.err, "Warning: " + unreachable.substr(0, unreachable.size() - 2) + "; removed " + Unit() +
                       " without telling it\n");
  EXPECT_FALSE(UnitExists());
  EXPECT_EQ(Calls(), "--user show-environment\n");
}

// The unit carries the directories of the installing environment (made
// absolute) and --config, so the service reads the user's own config.json
// and saved session; systemd takes it as written.
TEST_F(ServiceInstallTest, UnitCarriesTheUsersDirectories) {
  dir_.Write("device/device.json", "{}");
  dir_.Write("my device.json", "{}");
  const std::vector<std::string> dirs = {"KELVOR_CONFIG_DIR=" + dir_.Sub("config 100%")};
  // The run starts through env -C in dir_, so the relative --config and KELVOR_DEVICE_CONFIG_DIR
  // resolve there. The unit must then hold them as absolute paths.
  const testing::KelvorRun r =
      RunKelvor(exe_, {"service", "install", "--server", "https://gw.example", "--config", "my device.json"},
                {"HOME=" + home_, "PATH=" + dir_.Sub("fakebin") + ":/usr/bin:/bin", "KELVOR_DEVICE_CONFIG_DIR=device",
                 "FAKE_SYSTEMCTL_LOG=" + dir_.Sub("systemctl.log"), dirs[0]},
                std::chrono::seconds(60), {"/usr/bin/env", "-C", dir_.path()});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string unit = TempDir::ReadAll(Unit());
  const std::string exec_tail =
      " remote --no-open --config \"" + dir_.Sub("my device.json") + "\" --server https://gw.example\n";
  EXPECT_NE(unit.find(exec_tail), std::string::npos) << unit;
  // The '%' in the config directory is doubled in its Environment line.
  EXPECT_NE(unit.find("Environment=\"KELVOR_CONFIG_DIR=" + dir_.Sub("config 100%%") +
                      "\"\n"
                      "Environment=\"KELVOR_DEVICE_CONFIG_DIR=" +
                      dir_.Sub("device") + "\"\n"),
            std::string::npos)
      << unit;
  ExpectSystemdTakesTheUnit();
}

// A program path or HOME that systemd would refuse is refused before
// anything changes: no call of systemctl, no unit, the agent running.
TEST_F(ServiceInstallTest, WhatSystemdRefusesIsRefusedFirst) {
  auto agent = StartAgent();
  const std::string quoted_exe = dir_.Sub("it's here/kelvor");
  CopyKelvor(quoted_exe);
  // The copy's path holds an apostrophe, which systemd refuses, so the install stops before
  // anything changes.
  testing::KelvorRun r = Kelvor({"service", "install", "--server", "https://gw.example"}, true, "", {}, quoted_exe);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Failed to install OS service: systemd cannot start a program whose path holds a quote, a "
            "backslash or a control character: \"" +
                quoted_exe + "\"; install kelvor under another path\n");

  // A HOME with a byte that is not valid UTF-8 is refused before any directory is made under it.
  dir_.MakeDir("home\xff");
  r = Kelvor({"service", "install", "--server", "https://gw.example"}, true, "", {"HOME=" + dir_.Sub("home\xff")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Failed to install OS service: systemd does not take HOME ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("it is not valid UTF-8"), std::string::npos) << r.err;

  // Neither refusal called systemctl, wrote a unit, created .config or stopped the agent.
  EXPECT_EQ(Calls(), "");
  EXPECT_FALSE(UnitExists());
  EXPECT_FALSE(dir_.Exists("home\xff/.config"));
  EXPECT_TRUE(agent->running());
}

}  // namespace
}  // namespace kelvor::cmd
