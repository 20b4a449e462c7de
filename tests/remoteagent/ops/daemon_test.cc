#include "remoteagent/ops/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "testutil/record_holder.h"
#include "testutil/scoped_env.h"
#include "testutil/sleeper.h"
#include "testutil/temp_dir.h"

namespace kelvor::remoteagent::ops {
namespace {

using namespace std::chrono_literals;
using testutil::RecordHolder;
using testutil::ScopedEnv;
using testutil::Sleeper;
using testutil::TempDir;

// The real operating system, except that signals are recorded instead of
// sent and the stop wait does not sleep.
struct RecordingOS {
  RecordingOS() {
    os = PosixDaemonOS();
    os.kill = [this](pid_t pid, int sig) {
      killed.push_back(pid);
      return 0;
    };
    os.sleep = [this](std::chrono::milliseconds d) { clock += d; };
    os.now = [this] { return std::chrono::steady_clock::time_point(clock); };
  }
  DaemonOS os;
  std::vector<pid_t> killed;
  std::chrono::milliseconds clock{0};
};

// What another process finds in the record lock of `path`: 0 nobody holds
// it, 1 this process holds it, 2 someone else, 3 the file does not open;
// and the file's text. Asked from a child because a process that holds the
// lock ends it by closing any descriptor of the file, a reading one too.
struct SeenFromAChild {
  int lock = -1;
  std::string text;
};

SeenFromAChild LookFromAChild(const std::string& path) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {  // only async-signal-safe calls from here on
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) ::_exit(3);
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &lk) != 0) ::_exit(4);
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0 && ::write(out[1], buf, static_cast<size_t>(n)) != n) ::_exit(5);
    if (lk.l_type == F_UNLCK) ::_exit(0);
    ::_exit(lk.l_pid == ::getppid() ? 1 : 2);
  }
  ::close(out[1]);
  SeenFromAChild seen;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) seen.text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  seen.lock = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return seen;
}

int LockSeenFromAChild(const std::string& path) { return LookFromAChild(path).lock; }

class DaemonFilesTest : public ::testing::Test {
 protected:
  std::string PidPath() const { return dir_.Sub("agent.pid"); }
  void SetPidFileAge(std::chrono::seconds age) const {
    const auto when = std::chrono::system_clock::now() - age;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, PidPath().c_str(), times, 0), 0);
  }

  TempDir dir_;
  ScopedEnv env_{"KELVOR_DEVICE_CONFIG_DIR", dir_.path()};
};

TEST_F(DaemonFilesTest, PIDFileIsOneLineWithMode0600AndReadBackByItsFirstLine) {
  ASSERT_TRUE(WriteDaemonPID("", ::getpid()).ok());
  EXPECT_EQ(dir_.ReadFile("agent.pid"), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(TempDir::PermissionBits(PidPath()), 0600u);

  for (const std::string& text :
       {std::to_string(::getpid()) + "\nmore text", "  " + std::to_string(::getpid()) + " \t"}) {
    SCOPED_TRACE(text);
    dir_.WriteFile("agent.pid", text);
    const AliveDaemon got = ReadAliveDaemonPID("");
    EXPECT_TRUE(got.alive);
    EXPECT_EQ(got.pid, ::getpid());
    EXPECT_TRUE(dir_.Exists("agent.pid"));
  }
  for (int64_t bad : {int64_t{0}, int64_t{-5}, int64_t{4294967295}, int64_t{1} << 31}) {
    EXPECT_EQ(WriteDaemonPID("", bad).text(), "invalid PID " + std::to_string(bad));
  }
}

// Numbers that kill(2) would take for a group, for every process, or for
// another PID after narrowing, and text that is no number: stale records
// that are deleted and never signalled.
TEST_F(DaemonFilesTest, PIDsOutsideThePositiveRangeAreStaleAndNeverSignalled) {
  RecordingOS rec;
  for (const char* text : {"0", "-5", "-1", "4294967295", "2147483648", "99999999999999999999", "abc", "", "12 34"}) {
    SCOPED_TRACE(text);
    dir_.WriteFile("agent.pid", std::string(text) + "\n");
    EXPECT_FALSE(ReadAliveDaemonPID(PidPath(), rec.os).alive);
    EXPECT_FALSE(dir_.Exists("agent.pid"));

    dir_.WriteFile("agent.pid", std::string(text) + "\n");
    auto stopped = StopDaemon(PidPath(), rec.os);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().text(), kNoDaemonText);
    EXPECT_FALSE(dir_.Exists("agent.pid"));
  }
  EXPECT_TRUE(rec.killed.empty());
}

