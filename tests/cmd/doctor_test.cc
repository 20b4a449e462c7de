// `kelvor doctor` run as a user runs it against the fake gateway: healthy,
// paired or not, with a live agent or not, and with each counted check
// failing; and the gateway, pairing and agent lines for edge values.
#include "cmd/doctor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "cmd/gateway_url.h"
#include "cmd/status.h"
#include "localtools/guard/config.h"
#include "protocol/buildinfo.h"
#include "remoteagent/ops/daemon.h"
#include "run_kelvor.h"
#include "testutil/fake_gateway.h"
#include "testutil/paired_device.h"
#include "testutil/sleeper.h"

namespace kelvor::cmd {
namespace {

using namespace std::chrono_literals;
using remoteagent::ops::StatusSnapshot;
using testing::KelvorHome;
using testing::KelvorRun;
using testutil::FakeGateway;
using testutil::Sleeper;
using testutil::TempDir;

// The device ID given to WritePairedDevice and expected in the pairing lines. It is also spelled
// out by hand inside the remove_device command below, so a change here has to be made there too.
constexpr char kDevice[] = "dev-cmd-doctor";
// Expected in every run whose configuration directory can be made. The case where that directory
// cannot be made shows this check failing instead.
const std::string kEngineLine =
    "  [PASS] Local MCP Engine: initialized cleanly (PTY, surgical file edit & ripgrep-style search ready)\n";
// Ends every expected output without a device.json, failing runs included. This warning is never
// counted among the failures.
const std::string kNotPaired =
    "  [WARN] Paired Identity: machine not paired yet (run 'kelvor login' or 'kelvor remote')\n";
// Ends the expected output of any run where agent.pid names no running agent. Like the pairing
// line, it never adds to the failure count.
const std::string kNoAgent = "  [INFO] Background Daemon: not running (start with 'kelvor remote --daemon')\n";
// The closing line when no check failed; Failed(n) replaces it otherwise.
const std::string kPassed = "All core checks passed.\n";

// Failed(2) gives "Doctor finished with 2 failure(s). ...". Tests compare it with ends_with, so n
// must equal the number of counted [FAIL] lines.
std::string Failed(int n) {
  return "Doctor finished with " + std::to_string(n) +
         " failure(s). Run 'kelvor remote --report' to export a support bundle.\n";
}

// The doctor text with the measured figures of the gateway line replaced.
std::string Normalized(const std::string& text) {
  // Replaces every match, skew sign included. For example, "RTT 3ms, skew -120004ms" becomes "RTT
  // Nms, skew Nms". Text after the parenthesis, such as the clock skew note, is left to compare
  // exactly.
  return std::regex_replace(text, std::regex(R"(RTT \d+ms, skew -?\d+ms)"), "RTT Nms, skew Nms");
}

// The platform is fixed as linux/amd64 and the separator is U+00B7. The same rule line also comes
// just before the summary line in every expected text.
std::string Header() {
  return std::string("Kelvor Diagnostics Doctor (v") + protocol::kBuildVersion + " \u00b7 linux/amd64)\n" + kRuleLine;
}

// home_ is a fresh KelvorHome for each test. gw_ refers to one shared fake gateway, so it is not
// rebuilt per test.
class DoctorCmdTest : public ::testing::Test {
 protected:
  // If the shared gateway failed to start, the test stops here before its body runs, showing the
  // gateway's error.
  void SetUp() override { ASSERT_TRUE(gw_.ok()) << gw_.error(); }

