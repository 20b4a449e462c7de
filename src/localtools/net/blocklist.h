// The network block list of URL fetches: cloud instance-metadata names and
// addresses, always refused, and private, loopback and link-local addresses,
// refused while the private-network flag is set. The flag travels in the
// fetch's context. Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "http/ipaddr.h"

namespace kelvor::localtools::net {

// The text of every refused address: "[ERR_SSRF_BLOCKED] blocked metadata,
// private, or loopback IP address (<ip>)".
std::string BlockedIPMessage(const http::IPAddr& ip);

// A cloud instance-metadata host name (blanks trimmed, case ignored, one
// trailing dot dropped), or any name under the internal metadata domain.
bool isBlockedMetadataHost(std::string_view host);

// Always refused: no address, IPv4 (mapped included) 169.254.0.0/16,
// 100.64.0.0/10, 0.0.0.0/8 and 224.0.0.0/4; IPv6 fe80::/10, ::, ff00::/8 and
// the instance-metadata unique-local address.
bool isBlockedMetadataIP(const http::IPAddr& ip);

// Refused only with the private-network flag: no address, loopback, private
// ranges, link-local unicast and link-local multicast.
bool isPrivateOrLoopbackIP(const http::IPAddr& ip);

// isBlockedMetadataIP, or the flag set and isPrivateOrLoopbackIP.
bool isBlockedFetchIP(const http::IPAddr& ip, bool block_private);

// A child of ctx that carries the private-network flag.
base::Context withBlockPrivateNetwork(const base::Context& ctx, bool block);
// The flag carried by ctx; false when none was stored.
bool shouldBlockPrivateNetwork(const base::Context& ctx);

}  // namespace kelvor::localtools::net
