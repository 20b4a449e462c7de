// One GET of a fetch, on the HTTP exchange behind the fetch's fence: the
// exchange's dial hook may reach only the vetted addresses it is given (the
// target's host names are pinned to them, so no second lookup can rebind),
// a proxy's name is resolved and vetted when it is dialled, and every
// address is checked against the block list at the moment it is connected.
// Redirects are returned, not followed. Calls may run on any number of
// threads at once. With a pool, a call may start on an idle connection that
// an earlier one left there, and only on one made for the same scheme, host,
// port and proxy, the same vetted addresses of the host and the same
// private-network flag: every address a request reaches was vetted for it,
// and a name that now resolves elsewhere never rides a connection made to
// where it pointed before.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/dial.h"
#include "http/headers.h"
#include "http/ipaddr.h"
#include "http/pool.h"
#include "http/proxy.h"
#include "http/resolver.h"
#include "http/url.h"

namespace kelvor::localtools::net {

// Connect time-out of each address the fence dials.
inline constexpr std::chrono::milliseconds kFetchConnectTimeout{10000};

// Where a vetted endpoint is physically dialled instead; nullopt keeps it.
// Only tests set one, to send a vetted public address to a loopback server.
using DialOverride = std::function<std::optional<http::Endpoint>(const http::Endpoint&)>;

struct HopRequest {
  http::ParsedURL url;                         // http or https
  std::vector<http::IPAddr> target_addrs;      // vetted addresses of url.host()
  const http::ProxyConfig* proxies = nullptr;  // the proxy rules; nullptr: direct
  http::Resolver resolve;                      // a proxy's name lookups; empty: the system resolver
  http::HeaderList headers;
  bool block_private = false;
  size_t text_cap = 0;   // most body bytes kept for a response that is not an image
  size_t image_cap = 0;  // most body bytes kept for an image
  DialOverride dial_override;
  http::ConnectionPool* pool = nullptr;  // idle connections to start on and leave in; null: none
};

struct HopResponse {
  long status = 0;
  std::string content_type;             // the Content-Type header's value
  std::optional<std::string> location;  // the Location header's value
  std::string body;                     // at most the cap; empty for a redirect
  base::Error body_error;               // set when the body broke off before its end or cap
};

// The idle connections of the fetch transport: at most 32 in all and 8 for
// one host (one kind of request), each closed after 30 s idle. `now`
// replaces the pool's clock (tests; the pool then closes expired
// connections only when used or asked to).
std::unique_ptr<http::ConnectionPool> buildSafeFetchTransport(std::function<base::Clock::time_point()> now = {});

// The transport that the fetches of this process share, built on first use
// and never destroyed (a fetch still running at exit may give a connection
// back at any time).
http::ConnectionPool& SharedFetchTransport();

// A Content-Type value up to its first ";", blanks trimmed, case kept.
std::string MediaType(std::string_view content_type);
// Whether a media type (any case) is an image type.
bool IsImageMediaType(std::string_view media_type);

// Sends the request and reads the response: its body up to the cap, or, for
// a redirect with a Location, nothing of the body. Fails, before any response
// header arrived, with the context's error, a dial refusal
// ("[ERR_SSRF_BLOCKED] ...", "refusing to dial unvetted address %s", "blocked
// cloud metadata hostname %q"), "proxyconnect tcp: ..." for the proxy, or
// the transport's error text.
base::Result<HopResponse> SendHop(const base::Context& ctx, const HopRequest& req);

}  // namespace kelvor::localtools::net