  // `roots` is the summary of allowed roots, such as "2 allowed directory root(s)".
  std::string ConfigLine(const std::string& roots) const {
    return "  [PASS] Local Sandbox Config: " + home_.ConfigDir() +
           "/config.json (shell=" + localtools::guard::DefaultShellPath() + ", " + roots + ")\n";
  }
  // Without a config.json there is no file to pass: the defaults are in force.
  std::string DefaultsLine() const {
    // Expected when config.json is absent: the check still passes and reports the defaults with
    // unrestricted user paths.
    return "  [PASS] Local Sandbox Config: no " + home_.ConfigDir() +
           "/config.json, the defaults are in force (shell=" + localtools::guard::DefaultShellPath() +
           ", unrestricted user paths)\n";
  }
  // Expected whenever the probe file could be made, written and removed in the device directory.
  std::string DeviceDirLine() const { return "  [PASS] Device Identity Dir: " + home_.DeviceDir() + " writable\n"; }
  // Its figures are already "N", so it only matches output passed through Normalized. `note` goes
  // after the closing parenthesis, like the clock skew note.
  std::string GatewayLine(const std::string& note = "") const {
    return "  [PASS] Gateway Reachability: " + gw_.origin() + " (RTT Nms, skew Nms)" + note + "\n";
  }

  // Gives each test its own configuration and device directories, and the Run that starts kelvor
  // against them.
  KelvorHome home_;
  // Shared rather than per test: commands sent through it change the gateway that other tests also
  // use.
  FakeGateway& gw_ = FakeGateway::Shared();
};

// No config.json, no device.json and no agent.pid: only the default lines apply, and nothing
// counts as a failure.
TEST_F(DoctorCmdTest, HealthyUnpairedMachineWithoutAgentPasses) {
  const KelvorRun r = home_.Run({"doctor", "--server", gw_.origin()});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Normalized(r.out), Header() + DefaultsLine() + kEngineLine + DeviceDirLine() + GatewayLine() + kNotPaired +
                                   kNoAgent + kRuleLine + kPassed);
  // The device directory did not exist before the run, so doctor made it, with mode 0700.
  EXPECT_EQ(TempDir::PermissionBits(home_.DeviceDir()), 0700u) << "doctor makes the device directory";
  // Doctor writes a probe file to test writability; none may be left behind.
  EXPECT_TRUE(base::ReadDir(home_.DeviceDir())->empty()) << "the writability probe is gone";
}

TEST_F(DoctorCmdTest, PairedMachineWithAgentAndSkewedGatewayClock) {
  // The third token value becomes the e-mail shown in the pairing line. The returned keys give the
  // fingerprint expected there.
  auto paired = testutil::WritePairedDevice(gw_, home_.Device("device.json"), kDevice, {"A1", "R1", "me@example.test"});
  // Started under the base name of the kelvor binary. Its PID goes into agent.pid, and doctor
  // reports that PID as active.
  Sleeper agent(home_.dir(), base::paths::Base(KELVOR_BIN));
  ASSERT_TRUE(remoteagent::ops::WriteDaemonPID(home_.Device("agent.pid"), agent.pid()).ok());
  // Both roots exist, so config.json yields no Allowed Directory warning and the count reads 2.
  home_.dir().MakeDir("srv/a");
  home_.dir().MakeDir("srv/b");
  home_.dir().Write("config/config.json", "{\"allowedDirectories\": [\"" + home_.dir().Sub("srv/a") + "\", \"" +
                                              home_.dir().Sub("srv/b") + "\"]}");
  // Moves the gateway clock 120 s back. That is past the 60 s limit, so the gateway line gains the
  // skew note while still passing.
  gw_.Command(R"({"cmd":"config","date_shift_s":-120})");

  // Without --server, the gateway comes from the device.json that WritePairedDevice wrote for gw_.
  const KelvorRun r = home_.Run({"doctor"});  // the saved gateway
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Normalized(r.out),
            Header() + ConfigLine("2 allowed directory root(s)") + kEngineLine + DeviceDirLine() +
                GatewayLine(" [clock skew >60s; auto-compensated by Kelvor]") + "  [PASS] Paired Identity: " + kDevice +
                " (me@example.test \u00b7 " + remoteagent::ops::shortFingerprint(paired.keys.Ed25519PublicB64) + ")\n" +
                "  [PASS] Background Daemon: active (PID " + std::to_string(agent.pid()) + ")\n" + kRuleLine + kPassed);
  // Doctor only inspects the agent: the sleeper is checked, without waiting, to be still running.
  EXPECT_FALSE(agent.Ended(0ms));
}

