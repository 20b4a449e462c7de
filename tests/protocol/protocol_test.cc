#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kelvor::protocol {
namespace {

// Decodes `in` as T and encodes it again; a decoding error is returned as
// "error: <text>".
template <class T>
std::string RoundTrip(const std::string& in) {
  T v;
  if (base::Error err = json::Decode(in, v); !err.ok()) return "error: " + err.text();
  return json::Encode(v);
}

struct RoundTripCase {
  std::string name;
  std::function<std::string(const std::string&)> round_trip;
  std::string in;
  std::string want;  // "" means: the input unchanged
};

TEST(GatewayRecordsTest, RoundTrips) {
  const std::vector<RoundTripCase> cases = {
      {"MCPInfoResponse without commit", RoundTrip<MCPInfoResponse>, R"({"mcpServerUrl":"https://g/mcp"})",
       R"({"mcpServerUrl":"https://g/mcp","authorizationEndpoint":"","tokenEndpoint":"","discoveryEndpoint":"",)"
       R"("deviceStartEndpoint":"","devicePollEndpoint":"","deviceWsUrl":"","serverX25519PublicKey":"",)"
       R"("serverVersion":""})"},
      {"MCPInfoResponse full", RoundTrip<MCPInfoResponse>,
       R"({"mcpServerUrl":"m","authorizationEndpoint":"a","tokenEndpoint":"t","discoveryEndpoint":"d",)"
       R"("deviceStartEndpoint":"s","devicePollEndpoint":"p","deviceWsUrl":"wss://g/ws","serverX25519PublicKey":"k",)"
       R"("serverVersion":"1.2.3","serverBuildCommit":"abc"})",
       ""},
      {"DeviceStartRequest without device id", RoundTrip<DeviceStartRequest>,
       R"({"client_id":"c","scope":"s","device_name":"n","device_type":"t","code_challenge":"x","code_challenge_method":"S256"})",
       ""},
      {"DeviceStartRequest pairing again", RoundTrip<DeviceStartRequest>,
       R"({"client_id":"c","scope":"s","device_name":"n","device_type":"t","device_id":"dev-1","code_challenge":"x","code_challenge_method":"S256"})",
       ""},
      {"DeviceStartResponse", RoundTrip<DeviceStartResponse>,
       R"({"device_code":"dc","user_code":"UC","verification_uri":"https://v","verification_uri_complete":"https://v?c=UC","expires_in":600,"interval":5})",
       ""},
      {"DevicePollRequest", RoundTrip<DevicePollRequest>, R"({"device_code":"dc","client_id":"c","code_verifier":"v"})",
       ""},
      {"DeviceTokenResponse empty", RoundTrip<DeviceTokenResponse>, "{}", ""},
      {"DeviceTokenResponse pending", RoundTrip<DeviceTokenResponse>,
       R"({"error":"authorization_pending","error_description":"waiting"})", ""},
      {"DeviceTokenResponse tokens", RoundTrip<DeviceTokenResponse>,
       R"({"device_id":"d","user_id":"u","user_email":"a@b","access_token":"at","refresh_token":"rt","token_type":"Bearer","expires_in":3600,"scope":"s"})",
       R"({"device_id":"d","user_id":"u","user_email":"a@b","access_token":"at","refresh_token":"rt","token_type":"Bearer","expires_in":3600,"scope":"s"})"},
      {"DeviceStatusUpdate", RoundTrip<DeviceStatusUpdate>, R"({"device_id":"d","status":"online"})", ""},
      {"DevicePolicyAckRequest", RoundTrip<DevicePolicyAckRequest>, R"({"device_id":"d","version":9007199254740993})",
       ""},
      {"ClaimCallRequest empty", RoundTrip<ClaimCallRequest>, "{}", ""},
      {"ClaimCallRequest", RoundTrip<ClaimCallRequest>, R"({"claim_token":"uuid"})", ""},
      {"ClaimCallResponse unclaimed", RoundTrip<ClaimCallResponse>, R"({"claimed":false})", ""},
      {"WSFrame bare", RoundTrip<WSFrame>, R"({"type":"hb_ping"})", ""},
      {"WSFrame payload kept verbatim", RoundTrip<WSFrame>,
       R"({"type":"new_call","ref":"r1","payload":{"z":1,"a":[1.50,2e3],"call_id":"c"}})", ""},
      {"WSFrame null payload", RoundTrip<WSFrame>, R"({"type":"x","payload":null})", R"({"type":"x","payload":null})"},
      {"CancelCallPayload", RoundTrip<CancelCallPayload>, R"({"call_id":"c","device_id":"d"})", ""},
      {"CancelCallPayload with reason", RoundTrip<CancelCallPayload>,
       R"({"call_id":"c","device_id":"d","reason":"user cancelled"})", ""},
      {"CallResultAckPayload", RoundTrip<CallResultAckPayload>, R"({"call_id":"c","ok":true})", ""},
      {"CallResultAckPayload error", RoundTrip<CallResultAckPayload>, R"({"call_id":"c","ok":false,"error":"late"})",
       ""},
      {"DeviceRevokeRequest", RoundTrip<DeviceRevokeRequest>, R"({"device_id":"d"})", ""},
      {"DeviceRevokeResponse", RoundTrip<DeviceRevokeResponse>, R"({"success":true})", ""},
      {"DeviceKeyPair", RoundTrip<DeviceKeyPair>,
       R"({"ed25519_public":"a","ed25519_private":"b","x25519_public":"c","x25519_private":"d"})", ""},
      {"DeviceKeyPair empty keeps every key", RoundTrip<DeviceKeyPair>, "{}",
       R"({"ed25519_public":"","ed25519_private":"","x25519_public":"","x25519_private":""})"},
      {"unknown keys are ignored, keys match without case", RoundTrip<DeviceStatusUpdate>,
       R"({"DEVICE_ID":"d","extra":{"x":1},"Status":"offline"})", R"({"device_id":"d","status":"offline"})"},
      {"CompleteCallRequest minimal", RoundTrip<CompleteCallRequest>, R"({"status":"failed","error_message":"boom"})",
       ""},
      {"CompleteCallRequest with result", RoundTrip<CompleteCallRequest>,
       R"({"status":"completed","result":{"content":[{"type":"text","text":"ok"}],"isError":true},"origin_instance":"i-2"})",
       ""},
      {"CallResultPayload sealed", RoundTrip<CallResultPayload>,
       R"({"call_id":"c","status":"completed","encrypted_result":"env"})", ""},
      {"DeviceRegisterRequest", RoundTrip<DeviceRegisterRequest>,
       R"({"device_id":"d","device_name":"n","status":"online","tools":[{"name":"read_file","description":"Read.",)"
       R"("inputSchema":{"type":"object"}}],"capabilities":{"e2e":true},"platform":"linux","app_version":"0.1.0",)"
       R"("ed25519_public_key":"ek"})",
       ""},
      {"DeviceRegisterRequest keeps empty tools", RoundTrip<DeviceRegisterRequest>, R"({"device_id":"d"})",
       R"({"device_id":"d","device_name":"","status":"","tools":[],"capabilities":{},"platform":"","app_version":""})"},
  };
  for (const auto& c : cases) {
    const std::string& want = c.want.empty() ? c.in : c.want;
    EXPECT_EQ(c.round_trip(c.in), want) << c.name << "\ninput: " << c.in;
  }
}

TEST(ClientPolicyTest, EveryKeyIsWrittenAndAbsentListsAreNull) {
  ClientPolicy p;
  EXPECT_EQ(json::Encode(p),
            R"({"access_mode":"","allowed_directories":null,"blocked_commands":null,"lock_model_config":false,)"
            R"("block_private_network":false,"default_shell":"","file_read_line_limit":0,"file_write_line_limit":0})");

  p.AllowedDirectories.emplace();
  p.BlockedCommands = std::vector<std::string>{"rm -rf /", "reboot"};
  p.AccessMode = "read_only";
  p.LockModelConfig = true;
  p.FileReadLineLimit = 500;
  EXPECT_EQ(json::Encode(p),
            R"({"access_mode":"read_only","allowed_directories":[],"blocked_commands":["rm -rf /","reboot"],)"
            R"("lock_model_config":true,"block_private_network":false,"default_shell":"","file_read_line_limit":500,)"
            R"("file_write_line_limit":0})");
}

TEST(ClientPolicyTest, DecodingKeepsAbsentNullAndEmptyListsApart) {
  ClientPolicy absent;
  ASSERT_TRUE(json::Decode(R"({"access_mode":"full"})", absent).ok());
  EXPECT_FALSE(absent.AllowedDirectories.has_value());
  EXPECT_FALSE(absent.BlockedCommands.has_value());

  ClientPolicy null_lists;
  ASSERT_TRUE(json::Decode(R"({"allowed_directories":null,"blocked_commands":null})", null_lists).ok());
  EXPECT_FALSE(null_lists.AllowedDirectories.has_value());
  EXPECT_FALSE(null_lists.BlockedCommands.has_value());

  ClientPolicy empty_lists;
  ASSERT_TRUE(json::Decode(R"({"allowed_directories":[],"blocked_commands":[]})", empty_lists).ok());
  ASSERT_TRUE(empty_lists.AllowedDirectories.has_value());
  EXPECT_TRUE(empty_lists.AllowedDirectories->empty());
  ASSERT_TRUE(empty_lists.BlockedCommands.has_value());
  EXPECT_TRUE(empty_lists.BlockedCommands->empty());

  ClientPolicy full;
  ASSERT_TRUE(json::Decode(R"({"access_mode":"read_only","allowed_directories":["/srv"," /home/u "],)"
                           R"("blocked_commands":["mkfs",""],"lock_model_config":true,"block_private_network":true,)"
                           R"("default_shell":"/bin/zsh","file_read_line_limit":-3,"file_write_line_limit":20000})",
                           full)
                  .ok());
  EXPECT_EQ(full.AccessMode, "read_only");
  EXPECT_EQ(*full.AllowedDirectories, (std::vector<std::string>{"/srv", " /home/u "}));
  EXPECT_EQ(*full.BlockedCommands, (std::vector<std::string>{"mkfs", ""}));
  EXPECT_TRUE(full.LockModelConfig);
  EXPECT_TRUE(full.BlockPrivateNetwork);
  EXPECT_EQ(full.DefaultShell, "/bin/zsh");
  EXPECT_EQ(full.FileReadLineLimit, -3);
  EXPECT_EQ(full.FileWriteLineLimit, 20000);
}

TEST(ClientPolicyTest, WrongTypedFieldIsAnErrorButOthersStillFill) {
  ClientPolicy p;
  base::Error err = json::Decode(R"({"access_mode":"read_only","file_read_line_limit":"10","default_shell":"sh"})", p);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(p.AccessMode, "read_only");
  EXPECT_EQ(p.DefaultShell, "sh");
  EXPECT_EQ(p.FileReadLineLimit, 0);
}

TEST(DevicePolicyEnvelopeTest, DecodesPolicyAndTime) {
  DevicePolicyEnvelope env;
  ASSERT_TRUE(
      (json::Decode(R"({"device_id":"d","policy_mode":"cloud","version":3,"updated_at":"2024-05-01T10:00:00.5Z",)"
                    R"("policy":{"access_mode":"read_only","blocked_commands":["reboot"]}})",
                    env))
          .ok());
  EXPECT_EQ(env.Version, 3);
  EXPECT_EQ(env.UpdatedAt.Format(), "2024-05-01T10:00:00.5Z");
  EXPECT_EQ(env.Policy.AccessMode, "read_only");
  EXPECT_FALSE(env.Policy.AllowedDirectories.has_value());
  ASSERT_TRUE(env.Policy.BlockedCommands.has_value());
  EXPECT_EQ(env.Policy.BlockedCommands->size(), 1u);

  DevicePolicyEnvelope empty;
  EXPECT_EQ(
      json::Encode(empty),
      R"({"device_id":"","policy_mode":"","version":0,"updated_at":"0001-01-01T00:00:00Z","policy":{"access_mode":"",)"
      R"("allowed_directories":null,"blocked_commands":null,"lock_model_config":false,"block_private_network":false,)"
      R"("default_shell":"","file_read_line_limit":0,"file_write_line_limit":0}})");
}

TEST(RemoteCallTest, CompletionTimeAbsentOrNullMeansNone) {
  for (const std::string& in : {
           std::string(R"({"id":"c1","created_at":"2024-05-01T10:00:00Z"})"),
           std::string(R"({"id":"c1","created_at":"2024-05-01T10:00:00Z","completed_at":null})"),
       }) {
    RemoteCall call;
    ASSERT_TRUE(json::Decode(in, call).ok()) << in;
    EXPECT_FALSE(call.CompletedAt.has_value()) << in;
    EXPECT_EQ(json::Encode(call), R"({"id":"c1","device_id":"","user_id":"","tool_name":"","status":"",)"
                                  R"("timeout_at":"0001-01-01T00:00:00Z","created_at":"2024-05-01T10:00:00Z"})")
        << in;
  }

  RemoteCall done;
  ASSERT_TRUE(json::Decode(R"({"id":"c2","completed_at":"2024-05-01T10:00:01+02:00"})", done).ok());
  ASSERT_TRUE(done.CompletedAt.has_value());
  EXPECT_EQ(done.CompletedAt->Format(), "2024-05-01T10:00:01+02:00");
}

TEST(RemoteCallTest, FullRecordRoundTrips) {
  const std::string in =
      R"({"id":"c1","device_id":"d","user_id":"u","tool_name":"read_file","tool_args":{"path":"/a","n":1.0},)"
      R"("encrypted_args":"ea","metadata":{"origin_instance":"i-1","remote":true},"status":"pending",)"
      R"("result":{"content":[{"type":"text","text":"hi"}],"structuredContent":{"k":"v"}},)"
      R"("encrypted_result":"er","error_message":"em","timeout_at":"2024-05-01T10:05:00Z",)"
      R"("created_at":"2024-05-01T10:00:00.123Z","completed_at":"2024-05-01T10:00:01Z"})";
  EXPECT_EQ(RoundTrip<RemoteCall>(in), in);

  RemoteCall call;
  ASSERT_TRUE(json::Decode(in, call).ok());
  EXPECT_EQ(call.ToolArgs.text, R"({"path":"/a","n":1.0})");
  ASSERT_TRUE(call.Result.has_value());
  ASSERT_EQ(call.Result->Content.size(), 1u);
  EXPECT_EQ(call.Result->Content[0].Text, "hi");
  EXPECT_TRUE(call.Metadata.at("remote").as_bool());
}

TEST(RemoteCallTest, ResultWithoutContentIsWrittenWithEmptyContent) {
  CallResultPayload p;
  p.CallID = "c";
  p.Status = "completed";
  p.Result.emplace();
  EXPECT_EQ(json::Encode(p), R"({"call_id":"c","status":"completed","result":{"content":[]}})");
}

TEST(DoorbellPayloadTest, MissingInlineCallIsNotWrittenBack) {
  const std::string bare = R"({"call_id":"c1","user_id":"u","device_id":"d"})";
  EXPECT_EQ(RoundTrip<DoorbellPayload>(bare), bare);

  DoorbellPayload null_inline;
  ASSERT_TRUE(json::Decode(R"({"call_id":"c1","inline_call":null})", null_inline).ok());
  EXPECT_FALSE(null_inline.InlineCall.has_value());

  const std::string inline_call =
      R"({"call_id":"c1","user_id":"u","device_id":"d","origin_instance":"i-1","inline_call":{"id":"c1",)"
      R"("device_id":"d","user_id":"u","tool_name":"ping","status":"pending","timeout_at":"2024-05-01T10:05:00Z",)"
      R"("created_at":"2024-05-01T10:00:00Z"}})";
  EXPECT_EQ(RoundTrip<DoorbellPayload>(inline_call), inline_call);
}

TEST(PendingCallsResponseTest, ListDecodes) {
  PendingCallsResponse r;
  ASSERT_TRUE(json::Decode(R"({"calls":[{"call_id":"a"},{"call_id":"b","inline_call":{"id":"b"}}]})", r).ok());
  ASSERT_EQ(r.Calls.size(), 2u);
  EXPECT_FALSE(r.Calls[0].InlineCall.has_value());
  ASSERT_TRUE(r.Calls[1].InlineCall.has_value());
  EXPECT_EQ(r.Calls[1].InlineCall->ID, "b");

  PendingCallsResponse none;
  ASSERT_TRUE(json::Decode(R"({"calls":null})", none).ok());
  EXPECT_TRUE(none.Calls.empty());
}

TEST(ClaimCallResponseTest, ClaimedCallDecodes) {
  ClaimCallResponse r;
  ASSERT_TRUE(json::Decode(R"({"claimed":true,"call":{"id":"c9","tool_args":[1,2]}})", r).ok());
  EXPECT_TRUE(r.Claimed);
  ASSERT_TRUE(r.Call.has_value());
  EXPECT_EQ(r.Call->ToolArgs.text, "[1,2]");
}

TEST(DeviceInfoTest, OmitsEmptyOptionalKeys) {
  const std::string minimal =
      R"({"id":"d","user_id":"u","device_name":"n","status":"online","platform":"linux","app_version":"0.1.0",)"
      R"("last_seen":"2024-05-01T10:00:00Z"})";
  EXPECT_EQ(RoundTrip<DeviceInfo>(minimal), minimal);

  const std::string full =
      R"({"id":"d","user_id":"u","device_name":"n","status":"online","platform":"linux","app_version":"0.1.0",)"
      R"("last_seen":"2024-05-01T10:00:00Z","tools":[{"name":"t","description":"","inputSchema":{}}],)"
      R"("capabilities":{"a":1},"policy_mode":"cloud","effective_access_mode":"read_only",)"
      R"("target_policy_version":4,"applied_policy_version":3,"policy_synced_at":"2024-05-01T09:00:00Z"})";
  EXPECT_EQ(RoundTrip<DeviceInfo>(full), full);

  DeviceInfo zero;
  EXPECT_EQ(json::Encode(zero), R"({"id":"","user_id":"","device_name":"","status":"","platform":"","app_version":"",)"
                                R"("last_seen":"0001-01-01T00:00:00Z"})");
}

TEST(DeviceInfoTest, BadLastSeenFailsTheDecode) {
  for (const std::string& in : {
           std::string(R"({"id":"d","last_seen":"yesterday"})"),
           std::string(R"({"id":"d","last_seen":"2024-05-01"})"),
           std::string(R"({"id":"d","last_seen":1714557600})"),
       }) {
    DeviceInfo info;
    EXPECT_FALSE(json::Decode(in, info).ok()) << in;
  }
}

// A gateway written in Go may send any time that Go's RFC 3339 reader takes;
// refusing one would fail the whole device lookup.
TEST(DeviceInfoTest, LastSeenIsReadByGoRules) {
  struct Case {
    std::string last_seen, written;  // written "": refused
  };
  const std::vector<Case> cases = {
      {"2024-05-01T10:00:00,5Z", "2024-05-01T10:00:00.5Z"},
      {"2024-05-01T9:00:00Z", "2024-05-01T09:00:00Z"},
      {"2024-05-01T10:00:00.123456789123+02:00", "2024-05-01T10:00:00.123456789+02:00"},
      // No RFC 3339 form for offsets of a day: written as the same instant in UTC.
      {"2024-05-01T10:00:00+24:00", "2024-04-30T10:00:00Z"},
      {"2024-05-01T10:00:00+23:60", "2024-04-30T10:00:00Z"},
      {"2024-05-01T10:00:00-24:00", "2024-05-02T10:00:00Z"},
      {"2024-05-01T10:00:00+25:00", ""},
      {"2024-05-01T10:00:00.Z", ""},
      {"2024-05-01 10:00:00Z", ""},
  };
  for (const Case& c : cases) {
    const std::string in = R"({"id":"d","last_seen":")" + c.last_seen + R"("})";
    DeviceInfo info;
    base::Error err = json::Decode(in, info);
    if (c.written.empty()) {
      EXPECT_FALSE(err.ok()) << in;
      continue;
    }
    ASSERT_TRUE(err.ok()) << in << ": " << err.text();
    EXPECT_EQ(info.ID, "d");
    EXPECT_EQ(info.LastSeen.Format(), c.written) << in;
  }
  DeviceInfo info;
  EXPECT_EQ(json::Decode(R"({"last_seen":"2024-05-01T10:00:00+25:00"})", info).text(),
            R"(parsing time "2024-05-01T10:00:00+25:00": time zone offset hour out of range)");
}

TEST(GatewayRecordsTest, WrongJsonTypeAtTopIsRefused) {
  RemoteCall call;
  EXPECT_FALSE(json::Decode("[]", call).ok());
  WSFrame frame;
  EXPECT_FALSE(json::Decode(R"("hb_pong")", frame).ok());
  EXPECT_FALSE(json::Decode("", frame).ok());
}

}  // namespace
}  // namespace kelvor::protocol
