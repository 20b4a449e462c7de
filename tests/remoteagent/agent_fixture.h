// An Agent against the fake gateway, for the agent's tests: its device
// files, log and the child's configuration in a temporary directory, the
// real child (the built kelvor executable) unless a test names another, a
// fast clock (a FakeEnv) for its waits, and its messages caught.
// TearDown shuts the agent down and waits, bounded, until no task holds it
// and no child of this process runs the kelvor executable any more.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/procfs.h"
#include "env/fake_env.h"
#include "remoteagent/agent.h"
#include "remoteagent/device/persisted_config.h"
#include "testutil/fake_gateway.h"
#include "testutil/paired_device.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"

#ifndef KELVOR_BIN
#error "agent_fixture.h needs KELVOR_BIN, the built kelvor executable"
#endif

namespace kelvor::remoteagent::agent_testing {

using namespace std::chrono_literals;
using base::json::Value;
using testutil::FakeGateway;
using testutil::TempDir;
using testutil::WaitUntil;

inline constexpr char kDeviceId[] = "dev-agent-1";
inline constexpr char kAccess[] = "acc-agent";
inline constexpr char kRefresh[] = "ref-agent";

// An output stream that many threads may write whole strings to.
class CaughtStream : public std::ostream {
 public:
  CaughtStream() : std::ostream(&buf_) {}
  std::string str() const { return buf_.str(); }

 private:
  class Buf : public std::streambuf {
   public:
    std::string str() const {
      std::lock_guard<std::mutex> lock(mu_);
      return text_;
    }

   protected:
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        std::lock_guard<std::mutex> lock(mu_);
        text_.push_back(static_cast<char>(c));
      }
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(s, static_cast<size_t>(n));
      return n;
    }

   private:
    mutable std::mutex mu_;
    std::string text_;
  };
  Buf buf_;
};

// Processes whose parent is this one and that run `exe`.
inline std::vector<pid_t> ChildrenRunning(const std::string& exe) {
  std::vector<pid_t> out;
  const std::string want = std::filesystem::weakly_canonical(exe).string();
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto st = base::ReadProcStat(static_cast<pid_t>(pid));
    if (!st.ok() || st->ppid != ::getpid() || st->state == 'Z') continue;
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::string(e->d_name) + "/exe", ec);
    if (!ec && target.string() == want) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// Whether a live process's command line (arguments joined by blanks) holds
// `needle`.
inline bool AnyProcessWith(const std::string& needle) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    auto st = base::ReadProcStat(static_cast<pid_t>(pid));
    if (!st.ok() || st->state == 'Z') continue;
    std::string cmdline = TempDir::ReadAll("/proc/" + std::string(e->d_name) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) found = true;
  }
  ::closedir(d);
  return found;
}

// An exec_command command that writes "s" to `log` when it starts and "e"
// when it ends, and runs until the file `gate` exists (10 s at most).
inline std::string GatedCommand(const std::string& log, const std::string& gate) {
  return "echo s >> '" + log + "'; i=0; while [ ! -e '" + gate +
         "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; echo e >> '" + log + "'";
}

// The most GatedCommand runs under way at once, from their log.
inline int MostAtOnce(const std::string& log_text) {
  int running = 0, most = 0;
  for (char c : log_text) {
    if (c == 's') most = std::max(most, ++running);
    if (c == 'e') --running;
  }
  return most;
}

// Makes the pairing's waits before its polls pass fast: once the gateway
// has logged the start of the pairing or a poll, the clock runs at `speed`
// until `kMargin` before the next poll falls due (`waits[i]` after the i-th
// of those events) and at the speed before from there, so that each poll
// and what follows it keep their bounds at the test's speed. The event's
// own time dates the wait, however late this thread sees it; a wait seen
// too late to gain anything is left at the test's speed. Joined by its
// destructor.
class QuietPollWaits {
 public:
  static constexpr std::chrono::milliseconds kMargin{300};