// An allowed root that is missing, or is no directory, passes the sandbox
// check (the configuration is sound) but is named in a warning that does not
// count, with the words of `config allow-dir`; "~/" is expanded first.
TEST_F(DoctorCmdTest, AllowedRootThatIsNoDirectoryIsAWarning) {
  // "~/there" expands to this directory, which exists, so it gets no warning. "~/gone" expands
  // under Home() and is missing.
  home_.dir().MakeDir("home/there");
  home_.dir().Write("plain", "not a directory");
  const std::string missing = home_.dir().Sub("missing");
  const std::string plain = home_.dir().Sub("plain");
  // Four roots are counted, even though only three get warnings.
  home_.dir().Write("config/config.json",
                    "{\"allowedDirectories\": [\"~/there\", \"" + missing + "\", \"" + plain + "\", \"~/gone\"]}");
  const KelvorRun r = home_.Run({"doctor", "--server", gw_.origin()});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.err, "");
  const std::string gone = home_.Home() + "/gone";
  // The reason text follows the stat wording for a missing path.
  auto missing_line = [](const std::string& dir) {
    return "  [WARN] Allowed Directory: " + dir + " does not exist (stat " + dir + ": no such file or directory)\n";
  };
  // Warnings follow the order of the config file, skipping the root that exists. They come between
  // the config line and the engine line.
  const std::string warnings =
      missing_line(missing) + "  [WARN] Allowed Directory: " + plain + " is not a directory\n" + missing_line(gone);
  // Exit code 0: the warnings are not counted.
  EXPECT_EQ(Normalized(r.out), Header() + ConfigLine("4 allowed directory root(s)") + warnings + kEngineLine +
                                   DeviceDirLine() + GatewayLine() + kNotPaired + kNoAgent + kRuleLine + kPassed);
}

// Each counted check fails on its own; the pairing and agent lines never
// count.
TEST_F(DoctorCmdTest, EachCountedCheckFailsTheRun) {
  // A plain file used as a parent path, so a mkdir beneath it fails with "not a directory".
  home_.dir().Write("plain", "not a directory");
  const std::string plain = home_.dir().Sub("plain");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string failed_lines;  // a pattern over the whole output
    // The number expected in the summary, which is the count of FAIL lines the case matches.
    int failures;
  };
  // Nothing listens on port 1 of the loopback, so the connection is refused. The second case
  // yields two failures because the sandbox check and the engine check both need the configuration
  // directory.
  const Case cases[] = {
      {"gateway unreachable",
       {"--server", "http://127.0.0.1:1"},
       {},
       R"(  \[FAIL\] Gateway Reachability \(http://127\.0\.0\.1:1\): .*connection refused\n)",
       1},
      {"configuration directory cannot be made",
       {"--server", gw_.origin()},
       {"KELVOR_CONFIG_DIR=" + plain + "/cfg"},
       "  \\[FAIL\\] Local Sandbox Config: create config directory: mkdir " + plain +
           ": not a directory\n"
           "  \\[FAIL\\] Local MCP Engine: create config directory: mkdir " +
           plain + ": not a directory\n",
       2},
      {"device directory is a file",
       {"--server", gw_.origin()},
       {"KELVOR_DEVICE_CONFIG_DIR=" + plain},
       "  \\[FAIL\\] Device Identity Dir \\(" + plain + "\\): mkdir " + plain + ": not a directory\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's arguments follow "doctor", so "--server" is always given.
    std::vector<std::string> args = {"doctor"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The case's extra variables are passed in the environment of this run only.
    const KelvorRun r = home_.Run(args, c.env);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.err, "");
    // regex_search, not a full match, because the pattern covers only the failing lines.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(c.failed_lines))) << r.out;
    // The pairing and agent lines still come last and are not counted: the summary carries only
    // the case's own count.
    EXPECT_TRUE(r.out.ends_with(kNotPaired + kNoAgent + kRuleLine + Failed(c.failures))) << r.out;
  }
}

