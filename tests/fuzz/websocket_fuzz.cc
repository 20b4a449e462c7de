// The WebSocket client reading what a gateway sends: a loopback server in
// this target answers the opening handshake (RFC 6455 4.2.2) and then
// writes the input as raw bytes, unmasked, before it ends its side.
//
// A second reading of the same bytes, written here from RFC 6455 sections
// 5.2 to 5.6 and 8.1, says which messages a client must deliver: the
// complete text and binary messages before the first violation (reserved
// bits or opcodes, a masked frame, a fragmented or over-long control frame,
// a continuation out of place, a length not in its shortest form, a message
// over the read limit, text that is not UTF-8 as a whole, checked here by
// the table of well-formed sequences of RFC 3629) or the first close frame.
// The client must deliver exactly those, in order, and end as that reading
// says: a drop at the end of the bytes, the peer's close with its code, or
// a failure; invalid text ends the connection with a close frame of code
// 1007 sent back, a message over the limit with 1009.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "fuzz_util.h"
#include "http/websocket.h"

namespace {

namespace http = kelvor::http;
namespace base = kelvor::base;
using kelvor::fuzz::Show;
using Kind = http::WebSocketEvent::Kind;

constexpr std::string_view kTag = "websocket-frames";
constexpr size_t kReadLimit = 1024;
constexpr int kPollMs = 5000;

// --- The second reading.

// RFC 3629 section 4 (the well-formed byte sequences).
bool WellFormedUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0x100; };
    const unsigned c = b(0);
    auto in = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
    size_t n = 0;
    if (c <= 0x7F) {
      n = 1;
    } else if (in(c, 0xC2, 0xDF) && in(b(1), 0x80, 0xBF)) {
      n = 2;
    } else if (c == 0xE0 && in(b(1), 0xA0, 0xBF) && in(b(2), 0x80, 0xBF)) {
      n = 3;
    } else if ((in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) && in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF)) {
      n = 3;
    } else if (c == 0xED && in(b(1), 0x80, 0x9F) && in(b(2), 0x80, 0xBF)) {
      n = 3;
    } else if (c == 0xF0 && in(b(1), 0x90, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF)) {
      n = 4;
    } else if (in(c, 0xF1, 0xF3) && in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF)) {
      n = 4;
    } else if (c == 0xF4 && in(b(1), 0x80, 0x8F) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF)) {
      n = 4;
    } else {
      return false;
    }
    i += n;
  }
  return true;
}

struct Expected {
  std::vector<std::pair<Kind, std::string>> messages;
  enum class End { kEOF, kClose, kProtocol, kInvalidText, kTooBig } end = End::kEOF;
  bool text_in_progress = false;  // a text message was open when the bytes or the reading stopped
  bool at_boundary = false;       // the bytes ended between frames, nothing open
  int close_code = 0;             // of a close frame; 1005 without a code
  bool close_judged = false;      // its code and reason are ones RFC 6455 allows beyond doubt
};

