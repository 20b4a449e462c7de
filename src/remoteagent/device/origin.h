// The gateway origin: the one place where an address a user gives becomes
// the bare scheme://host[:port] that every gateway path is appended to, and
// the rule of which hosts may be spoken to over plain HTTP. Everything that
// talks to the gateway (agent, pairing, offline report, logout, status,
// diagnostics, update, the channel's tunnel URL) passes its address through
// ValidateServerOrigin first and asks isLocalHost about hosts.
//
// The address is read from its raw text (scheme, then an authority after
// "//"), never by a lenient parser that guesses a scheme: "host:8080" has the
// scheme "host" and no host, and is refused.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvor::remoteagent::device {

// The origin of `address` (trimmed of white space): the scheme in lower
// case, "://", and the host with its port as written. Fails with
//   "empty server URL"                     (blank address)
//   "invalid server URL %q"                (no scheme and authority, an
//                                           empty host, a character no host
//                                           name holds, a port outside
//                                           1..65535, a bad IPv6 literal)
//   "unsafe server URL %q: must not contain credentials, paths, query, or fragment"
//   "unsafe server URL %q: HTTPS required for non-local hosts"
// with %q the trimmed address, quoted.
base::Result<std::string> ValidateServerOrigin(std::string_view address);

// Whether plain HTTP to `host` (no port, no brackets) stays on this machine
// or a private network: "localhost", "mcp.localhost" and "0.0.0.0" (any
// case), and IP literals in 127.0.0.0/8, ::1, 10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16, fc00::/7 or 100.64.0.0/10. No other name is local, other
// names under ".localhost" included.
bool isLocalHost(std::string_view host);

}  // namespace kelvor::remoteagent::device
