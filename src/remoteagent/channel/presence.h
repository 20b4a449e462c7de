// Presence keeps the device's status at the gateway true and the tunnel
// alive: one serial status writer ("online" exactly when the tunnel is
// ready and the local executor answers ready), readiness after each
// subscription, and four background loops (heartbeat ping, watchdog,
// presence refresh, proactive token refresh); the watchdog replaces dead,
// stuck or closed tunnels through one reconnect loop at a time, with
// back-off.
//
// Safe for concurrent use. Owns its threads (the status writer, the loops,
// the reconnect loop and the watchdog's readiness retries) and joins them
// at Stop. It has no lock: the tunnel keeps the state, the one flag of its
// own is atomic, and the back-off draws from the env's random numbers.
// on_ready runs on the thread that marked the tunnel ready and must return
// at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_group.h"
#include "env/env.h"
#include "remoteagent/channel/channel_settings.h"
#include "remoteagent/channel/gateway_session.h"
#include "remoteagent/channel/mailbox.h"
#include "remoteagent/channel/tunnel.h"
#include "remoteagent/device/logger.h"

namespace kelvor::remoteagent::channel {

namespace internal {

// The delay before reconnect attempt n: fast and n <= 1 gives 250 ms plus
// Intn(300); otherwise base = min(60 s, 600 ms * 2^(min(max(n,1),7) - 1)),
// times 0.6 + 0.8 * Float64(), cut to whole milliseconds; the random
// numbers are `random`'s.
milliseconds reconnectBackoff(int n, bool fast, env::Env& random);

}  // namespace internal

class Presence {
 public:
  struct Deps {
    GatewaySession* session = nullptr;  // both outlive the presence
    Tunnel* tunnel = nullptr;
    ChannelTimings timings;  // resolved
    env::Env* env =
        nullptr;         // the clock of the loops and waits, and the back-off's random numbers; outlives the presence
    base::Context life;  // ends when the channel stops
    device::AgentLogger logger;
    ExecutorProbe probe;             // empty: always ready
    std::function<void()> on_ready;  // the tunnel was marked ready
  };

  // Starts the status writer.
  explicit Presence(Deps deps);
  // Stop.
  ~Presence();
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // The tunnel is joined, connected and ready, and the local executor is
  // ready.
  bool IsReachable();
  // Queues "online" when IsReachable, else "offline", and waits for the
  // gateway's answer; true when it accepted the write.
  bool SyncReachabilityStatus();
  // Marks the joined tunnel ready once a status write ("online" or
  // "offline", as the executor is) succeeded; true then.
  bool MarkReady();
  // Opens the tunnel and marks it ready. Fails as Tunnel::Open does, or
  // with "channel subscribed, but marking device row online failed" (kind
  // kUnreachable).
  base::Error Connect(const base::Context& ctx, bool allow_restore);
  // Starts the ping, watchdog, heartbeat and token-refresh loops.
  void StartBackgroundLoops();
  // The tunnel's on_closed: the status is brought up to date, and a
  // reconnect loop starts when one is wanted.
  void OnTunnelClosed(bool reconnect);

  // Ends nothing by itself (the channel's life does), then waits for every
  // thread of the presence. Idempotent.
  void Stop();
  size_t Threads() const { return threads_.Size(); }

 private:
  struct StatusWriteReq {
    std::string status;
    OneSlot<bool> result;
  };

  // True when the gateway accepted the write.
  bool queueStatusWrite(const std::string& status);
  void statusWriterLoop();
  void runLoop(milliseconds interval, void (Presence::*work)());
  void pingTick();
  void heartbeatTick();
  void tokenRefreshTick();
  void checkConnectionHealth();
  // Starts the reconnect loop unless one runs, the channel stops or the
  // session is lost.
  void startReconnect();
  void reconnectLoop();
  base::Clock::time_point now() const { return env_->Now(); }

  GatewaySession* const session_;
  Tunnel* const tunnel_;
  const ChannelTimings timings_;
  env::Env* const env_;
  const base::Context life_;
  device::AgentLogger logger_;
  const ExecutorProbe probe_;
  const std::function<void()> on_ready_;

  BoundedQueue<std::shared_ptr<StatusWriteReq>> status_queue_{32};
  bool status_writer_running_ = false;  // set once by the constructor
  std::atomic<bool> reconnecting_{false};
  base::ThreadGroup threads_;
};

}  // namespace kelvor::remoteagent::channel
