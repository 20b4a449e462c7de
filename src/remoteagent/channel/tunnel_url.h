// Where the tunnel goes: its URL, derived from the gateway's origin or taken
// from the URL the gateway announces, and whether an announced URL is safe
// to carry the bearer token to. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvor::remoteagent::channel::internal {

// The tunnel URL: `ws_endpoint` when not empty, else the origin with https
// turned into wss (or http into ws) and the path /ws/v1/device; its query
// gets device_id and fast_path=1 (others kept) and is written sorted by
// name. Also the request URI the signature covers. Fails when the URL does
// not parse.
struct TunnelTarget {
  std::string url;
  std::string request_uri;
  std::string http_form;  // the same URL with http or https, for the proxy choice
};
base::Result<TunnelTarget> TunnelURL(std::string_view ws_endpoint, std::string_view origin, std::string_view device_id);

// Why a tunnel URL announced by the gateway must not be used ("" when it may
// be): only wss, or ws to a local host, without user information, so the
// bearer token never travels in clear to a remote host.
std::string UnsafeTunnelURLReason(std::string_view url);

}  // namespace kelvor::remoteagent::channel::internal
