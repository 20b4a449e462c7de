/*
 * Turns a host into the addresses a fetch may dial. Metadata names are refused by name, IP
 * literals are judged directly, and other names are resolved and refused if any one address is
 * blocked. validateFetchTargetURL also checks the scheme and reads the private-network flag from
 * the context. VetDialHost takes the flag as an argument and serves connection hosts such as a
 * proxy.
 */
#include "localtools/net/target.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "localtools/net/blocklist.h"

namespace kelvor::localtools::net {

base::Result<std::vector<http::IPAddr>> validateFetchTargetURL(const base::Context& ctx, const http::ParsedURL* url,
                                                               const http::Resolver& resolve) {
  // A null URL is handled the same as one with no host.
  if (url == nullptr || url->host().empty()) return base::Error::New("URL missing host");
  if (!url->is_http()) {
    return base::Error::New(fmt::format("disallowed URL scheme {} (only http and https are permitted)",
                                        base::Quote(url->written_scheme())));
  }
  const std::string& host = url->host();
  if (host.empty()) return base::Error::New("URL missing hostname");
  // The name check runs before any lookup, so a metadata name is refused without resolving it.
  if (isBlockedMetadataHost(host)) {
    return base::Error::New(fmt::format("blocked cloud metadata hostname {}", base::Quote(host)));
  }
  bool block_private = shouldBlockPrivateNetwork(ctx);
  // A literal is never resolved; it is itself the single vetted address.
  if (auto ip = http::IPAddr::Parse(host)) {
    if (isBlockedFetchIP(*ip, block_private)) return base::Error::New(BlockedIPMessage(*ip));
    return std::vector<http::IPAddr>{*ip};
  }
  auto addrs = resolve(ctx, host);
  if (!addrs.ok()) return base::Error::Wrap(fmt::format("resolve hostname {}", base::Quote(host)), addrs.error());
  if (addrs->empty()) return base::Error::New(fmt::format("no IP addresses resolved for {}", base::Quote(host)));
  // One blocked address rejects the whole name, so a name that answers with both public and
  // private addresses cannot be fetched.
  for (const http::IPAddr& ip : *addrs) {
    if (isBlockedFetchIP(ip, block_private)) {
      return base::Error::New(fmt::format("{} for {}", BlockedIPMessage(ip), base::Quote(host)));
    }
  }
  return std::move(addrs).value();
}

base::Result<std::vector<http::IPAddr>> VetDialHost(const base::Context& ctx, const std::string& host,
                                                    bool block_private, const http::Resolver& resolve) {
  if (isBlockedMetadataHost(host)) {
    return base::Error::New(fmt::format("blocked cloud metadata hostname {}", base::Quote(host)));
  }
  if (auto ip = http::IPAddr::Parse(host)) {
    if (isBlockedFetchIP(*ip, block_private)) return base::Error::New(BlockedIPMessage(*ip));
    return std::vector<http::IPAddr>{*ip};
  }
  auto addrs = resolve(ctx, host);
  // Unlike validateFetchTargetURL, the resolver's error is returned unwrapped.
  if (!addrs.ok()) return addrs.error();
  if (addrs->empty()) return base::Error::New(fmt::format("no IP addresses resolved for {}", base::Quote(host)));
  for (const http::IPAddr& ip : *addrs) {
    if (isBlockedFetchIP(ip, block_private)) return base::Error::New(BlockedIPMessage(ip));
  }
  return std::move(addrs).value();
}

}  // namespace kelvor::localtools::net
