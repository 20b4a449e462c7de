// The WebSocket client over Boost.Beast. Beast is kept to this file: it is
// slow to compile. Everything that touches a Beast stream runs on the
// connection's I/O thread; the public calls post to it and wait on promises
// or on the event queue's condition variable.
#include "http/websocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/gofmt.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "http/curl_lib.h"
#include "http/hostport.h"
#include "http/url.h"

namespace kelvor::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kKeptBodyBytes = 4096;
constexpr std::size_t kMaxQueuedPongs = 64;
// The I/O thread reads ahead of Read into the event queue until this many
// messages, or the read limit's worth of bytes, wait there; then it stops
// reading (the peer's sending then waits on TCP) and goes on once Read has
// taken half of them.
constexpr std::size_t kMaxQueuedMessages = 64;
constexpr std::size_t kMaxPingPayload = 125;
constexpr std::size_t kKeptReadBuffer = 256 << 10;
// The peer's answer to a close frame that we send (after an over-limit
// message) or that we answer, and the TLS shutdown after it.
constexpr auto kCloseHandshakeTimeout = std::chrono::seconds(5);
// How long the destructor waits for the I/O thread before leaving it to end
// on its own.
constexpr auto kJoinBound = std::chrono::seconds(5);
// Slack past a deadline that the I/O thread enforces, before a waiting
// caller stops trusting it.
constexpr auto kWaitSlack = std::chrono::seconds(5);

// An error code as text, in the lower-case words of the rest of the program.
std::string CodeText(const ErrorCode& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return base::ErrnoText(ec.value());
  }
  if (ec == asio::error::eof) return "EOF";
  if (ec == ssl::error::stream_truncated) return "stream truncated";
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return reason;
  }
  return ec.message();
}

// The meaning of a close code as the peer's close is reported.
std::string CloseText(int code, const std::string& reason) {
  struct Name {
    int code;
    const char* text;
  };
  static constexpr Name kNames[] = {
      {1000, "normal"},
      {1001, "going away"},
      {1002, "protocol error"},
      {1003, "unsupported data"},
      {1005, "no status"},
      {1006, "abnormal closure"},
      {1007, "invalid payload data"},
      {1008, "policy violation"},
      {1009, "message too big"},
      {1010, "mandatory extension missing"},
      {1011, "internal server error"},
      {1015, "TLS handshake error"},
  };
  std::string s = fmt::format("websocket: close {}", code);
  for (const Name& n : kNames) {
    if (n.code == code) s += fmt::format(" ({})", n.text);
  }
  if (!reason.empty()) s += ": " + reason;
  return s;
}

bool IsDrop(const ErrorCode& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe;
}

base::Error ClosedError() { return base::Error::New("websocket: use of closed connection"); }
base::Error InvalidTextError() { return base::Error::New("websocket: invalid UTF-8 in text message"); }
base::Error WriteTimeoutError() { return base::Error::New("websocket write: i/o timeout"); }

WebSocketEvent EndEvent(WebSocketEnd end, base::Error error, int code = 0, std::string reason = {}) {
  WebSocketEvent ev;
  ev.kind = WebSocketEvent::Kind::kEnd;
  ev.end = end;
  ev.error = std::move(error);
  ev.close_code = code;
  ev.close_reason = std::move(reason);
  return ev;
}

// One curl URL part, URL-decoded; empty when absent.
std::string URLPart(const ParsedURL& u, CURLUPart part) {
  char* raw = nullptr;
  if (u.handle() == nullptr || Curl().url_get(u.handle(), part, &raw, CURLU_URLDECODE) != CURLUE_OK || raw == nullptr) {
    return "";
  }
  std::string out = raw;
  Curl().free(raw);
  return out;
}

// Where a connection goes and what its upgrade request names.
struct Target {
  bool tls = false;
  std::string host;         // without brackets, for TLS and the CONNECT line
  std::string authority;    // host:port, what is dialled or tunnelled to
  std::string host_header;  // the port only when it is not the scheme's own
  std::string request_uri;  // path and query
};

base::Result<Target> ParseTarget(std::string_view url) {
  std::string written = RawScheme(url);
  if (written.empty()) {
    return base::Error::New(fmt::format("parse websocket URL {}: missing protocol scheme", base::Quote(url)));
  }
  std::string scheme = base::LowerASCII(written);
  if (scheme != "ws" && scheme != "wss") {
    return base::Error::New(fmt::format("websocket: unsupported URL scheme {}", base::Quote(scheme)));
  }
  Target t;
  t.tls = scheme == "wss";
  // The same URL in its http form, which the URL parser fully understands.
  std::string as_http = (t.tls ? "https" : "http") + std::string(url.substr(written.size()));
  auto u = ParsedURL::Parse(as_http);
  if (!u.ok()) return base::Error::Wrap(fmt::format("parse websocket URL {}", base::Quote(url)), u.error());
  if (!URLPart(*u, CURLUPART_USER).empty() || !URLPart(*u, CURLUPART_PASSWORD).empty()) {
    // The URL is left out of the text: it holds a secret.
    return base::Error::New("websocket: the URL must not carry user information");
  }
  t.host = u->host();
  std::string port = std::to_string(u->port());
  t.authority = JoinHostPort(t.host, port);
  bool default_port = u->port() == (t.tls ? 443 : 80);
  if (!default_port) {
    t.host_header = t.authority;
  } else {
    t.host_header = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  }
  t.request_uri = u->RequestURI();
  return t;
}