TEST_F(DaemonFilesTest, MissingPIDFileIsNoAgent) {
  RecordingOS rec;
  EXPECT_FALSE(ReadAliveDaemonPID(PidPath(), rec.os).alive);
  auto stopped = StopDaemon(PidPath(), rec.os);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text(), kNoDaemonText);
  EXPECT_TRUE(rec.killed.empty());
}

TEST_F(DaemonFilesTest, LiveProcessOfAnotherNameIsNotTheAgent) {
  RecordingOS rec;
  Sleeper other(dir_);
  ASSERT_TRUE(WriteDaemonPID(PidPath(), other.pid()).ok());
  EXPECT_FALSE(ReadAliveDaemonPID(PidPath(), rec.os).alive);
  EXPECT_FALSE(dir_.Exists("agent.pid"));

  ASSERT_TRUE(WriteDaemonPID(PidPath(), other.pid()).ok());
  EXPECT_FALSE(StopDaemon(PidPath(), rec.os).ok());
  EXPECT_TRUE(rec.killed.empty());
}

TEST_F(DaemonFilesTest, ProcessOfThisExecutableIsTheAgentOnlyWhenItStartedBeforeTheRecord) {
  RecordingOS rec;
  // A process carrying this executable's name, started before its record.
  Sleeper agent(dir_, base::paths::Base(base::paths::Executable().value()));
  ASSERT_TRUE(WriteDaemonPID(PidPath(), agent.pid()).ok());
  const AliveDaemon got = ReadAliveDaemonPID(PidPath(), rec.os);
  EXPECT_TRUE(got.alive);
  EXPECT_EQ(got.pid, agent.pid());

  // The same number written an hour before the process started: reused.
  SetPidFileAge(1h);
  EXPECT_FALSE(ReadAliveDaemonPID(PidPath(), rec.os).alive);
  EXPECT_FALSE(dir_.Exists("agent.pid"));
  EXPECT_TRUE(rec.killed.empty());
}

TEST_F(DaemonFilesTest, StopKillsTheAgentWaitsForItAndDeletesTheRecord) {
  Sleeper agent(dir_, base::paths::Base(base::paths::Executable().value()));
  // The stopped process is gone for the liveness check at once.
  RecordingOS rec;
  rec.os.kill = [&](pid_t pid, int sig) {
    rec.killed.push_back(pid);
    return PosixDaemonOS().kill(pid, sig);
  };
  // A killed process needs a moment of real time to die on a loaded
  // machine: each poll lets a little pass while the clock counts the whole.
  rec.os.sleep = [&rec](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d / 10);
    rec.clock += d;
  };
  ASSERT_TRUE(WriteDaemonPID(PidPath(), agent.pid()).ok());
  auto stopped = StopDaemon(PidPath(), rec.os);
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  EXPECT_EQ(*stopped, agent.pid());
  EXPECT_EQ(rec.killed, std::vector<pid_t>{agent.pid()});
  EXPECT_FALSE(dir_.Exists("agent.pid"));
  EXPECT_LT(rec.clock, 4000ms);
}

// A stop that leaves the agent running is no success: it says so, and the
// record of the process that still runs stays.
TEST_F(DaemonFilesTest, StopOfAProcessThatOutlivesTheKillGivesUpAfterFourSeconds) {
  RecordingOS rec;  // records the kill only: the process lives on
  Sleeper agent(dir_, base::paths::Base(base::paths::Executable().value()));
  ASSERT_TRUE(WriteDaemonPID(PidPath(), agent.pid()).ok());
  auto stopped = StopDaemon(PidPath(), rec.os);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text(), "agent (PID " + std::to_string(agent.pid()) + ") still runs 4s after it was killed");
  EXPECT_EQ(rec.killed, std::vector<pid_t>{agent.pid()});
  EXPECT_GE(rec.clock, 4000ms);
  EXPECT_LT(rec.clock, 4200ms);
  EXPECT_EQ(dir_.ReadFile("agent.pid"), std::to_string(agent.pid()) + "\n");
}

