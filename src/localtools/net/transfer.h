// One GET of a fetch, on the HTTP exchange behind the fetch's fence: the
// exchange's dial hook may reach only the vetted addresses it is given (the
// target's host names are pinned to them, so no second lookup can rebind),
// a proxy's name is resolved and vetted when it is dialled, and every
// address is checked against the block list at the moment it is connected.
// Redirects are returned, not followed. Each call is independent; calls may
// run on any number of threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/dial.h"
#include "http/headers.h"
#include "http/ipaddr.h"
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
};

struct HopResponse {
  long status = 0;
  std::string content_type;             // the Content-Type header's value
  std::optional<std::string> location;  // the Location header's value
  std::string body;                     // at most the cap; empty for a redirect
  base::Error body_error;               // set when the body broke off before its end or cap
};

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