struct ProxyPlan {
  std::string authority;      // host:port of the proxy
  std::string authorization;  // the Proxy-Authorization value, "" for none
};

base::Result<std::optional<ProxyPlan>> ParseProxy(const std::string& proxy) {
  if (proxy.empty()) return std::optional<ProxyPlan>();
  auto u = ParsedURL::Parse(proxy);
  // The URL stays out of the texts: it may hold the proxy's password.
  if (!u.ok()) return base::Error::Wrap("websocket: parse proxy URL", u.error());
  if (u->scheme() != "http") {
    return base::Error::New(fmt::format("websocket: unsupported proxy scheme {}", base::Quote(u->scheme())));
  }
  ProxyPlan p;
  p.authority = JoinHostPort(u->host(), std::to_string(u->port()));
  std::string user = URLPart(*u, CURLUPART_USER);
  std::string password = URLPart(*u, CURLUPART_PASSWORD);
  if (!user.empty() || !password.empty()) p.authorization = "Basic " + base::Base64StdEncode(user + ":" + password);
  return std::optional<ProxyPlan>(std::move(p));
}

// Headers that the handshake itself writes; a caller's value would break it.
base::Error CheckExtraHeaders(const HeaderList& headers) {
  if (base::Error err = CheckHeaderList(headers); !err.ok()) return err;
  static constexpr std::string_view kOwn[] = {
      "host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version", "sec-websocket-extensions"};
  for (const auto& [name, value] : headers) {
    std::string lower = base::LowerASCII(name);
    for (std::string_view own : kOwn) {
      if (lower == own) {
        return base::Error::New(
            fmt::format("websocket: header {} is written by the handshake", CanonicalHeaderKey(name)));
      }
    }
  }
  return {};
}

base::Result<std::shared_ptr<ssl::context>> MakeTLSContext(const std::string& ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ErrorCode ec;
  // Without system roots only the given file is trusted; that is no reason
  // to fail here, the handshake will say what it could not verify.
  ctx->set_default_verify_paths(ec);
  if (!ca_file.empty()) {
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(ctx->native_handle(), ca_file.c_str(), nullptr) != 1) {
      unsigned long e = ERR_peek_last_error();
      const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
      ERR_clear_error();
      return base::Error::New(
          fmt::format("websocket: load CA file {}: {}", ca_file, reason != nullptr ? reason : "unusable file"));
    }
  }
  ctx->set_verify_mode(ssl::verify_peer, ec);
  return ctx;
}

// A write queued on the I/O thread.
struct WriteOp {
  enum class Kind { kText, kPing } kind = Kind::kText;
  std::string data;
  SteadyClock::time_point deadline;
  std::promise<base::Error> done;
  // Queued without a waiter: the bytes it holds of the core's queued-write
  // room, given back when it is finished.
  std::size_t counted = 0;
  // I/O thread only:
  std::optional<asio::steady_timer> timer;
  bool finished = false;
  bool timed_out = false;
};

struct OpenOutcome {
  base::Error error;
  int status = 0;
  std::string body;
};

struct Opening {
  Target target;
  std::optional<ProxyPlan> proxy;
  HeaderList headers;
  std::promise<OpenOutcome> done;
};

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // All on the I/O thread.
  virtual void Open(std::shared_ptr<Opening> opening) = 0;
  // Ends an opening still under way with `why`; nothing once open.
  virtual void AbortOpening(base::Error why) = 0;
  virtual void StartRead() = 0;
  virtual void Submit(std::shared_ptr<WriteOp> op) = 0;
  // Sends the messages to `handler` from now on, the queued ones first.
  virtual void InstallHandler(WebSocket::MessageHandler handler) = 0;
  // Closes the socket, records the end (unless one is recorded) and fails
  // every write not yet done. Idempotent.
  virtual void Teardown(WebSocketEvent end) = 0;
};

}  // namespace

struct WebSocket::Core {
  // Declared first, destroyed last: everything below may hold its objects.
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  std::promise<void> thread_done;

  // Set before the thread starts; after that used on the I/O thread only.
  std::shared_ptr<SessionBase> session;
  // I/O thread only: where messages go instead of the event queue.
  WebSocket::MessageHandler handler;
  // Held while the handler runs. Once Read has reported the end, the
  // handler is not running and never runs again: its owner may go.
  base::Mutex handler_mu;
  bool handler_stopped GUARDED_BY(handler_mu) = false;
  std::chrono::milliseconds write_timeout{10000};
  std::size_t max_queued_bytes = 4 << 20;
  std::size_t max_queued_writes = 16 << 20;

  base::Mutex mu;
  base::CondVar cv;
  std::deque<WebSocketEvent> events GUARDED_BY(mu);
  std::size_t queued_pongs GUARDED_BY(mu) = 0;
  std::size_t queued_bytes GUARDED_BY(mu) = 0;  // the payloads of the queued messages
  bool read_paused GUARDED_BY(mu) = false;      // the queue was full, so no read is under way
  std::optional<WebSocketEvent> end GUARDED_BY(mu);
  bool close_posted GUARDED_BY(mu) = false;
  // The payloads of writes queued without a waiter and not yet finished.
  std::size_t queued_writes GUARDED_BY(mu) = 0;

