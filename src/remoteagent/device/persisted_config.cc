/*
 * Decodes and encodes the device.json record through the JSON layer, and reads the saved origin
 * from the session file, where every failure gives an empty string.
 */
#include "remoteagent/device/persisted_config.h"

#include "base/file.h"
#include "remoteagent/device/device_dir.h"

namespace kelvor::remoteagent::device {

base::Result<PersistedConfig> DecodePersistedConfig(std::string_view text) {
  PersistedConfig config;
  if (base::Error err = base::json::Decode(text, config, PersistedConfig::kJsonTypeName); !err.ok()) return err;
  return config;
}

std::string EncodePersistedConfig(const PersistedConfig& config) { return base::json::Encode(config, 2); }

std::string SavedServerOrigin(std::string_view session_path) {
  auto path = SessionPathOrDefault(session_path);
  if (!path.ok()) return "";
  auto text = base::ReadRegularFile(*path);
  if (!text.ok()) return "";
  auto config = DecodePersistedConfig(*text);
  // A record that decodes but has no authContext also gives "", so callers cannot tell it from a
  // missing file.
  if (!config.ok() || !config->auth_context) return "";
  return config->auth_context->server_origin;
}

}  // namespace kelvor::remoteagent::device
