/*
 * Opens TCP connections bounded by both a time-out and a context. Dialer::Dial checks the network
 * and port, resolves the host unless it is an IP literal, keeps the addresses of the wanted family
 * and hands each in turn to ConnectTCP. ConnectTCP starts a non-blocking connect, waits in
 * WaitWritable, reads the outcome from SO_ERROR, and returns the socket in blocking mode inside a
 * Conn, which closes it unless Released.
 */
#include "http/dial.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/eintr.h"
#include "http/hostport.h"

namespace kelvor::http {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

void SetKeepAlive(int fd, std::chrono::seconds every) {
  // Zero or negative leaves keep-alive off. Otherwise the same number of seconds is both the idle
  // time and the gap between probes; setsockopt failures are ignored.
  if (every.count() <= 0) return;
  int on = 1;
  int secs = static_cast<int>(every.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Waits until `fd` is writable (0), the deadline passes (ETIMEDOUT) or the
// context ends (ECANCELED); another errno when waiting itself failed.
int WaitWritable(const base::Context& ctx, int fd, SteadyClock::time_point deadline) {
  // The eventfd lets the context's end wake poll at once. It is non-blocking, so the callback's
  // write never stalls.
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return errno;
  int result = 0;
  {
    auto reg = ctx.OnDone([wake_fd] {
      uint64_t one = 1;
      (void)!write(wake_fd, &one, sizeof one);  // fails only with a wake already pending
    });
    for (;;) {
      if (ctx.Done()) {
        result = ECANCELED;
        break;
      }
      auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) {
        result = ETIMEDOUT;
        break;
      }
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
      // Each wait is capped at 60 s so that a far deadline still fits poll's int; the loop then
      // measures the time left again.
      int n = poll(p, 2, static_cast<int>(std::min<int64_t>(left, 60000)));
      if (base::InterruptedBySignal(n)) continue;  // the context and the clock looked at again
      if (n < 0) {
        result = errno;
        break;
      }
      // Any event on the socket ends the wait, errors and hang-ups included, and the caller learns
      // which from SO_ERROR. A wake from the eventfd alone loops back to ctx.Done().
      if (n > 0 && p[0].revents != 0) break;
    }
  }
  close(wake_fd);
  return result;
}

}  // namespace

Conn::Conn(Conn&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Self-assignment does nothing. Otherwise the descriptor held is closed before taking the other's,
// and the other is left at -1.
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Conn::~Conn() {
  if (fd_ >= 0) close(fd_);
}

int Conn::Release() { return std::exchange(fd_, -1); }

base::Result<Conn> ConnectTCP(const base::Context& ctx, const Endpoint& ep, milliseconds timeout,
                              std::chrono::seconds keep_alive) {
  std::string op = fmt::format("dial tcp {}", ep.String());
  if (ctx.Done()) return base::Error::Wrap(op, ctx.Err());
  sockaddr_storage ss;
  socklen_t len = ep.ToSockaddr(&ss);
  Conn conn(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!conn.valid()) return base::Error::Wrap(op, base::Error::Errno("socket", errno));
  SetKeepAlive(conn.fd(), keep_alive);

  auto deadline = SteadyClock::now() + timeout;
  // The earlier deadline wins: a 30000 ms time-out under a context due in 5 s waits at most 5 s.
  if (auto ctx_deadline = ctx.Deadline(); ctx_deadline && *ctx_deadline < deadline) deadline = *ctx_deadline;
  const int rc = base::RetryOnEintr([&] { return connect(conn.fd(), reinterpret_cast<const sockaddr*>(&ss), len); });
  if (rc != 0 && errno != EINPROGRESS) return base::Error::Wrap(op, base::Error::Errno("connect", errno));
  if (rc != 0) {
    if (int waited = WaitWritable(ctx, conn.fd(), deadline); waited != 0) {
      // The context is checked first, so an ended context reports its own error instead of an i/o
      // timeout.
      if (ctx.Done()) return base::Error::Wrap(op, ctx.Err());
      if (waited == ETIMEDOUT) return base::Error::New(op + ": i/o timeout");
      return base::Error::Wrap(op, base::Error::Errno("poll", waited));
    }
    int soerr = 0;
    socklen_t soerr_len = sizeof soerr;
    // Writability only says the attempt is over; SO_ERROR says whether it connected.
    if (getsockopt(conn.fd(), SOL_SOCKET, SO_ERROR, &soerr, &soerr_len) != 0) soerr = errno;
    if (soerr != 0) return base::Error::Wrap(op, base::Error::Errno("connect", soerr));
  }
  int flags = fcntl(conn.fd(), F_GETFL);
  if (flags >= 0) fcntl(conn.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return conn;
}

base::Result<Conn> Dialer::Dial(const base::Context& ctx, std::string_view network, std::string_view address) const {
  std::string op = fmt::format("dial {}", network);
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::Error::New(fmt::format("{}: unknown network {}", op, network));
  }
  std::string host, port_text;
  if (base::Error err = SplitHostPort(address, &host, &port_text); !err.ok()) return base::Error::Wrap(op, err);
  int port = -1;
  // At most five digits keeps stoi from overflowing. "99999" still parses and then fails the range
  // check, while an empty or signed port stays -1.
  if (!port_text.empty() && port_text.size() <= 5 && port_text.find_first_not_of("0123456789") == std::string::npos) {
    port = std::stoi(port_text);
  }
  if (port < 0 || port > 65535) return base::Error::New(fmt::format("{}: address {}: invalid port", op, address));

  std::vector<IPAddr> addrs;
  if (auto ip = IPAddr::Parse(host)) {
    addrs.push_back(*ip);
  } else {
    auto found = resolve ? resolve(ctx, host) : SystemResolve(ctx, host);
    if (!found.ok()) return base::Error::Wrap(op, found.error());
    addrs = std::move(found).value();
  }
  // "tcp" keeps every address; "tcp4" drops all but IPv4, and "tcp6" drops IPv4.
  std::erase_if(addrs,
                [&](const IPAddr& a) { return (network == "tcp4" && !a.Is4()) || (network == "tcp6" && a.Is4()); });
  if (addrs.empty()) return base::Error::New(fmt::format("{}: address {}: no suitable address found", op, host));

  base::Error last;
  for (const IPAddr& a : addrs) {
    auto conn = ConnectTCP(ctx, Endpoint{a, static_cast<uint16_t>(port)}, timeout, keep_alive);
    if (conn.ok()) return conn;
    last = conn.error();
    // An ended context skips the remaining addresses. The list is non-empty, so at least one
    // attempt has set `last`.
    if (ctx.Done()) break;
  }
  return last;
}

}  // namespace kelvor::http
