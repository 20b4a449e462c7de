// Logging the device out: the saved device is revoked at the gateway, and
// its local credentials (identity file, then device.json, then the identity
// files of earlier pairings that no other session file names) are deleted
// only when the gateway confirms. The session file's lock is held from before
// device.json is read until Logout returns; the network work (revocation,
// one token refresh on a 401, the second revocation) runs within one
// deadline that ends well before the lock could be judged stale, so no other
// process breaks a lock that is still held.
//
// Runs on the caller's thread; safe to call from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "env/env.h"

namespace kelvor::remoteagent::ops {

inline constexpr std::chrono::seconds kLogoutClientTimeout{15};
// The bound of all of logout's requests together; below the 30 s after
// which a lock file counts as stale.
inline constexpr std::chrono::seconds kLogoutNetworkDeadline{25};

// Revokes the device saved in `session_path` (the default session file when
// empty) at the gateway `address`. No error when there is no session file.
// Fails with the ValidateServerOrigin and AcquireFileLock errors,
//   "read saved credentials: %w"
//   "saved device.json is corrupted; credentials were kept"
//   "no usable saved session; revoke from dashboard"
//   "saved session belongs to %s, refusing to send token to %s"
//   "backend did not confirm device revocation (HTTP %d, err=%v); local credentials kept for retry"
//   (followed by "; but " and device::SessionMayBeLostText when a token
//   rotated on the way could not be saved)
// or the error of deleting device.json. A failed logout changes nothing on
// disk except a token rotated on the way. The requests go through `env`,
// and its lock wait, deadline and client time-out are measured on its clock.
base::Error Logout(std::string_view address, std::string_view session_path, env::Env& env = env::Default());

}  // namespace kelvor::remoteagent::ops
