// The dialer of the gateway's clients and of the tunnel's WebSocket dial:
// "tcp" is dialled over IPv4 first, for a bounded time, then as asked, so
// that a host whose IPv6 route is broken is still reached promptly. Safe
// from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/dial.h"

namespace kelvor::http {

// Dials "tcp" IPv4 first: for at most 5 s (or within the caller's deadline
// when that is at most 6 s away), then, unless the caller's context has
// ended, the requested network as asked. KELVOR_PREFER_IPV6 exactly "1", or
// another network, dials as asked at once. Connect time-out 12 s, TCP
// keep-alive 30 s. Has the shape of DialFunc.
base::Result<Conn> DialContextPreferIPv4(const base::Context& ctx, std::string_view network, std::string_view address);

namespace internal {

struct PreferIPv4Timing {
  std::chrono::milliseconds first_attempt{5000};   // the IPv4 attempt's own bound
  std::chrono::milliseconds short_deadline{6000};  // a caller deadline this close keeps its context
};
// DialContextPreferIPv4 over `dial`, with the IPv6 preference given.
base::Result<Conn> DialPreferIPv4(const base::Context& ctx, std::string_view network, std::string_view address,
                                  const DialFunc& dial, bool prefer_ipv6, PreferIPv4Timing timing = {});
// Whether KELVOR_PREFER_IPV6 is exactly "1".
bool PreferIPv6FromEnv();

}  // namespace internal

}  // namespace kelvor::http
