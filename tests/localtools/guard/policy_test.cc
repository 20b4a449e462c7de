// Cloud policy replacement and the tool access check.
#include <gtest/gtest.h>

#include "base/json.h"
#include "localtools/guard/config.h"
#include "mcp/types.h"
#include "protocol/protocol.h"
#include "testutil/temp_dir.h"

namespace kelvor::localtools::guard {
namespace {

using testutil::TempDir;

// Decodes the gateway's JSON into a ClientPolicy. A decode error is a non-fatal test failure that
// names the text, and the partly filled policy is still returned, so the case goes on and fails on
// its comparison.
protocol::ClientPolicy PolicyFrom(const std::string& text) {
  protocol::ClientPolicy p;
  base::Error err = json::Decode(text, p);
  EXPECT_TRUE(err.ok()) << text << ": " << err.text();
  return p;
}

// The expected Config is Baseline() after expect has changed it, so an empty lambda means the
// policy must give exactly the baseline.
struct PolicyCase {
  std::string name;
  std::string policy;                   // ClientPolicy as the gateway sends it
  std::function<void(Config&)> expect;  // applied to a policy-free baseline
};

// What a policy with nothing set produces: full access, no lists, defaults.
Config Baseline() {
  // A policy with no blocked_commands leaves the list empty instead of keeping the default
  // entries, so the baseline clears them too; see the "null lists are empty" case.
  Config c = DefaultConfig();
  c.BlockedCommands.clear();
  return c;
}

// Checks that a policy replaces every field instead of merging: any field the policy leaves out
// must come back to its baseline value. For example, "capitals are full" shows that only the exact
// lowercase "read_only" changes AccessMode, and "limits below 1" shows that 0 and -5 fall back to
// the default limits.
TEST(ApplyCloudPolicyTest, ReplacesEveryField) {
  const std::vector<PolicyCase> cases = {
      {"empty policy", "{}", [](Config&) {}},
      {"read_only", R"({"access_mode":"read_only"})", [](Config& c) { c.AccessMode = "read_only"; }},
      {"capitals are full", R"({"access_mode":"READ_ONLY"})", [](Config&) {}},
      {"misspelling is full", R"({"access_mode":"readonly"})", [](Config&) {}},
      {"null lists are empty", R"({"allowed_directories":null,"blocked_commands":null})", [](Config&) {}},
      {"empty lists stay empty", R"({"allowed_directories":[],"blocked_commands":[]})", [](Config&) {}},
      {"lists copied", R"({"allowed_directories":["/w"],"blocked_commands":["rm -rf", ""]})",
       [](Config& c) {
         // The empty command entry is kept, so the list is copied as given and not filtered.
         c.AllowedDirectories = {"/w"};
         c.BlockedCommands = {"rm -rf", ""};
       }},
      {"flags", R"({"lock_model_config":true,"block_private_network":true})",
       [](Config& c) {
         c.LockModelConfig = true;
         c.BlockPrivateNetwork = true;
       }},
      {"shell trimmed", R"({"default_shell":"  /bin/zsh  "})", [](Config& c) { c.DefaultShell = "/bin/zsh"; }},
      {"blank shell is the default", R"({"default_shell":"   "})", [](Config&) {}},
      {"limits below 1 are defaults", R"({"file_read_line_limit":0,"file_write_line_limit":-5})", [](Config&) {}},
      {"limits", R"({"file_read_line_limit":7,"file_write_line_limit":8})",
       [](Config& c) {
         // Limits of 1 or more are taken as they are; 0 or below gives the default.
         c.FileReadLineLimit = 7;
         c.FileWriteLineLimit = 8;
       }},
  };
  for (const auto& tc : cases) {
    // Each case gets a fresh directory, so no config file saved by an earlier case can be reloaded
    // into a later one.
    TempDir tmp;
    auto made = NewConfigManager(tmp.path());
    ASSERT_TRUE(made.ok());
    auto& m = *made;
    // Start from a changed configuration so that every field must be replaced.
    ASSERT_TRUE(m->SetValue("allowedDirectories", std::vector<std::string>{"/old"}).ok());
    ASSERT_TRUE(m->SetValue("fileReadLineLimit", json::Value(3)).ok());
    ASSERT_TRUE(m->SetValue("blockPrivateNetwork", json::Value(true)).ok());

    Error err = m->ApplyCloudPolicy(PolicyFrom(tc.policy));
    ASSERT_TRUE(err.ok()) << tc.name << ": " << err.text();
    Config want = Baseline();
    tc.expect(want);
    // The whole Config is compared, so a field added to Config and left untouched by
    // ApplyCloudPolicy breaks every case.
    EXPECT_EQ(m->Get(), want) << tc.name << "\ngot " << json::Encode(m->Get());
    // A second manager on the same directory reads only the saved file, which shows that the
    // applied policy was written and not just held in memory.
    auto reloaded = NewConfigManager(tmp.path());
    ASSERT_TRUE(reloaded.ok());
    EXPECT_EQ((*reloaded)->Get(), want) << tc.name << " after reload";
  }
}

// The saved text must hold an explicit empty array. The search depends on the encoder writing a
// space after the colon and another field after the list. With the list empty, any command, here
// "reboot", passes ValidateCommand.
TEST(ApplyCloudPolicyTest, EmptyBlockedListIsSavedAsEmptyArray) {
  TempDir tmp;
  auto m = NewConfigManager(tmp.path());
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE((*m)->ApplyCloudPolicy(PolicyFrom(R"({"blocked_commands":[]})")).ok());
  EXPECT_NE(tmp.ReadFile("config.json").find("\"blockedCommands\": [],"), std::string::npos)
      << tmp.ReadFile("config.json");
  EXPECT_TRUE((*m)->ValidateCommand("reboot").ok());
}

// ------------------------------------------------------------ access check

enum class Caller { kNoContext, kLocal, kRemote, kPolicyPush, kPolicyFlagAsString, kRemotePolicyPush };

// kNoContext returns a context with no tool call attached. Every other caller attaches one; kLocal
// attaches it with no flags set.
base::Context ContextFor(Caller caller, const std::string& tool) {
  base::Context bg = base::Context::Background();
  mcp::ToolCallContext call;
  call.ToolName = tool;
  switch (caller) {
    case Caller::kNoContext:
      return bg;
    case Caller::kLocal:
      break;
    case Caller::kRemote:
      call.IsRemote = true;
      call.Meta["remote"] = json::Value(true);
      break;
    case Caller::kPolicyPush:
      call.Meta["cloud_policy_sync"] = json::Value(true);
      break;
    case Caller::kPolicyFlagAsString:
      // The flag is the string "true" and not a boolean; the table expects it not to count as a
      // policy push.
      call.Meta["cloud_policy_sync"] = json::Value("true");
      break;
    case Caller::kRemotePolicyPush:
      call.IsRemote = true;
      call.Meta["remote"] = json::Value(true);
      call.Meta["cloud_policy_sync"] = json::Value(true);
      break;
  }
  return mcp::WithToolCallContext(bg, call);
}

struct AccessCase {
  std::string policy;
  Caller caller;
  std::string tool;
  std::string error;  // "" when allowed
};

// Read-only refuses guarded tools for every caller except one with a boolean cloud_policy_sync
// flag. A lock refuses set_config_value only to remote callers without that flag. With both
// settings, a remote caller gets the lock message and a local one the read-only message. A caller
// with no context is treated like a local one.
TEST(CheckToolAllowedTest, ModesLockAndPolicyPush) {
  const std::string kReadOnly = R"({"access_mode":"read_only"})";
  const std::string kLocked = R"({"lock_model_config":true})";
  const std::string kBoth = R"({"access_mode":"read_only","lock_model_config":true})";
  const std::string kLockText = "blocked by cloud security policy: sandbox configuration is locked from Kelvor Console";
  auto ro = [](const std::string& tool) {
    return "blocked by cloud security policy: machine is in Read-Only mode (" + tool + " is not permitted)";
  };
  const std::vector<AccessCase> cases = {
      {"{}", Caller::kNoContext, "write_file", ""},
      {"{}", Caller::kRemote, "set_config_value", ""},
      {kReadOnly, Caller::kLocal, "read_file", ""},
      {kReadOnly, Caller::kRemote, "list_directory", ""},
      {kReadOnly, Caller::kLocal, "write_file", ro("write_file")},
      {kReadOnly, Caller::kNoContext, "exec_command", ro("exec_command")},
      {kReadOnly, Caller::kLocal, "set_config_value", ro("set_config_value")},
      {kReadOnly, Caller::kPolicyPush, "set_config_value", ""},
      {kReadOnly, Caller::kPolicyFlagAsString, "set_config_value", ro("set_config_value")},
      {kLocked, Caller::kRemote, "set_config_value", kLockText},
      {kLocked, Caller::kLocal, "set_config_value", ""},
      {kLocked, Caller::kNoContext, "set_config_value", ""},
      {kLocked, Caller::kRemote, "write_file", ""},
      {kLocked, Caller::kRemotePolicyPush, "set_config_value", ""},
      {kBoth, Caller::kRemote, "set_config_value", kLockText},
      {kBoth, Caller::kLocal, "set_config_value", ro("set_config_value")},
  };
  for (const auto& tc : cases) {
    TempDir tmp;
    auto m = NewConfigManager(tmp.path());
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE((*m)->ApplyCloudPolicy(PolicyFrom(tc.policy)).ok());
    Error err = (*m)->CheckToolAllowed(ContextFor(tc.caller, tc.tool), tc.tool);
    // The caller appears as its enum number in the label, for example 2 for kRemote.
    std::string label = tc.policy + " caller " + std::to_string(static_cast<int>(tc.caller)) + " " + tc.tool;
    // An empty expected error means the call must be allowed; otherwise the exact text must match.
    if (tc.error.empty()) {
      EXPECT_TRUE(err.ok()) << label << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), tc.error) << label;
    }
  }
}

