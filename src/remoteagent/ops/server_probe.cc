/*
 * Sends one unauthenticated request for the gateway's server information through the Env and fills
 * a ServerProbe from it. On a transport failure only the error is set. Otherwise it records the
 * HTTP status and the round trip on the steady clock. When the Date header parses to a usable
 * time, it also records the gateway clock's offset from local wall time at the request's midpoint.
 */
#include "remoteagent/ops/server_probe.h"

#include "base/gofmt.h"
#include "http/client.h"
#include "protocol/clock.h"
#include "remoteagent/device/gateway_request.h"

namespace kelvor::remoteagent::ops {

ServerProbe ProbeServerInfo(env::Env& env, std::string_view origin, std::chrono::milliseconds timeout) {
  const http::HTTPClient client =
      http::NewNoRedirectHTTPClient(std::chrono::ceil<std::chrono::milliseconds>(env.RealDuration(timeout)), nullptr);
  device::GatewayRequest req;
  req.url = std::string(origin) + "/api/mcp-info";
  req.max_body_bytes = 0;  // only the head is wanted

  ServerProbe probe;
  // The wall clock anchors the midpoint that is compared with Date, while the steady clock
  // measures the elapsed time, so a clock step during the request does not distort the round trip.
  const base::SysTime start_wall = base::Now();
  const auto start = std::chrono::steady_clock::now();
  auto resp = device::SendGatewayRequest(env, base::Context::Background(), client, req);
  if (!resp.ok()) {
    probe.error = resp.error();
    return probe;
  }
  probe.status = resp->status;
  probe.rtt_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const std::string* date = resp->Header("Date");
  auto parsed = date ? protocol::ParseHTTPDate(*date) : std::nullopt;
  // Dates beyond what a nanosecond clock holds (past the year 2200) tell no skew.
  constexpr int64_t kLatestUsableDate = 7258118400;  // 2200-01-01
  if (parsed && parsed->unix_seconds > -kLatestUsableDate && parsed->unix_seconds < kLatestUsableDate) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Example: the request starts at 10:00:00.000 wall time and 120 ms elapse, so the midpoint is
    // 10:00:00.060; a Date of 10:00:01 then gives a skew of 940 ms.
    const auto midpoint = start_wall + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed) / 2;
    const auto gateway =
        base::SysTime(std::chrono::seconds(parsed->unix_seconds)) + std::chrono::nanoseconds(parsed->nanos);
    probe.skew_ms = std::chrono::duration_cast<std::chrono::milliseconds>(gateway - midpoint).count();
  }
  return probe;
}

}  // namespace kelvor::remoteagent::ops
