// A RemoteChannel against the fake gateway, for the channel's tests: a
// registered device with fresh keys, a session, a logger whose file and
// console copies the test can read, a sink for the calls handed to the
// agent, and an env whose clock runs fast, so that the channel's waits
// (back-offs, claim pauses, acknowledgement and subscription waits) keep
// their production lengths on the channel's clock and take a fraction of
// them in real time. TearDown stops the channel, which joins every thread it started,
// and checks that none is left, so that no test leaves a thread behind.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "env/fake_env.h"
#include "protocol/clock.h"
#include "protocol/crypto.h"
#include "remoteagent/channel/channel.h"
#include "remoteagent/device/logger.h"
#include "testutil/fake_gateway.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"

namespace kelvor::remoteagent::channel::testing {

using namespace std::chrono_literals;
using base::json::Value;
using testutil::FakeGateway;
using testutil::WaitUntil;

inline constexpr char kDeviceId[] = "dev-chan-1";
inline constexpr char kAccessToken[] = "acc-1";
inline constexpr char kRefreshToken[] = "ref-1";

// How many times faster than real time the channel's clock runs unless a
// test says otherwise: its shortest wait that a gateway round trip must
// beat, the 2 s drain at Unsubscribe, still lasts 200 ms, and the 4 s wait
// for a result's acknowledgement 400 ms.
inline constexpr double kChannelSpeed = 10;
// The speed of a stretch in which nothing is to happen (TestEnv::SleepForAt):
// 10 s pass in 50 ms, still room for a request that should not have been
// sent to reach the gateway before the test looks.
inline constexpr double kQuietSpeed = 200;

// A FakeEnv whose random numbers a test may fix, so that a back-off shows
// which step it took.
class TestEnv final : public env::Env {
 public:
  explicit TestEnv(double speed) : fake_(env::FakeEnv::Options{.speed = speed}) {}

  env::FakeEnv& fake() { return fake_; }
  double speed() const { return fake_.speed(); }
  void SetSpeed(double speed) { fake_.SetSpeed(speed); }
  // From now on every draw gives `bits`.
  void FixRandom(uint64_t bits) {
    fixed_bits_ = bits;
    fixed_ = true;
  }
  // Waits `d` on this clock.
  void SleepFor(std::chrono::milliseconds d) { (void)Sleep(base::Context::Background(), d); }
  // Waits `d` on this clock running at `speed`, then goes back to the speed
  // before: for a stretch in which nothing is to happen, so that what must
  // not happen has its ticks on the channel's clock in less real time. The
  // channel's loops sleep on this clock and follow the change.
  void SleepForAt(std::chrono::milliseconds d, double speed) { fake_.SkipAhead(d, speed); }
  // Runs the clock at kQuietSpeed for the next `d` on it and at the speed
  // before from there, without waiting: for a stretch in which nothing is
  // to happen that the code under test goes through on its own (a wait
  // that must run out), so that what follows it has its bounds at the
  // test's speed again.
  void QuietFor(std::chrono::milliseconds d) { fake_.SetSpeedUntil(kQuietSpeed, fake_.Now() + d, fake_.speed()); }

  // Runs `hook` with every length converted to real time, on the thread
  // that converts it, until another hook (or none) is set: a test holds a
  // chosen thread at a chosen wait of the code under test.
  void OnRealDuration(std::function<void(base::Clock::duration)> hook) {
    std::lock_guard<std::mutex> lock(hook_mu_);
    hook_ = hook ? std::make_shared<const std::function<void(base::Clock::duration)>>(std::move(hook)) : nullptr;
  }

  base::Clock::time_point Now() const override { return fake_.Now(); }
  env::WallClock::time_point WallNow() const override { return fake_.WallNow(); }
  base::Clock::duration RealDuration(base::Clock::duration d) const override {
    std::shared_ptr<const std::function<void(base::Clock::duration)>> hook;
    {
      std::lock_guard<std::mutex> lock(hook_mu_);
      hook = hook_;
    }
    if (hook) (*hook)(d);
    return fake_.RealDuration(d);
  }
  bool Sleep(const base::Context& ctx, base::Clock::duration d) const override { return fake_.Sleep(ctx, d); }
  base::ScopedContext WithTimeout(const base::Context& ctx, base::Clock::duration d) const override {
    return fake_.WithTimeout(ctx, d);
  }
  uint64_t RandomBits() override { return fixed_ ? fixed_bits_.load() : fake_.RandomBits(); }
  base::Result<http::Response> Exchange(const base::Context& ctx, const http::HTTPClient& client,
                                        const http::HTTPRequest& req) override {
    return fake_.Exchange(ctx, client, req);
  }
  http::DialResult DialWebSocket(const base::Context& ctx, std::string_view url,
                                 http::WebSocketOptions options) override {
    return fake_.DialWebSocket(ctx, url, std::move(options));
  }

 private:
  env::FakeEnv fake_;
  mutable std::mutex hook_mu_;
  std::shared_ptr<const std::function<void(base::Clock::duration)>> hook_;  // guarded by hook_mu_
  std::atomic<bool> fixed_{false};
  std::atomic<uint64_t> fixed_bits_{0};
};

// A result of one text block.
inline mcp::CallToolResult TextResult(std::string text) {
  mcp::CallToolResult r;
  r.Content.push_back(mcp::ContentBlock{"text", std::move(text), "", ""});
  return r;
}

// A result delivered by the waiting entry, within 25 s.
inline base::Error Deliver(RemoteChannel& ch, const std::string& call_id, const std::string& status,
                           const std::optional<mcp::CallToolResult>& result, const std::string& error = "",
                           const std::string& origin = "") {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 25s);
  base::Error err = ch.UpdateCallResult(ctx, call_id, status, result, error, origin);
  cancel();
  return err;
}

