// Dialling TCP connections: an owned connected socket (Conn), a connect to
// one endpoint, and a Dialer that resolves a "host:port" address and
// connects to its addresses in the resolver's order. A dial function with
// Go's shape (context, network, address) is what an exchange and the
// WebSocket client accept as their dial hook. Every wait ends when the
// context does. Safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/ipaddr.h"
#include "http/resolver.h"

namespace kelvor::http {

// A connected stream socket, closed when destroyed. Move-only. The
// descriptor is close-on-exec and in blocking mode.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int Release();

 private:
  int fd_ = -1;
};

// A dial hook: network "tcp", "tcp4" or "tcp6", address "host:port" (IPv6
// hosts in brackets). Returns a connected socket or the reason there is none.
using DialFunc =
    std::function<base::Result<Conn>(const base::Context& ctx, std::string_view network, std::string_view address)>;

// Connects to `ep` within `timeout` and the context, with TCP keep-alive
// probes every `keep_alive` (none when zero). Fails with "dial tcp <ep>:
// connect: <errno text>", "dial tcp <ep>: i/o timeout", or the context's
// error after "dial tcp <ep>: ".
base::Result<Conn> ConnectTCP(const base::Context& ctx, const Endpoint& ep, std::chrono::milliseconds timeout,
                              std::chrono::seconds keep_alive);

// A plain dialer. "tcp4" and "tcp6" keep only the addresses of their family;
// "tcp" tries every address. Each address gets the whole `timeout`; the
// first connection made is used, and when all fail the last error is
// returned.
struct Dialer {
  std::chrono::milliseconds timeout{30000};
  std::chrono::seconds keep_alive{30};
  Resolver resolve;  // empty: SystemResolve

  // Fails with the texts of ConnectTCP, "dial <network>: unknown network
  // <network>", "dial <network>: address ...: missing port in address" (and
  // the other SplitHostPort texts), "dial <network>: lookup <host>: ...", or
  // "dial <network>: address <host>: no suitable address found".
  base::Result<Conn> Dial(const base::Context& ctx, std::string_view network, std::string_view address) const;
};

}  // namespace kelvor::http
