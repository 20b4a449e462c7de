// What the parts of the RemoteChannel share: the channel's six intervals,
// its fixed waits (measured on the channel's env::Env, whose fake clock
// shortens them in tests), its limits (which only tests change), the shapes
// of the callbacks into the agent, and the sizes of the wire. Plain values
// and types; nothing here runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/error.h"
#include "protocol/protocol.h"
#include "remoteagent/channel/result_store.h"
#include "remoteagent/device/persisted_config.h"

namespace kelvor::remoteagent::channel {

using std::chrono::milliseconds;

// The six intervals of the channel.
struct ChannelTimings {
  milliseconds HeartbeatInterval{0};      // presence refresh
  milliseconds WatchdogInterval{0};       // health check period
  milliseconds WSPingInterval{0};         // heartbeat ping period
  milliseconds HeartbeatStaleTimeout{0};  // largest pong age of a live tunnel
  milliseconds JoiningWedgeTimeout{0};    // longest stay in "joining"
  milliseconds TokenRefreshInterval{0};   // proactive token refresh
};

// 300 s, 10 s, 20 s, 65 s, 30 s and 2580 s.
ChannelTimings DefaultChannelTimings();
// The defaults when WatchdogInterval is zero or negative (whatever the other
// five hold), else `t` as it is.
ChannelTimings ResolveChannelTimings(const ChannelTimings& t);

// How much gateway input and undelivered output the channel holds, with
// their production values; tests lower them.
struct ChannelLimits {
  size_t doorbell_threads = 8;               // doorbells and claims handled at once
  size_t doorbells_waiting = 16384;          // beyond: dropped, the call stays with the gateway
  size_t doorbell_bytes = size_t{64} << 20;  // the waiting doorbells' frames, summed
  size_t control_threads = 4;                // policy syncs, recovery, redelivery
  size_t control_waiting = 1024;
  size_t kept_results = kMaxKeptResults;  // results the gateway has not stored yet
  size_t kept_result_bytes = kMaxKeptResultBytes;
  size_t lost_result_ids = kMaxLostResultIds;  // calls whose results were dropped, remembered
  size_t lost_result_id_bytes = kMaxLostResultIdBytes;
};

// The channel's fixed waits.
inline constexpr milliseconds kTunnelDialTimeout{15000};  // dial and upgrade of the tunnel
inline constexpr milliseconds kSubscriptionWait{10000};   // from the upgrade to "subscribed"
inline constexpr milliseconds kFrameWriteDeadline{10000};
inline constexpr milliseconds kPingWriteDeadline{5000};  // each half of a heartbeat
inline constexpr milliseconds kResultAckWait{4000};      // a result frame's acknowledgement
// At Unsubscribe, how long the tunnel is still read for acknowledgements of
// results already sent.
inline constexpr milliseconds kUnsubscribeDrain{2000};
// Each further attempt at a kept result, as the agent's first one.
inline constexpr milliseconds kKeptResultTimeout{25000};
inline constexpr milliseconds kClaimRetryFirst{500};    // before the second claim attempt
inline constexpr milliseconds kClaimRetrySecond{1500};  // before the third

// One call handed to the agent: its arguments are plain JSON in ToolArgs.
// The channel always sets Claimed.
struct ClaimedCallDelivery {
  protocol::RemoteCall Call;
  bool Claimed = false;
};

using ToolCallFunc = std::function<void(ClaimedCallDelivery)>;
// Starts a call on a thread that must not wait, if it can start at once;
// false, with the call left as it was, when it cannot.
using ToolCallNowFunc = std::function<bool(ClaimedCallDelivery&)>;
using CancelCallFunc = std::function<void(protocol::CancelCallPayload)>;
using PolicySyncFunc = std::function<base::Error(protocol::DevicePolicyEnvelope)>;
using TokenRefreshedFunc = std::function<void(device::SavedTokens)>;
using ExecutorProbe = std::function<bool()>;

// Answers that are only drained (status, acknowledgements, results, the
// registration) are read no further than this.
inline constexpr size_t kDrainedBodyBytes = 4096;
// The size a result frame's payload may have to travel over the tunnel.
inline constexpr size_t kResultFrameLimit = 1048576;
// The largest message read from the tunnel.
inline constexpr size_t kTunnelReadLimit = 4194304;

}  // namespace kelvor::remoteagent::channel
