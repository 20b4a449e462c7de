// "host:port" text as dialers and proxy rules take it, with IPv6 hosts in
// brackets. Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvor::http {

// Splits "host:port", "[v6]:port" or ":port" into host (without brackets)
// and port. Fails with "address %s: missing port in address", "address %s:
// too many colons in address" or "address %s: missing ']' in address".
base::Error SplitHostPort(std::string_view address, std::string* host, std::string* port);

// "host:port", with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace kelvor::http
