// The vetting of a fetch target before it is requested: scheme, host name
// and every address the name resolves to. Safe for concurrent use.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/ipaddr.h"
#include "http/resolver.h"
#include "http/url.h"

namespace kelvor::localtools::net {

// Vets `url` with the private-network flag carried by ctx and returns the
// vetted addresses of its host (the address itself for an IP literal), which
// are the only ones the request may then dial. Fails with "URL missing host",
// "disallowed URL scheme %q (only http and https are permitted)", "URL
// missing hostname", "blocked cloud metadata hostname %q", "[ERR_SSRF_BLOCKED]
// ... (<ip>)" for a refused literal, "resolve hostname %q: ...", "no IP
// addresses resolved for %q", or "[ERR_SSRF_BLOCKED] ... (<ip>) for %q" for
// the first refused address of a name.
base::Result<std::vector<http::IPAddr>> validateFetchTargetURL(const base::Context& ctx, const http::ParsedURL* url,
                                                               const http::Resolver& resolve);

// Resolves and vets the host of a connection (a proxy): a metadata name, any
// refused address or no address at all fails; the resolver's error is
// returned unchanged.
base::Result<std::vector<http::IPAddr>> VetDialHost(const base::Context& ctx, const std::string& host,
                                                    bool block_private, const http::Resolver& resolve);

}  // namespace kelvor::localtools::net
