// The tunnel side of the RemoteChannel: opening the WebSocket, its read loop
// and frames, the end of a connection, result acknowledgements, the two send
// operations, readiness and Unsubscribe.
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/task.h"
#include "http/escape.h"
#include "http/prefer_ipv4.h"
#include "http/proxy.h"
#include "http/url.h"
#include "http/websocket.h"
#include "protocol/signature.h"
#include "remoteagent/channel.h"
#include "remoteagent/origin.h"

namespace kelvor::remoteagent {

namespace {

using base::Error;
using base::Result;

// Appended to the server origin when no explicit tunnel endpoint is configured.
constexpr std::string_view kTunnelPath = "/ws/v1/device";
constexpr size_t kTunnelBufferBytes = 65536;
// Upper bound for consecutive_unready_, which each new connection's first subscription raises and
// markChannelReady resets to 0.
constexpr int kMaxConsecutiveUnready = 16;

// Replaces the first occurrence of `from` in `s`; false when there is none.
bool ReplaceFirst(std::string* s, std::string_view from, std::string_view to) {
  size_t at = s->find(from);
  if (at == std::string::npos) return false;
  s->replace(at, from.size(), to);
  return true;
}

}  // namespace

namespace internal {

// Returns "" when the URL is acceptable or empty, and otherwise a reason. Only wss and ws are
// accepted, with a host and no user information, and plain ws only to a local host.
std::string unsafeTunnelURLReason(std::string_view url) {
  if (url.empty()) return "";
  const std::string scheme = base::LowerASCII(http::RawScheme(url));
  if (scheme != "ws" && scheme != "wss") return fmt::format("scheme {} is neither wss nor ws", base::Quote(scheme));
  std::string host;
  if (!http::RawAuthorityHost(url, &host) || host.empty()) return "it names no host";
  // Skips the scheme and "://" to reach the authority, which ends at the first '/', '?' or '#', so
  // an '@' in the path or query is not taken for user information.
  std::string_view rest = url.substr(scheme.size() + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return "it carries user information";
  if (scheme == "ws" && !isLocalHost(host)) return fmt::format("plain ws:// to the non-local host {}", host);
  return "";
}

// With no explicit endpoint, an https origin becomes wss and an http origin becomes ws, then the
// tunnel path is appended. device_id and fast_path are set on whatever query the URL already has.
Result<TunnelTarget> tunnelURL(std::string_view ws_endpoint, std::string_view origin, std::string_view device_id) {
  std::string raw(ws_endpoint);
  if (raw.empty()) {
    raw = std::string(origin);
    // Only the first occurrence is replaced; an origin with neither prefix keeps its text as is.
    if (!ReplaceFirst(&raw, "https://", "wss://")) ReplaceFirst(&raw, "http://", "ws://");
    raw += kTunnelPath;
  }
  // Fragments never go on the wire.
  raw = raw.substr(0, raw.find('#'));
  const size_t qmark = raw.find('?');
  http::QueryValues query = http::ParseQuery(qmark == std::string::npos ? "" : std::string_view(raw).substr(qmark + 1));
  // Assigning replaces any earlier values, so each of the two keys carries exactly one value.
  query["device_id"] = {std::string(device_id)};
  query["fast_path"] = {"1"};

  TunnelTarget t;
  t.url = raw.substr(0, qmark) + "?" + http::EncodeQuery(query);
  const std::string scheme = base::LowerASCII(http::RawScheme(t.url));
  // http_form swaps ws and wss for http and https so the HTTP URL parser and the proxy lookup can
  // read it. Any other scheme is kept and then rejected below as unsupported.
  std::string as_http = scheme == "wss" ? "https" : scheme == "ws" ? "http" : scheme;
  t.http_form = as_http + t.url.substr(scheme.size());
  auto parsed = http::ParsedURL::Parse(t.http_form);
  if (!parsed.ok() || !parsed->is_http()) {
    const Error cause = parsed.ok() ? Error::New("unsupported protocol scheme") : parsed.error();
    return Error::Wrap(fmt::format("parse {}", base::Quote(t.url)), cause);
  }
  // The request URI is what SignDeviceRequest covers in connectWSAttempt.
  t.request_uri = parsed->RequestURI();
  return t;
}

// Gives the loop a fresh signal that only the loop holds, so its subscription result goes unread.
void StartReadLoop(const std::shared_ptr<RemoteChannel>& ch, std::shared_ptr<http::WebSocket> conn) {
  auto signal = std::make_shared<RemoteChannel::Subscription>();
  base::Go([ch, conn, signal] { ch->wsReadLoop(conn, signal); });
}

}  // namespace internal

// Accepts an empty connection, so callers need not check it first.
void RemoteChannel::closeConn(const Conn& conn) {
  if (conn) conn->Close();
}

// ---------------------------------------------------------------- opening

ChannelError RemoteChannel::connectWSAttempt(const base::Context& ctx, bool allow_restore) {
  // Fields are copied under the lock so the dial runs without holding mu_. The state becomes
  // "joining" and channel_ready_ false until the subscription and markChannelReady succeed.
  std::string endpoint, device_id, token;
  std::optional<protocol::DeviceKeyPair> keys;
  bool no_proxy = false;
  {
    std::unique_lock lock(mu_);
    if (shutting_down_ || session_lost_) return ChannelUnreachableError{"channel is shutting down"};
    endpoint = ws_endpoint_;
    device_id = device_id_;
    token = access_token_;
    keys = keys_;
    no_proxy = no_proxy_ || http::IsNoProxyEnabled();
    ws_state_ = "joining";
    joining_since_ = base::Clock::now();
    channel_ready_ = false;
  }
  auto target = internal::tunnelURL(endpoint, server_origin_, device_id);
  if (!target.ok()) return target.error();

  http::WebSocketOptions options;
  options.headers.emplace_back("Authorization", "Bearer " + token);
  // With device keys, the upgrade request is signed over the method GET, the request URI, an empty
  // body and the current clock.
  if (keys) {
    auto set = [&options](std::string_view name, std::string_view value) {
      http::SetHeader(&options.headers, std::string(name), std::string(value));
    };
    if (Error err = protocol::SignDeviceRequest(set, device_id, keys->Ed25519PrivateB64, "GET", target->request_uri, "",
                                                clockNow());
        !err.ok()) {
      return err;
    }
  }
  options.dial = [](const base::Context& c, std::string_view network, std::string_view address) {
    return http::DialContextPreferIPv4(c, network, address);
  };
  options.handshake_timeout = waits_.dial_timeout;
  options.write_timeout = waits_.frame_write_deadline;
  options.read_limit = kTunnelReadLimit;
  options.write_buffer = kTunnelBufferBytes;

  http::DialResult dialled;
  // Starts as "no proxy". If http_form fails to parse, the dial goes direct.
  Result<std::optional<http::ProxyURL>> proxy = std::optional<http::ProxyURL>();
  if (!no_proxy) {
    auto u = http::ParsedURL::Parse(target->http_form);
    if (u.ok()) proxy = http::ProxyConfig::Process().ProxyFor(*u);
  }
  // A failed proxy lookup becomes a dial error with status 0, reported below as a plain dial
  // failure.
  if (!proxy.ok()) {
    dialled.error = Error::Wrap("proxyconnect tcp", proxy.error());
  } else {
    if (*proxy) options.proxy = (*proxy)->text;
    // The whole dial, proxy connect included, is bounded by dial_timeout on top of the handshake's
    // own timeout.
    auto [dial_ctx, cancel] = base::Context::WithTimeout(ctx, waits_.dial_timeout);
    dialled = http::DialWebSocket(dial_ctx, target->url, std::move(options));
    cancel();
  }

  if (!dialled.socket) {
    // A 401 allows one session restore and one retry with allow_restore false, so an attempt makes
    // at most two dials.
    if (allow_restore && dialled.status == 401 && tryRestoreSession(ctx, token)) return connectWSAttempt(ctx, false);
    {
      std::unique_lock lock(mu_);
      ws_state_ = "closed";
      joining_since_.reset();
    }
    SyncReachabilityStatus();
    // Status 0 means no HTTP response came, as with a refused connection or the proxy lookup
    // failure above.
    if (dialled.status == 0) {
      return ChannelUnreachableError{fmt::format("dial websocket failed: {}", dialled.error.text())};
    }
    return ChannelUnreachableError{
        fmt::format("dial websocket failed (HTTP {}): {}", dialled.status, dialled.error.text())};
  }

  Conn conn(std::move(dialled.socket));
  auto signal = std::make_shared<Subscription>();
  Conn previous;
  bool stopped = false;
  {
    std::unique_lock lock(mu_);
    // Unsubscribe or a lost session during the dial: the new tunnel must not
    // outlive them.
    stopped = shutting_down_ || session_lost_;
    if (stopped) {
      ws_state_ = "closed";
      joining_since_.reset();
    } else {
      previous = std::move(ws_conn_);
      ws_conn_ = conn;
    }
  }
  if (stopped) {
    closeConn(conn);
    return ChannelUnreachableError{"channel is shutting down"};
  }
  // The previous connection is closed only after the swap. Its read loop then finds itself no
  // longer current in endConnection and neither reconnects nor changes the state.
  closeConn(previous);
  auto self = shared_from_this();
  // When no thread can be started, the attempt goes on to the wait below, which then gets the
  // "before subscription" error put by endConnection.
  if (!base::TryGo([self, conn, signal] { self->wsReadLoop(conn, signal); })) {
    // The read loop must have a thread of its own; ending the connection
    // here restores the state as its loop would.
    closeConn(conn);
    endConnection(conn, Error::New("cannot start the tunnel's read task"), 0, false, signal);
  }

  // Take yields Error() once the current connection is subscribed, an error if the socket ended
  // first, or nothing when ctx ends or subscription_wait passes.
  std::optional<Error> got = signal->Take(ctx, base::Clock::now() + waits_.subscription_wait);
  if (!got) {
    closeConn(conn);
    if (ctx.Done()) return ctx.Err();
    return ChannelUnreachableError{"timed out awaiting channel subscription"};
  }
  if (!got->ok()) return ChannelUnreachableError{got->text()};
  // A subscribed tunnel counts as connected only once the device status write succeeds.
  if (markChannelReady()) return {};
  return ChannelUnreachableError{"channel subscribed, but marking device row online failed"};
}

// ---------------------------------------------------------------- reading

void RemoteChannel::wsReadLoop(Conn conn, std::shared_ptr<Subscription> signal) {
  // Tracks whether this connection has subscribed. handleFrame sets it, and endConnection uses it
  // to choose whether to reconnect.
  bool subscribed = false;
  for (;;) {
    http::WebSocketEvent ev = conn->Read();
    if (ev.kind == http::WebSocketEvent::Kind::kEnd) {
      // Only a close sent by the peer carries a code; any other end passes 0, which never selects
      // a fast reconnect.
      const int code = ev.end == http::WebSocketEnd::kPeerClosed ? ev.close_code : 0;
      endConnection(conn, ev.error, code, subscribed, signal);
      return;
    }
    // Protocol pongs and frames that fail to decode are skipped; the loop only stops at the end of
    // the connection.
    if (ev.kind == http::WebSocketEvent::Kind::kPong) continue;
    protocol::WSFrame frame;
    if (!base::json::Decode(ev.data, frame).ok()) continue;
    handleFrame(conn, frame, &subscribed, signal);
  }
}

void RemoteChannel::handleFrame(const Conn& conn, const protocol::WSFrame& frame, bool* subscribed,
                                const std::shared_ptr<Subscription>& signal) {
  const std::string& type = frame.Type;
  if (type == protocol::kFrameSubscribed) {
    bool current = false;
    {
      std::unique_lock lock(mu_);
      // Only the current connection may say that the tunnel is joined:
      // an old one would hide a dead tunnel from the watchdog.
      current = ws_conn_ == conn;
      if (current) {
        const auto now = base::Clock::now();
        ws_state_ = "joined";
        joining_since_.reset();
        joined_at_ = now;
        last_heartbeat_ok_at_ = now;
        // One connection is one attempt: further "subscribed" frames on it,
        // on a tunnel that may long be ready, are no failed attempts and
        // must not lengthen the back-off of the next reconnect.
        if (!*subscribed && consecutive_unready_ < kMaxConsecutiveUnready) consecutive_unready_++;
        reconnect_attempt_ = 0;
      }
    }
    // Only the first "subscribed" frame on the current connection answers the waiting
    // connectWSAttempt.
    if (current && !*subscribed) {
      *subscribed = true;
      signal->TryPut(Error());
    }
    return;
  }
  if (type == protocol::kFrameHeartbeatPong) {
    bool current = false;
    {
      std::unique_lock lock(mu_);
      current = ws_conn_ == conn;
      if (current) last_heartbeat_ok_at_ = base::Clock::now();
    }
    if (current) getLogger().Debugf("WSS heartbeat pong received (ref={})", frame.Ref);
    return;
  }
  // Call notifications are decoded and passed on as they come; a frame that does not decode is
  // dropped.
  if (type == protocol::kFrameNewCall) {
    protocol::DoorbellPayload bell;
    if (!base::json::Decode(frame.Payload.text, bell).ok()) return;
    (void)onDoorbell(std::move(bell), nullptr);
    return;
  }
  if (type == protocol::kFrameCancelCall) {
    protocol::CancelCallPayload cancel;
    if (!base::json::Decode(frame.Payload.text, cancel).ok() || cancel.CallID.empty()) return;
    CancelCallFunc fn;
    {
      std::shared_lock lock(mu_);
      fn = on_cancel_call_;
    }
    // The key carries the call id, so cancellations of different calls are submitted under
    // different keys.
    const std::string key = "cancel:" + cancel.CallID;
    if (fn) runControl(key, [fn, cancel = std::move(cancel)] { fn(cancel); });
    return;
  }
  if (type == protocol::kFramePolicySync) {
    runControl("policy", [this] { SyncDevicePolicy(); });
    return;
  }
  if (type == protocol::kFrameCallResultAck) {
    protocol::CallResultAckPayload ack;
    // The reference is what matches an acknowledgement to its waiting slot, so a frame without one
    // is dropped.
    if (!base::json::Decode(frame.Payload.text, ack).ok() || frame.Ref.empty()) return;
    resolveResultAck(frame.Ref, ack.CallID, ack.OK, ack.Error);
  }
}

void RemoteChannel::endConnection(const Conn& conn, const Error& read_error, int close_code, bool subscribed,
                                  const std::shared_ptr<Subscription>& signal) {
  // The connection is closed whether or not it is still current, so a replaced socket is not left
  // open.
  closeConn(conn);
  bool shutting_down = false, lost = false, current = false;
  AgentLogger logger;
  {
    std::unique_lock lock(mu_);
    shutting_down = shutting_down_;
    lost = session_lost_;
    current = ws_conn_ == conn;
    if (current) {
      ws_conn_.reset();
      ws_state_ = "closed";
      channel_ready_ = false;
    }
    logger = logger_;
  }
  // Wakes a connectWSAttempt still waiting on this connection with an error instead of leaving it
  // to the timeout.
  if (!subscribed) signal->TryPut(Error::New("socket closed before subscription completed"));
  // Replaced by a newer dial, or detached by a lost session or Unsubscribe.
  // Detached by Unsubscribe, it was still read for acknowledgements: none
  // will come now.
  if (!current) {
    if (shutting_down) failAllPendingResultAcks();
    return;
  }

  // Only a current connection that had subscribed reconnects from here. A failure before
  // subscription is reported by connectWSAttempt instead.
  const bool reconnect = subscribed && !shutting_down && !lost;
  if (reconnect) {
    // 1000 and 1001 are the WebSocket normal-closure and going-away codes; they set
    // fast_reconnect_ instead of logging a warning.
    if (close_code == 1000 || close_code == 1001) {
      {
        std::unique_lock lock(mu_);
        fast_reconnect_ = true;
      }
      logger.Infof("Gateway restarting; reconnecting tunnel…");
    } else {
      logger.Warnf("Tunnel disconnected ({}); reconnecting…", read_error.text());
    }
  }
  // Results sent over this connection will get no acknowledgement now, so their waiters get
  // "websocket closed" at once.
  failAllPendingResultAcks();
  SyncReachabilityStatus();
  if (reconnect) {
    auto self = shared_from_this();
    // Recreated on its own task, because this runs on the read loop's thread, which is about to
    // end.
    base::Go([self] { self->recreateChannel(); });
  }
}

// ---------------------------------------------------------------- result acknowledgements

std::shared_ptr<OneSlot<protocol::CallResultAckPayload>> RemoteChannel::registerResultAck(const std::string& ref) {
  // Same scheme as ResultAcks, on the channel's own map and result_ack_mu_. A second registration
  // for the same ref replaces the earlier slot.
  auto slot = std::make_shared<OneSlot<protocol::CallResultAckPayload>>();
  std::lock_guard lock(result_ack_mu_);
  result_acks_[ref] = slot;
  return slot;
}

void RemoteChannel::resolveResultAck(const std::string& ref, const std::string& call_id, bool ok,
                                     const std::string& error) {
  std::shared_ptr<OneSlot<protocol::CallResultAckPayload>> slot;
  {
    std::lock_guard lock(result_ack_mu_);
    auto it = result_acks_.find(ref);
    if (it == result_acks_.end()) return;
    slot = std::move(it->second);
    result_acks_.erase(it);
  }
  // Notified after the erase so that Unsubscribe's drain wait can see the map empty; the slot is
  // filled outside the lock.
  result_ack_cv_.notify_all();
  slot->TryPut(protocol::CallResultAckPayload{call_id, ok, error});
}

void RemoteChannel::unregisterResultAck(const std::string& ref) {
  {
    std::lock_guard lock(result_ack_mu_);
    result_acks_.erase(ref);
  }
  result_ack_cv_.notify_all();
}

void RemoteChannel::failAllPendingResultAcks() {
  std::map<std::string, std::shared_ptr<OneSlot<protocol::CallResultAckPayload>>> old;
  {
    std::lock_guard lock(result_ack_mu_);
    old.swap(result_acks_);
  }
  result_ack_cv_.notify_all();
  for (auto& [ref, slot] : old) slot->TryPut(protocol::CallResultAckPayload{"", false, "websocket closed"});
}

// ---------------------------------------------------------------- sending

Error RemoteChannel::sendWSFrame(std::string_view type, const std::string& ref, const std::string& payload) {
  // The connection is copied under a shared lock, and writes are serialized by ws_write_mu_ so
  // frames from concurrent senders do not interleave.
  Conn conn;
  {
    std::shared_lock lock(mu_);
    conn = ws_conn_;
  }
  if (!conn) return Error::New("websocket not connected");
  // The payload goes in as raw JSON, so the caller must pass a complete JSON value.
  std::string text = base::json::Encode(protocol::WSFrame{std::string(type), ref, base::json::RawJson{payload}});
  std::lock_guard write_lock(ws_write_mu_);
  return conn->WriteText(std::move(text), waits_.frame_write_deadline);
}

void RemoteChannel::sendWSPing(const std::string& ref) {
  Conn conn;
  {
    std::shared_lock lock(mu_);
    conn = ws_conn_;
  }
  if (!conn) return;
  std::string text = base::json::Encode(protocol::WSFrame{std::string(protocol::kFrameHeartbeatPing), ref, {}});
  // Both a WebSocket ping and a heartbeat frame are sent. Only a heartbeat-pong frame updates
  // last_heartbeat_ok_at_, since protocol pongs are skipped by the read loop.
  std::lock_guard write_lock(ws_write_mu_);
  // Failures are left to the read loop and to the watchdog's pong age.
  (void)conn->Ping("", waits_.ping_write_deadline);
  (void)conn->WriteText(std::move(text), waits_.ping_write_deadline);
}

// ---------------------------------------------------------------- readiness

bool RemoteChannel::IsReachable() {
  // Reachable needs a joined state, a connection and channel_ready_, and then a true answer from
  // the executor probe when one is set.
  ExecutorProbe probe;
  {
    std::shared_lock lock(mu_);
    if (ws_state_ != "joined" || !ws_conn_ || !channel_ready_) return false;
    probe = local_executor_probe_;
  }
  return !probe || probe();
}

// Runs in two phases: the state is read, the status is written outside the lock, and then the same
// connection is checked again. A tunnel replaced or ended meanwhile is never marked ready.
bool RemoteChannel::markChannelReady() {
  Conn conn;
  ExecutorProbe probe;
  {
    std::shared_lock lock(mu_);
    if (ws_state_ != "joined" || !ws_conn_) return false;
    conn = ws_conn_;
    probe = local_executor_probe_;
  }
  const bool executor_ready = !probe || probe();
  // A failed executor probe writes "offline", yet a successful write still marks the channel ready
  // below.
  const bool written = queueStatusWrite(executor_ready ? "online" : "offline");
  bool restored = false;
  AgentLogger logger;
  {
    std::unique_lock lock(mu_);
    if (ws_conn_ != conn || ws_state_ != "joined") return false;
    if (!written) {
      channel_ready_ = false;
      return false;
    }
    // ever_connected_ is already true on every ready after the first, which is what the "restored"
    // log reports.
    restored = ever_connected_;
    channel_ready_ = true;
    ever_connected_ = true;
    consecutive_unready_ = 0;
    logger = logger_;
  }
  if (restored) logger.Infof("Tunnel restored (fast_path=true)");
  // Each ready connection runs three control jobs: recovering pending calls, syncing the policy
  // and redelivering kept results.
  runControl("pending", [this] { recoverPendingCalls(); });
  runControl("policy", [this] { SyncDevicePolicy(); });
  runControl("redeliver", [this] { redeliverKeptResults(); });
  return true;
}

// The Submit result is dropped, so a job refused by a full queue does not run.
void RemoteChannel::runControl(std::string key, std::function<void()> fn) {
  // Full only under a flood of cancellations: the newest are dropped.
  (void)control_.Submit(std::move(key), 0, WorkQueue::Once(std::move(fn)));
}

void RemoteChannel::Unsubscribe() {
  Conn detached;
  {
    std::unique_lock lock(mu_);
    // Set before anything else: a dial in flight then closes its new socket, and endConnection
    // will not reconnect.
    shutting_down_ = true;
    detached = std::move(ws_conn_);
    ws_conn_.reset();
    ws_state_ = "closed";
  }
  // stop_ runs once however many times Unsubscribe is called.
  std::call_once(stop_once_, [this] { stop_(); });
  if (detached) {
    // Acknowledgements of results already sent may be on their way, or
    // already read into the socket: the detached connection's read loop
    // still takes them in, so that those results are not posted again.
    // Results finishing from now on go over HTTP (the tunnel is closed).
    std::unique_lock lock(result_ack_mu_);
    // Bounded by unsubscribe_drain; the wait ends early once every registered acknowledgement is
    // resolved or removed.
    result_ack_cv_.wait_until(lock, base::Clock::now() + waits_.unsubscribe_drain,
                              [this] { return result_acks_.empty(); });
  }
  closeConn(detached);
  // The detached connection's read loop no longer counts as current, so it
  // releases no result waiting for an acknowledgement: released here.
  failAllPendingResultAcks();
}

}  // namespace kelvor::remoteagent