// One step decides which agent runs the device directory: while one holds
// it, every later claim is refused, with its PID, however long it waits and
// whatever agent.pid says meanwhile; once it lets go the next claim holds,
// and nothing is left behind.
TEST_F(DaemonFilesTest, OnlyOneClaimOfTheDeviceDirectoryHoldsAtATime) {
  RecordingOS rec;  // the waits pass on its clock
  std::optional<AgentPIDRecord> first;
  {
    auto taken = AgentPIDRecord::Take(PidPath(), 0ms, nullptr, rec.os);
    ASSERT_TRUE(taken.ok()) << taken.error().text();
    EXPECT_TRUE(taken->record_error().ok()) << taken->record_error().text();
    first.emplace(std::move(taken).value());
  }
  EXPECT_TRUE(AgentInstanceRunning(PidPath()));
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;
    std::string record;  // agent.pid meanwhile; empty: gone
  } cases[] = {{"no wait", 0ms, ""}, {"a wait", 500ms, ""}, {"another PID recorded", 0ms, "4242\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.record.empty()) {
      ::unlink(PidPath().c_str());
    } else {
      dir_.WriteFile("agent.pid", c.record);
    }
    pid_t running = -1;
    const auto before = rec.clock;
    auto second = AgentPIDRecord::Take(PidPath(), c.wait, &running, rec.os);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().Is(base::ErrKind::kExist)) << second.error().text();
    EXPECT_EQ(running, ::getpid());  // what the lock file says of its holder
    EXPECT_GE(rec.clock - before, c.wait);
  }
  first.reset();
  EXPECT_FALSE(AgentInstanceRunning(PidPath()));
  {
    auto again = AgentPIDRecord::Take(PidPath(), 0ms, nullptr, rec.os);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(dir_.ReadFile("agent.pid"), std::to_string(::getpid()) + "\n");
  }
  auto entries = base::ReadDir(dir_.path());
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries->empty()) << "a file was left";
}

TEST_F(DaemonFilesTest, OwnPIDIsAliveButNeverStopped) {
  RecordingOS rec;
  ASSERT_TRUE(WriteDaemonPID(PidPath(), ::getpid()).ok());
  EXPECT_TRUE(ReadAliveDaemonPID(PidPath(), rec.os).alive);
  EXPECT_FALSE(StopDaemon(PidPath(), rec.os).ok());
  EXPECT_TRUE(rec.killed.empty());
}

// The lock decides: its holder is the agent whatever name it carries, how
// old the file looks or what the file says, and no process facts are asked.
TEST_F(DaemonFilesTest, AHeldRecordNamesItsHolderWhateverItsNameAgeOrText) {
  RecordingOS rec;
  rec.os.own_comm = [] { return std::string(); };
  rec.os.inspect = [](pid_t) -> base::Result<ProcessFacts> { return base::Error::New("no process facts asked for"); };
  dir_.WriteFile("agent.pid", "0\n");
  RecordHolder agent(dir_, PidPath(), "kv-link");
  ASSERT_TRUE(agent.locked());
  for (const std::string& text : {std::to_string(agent.pid()) + "\n", std::string("abc\n"), std::string("1\n")}) {
    SCOPED_TRACE(text);
    dir_.WriteFile("agent.pid", text);  // the same file: the lock stays
    SetPidFileAge(1h);
    const AliveDaemon got = ReadAliveDaemonPID(PidPath(), rec.os);
    EXPECT_TRUE(got.alive);
    EXPECT_EQ(got.pid, agent.pid());
    EXPECT_EQ(dir_.ReadFile("agent.pid"), text) << "a held record was touched";
  }

  rec.os.kill = PosixDaemonOS().kill;
  rec.os.sleep = [&rec](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d / 10);
    rec.clock += d;
  };
  auto stopped = StopDaemon(PidPath(), rec.os);
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  EXPECT_EQ(*stopped, agent.pid());
  EXPECT_TRUE(agent.Ended());
  EXPECT_FALSE(dir_.Exists("agent.pid"));
}