// Whether the tunnel could not be opened (the agent only warns then).
inline bool Unreachable(const base::Error& err) { return err.Is(base::ErrKind::kUnreachable); }

// The calls the channel hands to the agent.
class CallSink {
 public:
  ToolCallFunc Callback() {
    return [this](ClaimedCallDelivery d) {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(std::move(d));
      cv_.notify_all();
    };
  }
  // The first n calls, or fewer when they did not come within the bound.
  std::vector<ClaimedCallDelivery> WaitFor(size_t n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, bound, [&] { return calls_.size() >= n; });
    return calls_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ClaimedCallDelivery> calls_;
};

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gw_.ok()) << gw_.error();
    keys_ = protocol::GenerateDeviceKeyPair().value();
    console_fd_ = ::open(dir_.Sub("console.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(console_fd_, 0);
  }

  void TearDown() override {
    if (ch_) {
      ch_->Stop();
      EXPECT_EQ(internal::Inspect(*ch_).threads, 0u) << "a thread of the channel is still there";
      ch_.reset();
    }
    if (console_fd_ >= 0) ::close(console_fd_);
  }

  // A channel with logger, session and the test's callbacks in options_
  // (the calls go to calls_ unless the test gives another callback), not
  // yet bootstrapped.
  void MakeChannel(ChannelTimings timings = {}) {
    ChannelOptions options = options_;
    options.logger = device::NewAgentLoggerWithOptions(dir_.Sub("logs/agent.log"), console_fd_, log_level_, false, 0);
    if (!options.on_tool_call) options.on_tool_call = calls_.Callback();
    options.env = &env();
    ch_ = NewRemoteChannel(gw_.origin(), timings, tracker_, std::move(options), limits_);
    ch_->SetTokens(base::Context::Background(), kAccessToken, kRefreshToken, "user@example.test");
  }

  // Bootstrap, keys and registration with the tunnel opened; the outcome
  // of the registration.
  base::Error Connect(ChannelTimings timings = {}) {
    if (!ch_) MakeChannel(timings);
    auto info = ch_->Bootstrap(base::Context::Background());
    EXPECT_TRUE(info.ok()) << info.error().text();
    EXPECT_TRUE(ch_->ConfigureDeviceCrypto(kDeviceId, keys_).ok());
    return ch_->RegisterDevice(base::Context::Background(), kDeviceId, "test box", "linux", {});
  }
  // Connect, then wait for the pending-call recovery that readiness starts,
  // so that calls the test adds later reach the channel only once.
  void MustConnect(ChannelTimings timings = {}) {
    const size_t mark = gw_.Mark();
    base::Error err = Connect(timings);
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("response", {{"endpoint", "calls-pending"}}), 5s, mark));
  }

  // The channel's env, made at speed_ on first use.
  TestEnv& env() {
    if (!env_) env_ = std::make_unique<TestEnv>(speed_);
    return *env_;
  }
  // A length of real time the gateway measured (whole milliseconds, each
  // stamp cut down) as a lower bound of its length on the channel's clock.
  double OnChannelClock(double real_ms) { return (real_ms + 1) * env().speed(); }

  // The gateway's device record as if the device had registered.
  void RegisterAtGateway() { gw_.RegisterDeviceKeys(kDeviceId, keys_.Ed25519PublicB64, keys_.X25519PublicB64); }

  std::string Log() const { return dir_.ReadFile("logs/agent.log"); }
  std::string Console() const { return dir_.ReadFile("console.txt"); }
  bool WaitForLog(const std::string& text, std::chrono::milliseconds bound = 10s) const {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, bound);
  }

  // Returns once every event the gateway wrote so far has arrived: events
  // travel in order, and the answer to a request may overtake its event.
  void Sync() { gw_.Command(R"({"cmd":"sleep","ms":0})"); }

  // A call the gateway knows, without a doorbell.
  void AddCall(const std::string& id) {
    gw_.Command(fmt::format(R"({{"cmd":"add_call","call_id":"{}","send":false}})", id));
  }
  // Sends the commands of `lines`, one per line.
  void Commands(const std::string& lines) {
    for (size_t at = 0; at < lines.size();) {
      const size_t nl = lines.find('\n', at);
      gw_.Command(lines.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
      at = nl == std::string::npos ? lines.size() : nl + 1;
    }
  }

  // Sends a command built as a JSON object.
  Value Cmd(Value cmd) { return gw_.Command(base::json::Encode(cmd)); }
  static Value Obj(std::initializer_list<std::pair<std::string, Value>> members) {
    Value v = Value::EmptyObject();
    for (const auto& [k, m] : members) v.Set(k, m);
    return v;
  }

  static std::vector<Value> Members(const Value& v, const std::string& key) {
    const Value* m = v.Find(key);
    return m != nullptr && m->is_array() ? m->as_array() : std::vector<Value>{};
  }

  FakeGateway& gw_ = FakeGateway::Shared();
  testutil::TempDir dir_;
  protocol::DeviceKeyPair keys_;
  std::shared_ptr<protocol::ClockSkewTracker> tracker_ = protocol::NewClockSkewTracker(nullptr);
  double speed_ = kChannelSpeed;  // of the env, until its first use
  ChannelLimits limits_;
  ChannelOptions options_;  // the callbacks of the next MakeChannel
  device::LogLevel log_level_ = device::kLogDebug;
  int console_fd_ = -1;
  CallSink calls_;
  std::unique_ptr<TestEnv> env_;  // before the channel, which it outlives
  std::shared_ptr<RemoteChannel> ch_;
};

}  // namespace kelvor::remoteagent::channel::testing
