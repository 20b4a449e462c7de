/*
 * Picks the gateway origin text for commands by trying sources in a fixed order and returning the
 * first non-blank one. A blank result is turned into an error by RequireGatewayURL.
 */
#include "cmd/gateway_url.h"

#include <cstdlib>

#include "base/spawn.h"
#include "base/text.h"
#include "remoteagent/device/persisted_config.h"

#ifndef KELVOR_DEFAULT_GATEWAY
// Without a build definition, there is no built-in gateway and the chain can end in "".
#define KELVOR_DEFAULT_GATEWAY ""
#endif

namespace kelvor::cmd {

std::string_view BuildDefaultGatewayOrigin() { return KELVOR_DEFAULT_GATEWAY; }

std::string resolveGatewayURL(std::string_view server_flag, std::string_view device_config_path) {
  // A blank value names no gateway and leaves the choice to the next source.
  const std::string from_env = base::Getenv(kServerURLEnv);
  const std::string from_mcp_env = base::Getenv(kMCPServerURLEnv);
  // The flag beats both environment variables. A non-blank candidate is returned as given, without
  // trimming.
  for (std::string_view candidate : {server_flag, std::string_view(from_env), std::string_view(from_mcp_env)}) {
    if (!base::IsBlank(candidate)) return std::string(candidate);
  }
  std::string saved = remoteagent::device::SavedServerOrigin(device_config_path);
  if (!base::IsBlank(saved)) return saved;
  return std::string(BuildDefaultGatewayOrigin());
}

base::Error RequireGatewayURL(std::string_view url) {
  if (base::IsBlank(url)) return base::Error::New(std::string(kNoGatewayText));
  return {};
}

// Passes an empty flag and an empty device.json path.
std::string defaultGatewayURL() { return resolveGatewayURL("", ""); }

}  // namespace kelvor::cmd