// A config.json that the guardrails did not take leaves them at other
// values than the file says (for one that is not JSON: no sandbox at all):
// the check fails with the manager's reason, the file's line and column.
TEST_F(DoctorCmdTest, ConfigFileNotTakenWholeFailsTheSandboxCheck) {
  // The full path to the configuration file, as shown in the expected messages.
  const std::string path = home_.ConfigDir() + "/config.json";
  struct Case {
    std::string name, file, lines;
  };
  // The first file has a trailing comma before "}", so decoding stops at that character. The
  // second decodes but has an invalid accessMode value. Its message goes on over a second line
  // indented by nine spaces.
  const Case cases[] = {
      {"not JSON", R"({"allowedDirectories": ["/srv/play"], "accessMode": "read_only",})",
       "  [FAIL] Local Sandbox Config: cannot decode config file " + path +
           ": invalid character '}' looking for beginning of object key string (line 1, column 65); the guardrails "
           "are at their defaults (no allowed directories, full access) until it is fixed; the first configuration "
           "change replaces it and keeps a copy of its bytes beside it\n"},
      {"a value passed over", R"({"accessMode": "readonly"})",
       "  [FAIL] Local Sandbox Config: config file " + path +
           ": accessMode \"readonly\" is not \"full\" or \"read_only\"; access stays \"full\"\n"
           "         config file " +
           path +
           ": the first configuration change rewrites it without these and keeps a copy of its bytes beside it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so no earlier case's file is still in place.
    home_.dir().Write("config/config.json", c.file);
    const KelvorRun r = home_.Run({"doctor", "--server", gw_.origin()});
    EXPECT_EQ(r.code, 1) << r.out;
    // Only the sandbox check fails. The engine, device directory and gateway lines still pass, so
    // the count is 1.
    EXPECT_EQ(Normalized(r.out), Header() + c.lines + kEngineLine + DeviceDirLine() + GatewayLine() + kNotPaired +
                                     kNoAgent + kRuleLine + Failed(1));
  }
}

// A saved session that the gateway no longer takes is no paired identity:
// the device is gone (404), or refused (401) with no way to renew it, or
// refused while the agent runs (it saves every token it renews, so the
// newest is refused: its session is lost too). A refresh left unanswered is
// not taken for that.
TEST_F(DoctorCmdTest, SessionTheGatewayNoLongerKnowsFailsThePairingCheck) {
  // The one line that marks a session as unknown. A case fails exactly when this line appears.
  const std::string unknown = std::string("  [FAIL] Paired Identity: ") + kDevice +
                              ": the gateway does not know this device any more: run kelvor login\n";
  struct Case {
    std::string name;
    remoteagent::device::SavedTokens tokens;
    std::vector<std::string> gateway;  // commands
    bool agent;
    bool fails;
  };
  // Each case uses its own token values. A rejection set up on the shared gateway for one case
  // therefore names no token of another. The last case drops the refresh reply, so the refusal of
  // A5 alone does not count.
  const Case cases[] = {
      {"device removed", {"A1", "R1", ""}, {R"({"cmd":"remove_device","device_id":"dev-cmd-doctor"})"}, false, true},
      {"refused and the refresh refused",
       {"A2", "R2", ""},
       {R"({"cmd":"tokens","reject_access":["A2"],"reject_refresh":["R2"]})"},
       false,
       true},
      {"refused without a refresh token", {"A3", "", ""}, {R"({"cmd":"tokens","reject_access":["A3"]})"}, false, true},
      {"refused while an agent runs", {"A4", "R4", ""}, {R"({"cmd":"tokens","reject_access":["A4"]})"}, true, true},
      {"refresh unanswered",
       {"A5", "R5", ""},
       {R"({"cmd":"tokens","reject_access":["A5"]})", R"({"cmd":"queue","endpoint":"token","drop":true})"},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewrites device.json with this case's tokens before the gateway commands are sent.
    testutil::WritePairedDevice(gw_, home_.Device("device.json"), kDevice, c.tokens);
    for (const std::string& command : c.gateway) gw_.Command(command);
    // The sleeper lives only for this iteration and ends when it leaves scope.
    std::optional<Sleeper> agent;
    if (c.agent) {
      agent.emplace(home_.dir(), base::paths::Base(KELVOR_BIN));
      // An ASSERT here ends the whole test, not just this case.
      ASSERT_TRUE(remoteagent::ops::WriteDaemonPID(home_.Device("agent.pid"), agent->pid()).ok());
    }
    const KelvorRun r = home_.Run({"doctor"});
    EXPECT_EQ(r.code, c.fails ? 1 : 0) << r.out;
    // The unknown line appears exactly in the cases expected to fail.
    EXPECT_EQ(r.out.find(unknown) != std::string::npos, c.fails) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.fails ? Failed(1) : kPassed)) << r.out;
    // Removed so the next case, which may start no agent, does not find a PID file naming this
    // one.
    if (agent) ::unlink(home_.Device("agent.pid").c_str());
  }
}

