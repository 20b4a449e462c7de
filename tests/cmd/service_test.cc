#include "cmd/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/procfs.h"
#include "base/spawn.h"
#include "cmd/dispatch.h"
#include "cmd/help.h"
#include "fake_daemon.h"
#include "fake_systemctl.h"
#include "protocol/version.h"
#include "remoteagent/daemon.h"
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
  const std::string unit = renderSystemdUnit(
      Spec("/opt/my bin %h$x/kelvor", "https://gw.example/a b", " Box \"1\" \\ $HOME 50%\t ", true), "/home/a b%h$x");
  EXPECT_NE(unit.find("ExecStart=\"/opt/my bin %%h$x/kelvor\" remote --no-open --no-proxy "
                      "--name \"Box \\\"1\\\" \\\\ $$HOME 50%%\" --server \"https://gw.example/a b\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Environment=\"HOME=/home/a b%%h$x\"\nEnvironment=\"KELVOR_NO_PROXY=1\"\n"), std::string::npos)
      << unit;
  const std::string newline = renderSystemdUnit(Spec("/k", "https://gw", "a\nb", false), "/h\n[Service]");
  EXPECT_NE(newline.find("--name \"a\\nb\""), std::string::npos) << newline;
  EXPECT_NE(newline.find("Environment=\"HOME=/h\\n[Service]\""), std::string::npos) << newline;
}

