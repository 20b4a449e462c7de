#include "localtools/net/transfer.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/text.h"
#include "http/exchange.h"
#include "http/hostport.h"
#include "localtools/net/blocklist.h"
#include "localtools/net/target.h"

namespace kelvor::localtools::net {

namespace {

constexpr std::chrono::seconds kKeepAlive{30};
constexpr std::chrono::milliseconds kTLSHandshakeTimeout{10000};
constexpr size_t kMaxIdleConns = 32;
constexpr size_t kMaxIdleConnsPerHost = 8;
constexpr std::chrono::seconds kIdleConnTimeout{30};

// The fence's dial hook. The target's host is dialled only at its vetted
// addresses; any other host (the proxy) is resolved and vetted here, and
// what is connected is exactly what was vetted. Each address is checked
// against the block list once more right before it is connected.
base::Result<http::Conn> FenceDial(const base::Context& ctx, const HopRequest& req, std::string_view address) {
  std::string host, port_text;
  if (base::Error err = http::SplitHostPort(address, &host, &port_text); !err.ok()) {
    return base::Error::Wrap(fmt::format("invalid target address {}", base::Quote(address)), err);
  }
  uint16_t port = static_cast<uint16_t>(std::stoul(port_text));
  if (isBlockedMetadataHost(host)) {
    return base::Error::New(fmt::format("blocked cloud metadata hostname {}", base::Quote(host)));
  }
  bool is_target = host == req.url.host() && port == req.url.port();
  std::vector<http::IPAddr> addrs;
  if (auto ip = http::IPAddr::Parse(host)) {
    addrs.push_back(*ip);
  } else if (is_target) {
    addrs = req.target_addrs;
  } else {
    auto vetted = VetDialHost(ctx, host, req.block_private, req.resolve ? req.resolve : http::SystemResolve);
    if (!vetted.ok()) return vetted.error();
    addrs = std::move(vetted).value();
  }
  const std::vector<http::IPAddr>& allowed = is_target ? req.target_addrs : addrs;

  base::Error last = base::Error::New(fmt::format("no IP addresses resolved for {}", base::Quote(host)));
  for (const http::IPAddr& a : addrs) {
    http::Endpoint ep{a, port};
    if (isBlockedFetchIP(a, req.block_private)) return base::Error::New(BlockedIPMessage(a));
    if (std::find(allowed.begin(), allowed.end(), a) == allowed.end()) {
      return base::Error::New(fmt::format("refusing to dial unvetted address {}", ep.String()));
    }
    http::Endpoint to = ep;
    if (req.dial_override) {
      if (auto mapped = req.dial_override(ep)) to = *mapped;
    }
    auto conn = http::ConnectTCP(ctx, to, kFetchConnectTimeout, kKeepAlive);
    if (conn.ok()) return conn;
    last = conn.error();
    if (ctx.Done()) break;
  }
  return last;
}

}  // namespace

std::unique_ptr<http::ConnectionPool> buildSafeFetchTransport(std::function<base::Clock::time_point()> now) {
  http::ConnectionPoolOptions o;
  o.max_idle = kMaxIdleConns;
  o.max_idle_per_host = kMaxIdleConnsPerHost;
  o.idle_timeout = kIdleConnTimeout;
  o.now = std::move(now);
  return std::make_unique<http::ConnectionPool>(std::move(o));
}

http::ConnectionPool& SharedFetchTransport() {
  static http::ConnectionPool* const pool = buildSafeFetchTransport().release();
  return *pool;
}

std::string MediaType(std::string_view content_type) {
  return std::string(base::TrimASCIISpace(content_type.substr(0, content_type.find(';'))));
}

bool IsImageMediaType(std::string_view media_type) { return base::LowerASCII(media_type).starts_with("image/"); }

base::Result<HopResponse> SendHop(const base::Context& ctx, const HopRequest& req) {
  http::Request r;
  r.url = req.url;
  r.headers = req.headers;
  r.proxies = req.proxies;
  // A SOCKS proxy that resolves locally sends the target's vetted address.
  r.pins.push_back(http::Pin{req.url.host(), req.url.port(), req.target_addrs});
  // The pins carry the vetted addresses into the pool's key; the flag decides
  // what the hook lets a proxy connection reach.
  r.pool = req.pool;
  r.pool_identity = req.block_private ? "fetch fence, private networks blocked" : "fetch fence";
  r.dial = [&req](const base::Context& c, std::string_view, std::string_view address) {
    return FenceDial(c, req, address);
  };
  // Each address has its own connect time-out in the hook; the TLS handshake
  // gets its own on top.
  r.connect_timeout =
      kFetchConnectTimeout * static_cast<int>(std::max<size_t>(1, req.target_addrs.size())) + kTLSHandshakeTimeout;
  r.body_cap = [&req](const http::ResponseHead& head) {
    const std::string* ct = head.Header("Content-Type");
    return IsImageMediaType(MediaType(ct == nullptr ? "" : *ct)) ? req.image_cap : req.text_cap;
  };

  auto sent = http::Exchange(ctx, r);
  if (!sent.ok()) return sent.error();
  HopResponse resp;
  resp.status = sent->status;
  if (const std::string* ct = sent->Header("Content-Type")) resp.content_type = *ct;
  if (const std::string* loc = sent->Header("Location")) resp.location = *loc;
  resp.body = std::move(sent->body);
  resp.body_error = sent->body_error;
  return resp;
}

}  // namespace kelvor::localtools::net
