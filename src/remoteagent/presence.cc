/*
 * Keeps a device shown as present on the gateway while its tunnel lives. Status writes pass
 * through one queue to a dedicated writer thread. Four periodic loops ping, watch connection
 * health, send heartbeats and refresh the token. At most one reconnect loop at a time reopens the
 * tunnel with randomized backoff. Every thread comes from threads_ and stops with life_; Stop
 * closes them and the destructor calls Stop.
 */
#include "remoteagent/presence.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/gofmt.h"
#include "base/json.h"

namespace kelvor::remoteagent {

namespace {

using base::ErrKind;
using base::Error;
using namespace std::chrono_literals;

constexpr auto kStatusWriteTimeout = 10s;
constexpr auto kProactiveRefreshTimeout = 20s;
constexpr auto kReconnectAttemptTimeout = 30s;

// Go's Duration.Round: to the nearest multiple of m, halves away from zero.
std::chrono::nanoseconds Round(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  // Example with m = 100 ms: d = 1234 ms gives r = 34, and 68 < 100, so the result is 1200 ms. d =
  // 1250 ms gives r = 50, and 100 is not below 100, so the result is 1300 ms.
  const int64_t r = d.count() % m.count();
  const int64_t down = d.count() - r;
  return std::chrono::nanoseconds(r + r < m.count() ? down : down + m.count());
}

int64_t WholeSeconds(base::Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

namespace internal {

// A fast first try waits 250–549 ms. Otherwise n is clamped to 1..7, the base doubles from 600 ms
// per step and is scaled by 0.6 + 0.8·Float64. Example: n = 3 gives a base of 2400 ms and, for
// Float64 in [0, 1), a delay from 1440 up to just under 3360 ms.
milliseconds reconnectBackoff(int n, bool fast, const BackoffRandom& random) {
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
      waits_(deps.waits),
      life_(std::move(deps.life)),
      logger_(std::move(deps.logger)),
      probe_(std::move(deps.probe)),
      on_ready_(std::move(deps.on_ready)),
      rng_(std::random_device{}()) {
  // The writer must have a thread of its own; without one, status writes
  // answer false at once instead of waiting for nobody.
  status_writer_running_ = threads_.Start([this] { statusWriterLoop(); });
}

Presence::~Presence() { Stop(); }

void Presence::Stop() { threads_.Close(); }

milliseconds Presence::nextReconnectDelay(int n, bool fast) {
  // An injected delay function replaces the whole formula. Otherwise each missing random source
  // falls back to rng_, guarded by rng_mu_.
  if (waits_->reconnect_delay) return waits_->reconnect_delay(n, fast);
  internal::BackoffRandom random = waits_->random;
  if (!random.Intn) {
    random.Intn = [this](int64_t bound) {
      base::MutexLock lock(rng_mu_);
      // Uniform over 0..bound-1, so bound must be positive.
      return std::uniform_int_distribution<int64_t>(0, bound - 1)(rng_);
    };
  }
  if (!random.Float64) {
    random.Float64 = [this] {
      base::MutexLock lock(rng_mu_);
      // For an engine yielding 64-bit values, the top 53 bits scaled by 2^-53 give a double in [0,
      // 1).
      return static_cast<double>(rng_() >> 11) * 0x1.0p-53;
    };
  }
  return internal::reconnectBackoff(n, fast, random);
}

// ---------------------------------------------------------------- status writes

bool Presence::IsReachable() { return tunnel_->IsReady() && (!probe_ || probe_()); }

bool Presence::queueStatusWrite(const std::string& status) {
  if (life_.Done() || !status_writer_running_) return false;
  auto req = std::make_shared<StatusWriteReq>();
  req->status = status;
  // Push and Take both give up when life_ ends, so a caller never blocks past shutdown. An absent
  // result counts as a failed write.
  if (!status_queue_.Push(life_, req)) return false;
  return req->result.Take(life_).value_or(false);
}

void Presence::statusWriterLoop() {
  for (;;) {
    // One writer takes requests in queue order, so statuses reach the gateway in the order they
    // were queued.
    std::optional<std::shared_ptr<StatusWriteReq>> req = status_queue_.Pop(life_);
    if (!req) return;
    const std::string device_id = session_->DeviceID();
    bool ok = false;
    // Before a device id is known no write is attempted, and the request answers false.
    if (!life_.Done() && !device_id.empty()) {
      // The channel's own requests end with it, so that no stop waits for
      // one.
      auto [ctx, cancel] = base::Context::WithTimeout(life_, kStatusWriteTimeout);
      auto resp = session_->Do(ctx, "POST", "/device/status",
                               base::json::Encode(protocol::DeviceStatusUpdate{device_id, (*req)->status}), true,
                               kDrainedBodyBytes);
      cancel();
      ok = resp.ok() && resp->status == 200;
    }
    (*req)->result.TryPut(ok);
  }
}

bool Presence::SyncReachabilityStatus() { return queueStatusWrite(IsReachable() ? "online" : "offline"); }

// ---------------------------------------------------------------- readiness

bool Presence::MarkReady() {
  // SetReady gets this same connection, so a reconnect in between yields kStale and nothing is
  // reported ready.
  const Tunnel::Conn conn = tunnel_->JoinedConnection();
  if (!conn) return false;
  // Without an executor probe the device counts as ready. With one, a failing probe writes
  // "offline", whose outcome still goes to SetReady.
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
  // on_ready_ runs only once the tunnel accepted readiness, never for a stale connection or a
  // failed write.
  if (on_ready_) on_ready_();
  return true;
}

Error Presence::Connect(const base::Context& ctx, bool allow_restore) {
  Error err = tunnel_->Open(ctx, allow_restore);
  if (!err.ok()) return err;
  if (MarkReady()) return {};
  // An open tunnel whose status write failed is reported as unreachable, so the reconnect loop
  // tries again.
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
  // Each interval comes from timings_; a zero or negative one makes runLoop return at once, so
  // that loop never runs.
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
  // WaitUntil answers true once life_ ends, which is the loop's only exit.
  while (!life_.WaitUntil(next)) {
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
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kProactiveRefreshTimeout);
  const Error err = session_->Refresh(ctx, "");
  cancel();
  if (err.ok()) return;
  // A refresh the gateway will not take again marks the session lost, which also stops reconnects.
  // Other errors wait for the next tick.
  if (err.Is(ErrKind::kSessionLost)) {
    session_->MarkLost(err.text());
    return;
  }
  logger_.Warnf("Proactive token refresh failed ({}); will retry", err.text());
}

void Presence::checkConnectionHealth() {
  if (life_.Done()) return;
  const GatewaySession::Standing standing = session_->standing();
  // A lost session, or one without a device, has nothing to keep alive.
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
      // A closed tunnel always goes to startReconnect, which does nothing while a reconnect
      // already runs.
      startReconnect();
      return;
  }
}

// ---------------------------------------------------------------- reconnect

void Presence::startReconnect() {
  if (life_.Done() || session_->Lost()) return;
  bool idle = false;
  // The compare-exchange lets only one caller start the loop; the others return while it runs.
  if (!reconnecting_.compare_exchange_strong(idle, true)) return;
  // Without a thread, the next watchdog tick tries again.
  if (!threads_.Start([this] { reconnectLoop(); })) reconnecting_ = false;
}

void Presence::reconnectLoop() {
  // Clears the flag on every exit, including early returns, so that a later close can start a new
  // loop.
  struct ClearReconnecting {
    std::atomic<bool>& flag;
    ~ClearReconnecting() { flag = false; }
  } clear{reconnecting_};

  for (;;) {
    if (life_.Done() || session_->Lost()) return;
    const Tunnel::Attempt a = tunnel_->BeginAttempt();
    // The larger of the attempt count and the count of unready connects drives the backoff, so
    // opens that never become ready still back off.
    const milliseconds delay = nextReconnectDelay(std::max(a.attempt, a.unready), a.fast);
    if (a.fast && a.previous == 0) {
      logger_.FileInfof("Reconnecting tunnel in {} (attempt #1)…", base::DurationString(Round(delay, 10ms)));
    } else {
      logger_.Warnf("Reconnecting tunnel in {} (attempt #{})…", base::DurationString(Round(delay, 100ms)), a.attempt);
    }
    if (life_.WaitFor(delay)) return;

    // A true answer ends the loop without reconnecting.
    if (tunnel_->HealthyOrClose(timings_.HeartbeatStaleTimeout)) return;

    // Bootstrap and Connect share one 30-second budget, which also ends with life_.
    auto [ctx, cancel] = base::Context::WithTimeout(life_, kReconnectAttemptTimeout);
    (void)session_->Bootstrap(ctx);  // its failure leaves the tunnel URL already known
    const Error err = Connect(ctx, true);
    cancel();
    if (err.ok()) return;
    logger_.Warnf("Tunnel reconnect attempt #{} failed: {}", a.attempt, err.text());
  }
}

}  // namespace kelvor::remoteagent