TEST(ServiceTextsTest, WindowsTaskCommandKeepsEachValueOneArgument) {
  struct Case {
    std::string url, name;
    bool no_proxy;
    std::string tail;  // after the program and "remote --_bg --no-open --server "
  };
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
  EXPECT_EQ(xmlEscapeText("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  EXPECT_EQ(renderLaunchdPlist(Spec("/k&<b>", "https://gw/\"", " n&m ", true), "/Users/a<b"),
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

// ---------------------------------------------------------------- the command

struct Outcome {
  int status;
  std::string out, err;
};

class ServiceCmdTest : public ::testing::Test {
 protected:
  Outcome Service(std::vector<std::string> args) {
    args.insert(args.begin(), "service");
    std::ostringstream out, err;
    DispatchIO io{out, err, [] { return base::Error(); }};
    const int status = Dispatch(args, io);
    return {status, out.str(), err.str()};
  }
  ServiceSettings Here(std::string name = "", bool no_proxy = false) const {
    return Spec(base::paths::Executable().value_or(""), "https://gw.example", std::move(name), no_proxy);
  }
  static std::string HelpPage() { return ClientHelpText("service", protocol::FullVersion()); }

  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.Sub("home")};
  ScopedEnv device_dir_{"KELVOR_DEVICE_CONFIG_DIR", dir_.Sub("device")};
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
  const Case cases[] = {
      {{}, 0, renderSystemdUnit(Here(), home), ""},
      {{""}, 0, renderSystemdUnit(Here(), home), ""},
      {{"--no-proxy"}, 0, renderSystemdUnit(Here("", true), home), ""},
      {{"systemd", "--name", " Box "}, 0, renderSystemdUnit(Here("Box"), home), ""},
      {{"--server=https://other.example", "systemd"},
       0,
       renderSystemdUnit(Spec(Here().exe, "https://other.example", "", false), home),
       ""},
      {{"windows", "--no-proxy"}, 0, renderWindowsTaskHelp(Here("", true)), ""},
      {{"launchd"}, 0, renderLaunchdPlist(Here(), home), ""},
      {{"-h"}, 0, HelpPage(), ""},
      {{"--no-proxy", "--help"}, 0, HelpPage(), ""},
      {{"help"}, 0, HelpPage(), ""},
      {{"status", "-help"}, 0, HelpPage(), ""},
      {{"--name", "box", "install"}, 2, "", unknown_box},
      {{"box"}, 2, "", unknown_box},
      {{"status", "--bogus"}, 2, HelpPage(), "flag provided but not defined: -bogus\n"},
      {{"stop"}, 0, "Stopped Kelvor OS service.\n", ""},
      {{"status"}, 0, "Systemd user service \"kelvor.service\" is not installed. Install with: kelvor service install\n",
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

// ---------------------------------------------------------------- installing, with a stand-in systemctl

class ServiceInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CopyKelvor(exe_);
    testing::InstallFakeSystemctl(dir_);
    dir_.MakeDir("empty");
    dir_.MakeDir("run");
    dir_.MakeDir("home %h $x");
  }

  testing::KelvorRun Kelvor(const std::vector<std::string>& args, bool with_systemctl = true,
                            const std::string& fail = "") {
    const std::string path = with_systemctl ? dir_.Sub("fakebin") + ":/usr/bin:/bin" : dir_.Sub("empty");
    return RunKelvor(exe_, args,
                     {"HOME=" + home_, "PATH=" + path, "KELVOR_DEVICE_CONFIG_DIR=" + dir_.Sub("device"),
                      "FAKE_SYSTEMCTL_LOG=" + dir_.Sub("systemctl.log"), "FAKE_SYSTEMCTL_FAIL=" + fail});
  }
  // The systemctl calls since the last look.
  std::string Calls() {
    std::string log = TempDir::ReadAll(dir_.Sub("systemctl.log"));
    ::unlink(dir_.Sub("systemctl.log").c_str());
    return log;
  }
  std::string Unit() const { return home_ + "/.config/systemd/user/kelvor.service"; }

  TempDir dir_;
  const std::string exe_ = dir_.Sub("my bin %h $x/kelvor");
  const std::string home_ = dir_.Sub("home %h $x");
};

TEST_F(ServiceInstallTest, InstallStatusRestartUninstall) {
  const std::string refused_origin =
      "Failed to install OS service: invalid gateway URL \"http://gw.example\": unsafe server URL "
      "\"http://gw.example\": HTTPS required for non-local hosts\n";
  testing::KelvorRun r = Kelvor({"service", "install", "--server", "http://gw.example"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, refused_origin);

  r = Kelvor({"service", "install", "--server", "https://gw.example:8443"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "This computer has not been paired yet.\n"
            "Run 'kelvor login' once first, then run 'kelvor service install'.\n");
  EXPECT_EQ(Calls(), "");
  dir_.Write("device/device.json", "{}");

  // Without systemctl nothing changes, a running agent included.
  dir_.MakeDir("device");
  const std::string fake_agent = testing::InstallFakeDaemon(dir_, "kelvor");
  testing::OwnedChild agent({fake_agent});  // an agent started by hand
  ASSERT_TRUE(agent.ok());
  const pid_t agent_pid = agent.pid();
  ASSERT_TRUE(agent.WaitForComm("kelvor"));
  dir_.Write("device/agent.pid", std::to_string(agent_pid) + "\n");
  r = Kelvor({"service", "install", "--server", "https://gw.example:8443"}, false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Failed to install OS service: systemctl was not found on PATH", 0), 0u) << r.err;
  EXPECT_TRUE(agent.running()) << "the agent keeps running";
  EXPECT_FALSE(dir_.Exists("home %h $x/.config/systemd/user/kelvor.service"));

  r = Kelvor({"service", "install", "--server", "https://gw.example:8443", "--name", "Box 1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Stopping standalone tunnel process (PID " + std::to_string(agent_pid) +
                       ") before enabling OS service...\n"
                       "Registered and started systemd user service \"kelvor.service\".\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testutil::WaitUntil([&] { return !agent.running(); }, 10s)) << "the agent was stopped";
  EXPECT_EQ(Calls(), "--user daemon-reload\n--user enable --now kelvor.service\n");
  EXPECT_EQ(TempDir::ReadAll(Unit()), renderSystemdUnit(Spec(exe_, "https://gw.example:8443", "Box 1", false), home_));
  EXPECT_EQ(TempDir::PermissionBits(Unit()), 0644u);

  // systemd itself reads the unit: the quoted program path with its '%' and
  // blanks must name the copy that exists.
  auto verify = base::RunCapture(base::Context(), [&] {
    base::SpawnOptions o;
    o.argv = {"systemd-analyze", "verify", "--user", Unit()};
    o.env = base::MergeEnv(base::Environ(), {"XDG_RUNTIME_DIR=" + dir_.Sub("run"), "HOME=" + home_});
    return o;
  }());
  ASSERT_TRUE(verify.ok()) << verify.error().text();
  EXPECT_TRUE(verify->status.success()) << verify->out << verify->err;
  EXPECT_EQ(verify->err, "");

  r = Kelvor({"service", "status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "* kelvor.service - Kelvor Zero-Trust Remote MCP Agent\n   Active: active (running)\n");
  EXPECT_EQ(Calls(), "--user status --no-pager kelvor.service\n");

  r = Kelvor({"restart"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Restarted Kelvor OS service.\n");
  EXPECT_EQ(Calls(), "--user is-active kelvor.service\n--user stop kelvor.service\n--user start kelvor.service\n");

  r = Kelvor({"service", "restart"}, true, "start");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Failed to restart OS service: systemctl --user start kelvor.service: exit status 1 "
            "(Failed to start unit: boom)\n");
  Calls();

  r = Kelvor({"service", "uninstall"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed systemd user service \"kelvor.service\".\n");
  EXPECT_EQ(Calls(), "--user disable --now kelvor.service\n--user daemon-reload\n");
  EXPECT_FALSE(dir_.Exists("home %h $x/.config/systemd/user/kelvor.service"));

  r = Kelvor({"service", "status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Systemd user service \"kelvor.service\" is not installed. Install with: kelvor service install\n");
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

  r = Kelvor({"service", "remove"}, true, "disable");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Failed to uninstall OS service: systemctl --user disable --now kelvor.service: exit status 1 "
            "(Failed to disable unit: boom)\n");
  EXPECT_TRUE(dir_.Exists("home %h $x/.config/systemd/user/kelvor.service")) << "nothing removed";

  r = Kelvor({"service", "start"}, false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Failed to start OS service: systemctl was not found on PATH", 0), 0u) << r.err;
  r = Kelvor({"service", "status"}, false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Failed to query OS service: systemctl was not found on PATH", 0), 0u) << r.err;
}

}  // namespace
}  // namespace kelvor::cmd
