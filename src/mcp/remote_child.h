// The words the remote agent and the child server it starts share: the
// environment variable that marks the child, the _meta keys of the calls the
// agent forwards, and the configuration key of its cloud policy push. Both
// halves include this header, so each word is spelled once.
//
// Whether this process is the child is decided once, by the local server
// entry, which takes the variable out of the environment (so that no command
// the child runs inherits the trust it marks) and hands the answer to the MCP
// server (SetPolicySyncTrusted) and to the guardrails (SetRemoteDeviceChild);
// nothing else reads the variable.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string_view>

namespace kelvor::mcp {

// Set to kRemoteDeviceChildValue in the environment of the child server that
// the agent's supervisor starts.
inline constexpr char kRemoteDeviceEnv[] = "KELVOR_REMOTE_DEVICE";
inline constexpr std::string_view kRemoteDeviceChildValue = "true";

// _meta key set to true on every call the agent forwards to its child.
inline constexpr std::string_view kMetaRemote = "remote";
// _meta key set to true only on the agent's own cloud policy push. A server
// passes it on to handlers only when it runs as the agent's child.
inline constexpr std::string_view kMetaCloudPolicySync = "cloud_policy_sync";
// The set_config_value key under which the agent pushes its cloud policy.
inline constexpr std::string_view kCloudPolicyConfigKey = "__cloud_policy__";

// Whether this process is the remote agent's child: the environment holds
// KELVOR_REMOTE_DEVICE exactly "true" (not "TRUE", not "1").
inline bool IsRemoteDeviceChild() {
  const char* v = std::getenv(kRemoteDeviceEnv);
  return v != nullptr && v == kRemoteDeviceChildValue;
}

// IsRemoteDeviceChild, then the variable is removed from the environment,
// whatever its value. Changes the environment: call it before any thread
// starts.
inline bool TakeRemoteDeviceMarker() {
  const bool child = IsRemoteDeviceChild();
  ::unsetenv(kRemoteDeviceEnv);
  return child;
}

}  // namespace kelvor::mcp