  // From the I/O thread: a pong for Read.
  void DeliverPong(WebSocketEvent ev) {
    base::MutexLock lock(mu);
    if (end.has_value() && end->end == WebSocketEnd::kClosed) return;
    if (queued_pongs >= kMaxQueuedPongs) return;
    queued_pongs++;
    events.push_back(std::move(ev));
    cv.NotifyAll();
  }

  // From the I/O thread: a message for Read. True when the next read may
  // start; false when the queue is full (reading pauses until Read makes
  // room) or the connection was closed here.
  bool DeliverMessage(WebSocketEvent ev) {
    base::MutexLock lock(mu);
    if (end.has_value() && end->end == WebSocketEnd::kClosed) return false;
    queued_bytes += ev.data.size();
    events.push_back(std::move(ev));
    cv.NotifyAll();
    if (QueuedMessages() < kMaxQueuedMessages && queued_bytes < max_queued_bytes) return true;
    read_paused = true;
    return false;
  }

  std::size_t QueuedMessages() const REQUIRES(mu) { return events.size() - queued_pongs; }

  // From the I/O thread: hands a message to the handler unless the
  // connection was closed here or its end was reported; false then.
  bool Handle(WebSocketEvent ev) {
    {
      base::MutexLock lock(mu);
      if (end.has_value() && end->end == WebSocketEnd::kClosed) return false;
    }
    base::MutexLock lock(handler_mu);
    if (handler_stopped) return false;
    handler(std::move(ev));
    return true;
  }

  // From Read, before it reports the end: waits for a handler under way.
  void StopHandler() {
    base::MutexLock lock(handler_mu);
    handler_stopped = true;
  }

  // From the I/O thread: takes the messages queued for Read, in order,
  // leaving the pongs; a paused reading may go on.
  std::deque<WebSocketEvent> TakeMessages() {
    base::MutexLock lock(mu);
    std::deque<WebSocketEvent> taken, kept;
    for (WebSocketEvent& ev : events) {
      (ev.kind == WebSocketEvent::Kind::kPong ? kept : taken).push_back(std::move(ev));
    }
    events.swap(kept);
    queued_bytes = 0;
    read_paused = false;
    return taken;
  }

  // Takes the next queued event (mu held), and resumes a paused reading
  // once half the queue's room is free again.
  WebSocketEvent TakeEvent() REQUIRES(mu) {
    WebSocketEvent ev = std::move(events.front());
    events.pop_front();
    if (ev.kind == WebSocketEvent::Kind::kPong) {
      queued_pongs--;
      return ev;
    }
    queued_bytes -= ev.data.size();
    if (read_paused && QueuedMessages() <= kMaxQueuedMessages / 2 && queued_bytes <= max_queued_bytes / 2) {
      read_paused = false;
      Post([](SessionBase& s) { s.StartRead(); });
    }
    return ev;
  }

  // The first end recorded is the one reported.
  void SetEnd(WebSocketEvent ev) {
    base::MutexLock lock(mu);
    if (!end.has_value()) end = std::move(ev);
    cv.NotifyAll();
  }

  // Takes room for a write queued without a waiter: the end's error after
  // the end, an error when the room is taken (a message alone may always
  // go), none once the room is held.
  std::optional<base::Error> TakeWriteRoom(std::size_t n) {
    base::MutexLock lock(mu);
    if (end.has_value()) return end->error;
    if (queued_writes != 0 && queued_writes + n > max_queued_writes) {
      return base::Error::New("websocket: write queue full");
    }
    queued_writes += n;
    return std::nullopt;
  }

  void GiveWriteRoom(std::size_t n) {
    base::MutexLock lock(mu);
    queued_writes -= n;
  }

  std::optional<base::Error> EndError() {
    base::MutexLock lock(mu);
    if (!end.has_value()) return std::nullopt;
    return end->error;
  }

  void Post(std::function<void(SessionBase&)> fn) {
    asio::post(ioc, [this, fn = std::move(fn)] {
      if (session) fn(*session);
    });
  }
};

namespace {

using Core = WebSocket::Core;

// The stream below the WebSocket: TCP, or TLS over TCP, chosen at run time.
// One stream type keeps the WebSocket layer's templates to one
// instantiation, which halves what this file costs to compile.
class Transport {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  Transport(tcp::socket socket, ssl::context* tls) {
    if (tls != nullptr) {
      tls_.emplace(std::move(socket), *tls);
    } else {
      plain_.emplace(std::move(socket));
    }
  }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  executor_type get_executor() { return stream().get_executor(); }
  beast::tcp_stream& stream() { return tls_ ? tls_->next_layer() : *plain_; }
  // Null for a plain connection.
  ssl::stream<beast::tcp_stream>* tls() { return tls_ ? &*tls_ : nullptr; }

