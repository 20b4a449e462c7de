#include "cmd/gateway_url.h"

#include <cstdlib>

#include "base/text.h"
#include "remoteagent/persisted_config.h"

#ifndef KELVOR_DEFAULT_GATEWAY
#define KELVOR_DEFAULT_GATEWAY ""
#endif

namespace kelvor::cmd {

namespace {

std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

}  // namespace

std::string_view BuildDefaultGatewayOrigin() { return KELVOR_DEFAULT_GATEWAY; }

std::string resolveGatewayURL(std::string_view server_flag, std::string_view device_config_path) {
  // A blank value names no gateway and leaves the choice to the next source.
  for (std::string_view candidate : {server_flag, Env(kServerURLEnv), Env(kMCPServerURLEnv)}) {
    if (!base::IsBlank(candidate)) return std::string(candidate);
  }
  std::string saved = remoteagent::SavedServerOrigin(device_config_path);
  if (!base::IsBlank(saved)) return saved;
  return std::string(BuildDefaultGatewayOrigin());
}

std::string defaultGatewayURL() { return resolveGatewayURL("", ""); }

}  // namespace kelvor::cmd
