// The probe of the gateway's public server information that the status
// snapshot and the diagnostics report share: GET {origin}/api/mcp-info
// without authentication on a client of its own (no skew tracker, no
// redirects, proxies per KELVOR_NO_PROXY), timing the answer and reading the
// gateway's clock from its Date header. The body is not read.
//
// A plain function, safe for concurrent use; blocks up to its time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "env/env.h"

namespace kelvor::remoteagent::ops {

struct ServerProbe {
  base::Error error;  // no answer: the transport error (nothing else is set)
  long status = 0;
  int64_t rtt_ms = 0;              // whole milliseconds from sending to the answer
  std::optional<int64_t> skew_ms;  // gateway clock minus local clock, when Date parsed
};

// Probes `origin` (scheme://host[:port], appended to as it is). The skew is
// the Date header's time minus the local time halfway through the request,
// in whole milliseconds cut toward zero. The request goes through `env`,
// its time-out measured on the Env's clock; the answer is timed in real
// time, which is what it reports.
ServerProbe ProbeServerInfo(env::Env& env, std::string_view origin, std::chrono::milliseconds timeout);

}  // namespace kelvor::remoteagent::ops
