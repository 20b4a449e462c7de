// Which gateway a command talks to: the one rule every command shares (a
// --server flag, then KELVOR_SERVER_URL, then MCP_SERVER_URL, then the origin
// of the saved session, then the build's default gateway). The text is not
// validated here; whoever talks to the gateway passes it through
// ValidateServerOrigin (remoteagent/device/origin.h) first.
//
// Plain functions that read the environment and device.json; safe for
// concurrent use while nobody changes the environment.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvor::cmd {

// Names the gateway when no --server flag does; MCP_SERVER_URL after it.
inline constexpr const char* kServerURLEnv = "KELVOR_SERVER_URL";
inline constexpr const char* kMCPServerURLEnv = "MCP_SERVER_URL";

// The default gateway origin fixed when the program was built (the CMake
// cache variable KELVOR_DEFAULT_GATEWAY, an https origin); "" when the build
// names none.
std::string_view BuildDefaultGatewayOrigin();

// The first of: `server_flag`, $KELVOR_SERVER_URL, $MCP_SERVER_URL, the
// serverOrigin saved in the device.json at `device_config_path` (the default
// device.json when empty), BuildDefaultGatewayOrigin(), that is not blank.
// "" when none is.
std::string resolveGatewayURL(std::string_view server_flag, std::string_view device_config_path);

// What every command says when no source names a gateway (the build may
// have no default one): how to name one.
inline constexpr std::string_view kNoGatewayText =
    "no gateway is configured: name one with --server URL or the environment variable KELVOR_SERVER_URL";

// No error when `url` (a resolveGatewayURL result) names a gateway;
// kNoGatewayText when it is blank.
base::Error RequireGatewayURL(std::string_view url);

// resolveGatewayURL without a flag and with the default device.json: the
// default of login's --server.
std::string defaultGatewayURL();

}  // namespace kelvor::cmd
