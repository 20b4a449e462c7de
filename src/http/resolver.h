// Name resolution behind a replaceable function, so that tests can answer
// with any address (a rebinding name, a blocked one) without touching the
// network. Resolvers must be safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/ipaddr.h"

namespace kelvor::http {

// Every address of `host`, in the resolver's order, or an error. Returns the
// context's error when ctx ends first.
using Resolver = std::function<base::Result<std::vector<IPAddr>>(const base::Context& ctx, const std::string& host)>;

// The system resolver (getaddrinfo, IPv4 and IPv6, duplicates removed). The
// lookup runs on a helper thread, so a cancelled or expired context returns at
// once while the lookup finishes in the background. Errors read
// "lookup <host>: <reason>" ("no such host" for a name that does not exist).
base::Result<std::vector<IPAddr>> SystemResolve(const base::Context& ctx, const std::string& host);

}  // namespace kelvor::http