  // The handlers of the layer above are erased to one type here, so that the
  // TLS and TCP operations below are instantiated once, not once per
  // operation of the WebSocket layer. Everything runs on the one I/O thread,
  // so nothing is lost by dropping the handlers' associated executors. Like
  // any read_some and write_some, these may move fewer bytes than offered.
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      first = asio::mutable_buffer(*it);
      if (first.size() != 0) break;
    }
    ReadSome(first, AnyHandler(std::forward<Handler>(handler)));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    // Several buffers (a frame header and its payload) go out as one copy:
    // TLS would otherwise make a record of each.
    std::size_t count = 0;
    asio::const_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      if (b.size() != 0 && count++ == 0) first = b;
    }
    if (count <= 1) return WriteSome(first, nullptr, AnyHandler(std::forward<Handler>(handler)));
    auto flat = std::make_shared<std::string>();
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && flat->size() < kMaxCoalesced; ++it) {
      asio::const_buffer b(*it);
      flat->append(static_cast<const char*>(b.data()), std::min(b.size(), kMaxCoalesced - flat->size()));
    }
    WriteSome(asio::buffer(*flat), flat, AnyHandler(std::forward<Handler>(handler)));
  }

  // Closing the socket, found by the WebSocket layer (when its close timer
  // expires) through argument-dependent lookup.
  friend void beast_close_socket(Transport& t) { t.stream().close(); }

  // The end of the connection after a close handshake, found likewise.
  template <class Handler>
  friend void async_teardown(beast::role_type role, Transport& t, Handler&& handler) {
    // The library's own overloads for TLS and TCP streams, by the same lookup.
    using bws::async_teardown;
    if (t.tls_) {
      async_teardown(role, *t.tls_, std::forward<Handler>(handler));
    } else {
      async_teardown(role, *t.plain_, std::forward<Handler>(handler));
    }
  }

 private:
  static constexpr std::size_t kMaxCoalesced = 128 << 10;

  // A move-only completion handler of one type.
  class AnyHandler {
   public:
    template <class H>
    explicit AnyHandler(H&& h) : impl_(std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(h))) {}
    void operator()(ErrorCode ec, std::size_t n) {
      std::unique_ptr<Base> impl = std::move(impl_);
      impl->Call(ec, n);
    }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void Call(ErrorCode ec, std::size_t n) = 0;
    };
    template <class H>
    struct Impl final : Base {
      template <class A>
      explicit Impl(A&& a) : h(std::forward<A>(a)) {}
      void Call(ErrorCode ec, std::size_t n) override { h(ec, n); }
      H h;
    };
    std::unique_ptr<Base> impl_;
  };

  void ReadSome(asio::mutable_buffer buffer, AnyHandler handler);
  // `keep` holds the bytes of `buffer` until the write is done.
  void WriteSome(asio::const_buffer buffer, std::shared_ptr<std::string> keep, AnyHandler handler);

  std::optional<ssl::stream<beast::tcp_stream>> tls_;
  std::optional<beast::tcp_stream> plain_;
};

void Transport::ReadSome(asio::mutable_buffer buffer, AnyHandler handler) {
  if (tls_) {
    tls_->async_read_some(buffer, std::move(handler));
  } else {
    plain_->async_read_some(buffer, std::move(handler));
  }
}

void Transport::WriteSome(asio::const_buffer buffer, std::shared_ptr<std::string> keep, AnyHandler handler) {
  auto done = [keep = std::move(keep), handler = std::move(handler)](ErrorCode ec, std::size_t n) mutable {
    handler(ec, n);
  };
  if (tls_) {
    tls_->async_write_some(buffer, std::move(done));
  } else {
    plain_->async_write_some(buffer, std::move(done));
  }
}

class Session final : public SessionBase, public std::enable_shared_from_this<Session> {
 public:
  Session(Core* core, tcp::socket socket, std::shared_ptr<ssl::context> tls, const WebSocketOptions& options)
      : core_(core), tls_(std::move(tls)), ws_(std::move(socket), tls_.get()) {
    bws::permessage_deflate pmd;
    pmd.client_enable = false;
    pmd.server_enable = false;
    ws_.set_option(pmd);
    ws_.read_message_max(options.read_limit);
    ws_.write_buffer_bytes(std::max<std::size_t>(options.write_buffer, 8));
    ws_.auto_fragment(true);
    // The opening has its own deadline; no library timer during it.
    ws_.set_option(bws::stream_base::timeout{bws::stream_base::none(), bws::stream_base::none(), false});
  }

  void Open(std::shared_ptr<Opening> opening) override {
    opening_ = std::move(opening);
    if (opening_->proxy.has_value()) {
      SendConnect();
    } else {
      StartTLS();
    }
  }

  void AbortOpening(base::Error why) override {
    if (opened_ || !opening_) return;
    abort_error_ = std::move(why);
    Teardown(EndEvent(WebSocketEnd::kFailed, abort_error_));
  }

  void StartRead() override {
    if (torn_ || failing_ || reading_) return;
    reading_ = true;
    ws_.async_read(read_buf_, [self = shared_from_this()](ErrorCode ec, std::size_t) { self->OnRead(ec); });
  }

  void Submit(std::shared_ptr<WriteOp> op) override {
    if (torn_ || failing_) {
      Finish(*op, core_->EndError().value_or(ClosedError()));
      return;
    }
    op->timer.emplace(core_->ioc, op->deadline);
    op->timer->async_wait([self = shared_from_this(), op](ErrorCode ec) {
      if (ec || op->finished) return;
      op->timed_out = true;
      self->Teardown(EndEvent(WebSocketEnd::kWriteTimeout,
                              base::Error::New("websocket: write deadline exceeded; connection closed")));
    });
    queue_.push_back(std::move(op));
    if (!writing_) WriteNext();
  }

  void Teardown(WebSocketEvent end) override {
    core_->SetEnd(std::move(end));
    if (torn_) return;
    torn_ = true;
    ErrorCode ec;
    ws_.next_layer().stream().socket().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().stream().close();
    base::Error err = core_->EndError().value_or(ClosedError());
    // The write under way finishes in its handler, when the abort reaches it.
    for (std::size_t i = writing_ ? 1 : 0; i < queue_.size(); i++) {
      Finish(*queue_[i], queue_[i]->timed_out ? WriteTimeoutError() : err);
    }
    if (!writing_) queue_.clear();
  }