// A directory that exists and whose mode bits allow writing is still not
// writable on a read-only mount: only making a file tells. The mount is the
// test's own (a user and mount namespace around the run).
TEST_F(DoctorCmdTest, DeviceDirectoryOnAReadOnlyMountFails) {
  // `unshare -rm true` only checks that user and mount namespaces can be made. Without them, the
  // test is skipped.
  base::SpawnOptions probe_run;
  probe_run.argv = {"unshare", "-rm", "true"};
  auto probe = base::RunCapture(base::Context::Background(), probe_run);
  if (!probe.ok() || !probe->status.success()) GTEST_SKIP() << "no user and mount namespaces here";
  // Made beforehand so the bind mount has an existing directory to mount over itself.
  home_.dir().MakeDir("device");
  // `$0` is the device directory and `"$@"` the rest of the command. The directory is bound onto
  // itself, the binding is remounted read-only, and then the command is run in its place.
  const std::vector<std::string> read_only_mount = {
      "unshare",        "-rm", "sh", "-c", R"(mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@")",
      home_.DeviceDir()};
  const KelvorRun r = home_.Run({"doctor", "--server", gw_.origin()}, {}, read_only_mount);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // The probe name has a varying suffix, so only its prefix is matched; the error is searched for
  // separately.
  const std::string want =
      "  [FAIL] Device Identity Dir (" + home_.DeviceDir() + "): open " + home_.DeviceDir() + "/.kelvor-probe-";
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": read-only file system\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(Failed(1))) << r.out;
}

// A full disk still lets an empty file be made (it needs no block): only
// writing to it tells. The device directory is a tiny tmpfs of the test's
// own (a user and mount namespace around the run), filled up before doctor
// runs.
TEST_F(DoctorCmdTest, DeviceDirectoryOnAFullDiskFails) {
  base::SpawnOptions probe_run;
  probe_run.argv = {"unshare", "-rm", "true"};
  auto probe = base::RunCapture(base::Context::Background(), probe_run);
  if (!probe.ok() || !probe->status.success()) GTEST_SKIP() << "no user and mount namespaces here";
  home_.dir().MakeDir("device");
  // A 64 KiB tmpfs covers the device directory. `cat /dev/zero` fills it until it fails, and its
  // error is discarded.
  const std::vector<std::string> full_disk = {
      "unshare", "-rm", "sh", "-c",
      R"(mount -t tmpfs -o size=64k tmpfs "$0" && { cat /dev/zero > "$0/fill"; } 2>/dev/null; exec "$@")",
      home_.DeviceDir()};
  const KelvorRun r = home_.Run({"doctor", "--server", gw_.origin()}, {}, full_disk);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // "write", not "open": the empty probe file could be created, and only the write failed.
  const std::string want =
      "  [FAIL] Device Identity Dir (" + home_.DeviceDir() + "): write " + home_.DeviceDir() + "/.kelvor-probe-";
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": no space left on device\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(Failed(1))) << r.out;
}

