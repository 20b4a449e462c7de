// A WebSocket client connection (RFC 6455) for the gateway tunnel. DialWebSocket
// opens ws:// or wss:// URLs with extra request headers, over a TCP connection
// made by a replaceable dial function, optionally through an HTTP proxy
// (CONNECT), with server name indication and host-name verification on wss,
// one deadline for the whole opening, a read limit and compression off.
// Every text message is checked as a whole: one that is not UTF-8 is never
// delivered and fails the connection with close code 1007 (RFC 6455 8.1).
//
// Each connection has one I/O thread that alone touches the socket; writes,
// pings and closes are posted to it, writes queue in call order and each
// write carries its own deadline, past which the connection is closed. A
// write either waits for its outcome or is only queued (bounded in bytes). The
// I/O thread reads on its own from the opening on, so that pongs and the
// peer's close are seen at once, into a bounded queue that Read takes from:
// at 64 messages or the read limit's bytes it stops reading until Read has
// made room, and the peer's sending waits meanwhile.
// Messages may instead go to a handler on the I/O thread itself
// (SetMessageHandler), which spares the hand-off to a reading thread.
// Every method of WebSocket is safe for concurrent use from any thread;
// Close may be called at any time, also while another thread is blocked in
// Read or a write, and more than once. The destructor closes the connection
// and waits, bounded, for the I/O thread to finish. No exception leaves this
// interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/dial.h"
#include "http/headers.h"

namespace kelvor::http {

struct WebSocketOptions {
  // Sent with the upgrade request, in order, after the handshake's own
  // headers (a name given here replaces one of those).
  HeaderList headers;
  // Makes the TCP connection, to the target or to the proxy, under a context
  // that ends at the opening's deadline. Empty: a plain Dialer.
  DialFunc dial;
  // "http://[user[:password]@]host[:port]": the connection goes through this
  // proxy by CONNECT, with basic proxy credentials when the URL holds some.
  // Empty: direct. Choosing it (the environment's rules, wss counting as
  // https) is the caller's part.
  std::string proxy;
  // A PEM file of further certificate authorities trusted for wss, besides
  // the system's.
  std::string ca_file;
  // One deadline for dial, CONNECT, TLS handshake and upgrade.
  std::chrono::milliseconds handshake_timeout{15000};
  // Deadline of a write when the call gives none.
  std::chrono::milliseconds write_timeout{10000};
  // Largest message accepted; a larger one ends the connection.
  std::size_t read_limit = 4 << 20;
  // Outgoing messages go out in frames of at most this many bytes.
  std::size_t write_buffer = 64 << 10;
  // Bytes that writes queued without waiting (QueueText, QueuePing) may
  // hold before they are written; one message alone may always go.
  std::size_t max_queued_writes = 16 << 20;
};

// How a connection ended.
enum class WebSocketEnd {
  kPeerClosed,    // the peer sent a close frame
  kDropped,       // the connection broke off without a close frame
  kTooBig,        // the peer sent a message over the read limit
  kInvalidText,   // the peer sent a text message that is not UTF-8 (closed with 1007)
  kClosed,        // Close was called here (or the object destroyed)
  kWriteTimeout,  // a write missed its deadline, so the connection was closed
  kFailed,        // any other failure of the connection
};

struct WebSocketEvent {
  enum class Kind { kText, kBinary, kPong, kEnd };
  Kind kind = Kind::kEnd;
  // A message's payload, or the application data of a pong.
  std::string data;

  // Only for kEnd:
  WebSocketEnd end = WebSocketEnd::kFailed;
  // The code of the peer's close frame (1005 when it carried none), 1006
  // when the connection dropped without one, 0 otherwise.
  int close_code = 0;
  std::string close_reason;
  // Why the connection ended, as text: "websocket: close 1001 (going away):
  // restart", "websocket: close 1006 (abnormal closure): unexpected EOF",
  // "websocket: read limit exceeded: message over 4194304 bytes",
  // "websocket: invalid UTF-8 in text message",
  // "websocket: use of closed connection", "websocket: write deadline
  // exceeded; connection closed", "websocket read: <cause>".
  base::Error error;
};

class WebSocket;

struct DialResult {
  // The open connection; null when the dial failed.
  std::unique_ptr<WebSocket> socket;
  // Why the dial failed; no error on success.
  base::Error error;
  // The HTTP status of the server's answer to the upgrade (101 on success),
  // 0 when no answer came.
  int status = 0;
  // The body of a refused upgrade, at most 4096 bytes.
  std::string body;
};

// Opens a connection to `url` (ws:// or wss://, no user information) within
// the context and options.handshake_timeout. Fails with "parse websocket URL
// %q: ...", "websocket: unsupported URL scheme %q", "websocket: the URL must
// not carry user information", the header check's text, "websocket: header
// %s is written by the handshake", "websocket: parse
// proxy URL: ...", "websocket: unsupported proxy scheme %q", "websocket:
// load CA file %s: ...", the dial function's error (after "proxy: " when it
// dialled the proxy), "proxy CONNECT %s: HTTP %d %s", "tls handshake with
// %s: ...", "websocket: bad handshake" (status and body set),
// "websocket handshake: ...", "websocket: opening timed out after %s", or
// the context's error after "websocket dial: ".
DialResult DialWebSocket(const base::Context& ctx, std::string_view url, WebSocketOptions options);

class WebSocket {
 public:
  // Made by DialWebSocket; the core is private to the implementation.
  struct Core;
  explicit WebSocket(std::shared_ptr<Core> core);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Blocks for the next event: a text or binary message, a pong, or the end
  // of the connection. Once the end has come, every later call returns it
  // again at once. There is no read deadline; Close ends a blocked Read.
  WebSocketEvent Read();

  // Sends one text message, waiting until it is written or fails. `timeout`
  // (zero: the option's write_timeout) counts from the call; when it passes
  // the connection is closed and "websocket write: i/o timeout" returned.
  // After the end of the connection, fails with the end's error.
  base::Error WriteText(std::string message, std::chrono::milliseconds timeout = {});
  // Sends a ping control frame with `payload` (at most 125 bytes), like
  // WriteText.
  base::Error Ping(std::string payload = {}, std::chrono::milliseconds timeout = {});

  // Queues one text message and returns without waiting for it to be
  // written: it goes out in order with every other write, under the same
  // deadline as WriteText's (counted from this call), and a write that
  // fails or misses its deadline ends the connection, which Read then
  // reports. Fails at once, queuing nothing, after the end of the
  // connection (with the end's error) or when the writes queued this way
  // and not yet written would hold more than the option's
  // max_queued_writes bytes ("websocket: write queue full").
  base::Error QueueText(std::string message, std::chrono::milliseconds timeout = {});
  // Queues a ping control frame like QueueText; the payload is checked as
  // Ping checks it.
  base::Error QueuePing(std::string payload = {}, std::chrono::milliseconds timeout = {});

  // From now on text and binary messages go to `handler`, called on the I/O
  // thread in the order they came, instead of to Read; those already
  // queued for Read go to it first. Pongs and the end still come through
  // Read. The handler must return at once: while it runs, the connection
  // neither reads nor writes, so it must never wait for a write of this
  // connection (WriteText, Ping) nor call SetMessageHandler; QueueText,
  // QueuePing and Close are fine. Returns once the handler is in place (or,
  // bounded, when the I/O thread does not answer). Not from the handler.
  using MessageHandler = std::function<void(WebSocketEvent)>;
  void SetMessageHandler(MessageHandler handler);

  // Closes the connection without a close handshake: a blocked Read returns
  // the end (kClosed) at once, queued and running writes fail.
  void Close();

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kelvor::http
