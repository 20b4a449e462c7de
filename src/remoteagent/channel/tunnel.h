// Tunnel is the one outbound WebSocket from the device to the gateway: it
// opens the connection (with one session restore when the upgrade is
// refused with 401), keeps its state (closed, joining, joined; ready once
// presence marked it), takes each connection's frames on the socket's own
// I/O thread (a thread of its own waits for the connection's end) and hands
// doorbells, cancellations and policy announcements to the callbacks, pairs result frames with their acknowledgements,
// and sends frames and heartbeat pings. When the current connection ends, or a dial fails, on_closed is told, and
// whether a reconnect is wanted. It also keeps the reconnect back-off's inputs, which its frames move.
//
// Safe for concurrent use. Owns its read threads and joins them at Stop.
// mu_ guards the state; it may be held while the session is asked whether
// it is lost (Tunnel::mu_ before GatewaySession::mu_), and never across a
// write, a callback or a log line. write_mu_ serialises the socket's writes
// and is never held with mu_. The callbacks run on the sockets' I/O threads
// or the read threads (a doorbell's, a cancellation's and a policy
// announcement's must return at once, and never wait for a write of the
// tunnel) and, for on_closed, on a read thread or, after a failed dial, on
// the opener's thread. A result's acknowledgement is resolved on the I/O
// thread too: what it runs must not wait either.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/thread_group.h"
#include "env/env.h"
#include "protocol/protocol.h"
#include "remoteagent/channel/channel_settings.h"
#include "remoteagent/channel/gateway_session.h"
#include "remoteagent/channel/mailbox.h"
#include "remoteagent/channel/result_acks.h"
#include "remoteagent/channel/tunnel_url.h"
#include "remoteagent/device/logger.h"

namespace kelvor::http {
class WebSocket;
struct WebSocketEvent;
}  // namespace kelvor::http

namespace kelvor::remoteagent::channel {

enum class TunnelState {
  kClosed,   // no connection
  kJoining,  // dialled, or waiting for "subscribed"
  kJoined,   // the gateway confirmed the subscription
};

// "closed", "joining" or "joined".
std::string_view TunnelStateName(TunnelState s);

class Tunnel {
 public:
  using Conn = std::shared_ptr<http::WebSocket>;

  struct Callbacks {
    std::function<void(protocol::DoorbellPayload)> on_doorbell;  // a new_call frame that decodes
    std::function<void(protocol::CancelCallPayload)> on_cancel;  // a cancel_call frame with a call id
    std::function<void()> on_policy_sync;                        // a policy_sync frame
    // The tunnel became closed: a dial failed (reconnect false), or the
    // current connection ended; `reconnect` when it had been subscribed and
    // the channel is neither stopping nor lost.
    std::function<void(bool reconnect)> on_closed;
  };

  struct Deps {
    GatewaySession* session = nullptr;  // both outlive the tunnel
    env::Env* env = nullptr;            // the dial, and the clock of every wait and deadline
    base::Context life;                 // ends when the channel stops
    device::AgentLogger logger;
    Callbacks callbacks;
  };

  explicit Tunnel(Deps deps);
  // Stop.
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Dials the tunnel and waits until the gateway confirms the subscription
  // (or `ctx` ends). Fails with an error of kind kUnreachable: "channel is
  // shutting down", "dial websocket failed: %v", "dial websocket failed
  // (HTTP %d): %v", "timed out awaiting channel subscription", "socket
  // closed before subscription completed"; or with the context's, URL or
  // signing error.
  base::Error Open(const base::Context& ctx, bool allow_restore);

  // The current connection when the tunnel is joined; null otherwise.
  Conn JoinedConnection() const;
  // Joined, connected and marked ready.
  bool IsReady() const;

  // Readiness of the joined connection `conn` after a status write: nothing
  // changes unless `conn` is still current and joined (kStale). A failed
  // write clears readiness (kNotWritten); a successful one sets it and
  // clears the unready count (kReady, or kRestored when it had been ready
  // before).
  enum class Readiness { kStale, kNotWritten, kReady, kRestored };
  Readiness SetReady(const Conn& conn, bool written);

