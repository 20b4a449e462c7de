// Presence and upkeep of the RemoteChannel: the serial status writer, the
// four background loops (ping, watchdog, heartbeat, token refresh), the
// watchdog's health check, and the reconnect loop with its back-off.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/gofmt.h"
#include "base/task.h"
#include "remoteagent/channel.h"

namespace kelvor::remoteagent {

namespace {

using namespace std::chrono_literals;

constexpr auto kStatusWriteTimeout = 10s;
constexpr auto kProactiveRefreshTimeout = 20s;
constexpr auto kReconnectAttemptTimeout = 30s;

// Go's Duration.Round: to the nearest multiple of m, halves away from zero.
std::chrono::nanoseconds Round(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  const int64_t r = d.count() % m.count();
  const int64_t down = d.count() - r;
  return std::chrono::nanoseconds(r + r < m.count() ? down : down + m.count());
}

int64_t WholeSeconds(base::Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

namespace internal {

milliseconds reconnectBackoff(int n, bool fast, const BackoffRandom& random) {
  if (fast && n <= 1) return milliseconds(250 + random.Intn(300));
  const int k = std::min(std::max(n, 1), 7);
  const double base = std::min(60000.0, 600.0 * std::ldexp(1.0, k - 1));
  return milliseconds(static_cast<int64_t>(base * (0.6 + 0.8 * random.Float64())));
}

}  // namespace internal

milliseconds RemoteChannel::nextReconnectDelay(int n, bool fast) {
  if (waits_.reconnect_delay) return waits_.reconnect_delay(n, fast);
  internal::BackoffRandom random = waits_.random;
  if (!random.Intn) {
    random.Intn = [this](int64_t bound) {
      std::lock_guard lock(rng_mu_);
      return std::uniform_int_distribution<int64_t>(0, bound - 1)(rng_);
    };
  }
  if (!random.Float64) {
    random.Float64 = [this] {
      std::lock_guard lock(rng_mu_);
      return static_cast<double>(rng_() >> 11) * 0x1.0p-53;
    };
  }
  return internal::reconnectBackoff(n, fast, random);
}

// ---------------------------------------------------------------- status writes

bool RemoteChannel::queueStatusWrite(const std::string& status) {
  {
    std::shared_lock lock(mu_);
    if (shutting_down_) return false;
  }
  if (!status_writer_running_) return false;
  auto req = std::make_shared<StatusWriteReq>();
  req->status = status;
  if (!status_queue_.Push(stop_ctx_, req)) return false;
  return req->result.Take(stop_ctx_).value_or(false);
}

void RemoteChannel::statusWriterLoop() {
  for (;;) {
    std::optional<std::shared_ptr<StatusWriteReq>> req = status_queue_.Pop(stop_ctx_);
    if (!req) return;
    std::string device_id;
    bool shutting_down = false;
    {
      std::shared_lock lock(mu_);
      device_id = device_id_;
      shutting_down = shutting_down_;
    }
    bool ok = false;
    if (!shutting_down && !device_id.empty()) {
      auto resp = doRequestWithin(kStatusWriteTimeout, "POST", "/device/status",
                                  base::json::Encode(protocol::DeviceStatusUpdate{device_id, (*req)->status}),
                                  kDrainedBodyBytes);
      ok = resp.ok() && resp->status == 200;
    }
    (*req)->result.TryPut(ok);
  }
}

bool RemoteChannel::SyncReachabilityStatus() { return queueStatusWrite(IsReachable() ? "online" : "offline"); }

// ---------------------------------------------------------------- loops

void RemoteChannel::StartBackgroundLoops() {
  struct Loop {
    milliseconds interval;
    void (RemoteChannel::*work)();
  };
  const Loop loops[] = {
      {timings_.WSPingInterval, &RemoteChannel::pingTick},
      {timings_.WatchdogInterval, &RemoteChannel::checkConnectionHealth},
      {timings_.HeartbeatInterval, &RemoteChannel::heartbeatTick},
      {timings_.TokenRefreshInterval, &RemoteChannel::tokenRefreshTick},
  };
  auto self = shared_from_this();
  for (const Loop& loop : loops) {
    // A loop never runs inline: it would hold up the caller for good.
    if (!base::TryGo([self, loop] { self->runLoop(loop.interval, loop.work); })) {
      getLogger().Logf("ERROR", "Cannot start a background task of the tunnel; it is not kept alive");
    }
  }
}

void RemoteChannel::runLoop(milliseconds interval, void (RemoteChannel::*work)()) {
  if (interval <= milliseconds::zero()) return;
  auto next = base::Clock::now() + interval;
  while (!stop_ctx_.WaitUntil(next)) {
    (this->*work)();
    // Ticks that fell due while the work ran are not made up.
    next += interval;
    const auto now = base::Clock::now();
    while (next <= now) next += interval;
  }
}

void RemoteChannel::pingTick() {
  // The count advances even while there is no connection.
  const uint64_t seq = ping_seq_.fetch_add(1) + 1;
  sendWSPing(std::to_string(seq));
}

void RemoteChannel::heartbeatTick() {
  if (IsReachable()) queueStatusWrite("online");
}

void RemoteChannel::tokenRefreshTick() {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kProactiveRefreshTimeout);
  std::optional<TokenRefreshError> err = refreshTokenSerialized(ctx, "");
  cancel();
  if (!err) return;
  if (err->token_refresh && err->permanent) {
    markSessionLost(err->msg);
    return;
  }
  getLogger().Warnf("Proactive token refresh failed ({}); will retry", err->msg);
}

void RemoteChannel::checkConnectionHealth() {
  std::string state;
  std::optional<base::Clock::time_point> last_pong, joining_since;
  bool ready = false;
  {
    std::shared_lock lock(mu_);
    if (shutting_down_ || session_lost_ || device_id_.empty()) return;
    state = ws_state_;
    last_pong = last_heartbeat_ok_at_;
    joining_since = joining_since_;
    ready = channel_ready_;
  }
  auto self = shared_from_this();
  const auto now = base::Clock::now();
  if (state == "joined") {
    if (last_pong && now - *last_pong > timings_.HeartbeatStaleTimeout) {
      getLogger().Warnf("Tunnel heartbeat stale ({}s without pong); recreating connection",
                        WholeSeconds(now - *last_pong));
      base::Go([self] { self->recreateChannel(); });
    } else if (!ready) {
      base::Go([self] { self->markChannelReady(); });
    }
    return;
  }
  if (state == "joining") {
    if (joining_since && now - *joining_since > timings_.JoiningWedgeTimeout) {
      getLogger().Warnf("Tunnel stuck in joining state ({}s); recreating connection",
                        WholeSeconds(now - *joining_since));
      base::Go([self] { self->recreateChannel(); });
    }
    return;
  }
  base::Go([self] { self->recreateChannel(); });
}

// ---------------------------------------------------------------- reconnect

void RemoteChannel::recreateChannel() {
  {
    std::unique_lock lock(mu_);
    if (recreating_ || shutting_down_ || session_lost_) return;
    recreating_ = true;
  }
  struct ClearRecreating {
    RemoteChannel* ch;
    ~ClearRecreating() {
      std::unique_lock lock(ch->mu_);
      ch->recreating_ = false;
    }
  } clear{this};

  for (;;) {
    int previous = 0, attempt = 0, unready = 0;
    bool fast = false;
    {
      std::unique_lock lock(mu_);
      if (shutting_down_ || session_lost_) return;
      previous = reconnect_attempt_;
      attempt = previous + 1;
      reconnect_attempt_ = attempt;
      fast = fast_reconnect_;
      fast_reconnect_ = false;
      unready = consecutive_unready_;
    }
    const milliseconds delay = nextReconnectDelay(std::max(attempt, unready), fast);
    AgentLogger logger = getLogger();
    if (fast && previous == 0) {
      logger.FileInfof("Reconnecting tunnel in {} (attempt #1)…", base::DurationString(Round(delay, 10ms)));
    } else {
      logger.Warnf("Reconnecting tunnel in {} (attempt #{})…", base::DurationString(Round(delay, 100ms)), attempt);
    }
    if (stop_ctx_.WaitFor(delay)) return;

    Conn stale;
    {
      std::shared_lock lock(mu_);
      if (ws_state_ == "joined" && last_heartbeat_ok_at_ &&
          base::Clock::now() - *last_heartbeat_ok_at_ <= timings_.HeartbeatStaleTimeout) {
        return;
      }
      stale = ws_conn_;
    }
    closeConn(stale);

    auto [ctx, cancel] = base::Context::WithTimeout(stop_ctx_, kReconnectAttemptTimeout);
    (void)Bootstrap(ctx);
    ChannelError err = connectWSAttempt(ctx, true);
    cancel();
    if (!err) return;
    logger.Warnf("Tunnel reconnect attempt #{} failed: {}", attempt, err.text());
  }
}

}  // namespace kelvor::remoteagent