// Calls DoctorSnapshotLines directly without running kelvor, so the figures appear exactly,
// without Normalized.
TEST(DoctorSnapshotLinesTest, GatewayPairingAndAgentLines) {
  // The base for every case: reachable with a 9 ms RTT. Cases that do not set ClockSkewMS expect a
  // skew of 0ms.
  StatusSnapshot reachable;
  reachable.ServerReachable = true;
  reachable.ServerOrigin = "https://gw.example";
  reachable.ServerRTTMS = 9;
  const std::string note = " [clock skew >60s; auto-compensated by Kelvor]";
  const std::string pass = "  [PASS] Gateway Reachability: https://gw.example (RTT 9ms, skew ";

  struct Case {
    std::string name;
    std::function<void(StatusSnapshot&)> edit;
    std::string want;
    int failures;
  };
  // The limit is inclusive: ±60000 ms gives no note, while ±60001 ms adds it. An unreachable
  // gateway is named by the origin passed to the call, not by ServerOrigin. A blank e-mail shows
  // "paired". A pairing without a key only warns.
  const std::vector<Case> cases = {
      {"skew at the limit", [](StatusSnapshot& s) { s.ClockSkewMS = 60000; },
       pass + "60000ms)\n" + kNotPaired + kNoAgent, 0},
      {"skew behind at the limit", [](StatusSnapshot& s) { s.ClockSkewMS = -60000; },
       pass + "-60000ms)\n" + kNotPaired + kNoAgent, 0},
      {"skew past the limit", [](StatusSnapshot& s) { s.ClockSkewMS = 60001; },
       pass + "60001ms)" + note + "\n" + kNotPaired + kNoAgent, 0},
      {"skew behind past the limit", [](StatusSnapshot& s) { s.ClockSkewMS = -60001; },
       pass + "-60001ms)" + note + "\n" + kNotPaired + kNoAgent, 0},
      {"unreachable without a reason", [](StatusSnapshot& s) { s.ServerReachable = false; },
       "  [FAIL] Gateway Reachability (https://typed.example): unreachable\n" + kNotPaired + kNoAgent, 1},
      {"blank e-mail",
       [](StatusSnapshot& s) {
         s.Paired = true;
         s.DeviceID = "d1";
         s.UserEmail = "  ";
         s.Ed25519Fingerprint = "SHA256:ba78:16bf:8f01:cfea";
         s.DaemonRunning = true;
         s.DaemonPID = 77;
       },
       pass + "0ms)\n  [PASS] Paired Identity: d1 (paired \u00b7 SHA256:ba78:16bf:8f01:cfea)\n"
              "  [PASS] Background Daemon: active (PID 77)\n",
       0},
      {"no gateway configured",
       [](StatusSnapshot& s) {
         s.ServerReachable = false;
         s.ServerOrigin = "";
         s.ServerError = std::string(kNoGatewayText);
       },
       "  [FAIL] Gateway Reachability: no gateway is configured: name one with --server URL or the environment "
       "variable KELVOR_SERVER_URL\n" +
           kNotPaired + kNoAgent,
       1},
      {"session refused",
       [](StatusSnapshot& s) {
         s.Paired = true;
         s.DeviceID = "d1";
         s.Ed25519Fingerprint = "SHA256:ba78:16bf:8f01:cfea";
         s.SessionError = std::string(remoteagent::ops::kUnknownDeviceText);
       },
       pass +
           "0ms)\n  [FAIL] Paired Identity: d1: the gateway does not know this device any more: run kelvor "
           "login\n" +
           kNoAgent,
       1},
      {"paired without a key",
       [](StatusSnapshot& s) {
         s.Paired = true;
         s.DeviceID = "d1";
       },
       pass + "0ms)\n  [WARN] Paired Identity: d1 paired, Ed25519 key will enroll on next connect\n" + kNoAgent, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, so no change carries over to the next.
    StatusSnapshot s = reachable;
    c.edit(s);
    // Starts at zero, so the value after the call is the count from this call alone.
    int failures = 0;
    EXPECT_EQ(internal::DoctorSnapshotLines("https://typed.example", s, &failures), c.want);
    EXPECT_EQ(failures, c.failures);
  }
}

}  // namespace
}  // namespace kelvor::cmd