uint64_t BigEndian(std::string_view s, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

Expected Read(std::string_view in) {
  Expected e;
  size_t at = 0;
  bool open = false, text = false;
  std::string message;
  for (;;) {
    e.text_in_progress = open && text;
    if (in.size() - at < 2) {
      e.at_boundary = at == in.size() && !open;
      return e;
    }
    const auto b0 = static_cast<uint8_t>(in[at]), b1 = static_cast<uint8_t>(in[at + 1]);
    const bool fin = b0 & 0x80, masked = b1 & 0x80;
    const int rsv = (b0 >> 4) & 7, op = b0 & 0x0F, len7 = b1 & 0x7F;
    const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const size_t head = 2 + ext + (masked ? 4 : 0);
    if (in.size() - at < head) return e;  // the header is not complete
    const bool control = op >= 8;
    if (rsv != 0 || (op >= 3 && op <= 7) || op >= 11 || masked || (control && (!fin || len7 > 125)) ||
        (op == 0 && !open) || ((op == 1 || op == 2) && open)) {
      e.end = Expected::End::kProtocol;
      return e;
    }
    uint64_t len = static_cast<uint64_t>(len7);
    if (ext == 2) {
      len = BigEndian(in, at + 2, 2);
      if (len < 126) e.end = Expected::End::kProtocol;
    } else if (ext == 8) {
      len = BigEndian(in, at + 2, 8);
      if (len < 65536 || (len >> 63) != 0) e.end = Expected::End::kProtocol;
    }
    if (e.end == Expected::End::kProtocol) return e;
    if (!control && len > kReadLimit - (op == 0 ? message.size() : 0)) {
      e.end = Expected::End::kTooBig;
      e.text_in_progress = op == 0 ? text : op == 1;
      return e;
    }
    if (in.size() - at - head < len) {  // the payload is not complete; what came of it may be judged
      if (!control) e.text_in_progress = op == 0 ? text : op == 1;
      return e;
    }
    const std::string_view payload = in.substr(at + head, len);
    at += head + len;
    if (op == 8) {
      e.end = Expected::End::kClose;
      if (len == 1) {
        e.end = Expected::End::kProtocol;
        return e;
      }
      e.close_code = len == 0 ? 1005 : static_cast<int>(BigEndian(payload, 0, 2));
      const int c = e.close_code;
      // 1005 stands for "no code" and is never sent in a frame.
      const bool known = len == 0 || (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1011) || (c >= 3000 && c <= 4999);
      e.close_judged = known && WellFormedUTF8(payload.substr(len == 0 ? 0 : 2));
      return e;
    }
    if (control) continue;  // ping or pong
    if (op != 0) {
      open = true;
      text = op == 1;
      message.clear();
    }
    message.append(payload);
    if (!fin) continue;
    open = false;
    if (text && !WellFormedUTF8(message)) {
      e.end = Expected::End::kInvalidText;
      e.text_in_progress = true;
      return e;
    }
    e.messages.emplace_back(text ? Kind::kText : Kind::kBinary, message);
  }
}

// The code of the first close frame among the client's (masked) frames; 0
// when there is none.
int FirstCloseCode(std::string_view in) {
  size_t at = 0;
  while (in.size() - at >= 2) {
    const int op = static_cast<uint8_t>(in[at]) & 0x0F, len7 = static_cast<uint8_t>(in[at + 1]) & 0x7F;
    const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    if (in.size() - at < 2 + ext + 4) return 0;
    const uint64_t len = ext == 0 ? static_cast<uint64_t>(len7) : BigEndian(in, at + 2, ext);
    const size_t key = at + 2 + ext;
    if (in.size() - key - 4 < len) return 0;
    if (op == 8) {
      if (len < 2) return 1005;
      const auto m0 = static_cast<uint8_t>(in[key + 4] ^ in[key]), m1 = static_cast<uint8_t>(in[key + 5] ^ in[key + 1]);
      return (m0 << 8) | m1;
    }
    at = key + 4 + len;
  }
  return 0;
}

// --- The loopback server.

int Listener(int* port) {
  static int fd = -1, bound_port = 0;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    bound_port = ntohs(a.sin_port);
  }
  *port = bound_port;
  return fd;
}

// Whether fd becomes readable within `ms`; libFuzzer's timer signal does
// not cut the wait short.
bool Readable(int fd, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (rc >= 0 || errno != EINTR) return rc > 0;
  }
}

// read(2), again after a signal.
ssize_t ReadSome(int fd, char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

std::string AcceptKey(std::string_view key) {
  const std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(in.data(), in.size(), digest, &n, EVP_sha1(), nullptr) != 1) std::abort();
  return base::Base64StdEncode(std::string_view(reinterpret_cast<char*>(digest), n));
}

