// Telling the gateway that the device went offline when the agent stops,
// outside the channel: its own 2.5 s client and skew tracker, the device
// files read directly, and one hard 2.8 s bound on the whole exchange
// (token refresh and the lock wait of the rotated-token save included), so
// that shutdown never hangs. The agent runs it in its `_offline_sync` child
// and, when that fails, in process.
//
// Runs on the caller's thread; safe to call from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "env/env.h"
#include "protocol/protocol.h"

namespace kelvor::remoteagent::ops {

inline constexpr std::chrono::milliseconds kOfflineReportBound{2800};
inline constexpr std::chrono::milliseconds kOfflineReportClientTimeout{2500};

// Posts status "offline" for `device_id` to `origin` (already validated)
// with the access token, signed when the identity file beside
// `session_path` (the default session file when empty) can be read. A 401
// with a refresh token refreshes once, saves the rotated token into
// device.json and posts again. Fails with the first post's transport error,
// or "offline update returned HTTP %d" with the first post's status.
// Its bound and waits are measured on `env`, which also sends the requests.
// When the rotated token could not be saved, `*lost_session` (when given)
// receives device::SessionMayBeLostText, whatever the report's outcome.
base::Error RunBlockingOfflineUpdate(env::Env& env, std::string_view origin, std::string_view device_id,
                                     std::string_view access_token, std::string_view refresh_token,
                                     std::string_view session_path, std::string* lost_session = nullptr);

namespace internal {

// Writes a token rotated during the offline report into the session file,
// under its lock (waiting at most `lock_wait`), only while the file holds a
// session of `device_id` and, when it names one, of `origin`. Every failure
// leaves the file as it was and is returned (the path's, the lock's, the
// read's, the decode's or the write's); a file that holds another session
// is no failure. The lock wait is measured on `env`.
base::Error persistRotatedOfflineToken(const env::Env& env, std::string_view session_path, std::string_view origin,
                                std::string_view device_id, const protocol::DeviceTokenResponse& response,
                                std::chrono::milliseconds lock_wait);

}  // namespace internal

}  // namespace kelvor::remoteagent::ops