 private:
  // --- The opening: CONNECT, TLS, upgrade.

  void OpeningFailed(base::Error err, int status = 0, std::string body = {}) {
    if (!abort_error_.ok()) {
      err = abort_error_;
    }
    Teardown(EndEvent(WebSocketEnd::kFailed, err));
    OpenOutcome out{std::move(err), status, std::move(body)};
    opening_->done.set_value(std::move(out));
    opening_.reset();
  }

  void SendConnect() {
    const ProxyPlan& proxy = *opening_->proxy;
    connect_request_ = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", opening_->target.authority);
    if (!proxy.authorization.empty()) connect_request_ += "Proxy-Authorization: " + proxy.authorization + "\r\n";
    connect_request_ += "\r\n";
    asio::async_write(ws_.next_layer().stream(), asio::buffer(connect_request_),
                      [self = shared_from_this()](ErrorCode ec, std::size_t) {
                        if (ec) return self->ConnectFailed(CodeText(ec));
                        self->ReadConnectAnswer();
                      });
  }

  void ReadConnectAnswer() {
    connect_parser_.emplace();
    // The answer to CONNECT has no body, whatever its headers say; without
    // this a 200 lacking Content-Length would wait for one.
    connect_parser_->skip(true);
    bhttp::async_read(ws_.next_layer().stream(), connect_buf_, *connect_parser_,
                      [self = shared_from_this()](ErrorCode ec, std::size_t) { self->OnConnectAnswer(ec); });
  }

  void OnConnectAnswer(ErrorCode ec) {
    if (ec)
      return ConnectFailed(ec == bhttp::error::end_of_stream ? "connection closed before an answer" : CodeText(ec));
    const auto& res = connect_parser_->get();
    int status = static_cast<int>(res.result_int());
    if (status / 100 != 2) {
      return ConnectFailed(fmt::format("HTTP {} {}", status, std::string(res.reason())));
    }
    if (connect_buf_.size() != 0) return ConnectFailed("the proxy sent data before the tunnel was used");
    connect_parser_.reset();
    StartTLS();
  }

  void ConnectFailed(const std::string& why) {
    OpeningFailed(base::Error::New(fmt::format("proxy CONNECT {}: {}", opening_->target.authority, why)));
  }