// The agent's own record: locked before its name appears, still held after
// this process asked about it (a second descriptor closed here would end
// the lock), and deleted when its owner lets go, unless another agent took
// the name over.
TEST_F(DaemonFilesTest, TheAgentHoldsItsRecordUntilItLetsGo) {
  {
    auto record = AgentPIDRecord::Take("");
    ASSERT_TRUE(record.ok()) << record.error().text();
    EXPECT_EQ(record->path(), PidPath());
    const SeenFromAChild seen = LookFromAChild(PidPath());
    EXPECT_EQ(seen.lock, 1);
    EXPECT_EQ(seen.text, std::to_string(::getpid()) + "\n");
    EXPECT_EQ(TempDir::PermissionBits(PidPath()), 0600u);

    RecordingOS rec;
    const AliveDaemon got = ReadAliveDaemonPID(PidPath(), rec.os);
    EXPECT_TRUE(got.alive);
    EXPECT_EQ(got.pid, ::getpid());
    EXPECT_FALSE(StopDaemon(PidPath(), rec.os).ok());
    EXPECT_TRUE(rec.killed.empty());
    EXPECT_TRUE(dir_.Exists("agent.pid"));
    EXPECT_EQ(LockSeenFromAChild(PidPath()), 1) << "asking about the record ended its lock";

    AgentPIDRecord moved = std::move(record).value();
    EXPECT_EQ(LockSeenFromAChild(PidPath()), 1);
  }
  EXPECT_FALSE(dir_.Exists("agent.pid"));
  auto entries = base::ReadDir(dir_.path());
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries->empty()) << "a temporary file was left";

  {
    auto record = AgentPIDRecord::Take(PidPath());
    ASSERT_TRUE(record.ok()) << record.error().text();
    ASSERT_TRUE(WriteDaemonPID(PidPath(), 4242).ok());  // another agent took over
  }
  EXPECT_EQ(dir_.ReadFile("agent.pid"), "4242\n");
}

// Neither a spawned child (the descriptor is close-on-exec) nor a child of
// fork without exec holds the agent's lock: once the agent lets go, its
// record is free although the forked child lives on with the descriptor.
TEST_F(DaemonFilesTest, NoChildOfTheAgentHoldsItsRecord) {
  std::optional<AgentPIDRecord> record;
  {
    auto taken = AgentPIDRecord::Take(PidPath());
    ASSERT_TRUE(taken.ok()) << taken.error().text();
    record.emplace(std::move(taken).value());
  }
  Sleeper spawned(dir_);
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(spawned.pid()) + "/fd", ec)) {
    EXPECT_NE(std::filesystem::read_symlink(fd.path(), ec).string(), PidPath()) << "inherited by " << spawned.pid();
  }

  const pid_t forked = ::fork();
  if (forked == 0) {
    ::pause();  // until killed
    ::_exit(0);
  }
  ASSERT_GT(forked, 0);
  ASSERT_EQ(::link(PidPath().c_str(), dir_.Sub("kept").c_str()), 0);  // the same file, after the record goes
  EXPECT_EQ(LockSeenFromAChild(dir_.Sub("kept")), 1);
  record.reset();
  EXPECT_EQ(LockSeenFromAChild(dir_.Sub("kept")), 0) << "the forked child holds the record";
  ::kill(forked, SIGKILL);
  ::waitpid(forked, nullptr, 0);
}

