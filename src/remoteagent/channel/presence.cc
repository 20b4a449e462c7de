#include "remoteagent/channel/presence.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/defer.h"
#include "base/gofmt.h"
#include "base/json.h"

namespace kelvor::remoteagent::channel {

namespace {

using base::ErrKind;
using base::Error;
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

milliseconds reconnectBackoff(int n, bool fast, env::Env& random) {
  if (fast && n <= 1) return milliseconds(250 + random.Intn(300));
  const int k = std::min(std::max(n, 1), 7);
  const double base = std::min(60000.0, 600.0 * std::ldexp(1.0, k - 1));
  return milliseconds(static_cast<int64_t>(base * (0.6 + 0.8 * random.Float64())));
}

}  // namespace internal

Presence::Presence(Deps deps)
    : session_(deps.session),
      tunnel_(deps.tunnel),
      timings_(deps.timings),
      env_(deps.env),
      life_(std::move(deps.life)),
      logger_(std::move(deps.logger)),
      probe_(std::move(deps.probe)),
      on_ready_(std::move(deps.on_ready)) {
  // The writer must have a thread of its own; without one, status writes
  // answer false at once instead of waiting for nobody.
  status_writer_running_ = threads_.Start([this] { statusWriterLoop(); });
}

Presence::~Presence() { Stop(); }

void Presence::Stop() { threads_.Close(); }

// ---------------------------------------------------------------- status writes

bool Presence::IsReachable() { return tunnel_->IsReady() && (!probe_ || probe_()); }

bool Presence::queueStatusWrite(const std::string& status) {
  if (life_.Done() || !status_writer_running_) return false;
  auto req = std::make_shared<StatusWriteReq>();
  req->status = status;
  if (!status_queue_.Push(life_, req)) return false;
  return req->result.Take(life_).value_or(false);
}

void Presence::statusWriterLoop() {
  for (;;) {
    std::optional<std::shared_ptr<StatusWriteReq>> req = status_queue_.Pop(life_);
    if (!req) return;
    const std::string device_id = session_->DeviceID();
    bool ok = false;
    if (!life_.Done() && !device_id.empty()) {
      // The channel's own requests end with it, so that no stop waits for
      // one.
      base::ScopedContext ctx = env_->WithTimeout(life_, kStatusWriteTimeout);
      auto resp = session_->Do(ctx, "POST", "/device/status",
                               base::json::Encode(protocol::DeviceStatusUpdate{device_id, (*req)->status}), true,
                               kDrainedBodyBytes);
      ok = resp.ok() && resp->status == 200;
    }
    (*req)->result.TryPut(ok);
  }
}

bool Presence::SyncReachabilityStatus() { return queueStatusWrite(IsReachable() ? "online" : "offline"); }

// ---------------------------------------------------------------- readiness

bool Presence::MarkReady() {
  const Tunnel::Conn conn = tunnel_->JoinedConnection();
  if (!conn) return false;
  const bool executor_ready = !probe_ || probe_();
  const bool written = queueStatusWrite(executor_ready ? "online" : "offline");
  switch (tunnel_->SetReady(conn, written)) {
    case Tunnel::Readiness::kStale:
    case Tunnel::Readiness::kNotWritten:
      return false;
    case Tunnel::Readiness::kRestored:
      logger_.Infof("Tunnel restored (fast_path=true)");
      break;
    case Tunnel::Readiness::kReady:
      break;
  }
  if (on_ready_) on_ready_();
  return true;
}

Error Presence::Connect(const base::Context& ctx, bool allow_restore) {
  Error err = tunnel_->Open(ctx, allow_restore);
  if (!err.ok()) return err;
  if (MarkReady()) return {};
  return Error::New("channel subscribed, but marking device row online failed", ErrKind::kUnreachable);
}

void Presence::OnTunnelClosed(bool reconnect) {
  (void)SyncReachabilityStatus();  // "offline": the write's outcome changes nothing here
  if (reconnect) startReconnect();
}

// ---------------------------------------------------------------- loops

void Presence::StartBackgroundLoops() {
  struct Loop {
    milliseconds interval;
    void (Presence::*work)();
  };
  const Loop loops[] = {
      {timings_.WSPingInterval, &Presence::pingTick},
      {timings_.WatchdogInterval, &Presence::checkConnectionHealth},
      {timings_.HeartbeatInterval, &Presence::heartbeatTick},
      {timings_.TokenRefreshInterval, &Presence::tokenRefreshTick},
  };
  for (const Loop& loop : loops) {
    // A loop never runs inline: it would hold up the caller for good.
    if (!threads_.Start([this, loop] { runLoop(loop.interval, loop.work); })) {
      logger_.Logf("ERROR", "Cannot start a background task of the tunnel; it is not kept alive");
    }
  }
}

void Presence::runLoop(milliseconds interval, void (Presence::*work)()) {
  if (interval <= milliseconds::zero()) return;
  auto next = now() + interval;
  while (env_->Sleep(life_, next - now())) {
    (this->*work)();
    // Ticks that fell due while the work ran are not made up.
    next += interval;
    const auto at = now();
    while (next <= at) next += interval;
  }
}

void Presence::pingTick() { tunnel_->Ping(); }

void Presence::heartbeatTick() {
  if (IsReachable()) (void)queueStatusWrite("online");  // a refused write is retried at the next tick
}

void Presence::tokenRefreshTick() {
  // Not ended by the channel's stop: a refresh's answer may carry the only
  // refresh token the gateway still takes.
  base::ScopedContext ctx = env_->WithTimeout(base::Context::Background(), kProactiveRefreshTimeout);
  const Error err = session_->Refresh(ctx, "");
  if (err.ok()) return;
  if (err.Is(ErrKind::kSessionLost)) {
    session_->MarkLost(err.text());
    return;
  }
  logger_.Warnf("Proactive token refresh failed ({}); will retry", err.text());
}

void Presence::checkConnectionHealth() {
  if (life_.Done()) return;
  const GatewaySession::Standing standing = session_->standing();
  if (standing.lost || standing.device_id.empty()) return;
  const Tunnel::Health h = tunnel_->health();
  const auto at = now();
  switch (h.state) {
    case TunnelState::kJoined:
      if (h.last_pong && at - *h.last_pong > timings_.HeartbeatStaleTimeout) {
        logger_.Warnf("Tunnel heartbeat stale ({}s without pong); recreating connection",
                      WholeSeconds(at - *h.last_pong));
        startReconnect();
      } else if (!h.ready) {
        // On a thread of its own: the watchdog never waits for a status
        // write.
        (void)threads_.Start([this] { (void)MarkReady(); });  // none to be had: the next tick tries again
      }
      return;
    case TunnelState::kJoining:
      if (h.joining_since && at - *h.joining_since > timings_.JoiningWedgeTimeout) {
        logger_.Warnf("Tunnel stuck in joining state ({}s); recreating connection",
                      WholeSeconds(at - *h.joining_since));
        startReconnect();
      }
      return;
    case TunnelState::kClosed:
      startReconnect();
      return;
  }
}

// ---------------------------------------------------------------- reconnect

void Presence::startReconnect() {
  if (life_.Done() || session_->Lost()) return;
  bool idle = false;
  if (!reconnecting_.compare_exchange_strong(idle, true)) return;
  // Without a thread, the next watchdog tick tries again.
  if (!threads_.Start([this] { reconnectLoop(); })) reconnecting_ = false;
}

void Presence::reconnectLoop() {
  base::Defer clear([this] { reconnecting_ = false; });

  for (;;) {
    if (life_.Done() || session_->Lost()) return;
    const Tunnel::Attempt a = tunnel_->BeginAttempt();
    // A tunnel that subscribes but never gets ready starts its count again
    // at each subscription; its unready count goes on, and so does the
    // number told, as the delay does.
    const int number = std::max(a.attempt, a.unready);
    const milliseconds delay = internal::reconnectBackoff(number, a.fast, *env_);
    if (a.fast && a.previous == 0) {
      logger_.FileInfof("Reconnecting tunnel in {} (attempt #1)…", base::DurationString(Round(delay, 10ms)));
    } else {
      logger_.Warnf("Reconnecting tunnel in {} (attempt #{})…", base::DurationString(Round(delay, 100ms)), number);
    }
    if (!env_->Sleep(life_, delay)) return;

    if (tunnel_->HealthyOrClose(timings_.HeartbeatStaleTimeout)) return;

    Error err;
    {
      base::ScopedContext ctx = env_->WithTimeout(life_, kReconnectAttemptTimeout);
      (void)session_->Bootstrap(ctx);  // its failure leaves the tunnel URL already known
      err = Connect(ctx, true);
    }
    if (err.ok()) return;
    logger_.Warnf("Tunnel reconnect attempt #{} failed: {}", number, err.text());
  }
}

}  // namespace kelvor::remoteagent::channel
