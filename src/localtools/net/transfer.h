// One HTTP GET exchange of a fetch over a fresh libcurl handle (no connection
// or DNS cache shared with any other exchange). The handle may dial only the
// vetted addresses it is given: host names are pinned to them, and every
// socket address is checked again, against the block list and against that
// set, at the moment it is opened. Redirects are not followed here. Each call
// is independent; calls may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "localtools/net/headers.h"
#include "localtools/net/ipaddr.h"
#include "localtools/net/proxy.h"
#include "localtools/net/url.h"

namespace kelvor::localtools::net {

// Most bytes of response headers accepted.
inline constexpr size_t kMaxResponseHeaderBytes = 1 << 20;

// Where a vetted endpoint is physically dialled instead; nullopt keeps it.
// Only tests set one, to send a vetted public address to a loopback server.
// The replacement must be of the same address family.
using DialOverride = std::function<std::optional<Endpoint>(const Endpoint&)>;

// A proxy together with its vetted addresses.
struct ProxyRoute {
  ProxyURL url;
  std::vector<IPAddr> addrs;
};

struct HopRequest {
  ParsedURL url;                     // http or https
  std::vector<IPAddr> target_addrs;  // vetted addresses of url.host()
  std::optional<ProxyRoute> proxy;   // when set, only the proxy is dialled
  HeaderList headers;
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

// 301, 302, 303, 307 and 308.
bool IsRedirectStatus(long status);
// A Content-Type value up to its first ";", blanks trimmed, case kept.
std::string MediaType(std::string_view content_type);
// Whether a media type (any case) is an image type.
bool IsImageMediaType(std::string_view media_type);

// Sends the request and reads the response: its body up to the cap, or, for
// a redirect with a Location, nothing of the body. Fails, before any response
// header arrived, with the context's error, a dial refusal
// ("[ERR_SSRF_BLOCKED] ..."), or the transport's error text.
base::Result<HopResponse> SendHop(const base::Context& ctx, const HopRequest& req);

}  // namespace kelvor::localtools::net