  QuietPollWaits(FakeGateway& gw, env::FakeEnv& env, std::vector<std::chrono::milliseconds> waits, double speed)
      : thread_([this, &gw, &env, waits = std::move(waits), speed, mark = gw.Mark()] {
          auto is_step = [](const Value& ev) {
            const std::string name = FakeGateway::Str(ev, "event");
            return name == "pairing_started" || name == "pairing_poll";
          };
          for (size_t i = 0; i < waits.size(); ++i) {
            std::vector<Value> seen;
            while (!stop_ && seen.size() <= i) {
              const auto asked = std::chrono::steady_clock::now();
              seen = gw.WaitForCount(is_step, i + 1, 50ms, mark);
              // Short of its bound without the event: the gateway is gone.
              if (seen.size() <= i && std::chrono::steady_clock::now() - asked < 50ms) return;
            }
            if (seen.size() <= i) return;
            const double now_wall_ms = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               std::chrono::system_clock::now().time_since_epoch())
                                                               .count());
            const double lag_ms = std::max(0.0, now_wall_ms - FakeGateway::Num(seen[i], "t"));
            const double base_speed = env.speed();
            const auto at_event = env.Now() - std::chrono::duration_cast<base::Clock::duration>(
                                                  std::chrono::duration<double, std::milli>(lag_ms * base_speed));
            env.SetSpeedUntil(speed, at_event + waits[i] - kMargin, base_speed);
          }
        }) {}
  ~QuietPollWaits() {
    stop_ = true;
    thread_.join();
  }
  QuietPollWaits(const QuietPollWaits&) = delete;
  QuietPollWaits& operator=(const QuietPollWaits&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it reads stop_
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gw_.ok()) << gw_.error();
    dir_.MakeDir("device");
    dir_.MakeDir("config");
    dir_.MakeDir("home");
  }

  void TearDown() override {
    if (agent_) {
      agent_->Shutdown();

      std::weak_ptr<Agent> gone = agent_;
      agent_.reset();
      EXPECT_TRUE(WaitUntil([&] { return gone.expired(); }, 30s)) << "a task still holds the agent";
    }
    EXPECT_TRUE(WaitUntil([] { return ChildrenRunning(KELVOR_BIN).empty(); }, 10s)) << "a kelvor child still runs";
  }

  std::string SessionPath() const { return dir_.Sub("device/device.json"); }
  std::string LogPath() const { return dir_.Sub("device/logs/agent.log"); }
  std::string Log() const { return TempDir::ReadAll(LogPath()); }
  bool WaitForLog(const std::string& text, std::chrono::milliseconds bound = 15s) const {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, bound);
  }

  Options BaseOptions() {
    Options o;
    o.ServerURL = gw_.origin();
    o.ConfigPath = SessionPath();
    o.DeviceName = "agent test box";
    o.PersistSession = true;
    o.Debug = true;
    o.ChildCommand = KELVOR_BIN;
    o.ChildExtraEnv = {"HOME=" + dir_.Sub("home"), "KELVOR_CONFIG_DIR=" + dir_.Sub("config")};
    if (!env_) env_ = std::make_unique<env::FakeEnv>(env::FakeEnv::Options{.speed = speed_});
    o.env = env_.get();
    o.setup.out = &out_;
    o.setup.err = &err_;
    o.setup.offline_program = KELVOR_BIN;
    o.setup.supervisor = [](supervisor::Config* c) { c->kill_grace = 500ms; };
    return o;
  }

  void MakeAgent(Options o) {
    auto made = NewAgent(std::move(o));
    ASSERT_TRUE(made.ok()) << made.error().text();
    agent_ = *made;
  }

  // A device saved and known to the gateway.
  testutil::PairedDevice WriteSaved() {
    return testutil::WritePairedDevice(gw_, SessionPath(), kDeviceId, {kAccess, kRefresh, "me@example.test"});
  }

  // Starts the agent and waits until its tunnel is ready (the pending-call
  // recovery that readiness starts has been answered).
  void StartReady() {
    const size_t mark = gw_.Mark();
    base::Error err = agent_->Start(base::Context::Background());
    ASSERT_TRUE(err.ok()) << err.text() << "\nstdout: " << out_.str() << "\nstderr: " << err_.str();
    ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("response", {{"endpoint", "calls-pending"}}), 15s, mark));
  }

  // A saved, known device, started.
  void StartSaved(Options o) {
    WriteSaved();
    MakeAgent(std::move(o));
    StartReady();
  }

  Value Cmd(const Value& cmd) { return gw_.Command(base::json::Encode(cmd)); }
  static Value Obj(std::initializer_list<std::pair<std::string, Value>> members) {
    Value v = Value::EmptyObject();
    for (const auto& [k, m] : members) v.Set(k, m);
    return v;
  }
  static Value Parse(const std::string& text) { return base::json::Parse(text).value(); }

  // Sends `new_call` (members given) and returns the call's first result.
  std::optional<Value> CallAndWait(Value call, std::chrono::milliseconds bound = 15s) {
    call.Set("cmd", "new_call");
    const size_t mark = gw_.Mark();
    Value ack = Cmd(call);
    const std::string id = FakeGateway::Str(*ack.Find("call"), "id");
    return gw_.WaitFor(FakeGateway::EventIs("call_result", {{"call_id", id}}), bound, mark);
  }

  // The result record of a call_result event: opened from the envelope, or
  // the plain one.
  static Value ResultOf(const Value& ev) {
    if (const Value* opened = ev.Find("opened"); opened != nullptr && opened->is_object()) {
      if (const Value* json = opened->Find("json")) return *json;
    }
    if (const Value* plain = ev.Find("result")) return *plain;
    return Value();
  }
  // The joined text blocks of a call_result event's result.
  static std::string TextOf(const Value& ev) {
    Value r = ResultOf(ev);
    std::string text;
    if (const Value* content = r.is_object() ? r.Find("content") : nullptr; content && content->is_array()) {
      for (const Value& block : content->as_array()) text += FakeGateway::Str(block, "text");
    }
    return text;
  }
  static bool IsErrorResult(const Value& ev) {
    Value r = ResultOf(ev);
    const Value* e = r.is_object() ? r.Find("isError") : nullptr;
    return e != nullptr && e->is_bool() && e->as_bool();
  }

  device::PersistedConfig Saved() const {
    return device::DecodePersistedConfig(TempDir::ReadAll(SessionPath())).value();
  }

  // How much faster than real time the agent's clock runs: its waits then
  // stay well above the child's start-up and the offline child's run, which
  // take real time. Set before BaseOptions.
  double speed_ = 10;
  // For tests that pair: the gateway's polling interval of 1 s passes in
  // 20 ms; the offline child may overstay its wait and be replaced by the
  // report in process, which these tests do not look at.
  static constexpr double kPairingSpeed = 50;
  // For a stretch in which nothing is to happen (SetSpeedUntil, falling
  // back at its end): 1 s passes in 5 ms.
  static constexpr double kQuietSpeed = 200;
  FakeGateway& gw_ = FakeGateway::Shared();
  TempDir dir_;
  CaughtStream out_, err_;
  // Outlives every agent of the test (declared before it).
  std::unique_ptr<env::FakeEnv> env_;
  std::shared_ptr<Agent> agent_;
};

}  // namespace kelvor::remoteagent::agent_testing
