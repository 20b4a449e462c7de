#include "remoteagent/channel/tunnel.h"

#include <fmt/format.h>

#include <utility>

#include "base/json.h"
#include "http/headers.h"
#include "http/prefer_ipv4.h"
#include "http/proxy.h"
#include "http/url.h"
#include "http/websocket.h"
#include "protocol/signature.h"

namespace kelvor::remoteagent::channel {

namespace {

using base::ErrKind;
using base::Error;
using base::Result;

constexpr size_t kTunnelBufferBytes = 65536;
constexpr int kMaxConsecutiveUnready = 16;

Error Unreachable(std::string text) { return Error::New(std::move(text), ErrKind::kUnreachable); }

// A wait of `d` on the env's clock as the real deadline of a socket, never
// rounded down to nothing (zero would mean the socket's default).
milliseconds RealMillis(const env::Env& env, milliseconds d) {
  return std::chrono::ceil<milliseconds>(env.RealDuration(d));
}

void CloseConn(const Tunnel::Conn& conn) {
  if (conn) conn->Close();
}

}  // namespace

std::string_view TunnelStateName(TunnelState s) {
  switch (s) {
    case TunnelState::kClosed:
      return "closed";
    case TunnelState::kJoining:
      return "joining";
    case TunnelState::kJoined:
      return "joined";
  }
  return "closed";
}

Tunnel::Tunnel(Deps deps)
    : session_(deps.session),
      env_(deps.env),
      life_(std::move(deps.life)),
      logger_(std::move(deps.logger)),
      callbacks_(std::move(deps.callbacks)) {}

Tunnel::~Tunnel() { Stop(); }

bool Tunnel::closedForGood() const { return life_.Done() || session_->Lost(); }

// ---------------------------------------------------------------- opening

Error Tunnel::Open(const base::Context& ctx, bool allow_restore) {
  const GatewaySession::TunnelCredentials creds = session_->ForTunnel();
  {
    base::MutexLock lock(mu_);
    if (closedForGood()) return Unreachable("channel is shutting down");
    state_ = TunnelState::kJoining;
    joining_since_ = now();
    ready_ = false;
  }
  auto target = internal::TunnelURL(creds.ws_endpoint, session_->origin(), creds.device_id);
  if (!target.ok()) return target.error();

  http::WebSocketOptions options;
  options.headers.emplace_back("Authorization", "Bearer " + creds.access_token);
  if (creds.keys) {
    auto set = [&options](std::string_view name, std::string_view value) {
      http::SetHeader(&options.headers, std::string(name), std::string(value));
    };
    Error err = protocol::SignDeviceRequest(set, creds.device_id, creds.keys->Ed25519PrivateB64, "GET",
                                            target->request_uri, "", session_->SignatureTime());
    if (!err.ok()) return err;
  }
  options.dial = [](const base::Context& c, std::string_view network, std::string_view address) {
    return http::DialContextPreferIPv4(c, network, address);
  };
  options.handshake_timeout = RealMillis(*env_, kTunnelDialTimeout);
  options.write_timeout = RealMillis(*env_, kFrameWriteDeadline);
  options.read_limit = kTunnelReadLimit;
  options.write_buffer = kTunnelBufferBytes;

  http::DialResult dialled;
  Result<std::optional<http::ProxyURL>> proxy = std::optional<http::ProxyURL>();
  if (!session_->no_proxy()) {
    auto u = http::ParsedURL::Parse(target->http_form);
    if (u.ok()) proxy = http::ProxyConfig::Process().ProxyFor(*u);
  }
  if (!proxy.ok()) {
    dialled.error = Error::Wrap("proxyconnect tcp", proxy.error());
  } else {
    if (*proxy) options.proxy = (*proxy)->text;
    base::ScopedContext dial_ctx = env_->WithTimeout(ctx, kTunnelDialTimeout);
    dialled = env_->DialWebSocket(dial_ctx, target->url, std::move(options));
  }

  if (!dialled.socket) {
    if (allow_restore && dialled.status == 401 && session_->TryRestore(ctx, creds.access_token)) {
      return Open(ctx, false);
    }
    {
      base::MutexLock lock(mu_);
      state_ = TunnelState::kClosed;
      joining_since_.reset();
    }
    if (callbacks_.on_closed) callbacks_.on_closed(false);
    if (dialled.status == 0) return Unreachable(fmt::format("dial websocket failed: {}", dialled.error.text()));
    return Unreachable(fmt::format("dial websocket failed (HTTP {}): {}", dialled.status, dialled.error.text()));
  }

  Conn conn(std::move(dialled.socket));
  auto signal = std::make_shared<Subscription>();
  Conn previous;
  bool stopped = false;
  {
    base::MutexLock lock(mu_);
    // A stop or a lost session during the dial: the new tunnel must not
    // outlive them.
    stopped = closedForGood();
    if (stopped) {
      state_ = TunnelState::kClosed;
      joining_since_.reset();
    } else {
      previous = std::move(conn_);
      conn_ = conn;
    }
  }
  if (stopped) {
    CloseConn(conn);
    return Unreachable("channel is shutting down");
  }
  CloseConn(previous);
  if (!startReadLoop(conn, signal)) {
    // The read loop must have a thread of its own; ending the connection
    // here restores the state as its loop would.
    CloseConn(conn);
    endConnection(conn, Error::New("cannot start the tunnel's read task"), 0, false, signal);
  }

  std::optional<Error> got = signal->Take(ctx, env_->RealDeadline(kSubscriptionWait));
  if (!got) {
    CloseConn(conn);
    if (ctx.Done()) return ctx.Err();
    return Unreachable("timed out awaiting channel subscription");
  }
  if (!got->ok()) return Unreachable(got->text());
  return {};
}

// ---------------------------------------------------------------- reading

bool Tunnel::startReadLoop(const Conn& conn, const std::shared_ptr<Subscription>& signal) {
  {
    base::MutexLock lock(mu_);
    reading_.insert(conn);
  }
  if (readers_.Start([this, conn, signal] { readLoop(conn, signal); })) return true;
  base::MutexLock lock(mu_);
  reading_.erase(conn);
  return false;
}

void Tunnel::StartReadLoopForTest(Conn conn) {
  auto signal = std::make_shared<Subscription>();
  if (!startReadLoop(conn, signal)) CloseConn(conn);
}

void Tunnel::readLoop(const Conn& conn, const std::shared_ptr<Subscription>& signal) {
  auto reading = std::make_shared<Reading>();
  reading->signal = signal;
  // Frames are taken on the socket's own thread, without a hand-off to
  // this one, which waits for the end. The handler holds the connection by
  // a plain pointer (the socket holds the handler), and neither it nor the
  // tunnel: the end is reported only once it has stopped for good.
  const http::WebSocket* raw = conn.get();
  conn->SetMessageHandler([this, raw, reading](http::WebSocketEvent ev) { handleMessage(raw, *reading, ev); });
  for (;;) {
    http::WebSocketEvent ev = conn->Read();
    if (ev.kind == http::WebSocketEvent::Kind::kEnd) {
      const int code = ev.end == http::WebSocketEnd::kPeerClosed ? ev.close_code : 0;
      endConnection(conn, ev.error, code, reading->subscribed.load(), signal);
      base::MutexLock lock(mu_);
      reading_.erase(conn);
      return;
    }
    // Only what came before the handler took over, or pongs.
    handleMessage(raw, *reading, ev);
  }
}

void Tunnel::handleMessage(const http::WebSocket* conn, Reading& reading, const http::WebSocketEvent& ev) {
  if (ev.kind == http::WebSocketEvent::Kind::kPong) return;
  protocol::WSFrame frame;
  if (!base::json::Decode(ev.data, frame).ok()) return;
  handleFrame(conn, frame, reading);
}

void Tunnel::handleFrame(const http::WebSocket* conn, const protocol::WSFrame& frame, Reading& reading) {
  const std::string& type = frame.Type;
  if (type == protocol::kFrameSubscribed) {
    bool current = false;
    {
      base::MutexLock lock(mu_);
      // Only the current connection may say that the tunnel is joined:
      // an old one would hide a dead tunnel from the watchdog.
      current = conn_.get() == conn;
      if (current) {
        const auto at = now();
        state_ = TunnelState::kJoined;
        joining_since_.reset();
        joined_at_ = at;
        last_pong_ = at;
        // One connection is one attempt: further "subscribed" frames on it,
        // on a tunnel that may long be ready, are no failed attempts and
        // must not lengthen the back-off of the next reconnect.
        if (!reading.subscribed.load() && consecutive_unready_ < kMaxConsecutiveUnready) consecutive_unready_++;
        reconnect_attempt_ = 0;
      }
    }
    if (current && !reading.subscribed.exchange(true)) reading.signal->TryPut(Error());
    return;
  }
  if (type == protocol::kFrameHeartbeatPong) {
    bool current = false;
    {
      base::MutexLock lock(mu_);
      current = conn_.get() == conn;
      if (current) last_pong_ = now();
    }
    if (current) logger_.Debugf("WSS heartbeat pong received (ref={})", frame.Ref);
    return;
  }
  if (type == protocol::kFrameNewCall) {
    protocol::DoorbellPayload bell;
    if (!base::json::Decode(frame.Payload.text, bell).ok()) return;
    if (callbacks_.on_doorbell) callbacks_.on_doorbell(std::move(bell));
    return;
  }
  if (type == protocol::kFrameCancelCall) {
    protocol::CancelCallPayload cancel;
    if (!base::json::Decode(frame.Payload.text, cancel).ok() || cancel.CallID.empty()) return;
    if (callbacks_.on_cancel) callbacks_.on_cancel(std::move(cancel));
    return;
  }
  if (type == protocol::kFramePolicySync) {
    if (callbacks_.on_policy_sync) callbacks_.on_policy_sync();
    return;
  }
  if (type == protocol::kFrameCallResultAck) {
    protocol::CallResultAckPayload ack;
    if (!base::json::Decode(frame.Payload.text, ack).ok() || frame.Ref.empty()) return;
    acks_.Resolve(frame.Ref, ack.CallID, ack.OK, ack.Error);
  }
}

void Tunnel::endConnection(const Conn& conn, const Error& read_error, int close_code, bool subscribed,
                           const std::shared_ptr<Subscription>& signal) {
  CloseConn(conn);
  bool stopping = false, current = false;
  {
    base::MutexLock lock(mu_);
    stopping = closedForGood();
    current = conn_ == conn;
    if (current) {
      conn_.reset();
      state_ = TunnelState::kClosed;
      ready_ = false;
    }
  }
  if (!subscribed) signal->TryPut(Error::New("socket closed before subscription completed"));
  // Replaced by a newer dial, or detached by a lost session or the stop.
  // Detached by the stop, it was still read for acknowledgements: none
  // will come now.
  if (!current) {
    if (life_.Done()) acks_.FailAll();
    return;
  }

  const bool reconnect = subscribed && !stopping;
  if (reconnect) {
    if (close_code == 1000 || close_code == 1001) {
      {
        base::MutexLock lock(mu_);
        fast_reconnect_ = true;
      }
      logger_.Infof("Gateway restarting; reconnecting tunnel…");
    } else {
      logger_.Warnf("Tunnel disconnected ({}); reconnecting…", read_error.text());
    }
  }
  acks_.FailAll();
  if (callbacks_.on_closed) callbacks_.on_closed(reconnect);
}

// ---------------------------------------------------------------- state

Tunnel::Conn Tunnel::JoinedConnection() const {
  base::MutexLock lock(mu_);
  return state_ == TunnelState::kJoined ? conn_ : nullptr;
}

bool Tunnel::IsReady() const {
  base::MutexLock lock(mu_);
  return state_ == TunnelState::kJoined && conn_ && ready_;
}

Tunnel::Readiness Tunnel::SetReady(const Conn& conn, bool written) {
  base::MutexLock lock(mu_);
  if (!conn || conn_ != conn || state_ != TunnelState::kJoined) return Readiness::kStale;
  if (!written) {
    ready_ = false;
    return Readiness::kNotWritten;
  }
  const bool restored = ever_connected_;
  ready_ = true;
  ever_connected_ = true;
  consecutive_unready_ = 0;
  return restored ? Readiness::kRestored : Readiness::kReady;
}

Tunnel::Health Tunnel::health() const {
  base::MutexLock lock(mu_);
  return Health{state_, last_pong_, joining_since_, ready_};
}

Tunnel::Attempt Tunnel::BeginAttempt() {
  base::MutexLock lock(mu_);
  Attempt a;
  a.previous = reconnect_attempt_;
  a.attempt = a.previous + 1;
  reconnect_attempt_ = a.attempt;
  a.fast = fast_reconnect_;
  fast_reconnect_ = false;
  a.unready = consecutive_unready_;
  return a;
}

bool Tunnel::HealthyOrClose(milliseconds stale) {
  Conn current;
  {
    base::MutexLock lock(mu_);
    if (state_ == TunnelState::kJoined && last_pong_ && now() - *last_pong_ <= stale) return true;
    current = conn_;
  }
  // Its read loop then ends and reports.
  CloseConn(current);
  return false;
}

// ---------------------------------------------------------------- sending

Error Tunnel::Send(std::string_view type, const std::string& ref, std::string payload) {
  Conn conn;
  {
    base::MutexLock lock(mu_);
    conn = conn_;
  }
  if (!conn) return Error::New("websocket not connected");
  std::string text =
      base::json::Encode(protocol::WSFrame{std::string(type), ref, base::json::RawJson{std::move(payload)}});
  base::MutexLock write_lock(write_mu_);
  // Queued for the socket's own thread, which writes it within the frame
  // deadline: a write that fails there ends the connection, which fails
  // the acknowledgements waiting.
  return conn->QueueText(std::move(text), RealMillis(*env_, kFrameWriteDeadline));
}

void Tunnel::Ping() {
  // The count advances even while there is no connection.
  const std::string ref = std::to_string(ping_seq_.fetch_add(1) + 1);
  Conn conn;
  {
    base::MutexLock lock(mu_);
    conn = conn_;
  }
  if (!conn) return;
  std::string text = base::json::Encode(protocol::WSFrame{std::string(protocol::kFrameHeartbeatPing), ref, {}});
  const auto deadline = RealMillis(*env_, kPingWriteDeadline);
  base::MutexLock write_lock(write_mu_);
  // Failures are left to the read loop and to the watchdog's pong age.
  (void)conn->QueuePing("", deadline);
  (void)conn->QueueText(std::move(text), deadline);
}

// ---------------------------------------------------------------- ending

Tunnel::Conn Tunnel::detachCurrent() {
  base::MutexLock lock(mu_);
  Conn detached = std::move(conn_);
  conn_.reset();
  state_ = TunnelState::kClosed;
  return detached;
}

void Tunnel::Detach() {
  const Conn detached = detachCurrent();
  if (!detached) return;
  CloseConn(detached);
  acks_.FailAll();
}

void Tunnel::Close() {
  const Conn detached = detachCurrent();
  if (detached) {
    // Acknowledgements of results already sent may be on their way, or
    // already read into the socket: the detached connection's read loop
    // still takes them in, so that those results are not posted again.
    // Results finishing from now on go over HTTP (the tunnel is closed).
    acks_.WaitDrained(env_->RealDeadline(kUnsubscribeDrain));
  }
  CloseConn(detached);
  // The detached connection's read loop no longer counts as current, so it
  // releases no result waiting for an acknowledgement: released here.
  acks_.FailAll();
}

void Tunnel::Stop() {
  Close();
  std::set<Conn> reading;
  {
    base::MutexLock lock(mu_);
    reading = reading_;
  }
  for (const Conn& conn : reading) CloseConn(conn);
  readers_.Close();
}

Tunnel::Inspection Tunnel::Inspect() const {
  Inspection s;
  {
    base::MutexLock lock(mu_);
    s.state = state_;
    s.connected = conn_ != nullptr;
    s.ready = ready_;
    s.ever_connected = ever_connected_;
    s.fast_reconnect = fast_reconnect_;
    s.consecutive_unready = consecutive_unready_;
    s.reconnect_attempt = reconnect_attempt_;
  }
  s.ping_seq = ping_seq_.load();
  s.threads = readers_.Size();
  return s;
}

}  // namespace kelvor::remoteagent::channel
