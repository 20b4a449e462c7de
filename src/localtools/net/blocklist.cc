/*
 * Classifies fetch targets for the URL fence. Host names are compared with fixed metadata names,
 * and addresses are tested against IPv4 and IPv6 prefixes. A boolean stored in the context, keyed
 * by a private struct type, chooses whether the private and loopback ranges count as well.
 * isBlockedFetchIP joins the two address checks into the single test that callers use.
 */
#include "localtools/net/blocklist.h"
#include "base/ascii.h"
#include "base/text.h"

#include <array>

#include <fmt/format.h>

namespace kelvor::localtools::net {

namespace {

using http::IPAddr;

// The context key of the private-network flag.
struct fetchBlockPrivateCtxKey {
  // The struct's type is the lookup key; this field carries the flag's value.
  bool block = false;
};

constexpr std::string_view kMetadataDomain = "metadata.google.internal";
constexpr std::array<std::string_view, 4> kMetadataHosts = {
    "metadata",
    "instance-data",
    "metadata.goog",
    kMetadataDomain,
};

IPAddr V6(std::array<uint8_t, 16> b) { return IPAddr::FromBytes16(b); }

// IPv4 prefix test over the mapped form; false for IPv6 addresses.
bool In4(const IPAddr& ip, uint8_t a, uint8_t b, uint8_t c, uint8_t d, int bits) {
  return ip.Is4() && ip.InPrefix(IPAddr::V4(a, b, c, d), 96 + bits);
}

bool In6(const IPAddr& ip, std::array<uint8_t, 16> prefix, int bits) {
  return !ip.Is4() && ip.InPrefix(V6(prefix), bits);
}

}  // namespace

std::string BlockedIPMessage(const IPAddr& ip) {
  return fmt::format("[ERR_SSRF_BLOCKED] blocked metadata, private, or loopback IP address ({})", ip.String());
}

bool isBlockedMetadataHost(std::string_view host) {
  std::string h = base::LowerASCII(base::TrimASCIISpace(host));
  // After one trailing dot is dropped, "metadata." matches "metadata". A name under the domain
  // matches only at a label boundary: "a.metadata.google.internal" does, but
  // "xmetadata.google.internal" does not, because the byte before the suffix must be a dot.
  if (!h.empty() && h.back() == '.') h.pop_back();
  for (std::string_view name : kMetadataHosts) {
    if (h == name) return true;
  }
  return h.size() > kMetadataDomain.size() && h.ends_with(kMetadataDomain) &&
         h[h.size() - kMetadataDomain.size() - 1] == '.';
}

bool isBlockedMetadataIP(const IPAddr& ip) {
  // An invalid address is refused here and in isPrivateOrLoopbackIP, so it never passes either
  // check.
  if (!ip.valid()) return true;
  if (ip.Is4()) {
    return In4(ip, 169, 254, 0, 0, 16) || In4(ip, 100, 64, 0, 0, 10) || In4(ip, 0, 0, 0, 0, 8) ||
           In4(ip, 224, 0, 0, 0, 4);
  }
  static const IPAddr kUnspecified = V6({});
  static const IPAddr kMetadataV6 = V6({0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54});
  // ff00::/8 covers all IPv6 multicast, so this check refuses it whatever the private-network flag
  // says.
  return In6(ip, {0xfe, 0x80}, 10) || ip == kUnspecified || In6(ip, {0xff}, 8) || ip == kMetadataV6;
}

bool isPrivateOrLoopbackIP(const IPAddr& ip) {
  if (!ip.valid()) return true;
  if (ip.Is4()) {
    return In4(ip, 127, 0, 0, 0, 8) ||                                                              // loopback
           In4(ip, 10, 0, 0, 0, 8) || In4(ip, 172, 16, 0, 0, 12) || In4(ip, 192, 168, 0, 0, 16) ||  // private
           In4(ip, 169, 254, 0, 0, 16) ||  // link-local unicast
           In4(ip, 224, 0, 0, 0, 24);      // link-local multicast
  }
  static const IPAddr kLoopbackV6 = V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  // Link-local multicast is ff02::/16 and every other ffX2 scope too.
  bool link_local_multicast = ip.bytes()[0] == 0xff && (ip.bytes()[1] & 0x0f) == 0x02;
  return ip == kLoopbackV6 || In6(ip, {0xfc}, 7) || In6(ip, {0xfe, 0x80}, 10) || link_local_multicast;
}

bool isBlockedFetchIP(const IPAddr& ip, bool block_private) {
  // The metadata ranges are tested regardless of block_private.
  return isBlockedMetadataIP(ip) || (block_private && isPrivateOrLoopbackIP(ip));
}

base::Context withBlockPrivateNetwork(const base::Context& ctx, bool block) {
  return ctx.WithValue(fetchBlockPrivateCtxKey{block});
}

bool shouldBlockPrivateNetwork(const base::Context& ctx) {
  const auto* v = ctx.Value<fetchBlockPrivateCtxKey>();
  // A context with no stored flag, or with a false one, lets private networks through.
  return v != nullptr && v->block;
}

}  // namespace kelvor::localtools::net