  void StartTLS() {
    if (ssl::stream<beast::tcp_stream>* tls = ws_.next_layer().tls()) {
      const std::string& host = opening_->target.host;
      std::string name = host;
      if (!name.empty() && name.back() == '.') name.pop_back();
      SSL* native = tls->native_handle();
      ErrorCode not_literal;
      asio::ip::make_address(name, not_literal);
      bool set = false;
      if (!not_literal) {
        set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), name.c_str()) == 1;
      } else {
        // Server name indication goes with names only, never with addresses.
        SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        set = SSL_set_tlsext_host_name(native, name.c_str()) == 1 && SSL_set1_host(native, name.c_str()) == 1;
      }
      if (!set) return OpeningFailed(base::Error::New(fmt::format("tls handshake with {}: unusable host name", host)));
      tls->async_handshake(ssl::stream_base::client, [self = shared_from_this()](ErrorCode ec) {
        if (ec) return self->TLSFailed(ec);
        self->Upgrade();
      });
    } else {
      Upgrade();
    }
  }

  void TLSFailed(ErrorCode ec) {
    std::string why = CodeText(ec);
    if (ssl::stream<beast::tcp_stream>* tls = ws_.next_layer().tls()) {
      long verify = SSL_get_verify_result(tls->native_handle());
      if (verify != X509_V_OK) why += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    }
    OpeningFailed(base::Error::New(fmt::format("tls handshake with {}: {}", opening_->target.host, why)));
  }

  void Upgrade() {
    // Status 0 stays when no answer is read.
    response_.result(0u);
    ws_.set_option(bws::stream_base::decorator([headers = opening_->headers](bws::request_type& req) {
      req.erase(bhttp::field::user_agent);
      for (const auto& [name, value] : headers) req.insert(name, value);
    }));
    ws_.async_handshake(response_, opening_->target.host_header, opening_->target.request_uri,
                        [self = shared_from_this()](ErrorCode ec) { self->OnUpgrade(ec); });
  }

  void OnUpgrade(ErrorCode ec) {
    int status = static_cast<int>(response_.result_int());
    if (ec == bws::error::upgrade_declined) {
      std::string body = response_.body().substr(0, kKeptBodyBytes);
      return OpeningFailed(base::Error::New("websocket: bad handshake"), status, std::move(body));
    }
    if (ec) return OpeningFailed(base::Error::New("websocket handshake: " + CodeText(ec)), status);
    opened_ = true;
    // Bounds the close handshake and the TLS shutdown that end a connection.
    ws_.set_option(bws::stream_base::timeout{kCloseHandshakeTimeout, bws::stream_base::none(), false});
    ws_.control_callback([this](bws::frame_type kind, beast::string_view payload) {
      if (kind != bws::frame_type::pong) return;
      WebSocketEvent ev;
      ev.kind = WebSocketEvent::Kind::kPong;
      ev.data = std::string(payload);
      core_->DeliverPong(std::move(ev));
    });
    response_ = {};
    opening_->done.set_value(OpenOutcome{{}, status, {}});
    opening_.reset();
    // From now on a read is always under way, unless the queue is full.
    StartRead();
  }

  // --- Reading.

  void OnRead(ErrorCode ec) {
    reading_ = false;
    if (ec) return ReadEnded(ec);
    WebSocketEvent ev;
    const bool text = ws_.got_text();
    ev.kind = text ? WebSocketEvent::Kind::kText : WebSocketEvent::Kind::kBinary;
    ev.data = beast::buffers_to_string(read_buf_.data());
    read_buf_.consume(read_buf_.size());
    // A large message leaves no large buffer behind.
    if (read_buf_.capacity() > kKeptReadBuffer) read_buf_.shrink_to_fit();
    // The library checks text frame by frame and lets a message through
    // whose last fragment is an empty continuation, with a code point left
    // open that then spoils the next message. So the whole message is
    // checked here, and a bad one ends the connection before anything
    // follows it.
    if (text && !base::utf8::Valid(ev.data)) return FailInvalidText();
    if (core_->handler) {
      if (core_->Handle(std::move(ev))) StartRead();
      return;
    }
    if (core_->DeliverMessage(std::move(ev))) StartRead();
  }

  void InstallHandler(WebSocket::MessageHandler handler) override {
    if (core_->handler || !handler) return;
    core_->handler = std::move(handler);
    for (WebSocketEvent& ev : core_->TakeMessages()) {
      if (!core_->Handle(std::move(ev))) return;
    }
    // Reading had stopped at a full queue: it goes on.
    if (opened_) StartRead();
  }

  static WebSocketEvent InvalidTextEnd() { return EndEvent(WebSocketEnd::kInvalidText, InvalidTextError()); }

  // Fails the connection for a text message that is not UTF-8: the end is
  // reported at once, writes not yet under way fail with it, and the peer
  // is sent a close frame with 1007 before the socket is closed (bounded by
  // the close handshake's time-out).
  void FailInvalidText() {
    core_->SetEnd(InvalidTextEnd());
    if (torn_ || failing_) return;
    failing_ = true;
    base::Error err = core_->EndError().value_or(InvalidTextError());
    for (std::size_t i = writing_ ? 1 : 0; i < queue_.size(); i++) Finish(*queue_[i], err);
    ws_.async_close(bws::close_reason(bws::close_code::bad_payload),
                    [self = shared_from_this()](ErrorCode) { self->Teardown(InvalidTextEnd()); });
  }

  void ReadEnded(ErrorCode ec) {
    if (torn_) return Teardown(EndEvent(WebSocketEnd::kClosed, ClosedError()));
    if (ec == bws::error::closed) {
      int code = ws_.reason().code == bws::close_code::none ? 1005 : static_cast<int>(ws_.reason().code);
      std::string reason(ws_.reason().reason.data(), ws_.reason().reason.size());
      return Teardown(EndEvent(WebSocketEnd::kPeerClosed, base::Error::New(CloseText(code, reason)), code, reason));
    }
    // The library found the text bad on its own; it has sent the 1007.
    if (ec == bws::error::bad_frame_payload) return Teardown(InvalidTextEnd());
    if (ec == bws::error::message_too_big) {
      return Teardown(EndEvent(WebSocketEnd::kTooBig,
                               base::Error::New(fmt::format("websocket: read limit exceeded: message over {} bytes",
                                                            ws_.read_message_max()))));
    }
    if (IsDrop(ec)) {
      std::string why = ec == asio::error::eof || ec == ssl::error::stream_truncated ? "unexpected EOF" : CodeText(ec);
      return Teardown(EndEvent(WebSocketEnd::kDropped, base::Error::New(CloseText(1006, why)), 1006));
    }
    Teardown(EndEvent(WebSocketEnd::kFailed, base::Error::New("websocket read: " + CodeText(ec))));
  }

  // --- Writing.

  void WriteNext() {
    while (!queue_.empty() && queue_.front()->finished) queue_.pop_front();
    if (queue_.empty() || torn_ || failing_) return;
    writing_ = true;
    std::shared_ptr<WriteOp> op = queue_.front();
    auto done = [self = shared_from_this(), op](ErrorCode ec, std::size_t = 0) { self->OnWritten(*op, ec); };
    if (op->kind == WriteOp::Kind::kText) {
      ws_.text(true);
      ws_.async_write(asio::buffer(op->data), done);
    } else {
      ws_.async_ping(bws::ping_data(op->data.data(), op->data.size()), done);
    }
  }

  void OnWritten(WriteOp& op, ErrorCode ec) {
    writing_ = false;
    if (!queue_.empty() && queue_.front().get() == &op) queue_.pop_front();
    if (op.timed_out) {
      Finish(op, WriteTimeoutError());
    } else if (torn_) {
      Finish(op, core_->EndError().value_or(ClosedError()));
    } else if (ec) {
      base::Error err = base::Error::New("websocket write: " + CodeText(ec));
      Finish(op, err);
      Teardown(EndEvent(WebSocketEnd::kFailed, err));
    } else {
      Finish(op, {});
    }
    if (torn_) {
      for (auto& rest : queue_) Finish(*rest, core_->EndError().value_or(ClosedError()));
      queue_.clear();
      return;
    }
    WriteNext();
  }

  void Finish(WriteOp& op, base::Error err) {
    if (op.finished) return;
    op.finished = true;
    if (op.timer) op.timer->cancel();
    if (op.counted != 0) core_->GiveWriteRoom(op.counted);
    op.done.set_value(std::move(err));
  }

  Core* core_;
  std::shared_ptr<ssl::context> tls_;
  bws::stream<Transport, false> ws_;

  std::shared_ptr<Opening> opening_;
  base::Error abort_error_;
  bool opened_ = false;
  std::string connect_request_;
  beast::flat_buffer connect_buf_;
  std::optional<bhttp::response_parser<bhttp::empty_body>> connect_parser_;
  bws::response_type response_;

  beast::flat_buffer read_buf_;
  bool reading_ = false;
  // A text message was not UTF-8: the close frame is on its way.
  bool failing_ = false;

  std::deque<std::shared_ptr<WriteOp>> queue_;
  bool writing_ = false;
  bool torn_ = false;
};