// Serves one connection: the 101 answer, then `frames`, then the end of
// its side; collects what the client sends until it closes.
void Serve(int listener, std::string_view frames, std::string* from_client) {
  if (!Readable(listener, kPollMs)) return;
  int fd;
  do {
    fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && Readable(fd, kPollMs)) {
    const ssize_t n = ReadSome(fd, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  const size_t end = head.find("\r\n\r\n");
  std::string key;
  for (size_t at = 0; end != std::string::npos && at < end;) {
    const size_t nl = head.find("\r\n", at);
    std::string line = head.substr(at, nl - at);
    for (char& c : line) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (line.starts_with("sec-websocket-key:")) key = head.substr(at + 18, nl - at - 18);
    at = nl + 2;
  }
  while (!key.empty() && key.front() == ' ') key.erase(0, 1);
  if (end != std::string::npos) {
    *from_client = head.substr(end + 4);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        AcceptKey(key) + "\r\n\r\n" + std::string(frames);
    for (std::string_view rest = answer; !rest.empty();) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    while (Readable(fd, kPollMs)) {
      const ssize_t n = ReadSome(fd, buf, sizeof buf);
      if (n <= 0) break;
      from_client->append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view frames = kelvor::fuzz::AsText(data, size);
  int port = 0;
  const int listener = Listener(&port);
  std::string from_client;
  std::thread server([&] { Serve(listener, frames, &from_client); });

  http::WebSocketOptions opts;
  opts.read_limit = kReadLimit;
  opts.handshake_timeout = std::chrono::milliseconds(kPollMs);
  http::DialResult dialled =
      http::DialWebSocket(base::Context::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/", opts);
  if (!dialled.socket) {
    server.join();
    FUZZ_CHECK(false, kTag, "the opening failed: " + dialled.error.text());
    return 0;
  }
  std::vector<std::pair<Kind, std::string>> got;
  http::WebSocketEvent end;
  for (;;) {
    http::WebSocketEvent ev = dialled.socket->Read();
    if (ev.kind == Kind::kEnd) {
      end = std::move(ev);
      break;
    }
    if (ev.kind != Kind::kPong) got.emplace_back(ev.kind, std::move(ev.data));
  }
  const http::WebSocketEvent again = dialled.socket->Read();
  const base::Error write = dialled.socket->WriteText("late");
  dialled.socket.reset();  // closes and joins the I/O thread
  server.join();

  const Expected want = Read(frames);
  FUZZ_CHECK(got == want.messages, kTag,
             "delivered " + std::to_string(got.size()) + " messages, want " + std::to_string(want.messages.size()) +
                 " from " + Show(frames));
  FUZZ_CHECK(again.kind == Kind::kEnd && again.error.text() == end.error.text(), kTag, "the end does not stay");
  FUZZ_CHECK(write.text() == end.error.text(), kTag, "a write after the end: " + write.text());

  using End = Expected::End;
  using WSEnd = http::WebSocketEnd;
  const WSEnd e = end.end;
  const std::string what = end.error.text() + " for " + Show(frames);
  switch (want.end) {
    case End::kEOF:
      FUZZ_CHECK(e == WSEnd::kDropped || (e == WSEnd::kInvalidText && want.text_in_progress && !want.at_boundary), kTag,
                 "the bytes ended, yet: " + what);
      if (want.at_boundary) FUZZ_CHECK(e == WSEnd::kDropped && end.close_code == 1006, kTag, "not a drop: " + what);
      break;
    case End::kClose:
      if (want.close_judged) {
        FUZZ_CHECK(e == WSEnd::kPeerClosed && end.close_code == want.close_code, kTag,
                   "the peer's close " + std::to_string(want.close_code) + " ended as: " + what);
      }
      break;
    case End::kProtocol:
      FUZZ_CHECK(e == WSEnd::kFailed || e == WSEnd::kTooBig || e == WSEnd::kInvalidText, kTag,
                 "a protocol violation ended as: " + what);
      break;
    case End::kInvalidText:
      FUZZ_CHECK(e == WSEnd::kInvalidText, kTag, "invalid text ended as: " + what);
      break;
    case End::kTooBig:
      FUZZ_CHECK(e == WSEnd::kTooBig || (e == WSEnd::kInvalidText && want.text_in_progress), kTag,
                 "a message over the limit ended as: " + what);
      break;
  }
  if (e == WSEnd::kInvalidText) {
    FUZZ_CHECK(FirstCloseCode(from_client) == 1007, kTag, "invalid text not closed with 1007: " + Show(from_client));
  }
  return 0;
}
