/*
 * Tests the JSON form of PersistedConfig and SavedServerOrigin. Encoding uses a fixed key order
 * and two-space indentation and omits absent optional parts, and decoding restores an equal value.
 * Reading ignores key case, unknown keys and null values. SavedServerOrigin returns "" for any
 * file it cannot use instead of reporting an error.
 */
#include "remoteagent/device/persisted_config.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remoteagent/device/device_dir.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace kelvor::remoteagent::device {
namespace {

using testutil::TempDir;

TEST(PersistedConfigTest, WritesKeysInOrderAndLeavesOutWhatIsAbsent) {
  struct Case {
    std::string name;
    PersistedConfig config;
    std::string want;
  };
  // Empty refresh_token and user_email are left out, but access_token is always written, and an
  // empty deviceId is still written.
  const std::vector<Case> cases = {
      {"device only", {"d1", std::nullopt, std::nullopt}, "{\n  \"deviceId\": \"d1\"\n}"},
      {"no session",
       {"d1", AuthContext{"https://gw.example"}, std::nullopt},
       "{\n  \"deviceId\": \"d1\",\n  \"authContext\": {\n    \"serverOrigin\": \"https://gw.example\"\n  }\n}"},
      {"full",
       {"d1", AuthContext{"https://gw.example"}, SavedTokens{"at", "rt", "a@b.example"}},
       "{\n  \"deviceId\": \"d1\",\n  \"authContext\": {\n    \"serverOrigin\": \"https://gw.example\"\n  },\n"
       "  \"session\": {\n    \"access_token\": \"at\",\n    \"refresh_token\": \"rt\",\n"
       "    \"user_email\": \"a@b.example\"\n  }\n}"},
      {"empty tokens keep the access token",
       {"", std::nullopt, SavedTokens{}},
       "{\n  \"deviceId\": \"\",\n  \"session\": {\n    \"access_token\": \"\"\n  }\n}"},
  };
  for (const Case& c : cases) {
    const std::string text = EncodePersistedConfig(c.config);
    EXPECT_EQ(text, c.want) << c.name;
    auto back = DecodePersistedConfig(text);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().text();
    EXPECT_EQ(*back, c.config) << c.name;
  }
}

TEST(PersistedConfigTest, ReadsLikeTheRestOfTheProgram) {
  // "DEVICEID" matches deviceId despite the case, a null authContext reads as absent, and unknown
  // keys such as "extra" and "other" are skipped.
  auto cfg = DecodePersistedConfig(
      R"({"DEVICEID":"d2","authContext":null,"session":{"access_token":"a","extra":1},"other":[]})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->device_id, "d2");
  EXPECT_FALSE(cfg->auth_context.has_value());
  ASSERT_TRUE(cfg->session.has_value());
  EXPECT_EQ(cfg->session->access_token, "a");

  // A wrongly typed known field or truncated JSON is an error rather than a partial result.
  EXPECT_FALSE(DecodePersistedConfig(R"({"deviceId": 7})").ok());
  EXPECT_FALSE(DecodePersistedConfig("{").ok());
}

TEST(PersistedConfigTest, SavedServerOriginIsEmptyUnlessTheFileSaysSo) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::string want;
  };
  // A missing file, broken JSON, an absent or null authContext, or an authContext of the wrong
  // type all give "".
  const std::vector<Case> cases = {
      {"missing", std::nullopt, ""},
      {"not json", "{oops", ""},
      {"no authContext", R"({"deviceId":"d1","session":{"access_token":"a"}})", ""},
      {"authContext null", R"({"deviceId":"d1","authContext":null})", ""},
      {"wrong type", R"({"authContext":"https://gw.example"})", ""},
      {"origin", R"({"deviceId":"d1","authContext":{"serverOrigin":"https://gw.example:8443"}})",
       "https://gw.example:8443"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    if (c.content) tmp.WriteFile("device.json", *c.content);
    EXPECT_EQ(SavedServerOrigin(tmp.Sub("device.json")), c.want) << c.name;
  }
  TempDir tmp;
  // A directory at the path is treated like an unreadable file.
  tmp.MakeDir("device.json");
  EXPECT_EQ(SavedServerOrigin(tmp.Sub("device.json")), "") << "a directory";
}

TEST(PersistedConfigTest, SavedServerOriginOfTheDefaultSessionFile) {
  TempDir tmp;
  tmp.WriteFile("device.json", R"({"authContext":{"serverOrigin":"https://default.example"}})");
  testutil::ScopedEnv env(kDeviceConfigDirEnv, tmp.path());
  // An empty path selects device.json in the directory named by kDeviceConfigDirEnv.
  EXPECT_EQ(SavedServerOrigin(""), "https://default.example");
}

}  // namespace
}  // namespace kelvor::remoteagent::device