void RunIO(std::shared_ptr<Core> core) {
  for (;;) {
    try {
      core->ioc.run();
      break;
    } catch (const std::exception& e) {
      // A handler threw (an allocation failed): the connection cannot be
      // trusted any more, but the thread must go on until the work is done.
      if (core->session) {
        core->session->Teardown(
            EndEvent(WebSocketEnd::kFailed, base::Error::New(std::string("websocket: internal error: ") + e.what())));
      }
    } catch (...) {
      if (core->session) {
        core->session->Teardown(EndEvent(WebSocketEnd::kFailed, base::Error::New("websocket: internal error")));
      }
    }
  }
  core->thread_done.set_value();
}

// The descriptor in an asio socket of its address family.
base::Result<tcp::socket> AdoptSocket(asio::io_context& ioc, int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int e = errno;
    ::close(fd);
    return base::Error::Errno("websocket: getsockname", e);
  }
  tcp::socket socket(ioc);
  ErrorCode ec;
  socket.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::Error::New("websocket: adopt socket: " + CodeText(ec));
  }
  socket.set_option(tcp::no_delay(true), ec);
  return socket;
}

DialResult DialImpl(const base::Context& ctx, std::string_view url, WebSocketOptions options) {
  DialResult result;
  auto fail = [&](base::Error err) {
    result.error = std::move(err);
    return std::move(result);
  };
  auto target = ParseTarget(url);
  if (!target.ok()) return fail(target.error());
  if (base::Error err = CheckExtraHeaders(options.headers); !err.ok()) return fail(err);
  auto proxy = ParseProxy(options.proxy);
  if (!proxy.ok()) return fail(proxy.error());
  std::shared_ptr<ssl::context> tls;
  if (target->tls) {
    auto made = MakeTLSContext(options.ca_file);
    if (!made.ok()) return fail(made.error());
    tls = *made;
  }
  if (ctx.Done()) return fail(base::Error::Wrap("websocket dial", ctx.Err()));

  base::ScopedContext dial_ctx = base::Context::WithTimeout(ctx, options.handshake_timeout);

  DialFunc dial = options.dial;
  if (!dial) {
    dial = [](const base::Context& c, std::string_view network, std::string_view address) {
      return Dialer{}.Dial(c, network, address);
    };
  }
  const std::string& address = proxy->has_value() ? (*proxy)->authority : target->authority;
  auto conn = dial(dial_ctx, "tcp", address);
  if (!conn.ok()) return fail(proxy->has_value() ? base::Error::Wrap("proxy", conn.error()) : conn.error());
  if (!conn->valid()) return fail(base::Error::New("websocket: the dial function gave no connection"));

  auto core = std::make_shared<Core>();
  core->write_timeout = options.write_timeout;
  core->max_queued_bytes = std::max<std::size_t>(options.read_limit, 1);
  core->max_queued_writes = options.max_queued_writes;
  auto socket = AdoptSocket(core->ioc, conn->Release());
  if (!socket.ok()) return fail(socket.error());
  core->session = std::make_shared<Session>(core.get(), std::move(*socket), tls, options);
  // The WebSocket owns the thread: destroying it joins.
  auto socket_owner = std::make_unique<WebSocket>(core);
  try {
    core->thread = std::thread(RunIO, core);
  } catch (const std::system_error& e) {
    return fail(base::Error::New(std::string("websocket: start I/O thread: ") + e.what()));
  }

  auto opening = std::make_shared<Opening>();
  opening->target = *target;
  opening->proxy = *proxy;
  opening->headers = std::move(options.headers);
  std::future<OpenOutcome> outcome_future = opening->done.get_future();
  core->Post([opening](SessionBase& s) { s.Open(opening); });

  const std::chrono::milliseconds timeout = options.handshake_timeout;
  base::Context::Registration on_done = dial_ctx.OnDone([core_ptr = core.get(), ctx, timeout] {
    base::Error why =
        ctx.Done()
            ? base::Error::Wrap("websocket dial", ctx.Err())
            : base::Error::New(fmt::format("websocket: opening timed out after {}", base::DurationString(timeout)));
    core_ptr->Post([why](SessionBase& s) { s.AbortOpening(why); });
  });
  auto bound = SteadyClock::now() + timeout + kWaitSlack;
  if (outcome_future.wait_until(bound) != std::future_status::ready) {
    on_done.Reset();
    return fail(base::Error::New("websocket: opening did not finish"));
  }
  on_done.Reset();
  OpenOutcome outcome = outcome_future.get();
  result.status = outcome.status;
  if (!outcome.error.ok()) {
    result.body = std::move(outcome.body);
    return fail(outcome.error);
  }
  result.socket = std::move(socket_owner);
  return result;
}

}  // namespace

