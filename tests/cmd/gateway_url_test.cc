/*
 * Checks which gateway URL resolveGatewayURL picks. In order, it takes the flag, then the variable
 * named by kServerURLEnv, then the one named by kMCPServerURLEnv, then the origin saved in a
 * device session file, and last the build's default origin. The tests point
 * KELVOR_DEVICE_CONFIG_DIR at a temporary directory holding two sessions: the default device.json
 * and one that --config can name. A second check shows that defaultGatewayURL follows the same
 * order without a flag.
 */
#include "cmd/gateway_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "remoteagent/device/device_dir.h"
#include "remoteagent/device/persisted_config.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace kelvor::cmd {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

void WriteSession(const std::string& path, const std::string& origin) {
  const remoteagent::device::PersistedConfig config{"dev-1", remoteagent::device::AuthContext{origin}, std::nullopt};
  // ASSERT_TRUE in a void helper ends only the helper; the calling test goes on.
  ASSERT_TRUE(remoteagent::device::WriteFileAtomic(path, remoteagent::device::EncodePersistedConfig(config)).ok());
}

TEST(GatewayURLTest, FirstSourceThatNamesAGatewayWins) {
  TempDir dir;
  ScopedEnv device_dir("KELVOR_DEVICE_CONFIG_DIR", dir.path());
  WriteSession(dir.Sub("device.json"), "https://saved.example");
  WriteSession(dir.Sub("other/device.json"), "https://other.example");

  struct Case {
    std::string name;
    std::string flag;
    std::optional<std::string> kelvor_env, mcp_env;
    std::string config;
    std::string want;
  };
  // Whitespace-only values count as unset. Any non-blank text is returned as is. A --config path
  // to a missing file falls past the session to the build default.
  const Case cases[] = {
      {"flag first", "https://flag.example", "https://k.example", "https://m.example", "", "https://flag.example"},
      {"then KELVOR_SERVER_URL", "", "https://k.example", "https://m.example", "", "https://k.example"},
      {"then MCP_SERVER_URL", "", std::nullopt, "https://m.example", "", "https://m.example"},
      {"blank values name nothing", "  ", " ", "\t", "", "https://saved.example"},
      {"then the default session", "", std::nullopt, std::nullopt, "", "https://saved.example"},
      {"then the session --config names", "", std::nullopt, std::nullopt, dir.Sub("other/device.json"),
       "https://other.example"},
      {"the text is not validated", "host:8080", std::nullopt, std::nullopt, "", "host:8080"},
      {"no session: the build's default", "", std::nullopt, std::nullopt, dir.Sub("missing/device.json"),
       std::string(BuildDefaultGatewayOrigin())},
  };
  for (const Case& c : cases) {
    // Both variables are set or removed in every case and restored when the iteration's ScopedEnv
    // objects are destroyed.
    ScopedEnv k(kServerURLEnv, c.kelvor_env);
    ScopedEnv m(kMCPServerURLEnv, c.mcp_env);
    EXPECT_EQ(resolveGatewayURL(c.flag, c.config), c.want) << c.name;
  }

  // login's default: the environment and the default session, never a flag.
  ScopedEnv k(kServerURLEnv, std::nullopt);
  // The KELVOR variable is removed first, so the MCP variable alone decides, and with it removed
  // the default session does.
  ScopedEnv m(kMCPServerURLEnv, "https://m.example");
  EXPECT_EQ(defaultGatewayURL(), "https://m.example");
  ScopedEnv m2(kMCPServerURLEnv, std::nullopt);
  EXPECT_EQ(defaultGatewayURL(), "https://saved.example");
}

TEST(GatewayURLTest, BuildDefaultIsEmptyOrAnHttpsOrigin) {
  const std::string_view origin = BuildDefaultGatewayOrigin();
  if (!origin.empty()) {
    EXPECT_EQ(origin.substr(0, 8), "https://") << origin;
  }
}

}  // namespace
}  // namespace kelvor::cmd