// The tool names are matched case-sensitively: "WRITE_FILE" is not guarded even though
// "write_file" is.
TEST(CheckToolAllowedTest, ReadOnlyRefusesExactlyTheTwelveGuardedTools) {
  TempDir tmp;
  auto m = NewConfigManager(tmp.path());
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE((*m)->ApplyCloudPolicy(PolicyFrom(R"({"access_mode":"read_only"})")).ok());
  const std::vector<std::string> guarded = {"move_file",        "edit_block",         "write_file",
                                            "exec_command",     "kill_process",       "start_process",
                                            "force_terminate",  "apply_file_batch",   "create_directory",
                                            "set_config_value", "restore_checkpoint", "interact_with_process"};
  const std::vector<std::string> open = {"get_config",       "read_file",      "fetch_url",       "read_multiple_files",
                                         "list_directory",   "get_file_info",  "start_search",    "stop_search",
                                         "list_checkpoints", "inspect_diff",   "search_symbols",  "read_process_output",
                                         "list_sessions",    "list_processes", "get_usage_stats", "WRITE_FILE"};
  // A background context carries no tool call, so only the read-only mode decides each result.
  base::Context ctx = base::Context::Background();
  for (const auto& tool : guarded) {
    EXPECT_TRUE(IsGuardedTool(tool)) << tool;
    EXPECT_FALSE((*m)->CheckToolAllowed(ctx, tool).ok()) << tool;
  }
  for (const auto& tool : open) {
    EXPECT_FALSE(IsGuardedTool(tool)) << tool;
    EXPECT_TRUE((*m)->CheckToolAllowed(ctx, tool).ok()) << tool;
  }
}

}  // namespace
}  // namespace kelvor::localtools::guard