DialResult DialWebSocket(const base::Context& ctx, std::string_view url, WebSocketOptions options) {
  try {
    return DialImpl(ctx, url, std::move(options));
  } catch (const std::exception& e) {
    DialResult r;
    r.error = base::Error::New(std::string("websocket dial: ") + e.what());
    return r;
  }
}

WebSocket::WebSocket(std::shared_ptr<Core> core) : core_(std::move(core)) {}

WebSocket::~WebSocket() {
  if (!core_) return;
  Close();
  // The session goes on the I/O thread; its handlers still hold it until
  // they have run with the abort.
  core_->Post([core = core_.get()](SessionBase&) { core->session.reset(); });
  core_->work.reset();
  if (!core_->thread.joinable()) return;
  // Detached where it cannot be joined: on the I/O thread itself (a handler
  // let go of the socket), or when a handler still runs after the bound (it
  // may wait for the caller). The thread holds the core, all it uses, and
  // ends once its last handler has returned.
  if (core_->thread.get_id() == std::this_thread::get_id()) {
    core_->thread.detach();
    return;
  }
  std::future<void> done = core_->thread_done.get_future();
  if (done.wait_for(kJoinBound) == std::future_status::ready) {
    core_->thread.join();
  } else {
    core_->thread.detach();
  }
}

WebSocketEvent WebSocket::Read() {
  Core& c = *core_;
  base::MutexLock lock(c.mu);
  for (;;) {
    if (!c.events.empty()) return c.TakeEvent();
    if (c.end.has_value()) {
      WebSocketEvent end = *c.end;
      lock.Unlock();
      c.StopHandler();
      return end;
    }
    c.cv.Wait(lock);
  }
}

namespace {

// Makes a write and posts it to the I/O thread; with `wait`, waits for its
// outcome, else returns once it is queued.
base::Error SubmitWriteUnguarded(Core& c, WriteOp::Kind kind, std::string data, std::chrono::milliseconds timeout,
                                 bool wait) {
  if (auto err = c.EndError()) return *err;
  if (kind == WriteOp::Kind::kPing && data.size() > kMaxPingPayload) {
    return base::Error::New(fmt::format("websocket: ping payload of {} bytes is over 125", data.size()));
  }
  auto op = std::make_shared<WriteOp>();
  op->kind = kind;
  op->deadline = SteadyClock::now() + (timeout.count() > 0 ? timeout : c.write_timeout);
  if (!wait) {
    // Counted even when empty, so that the room is always given back.
    const std::size_t n = std::max<std::size_t>(data.size(), 1);
    if (auto err = c.TakeWriteRoom(n)) return *err;
    op->counted = n;
    op->data = std::move(data);
    c.Post([op = std::move(op)](SessionBase& s) { s.Submit(op); });
    return {};
  }
  op->data = std::move(data);
  std::future<base::Error> done = op->done.get_future();
  c.Post([op](SessionBase& s) { s.Submit(op); });
  if (done.wait_until(op->deadline + kWaitSlack) != std::future_status::ready) return WriteTimeoutError();
  return done.get();
}

base::Error SubmitWrite(Core& c, WriteOp::Kind kind, std::string data, std::chrono::milliseconds timeout, bool wait) {
  try {
    return SubmitWriteUnguarded(c, kind, std::move(data), timeout, wait);
  } catch (const std::exception& e) {
    return base::Error::New(std::string(kind == WriteOp::Kind::kPing ? "websocket ping: " : "websocket write: ") +
                            e.what());
  }
}

}  // namespace

base::Error WebSocket::WriteText(std::string message, std::chrono::milliseconds timeout) {
  return SubmitWrite(*core_, WriteOp::Kind::kText, std::move(message), timeout, true);
}

base::Error WebSocket::QueueText(std::string message, std::chrono::milliseconds timeout) {
  return SubmitWrite(*core_, WriteOp::Kind::kText, std::move(message), timeout, false);
}

base::Error WebSocket::Ping(std::string payload, std::chrono::milliseconds timeout) {
  return SubmitWrite(*core_, WriteOp::Kind::kPing, std::move(payload), timeout, true);
}

base::Error WebSocket::QueuePing(std::string payload, std::chrono::milliseconds timeout) {
  return SubmitWrite(*core_, WriteOp::Kind::kPing, std::move(payload), timeout, false);
}

void WebSocket::SetMessageHandler(MessageHandler handler) {
  auto installed = std::make_shared<std::promise<void>>();
  std::future<void> done = installed->get_future();
  core_->Post([handler = std::move(handler), installed](SessionBase& s) mutable {
    s.InstallHandler(std::move(handler));
    installed->set_value();
  });
  // The I/O thread runs it promptly unless it is gone; then nothing more
  // is read anyway.
  (void)done.wait_for(kWaitSlack);
}

void WebSocket::Close() {
  Core& c = *core_;
  {
    base::MutexLock lock(c.mu);
    if (!c.end.has_value()) {
      c.end = EndEvent(WebSocketEnd::kClosed, ClosedError());
      c.events.clear();
      c.queued_pongs = 0;
      c.queued_bytes = 0;
    }
    c.cv.NotifyAll();
    if (c.close_posted) return;
    c.close_posted = true;
  }
  c.Post([](SessionBase& s) { s.Teardown(EndEvent(WebSocketEnd::kClosed, ClosedError())); });
}

}  // namespace kelvor::http