// The spawner records its daemon only while nothing is recorded: a daemon
// that was quicker keeps its own (locked) record.
TEST_F(DaemonFilesTest, TheSpawnerNeverReplacesARecord) {
  ASSERT_TRUE(WriteDaemonPIDIfAbsent("", 4242).ok());
  EXPECT_EQ(dir_.ReadFile("agent.pid"), "4242\n");
  EXPECT_EQ(TempDir::PermissionBits(PidPath()), 0600u);
  ASSERT_TRUE(WriteDaemonPIDIfAbsent(PidPath(), 77).ok());
  EXPECT_EQ(dir_.ReadFile("agent.pid"), "4242\n");

  std::filesystem::remove(PidPath());
  {
    auto record = AgentPIDRecord::Take(PidPath());
    ASSERT_TRUE(record.ok()) << record.error().text();
    ASSERT_TRUE(WriteDaemonPIDIfAbsent(PidPath(), 77).ok());
    const SeenFromAChild seen = LookFromAChild(PidPath());
    EXPECT_EQ(seen.lock, 1);
    EXPECT_EQ(seen.text, std::to_string(::getpid()) + "\n");
  }
  EXPECT_EQ(WriteDaemonPIDIfAbsent("", 0).text(), "invalid PID 0");
  EXPECT_FALSE(dir_.Exists("agent.pid"));
  auto entries = base::ReadDir(dir_.path());
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries->empty()) << "a temporary file was left";
}

TEST_F(DaemonFilesTest, LaunchStateKeepsKeyOrderAndLeavesOutEmptyValues) {
  DaemonLaunchState full;
  full.pid = 4242;
  full.server_url = "https://gw.example.test";
  full.device_name = "laptop";
  full.config_path = "/c/device.json";
  full.log_file = "/l/agent.log";
  full.disable_no_sleep = full.no_proxy = full.debug = true;
  full.started_at = "2026-03-05T14:07:09Z";
  ASSERT_TRUE(SaveDaemonLaunchState(&full).ok());
  EXPECT_EQ(dir_.ReadFile("daemon.json"),
            "{\n"
            "  \"pid\": 4242,\n"
            "  \"server_url\": \"https://gw.example.test\",\n"
            "  \"device_name\": \"laptop\",\n"
            "  \"config_path\": \"/c/device.json\",\n"
            "  \"log_file\": \"/l/agent.log\",\n"
            "  \"disable_no_sleep\": true,\n"
            "  \"no_proxy\": true,\n"
            "  \"debug\": true,\n"
            "  \"started_at\": \"2026-03-05T14:07:09Z\"\n"
            "}");
  EXPECT_EQ(TempDir::PermissionBits(dir_.Sub("daemon.json")), 0600u);

  DaemonLaunchState bare;
  bare.pid = 77;
  ASSERT_TRUE(SaveDaemonLaunchState(&bare).ok());
  // The stamp reaches the caller's record too, in whole seconds.
  ASSERT_EQ(bare.started_at.size(), 20u) << bare.started_at;
  EXPECT_EQ(bare.started_at.back(), 'Z');
  EXPECT_EQ(dir_.ReadFile("daemon.json"), "{\n  \"pid\": 77,\n  \"started_at\": \"" + bare.started_at + "\"\n}");

  auto loaded = LoadDaemonLaunchState();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->pid, 77);
  EXPECT_EQ(loaded->started_at, bare.started_at);
  EXPECT_TRUE(IsBackgroundDaemonProcess(77));
  EXPECT_FALSE(IsBackgroundDaemonProcess(78));
}

TEST_F(DaemonFilesTest, LaunchStatePIDIsCheckedBeforeUse) {
  for (const char* pid : {"0", "-1", "4294967295", "2147483648"}) {
    SCOPED_TRACE(pid);
    dir_.WriteFile("daemon.json", std::string("{\"pid\": ") + pid + "}");
    auto loaded = LoadDaemonLaunchState();
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_FALSE(loaded->ProcessID().has_value());
    EXPECT_FALSE(IsBackgroundDaemonProcess(loaded->pid));
  }
  dir_.WriteFile("daemon.json", "{\"pid\": 2147483647}");
  EXPECT_EQ(LoadDaemonLaunchState()->ProcessID(), std::optional<pid_t>(2147483647));
  EXPECT_TRUE(IsBackgroundDaemonProcess(2147483647));

  std::filesystem::remove(dir_.Sub("daemon.json"));
  EXPECT_TRUE(LoadDaemonLaunchState().error().IsNotExist());
  dir_.WriteFile("daemon.json", "{not json");
  EXPECT_FALSE(LoadDaemonLaunchState().ok());
}

}  // namespace
}  // namespace kelvor::remoteagent::ops