  // What the watchdog looks at, read at one instant.
  struct Health {
    TunnelState state = TunnelState::kClosed;
    std::optional<base::Clock::time_point> last_pong, joining_since;
    bool ready = false;
  };
  Health health() const;
  // One reconnect attempt begins: the attempt count since the last
  // subscription advances (previous, then attempt), the gateway-restart
  // hint is taken (fast), and the count of subscriptions since the last
  // readiness read (unready).
  struct Attempt {
    int previous = 0, attempt = 0, unready = 0;
    bool fast = false;
  };
  Attempt BeginAttempt();
  // True when the tunnel is joined with a pong no older than `stale`;
  // otherwise closes the current connection, if any, and returns false.
  bool HealthyOrClose(milliseconds stale);

  // Queues one frame on the current connection, written within the frame
  // deadline without the caller waiting; a write that fails there ends the
  // connection. Fails with "websocket not connected", or the socket's
  // error when it is closed or its write queue full.
  base::Error Send(std::string_view type, const std::string& ref, std::string payload);
  // The next heartbeat: the ping count advances (also without a
  // connection) and an empty ping and an hb_ping frame with the count go
  // out on the current connection; their failures are the read loop's and
  // the watchdog's to notice.
  void Ping();
  ResultAcks& acks() { return acks_; }

  // Detaches and closes the current connection (its read loop ends
  // quietly) and fails the acknowledgements waiting; for a lost session.
  void Detach();
  // At the channel's stop (its life has ended): detaches the current
  // connection, still reads it for the acknowledgements of results already
  // sent, for at most the drain wait, then closes it and fails the rest.
  void Close();
  // Close, then closes every connection still read and waits for every
  // read thread. Idempotent.
  void Stop();

  // Reads `conn`, which is not the current connection, on a read thread of
  // the tunnel (for tests).
  void StartReadLoopForTest(Conn conn);

  struct Inspection {
    TunnelState state = TunnelState::kClosed;
    bool connected = false, ready = false, ever_connected = false, fast_reconnect = false;
    int consecutive_unready = 0, reconnect_attempt = 0;
    uint64_t ping_seq = 0;
    size_t threads = 0;
  };
  Inspection Inspect() const;

 private:
  using Subscription = OneSlot<base::Error>;

  // One connection's reading: set by its first "subscribed" frame.
  struct Reading {
    std::shared_ptr<Subscription> signal;
    std::atomic<bool> subscribed{false};
  };

  bool startReadLoop(const Conn& conn, const std::shared_ptr<Subscription>& signal);
  void readLoop(const Conn& conn, const std::shared_ptr<Subscription>& signal);
  // One message of `conn`, on its I/O thread or its read thread.
  void handleMessage(const http::WebSocket* conn, Reading& reading, const http::WebSocketEvent& ev);
  void handleFrame(const http::WebSocket* conn, const protocol::WSFrame& frame, Reading& reading);
  void endConnection(const Conn& conn, const base::Error& read_error, int close_code, bool subscribed,
                     const std::shared_ptr<Subscription>& signal);
  // Takes the current connection away (the tunnel is closed then); its
  // read loop no longer counts as current.
  Conn detachCurrent();
  // Whether the channel is stopping or its session lost, so that no
  // connection may stay.
  bool closedForGood() const REQUIRES(mu_);
  base::Clock::time_point now() const { return env_->Now(); }

  GatewaySession* const session_;
  env::Env* const env_;
  const base::Context life_;
  device::AgentLogger logger_;
  const Callbacks callbacks_;

  mutable base::Mutex mu_;
  Conn conn_ GUARDED_BY(mu_);
  TunnelState state_ GUARDED_BY(mu_) = TunnelState::kClosed;
  std::optional<base::Clock::time_point> joining_since_ GUARDED_BY(mu_);
  std::optional<base::Clock::time_point> joined_at_ GUARDED_BY(mu_);
  std::optional<base::Clock::time_point> last_pong_ GUARDED_BY(mu_);
  bool ready_ GUARDED_BY(mu_) = false;
  bool ever_connected_ GUARDED_BY(mu_) = false;
  int consecutive_unready_ GUARDED_BY(mu_) = 0;
  int reconnect_attempt_ GUARDED_BY(mu_) = 0;
  bool fast_reconnect_ GUARDED_BY(mu_) = false;
  // Every connection a read thread reads, so that Stop can end them all.
  std::set<Conn> reading_ GUARDED_BY(mu_);

  base::Mutex write_mu_;  // serialises every write to the socket
  std::atomic<uint64_t> ping_seq_{0};
  ResultAcks acks_;
  base::ThreadGroup readers_;
};

}  // namespace kelvor::remoteagent::channel
