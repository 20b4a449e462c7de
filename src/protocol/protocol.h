// The records the device exchanges with the remote MCP gateway: the
// discovery document, device authorization and token bodies, device
// registration, lookup, status and policy bodies, the remote call records
// with their claim and result bodies, the WebSocket frame with its payloads,
// and DeviceKeyPair, the device's key material as stored on disk.
//
// Plain value records; safe to copy and to use from any thread as values.
// JSON keys and field order are the wire form; keys marked omit-empty are
// left out when empty; unknown keys are ignored when reading. Time values are
// Timestamps (RFC 3339 text); a time that is not optional is always written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mcp/types.h"
#include "protocol/timestamp.h"

namespace kelvor::protocol {

namespace json = base::json;

// The discovery document of the gateway's server-information endpoint.
struct MCPInfoResponse {
  static constexpr std::string_view kJsonTypeName = "protocol.MCPInfoResponse";

  std::string MCPServerURL;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string DiscoveryEndpoint;
  std::string DeviceStartEndpoint;
  std::string DevicePollEndpoint;
  std::string DeviceWSURL;            // empty: the default device channel path
  std::string ServerX25519PublicKey;  // unpadded base64url
  std::string ServerVersion;
  std::string ServerBuildCommit;

  template <class V>
  void JsonFields(V& v) {
    v.Field("mcpServerUrl", MCPServerURL);
    v.Field("authorizationEndpoint", AuthorizationEndpoint);
    v.Field("tokenEndpoint", TokenEndpoint);
    v.Field("discoveryEndpoint", DiscoveryEndpoint);
    v.Field("deviceStartEndpoint", DeviceStartEndpoint);
    v.Field("devicePollEndpoint", DevicePollEndpoint);
    v.Field("deviceWsUrl", DeviceWSURL);
    v.Field("serverX25519PublicKey", ServerX25519PublicKey);
    v.Field("serverVersion", ServerVersion);
    v.Field("serverBuildCommit", ServerBuildCommit, json::kOmitEmpty);
  }
};

// Body of the device-authorization start. A device pairing again sends its
// known DeviceID.
struct DeviceStartRequest {
  static constexpr std::string_view kJsonTypeName = "protocol.DeviceStartRequest";

  std::string ClientID;
  std::string Scope;
  std::string DeviceName;
  std::string DeviceType;
  std::string DeviceID;
  std::string CodeChallenge;
  std::string CodeChallengeMethod;

  template <class V>
  void JsonFields(V& v) {
    v.Field("client_id", ClientID);
    v.Field("scope", Scope);
    v.Field("device_name", DeviceName);
    v.Field("device_type", DeviceType);
    v.Field("device_id", DeviceID, json::kOmitEmpty);
    v.Field("code_challenge", CodeChallenge);
    v.Field("code_challenge_method", CodeChallengeMethod);
  }
};

struct DeviceStartResponse {
  static constexpr std::string_view kJsonTypeName = "protocol.DeviceStartResponse";

  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  int64_t ExpiresIn = 0;  // seconds
  int64_t Interval = 0;   // seconds between polls

  template <class V>
  void JsonFields(V& v) {
    v.Field("device_code", DeviceCode);
    v.Field("user_code", UserCode);
    v.Field("verification_uri", VerificationURI);
    v.Field("verification_uri_complete", VerificationURIComplete);
    v.Field("expires_in", ExpiresIn);
    v.Field("interval", Interval);
  }
};

// Body of the authorization poll; CodeVerifier is the PKCE verifier.
struct DevicePollRequest {
  static constexpr std::string_view kJsonTypeName = "protocol.DevicePollRequest";

  std::string DeviceCode;
  std::string ClientID;
  std::string CodeVerifier;

  template <class V>
  void JsonFields(V& v) {
    v.Field("device_code", DeviceCode);
    v.Field("client_id", ClientID);
    v.Field("code_verifier", CodeVerifier);
  }
};

// Answer of the authorization poll and of the token endpoint. Error holds an
// OAuth-style code while pairing is pending or refused.
struct DeviceTokenResponse {
  static constexpr std::string_view kJsonTypeName = "protocol.DeviceTokenResponse";

  std::string DeviceID;
  std::string UserID;
  std::string UserEmail;
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;  // seconds
  std::string Scope;
  std::string Error;
  std::string ErrorDesc;

  template <class V>
  void JsonFields(V& v) {
    v.Field("device_id", DeviceID, json::kOmitEmpty);
    v.Field("user_id", UserID, json::kOmitEmpty);
    v.Field("user_email", UserEmail, json::kOmitEmpty);
    v.Field("access_token", AccessToken, json::kOmitEmpty);
    v.Field("refresh_token", RefreshToken, json::kOmitEmpty);
    v.Field("token_type", TokenType, json::kOmitEmpty);
    v.Field("expires_in", ExpiresIn, json::kOmitEmpty);
    v.Field("scope", Scope, json::kOmitEmpty);
    v.Field("error", Error, json::kOmitEmpty);
    v.Field("error_description", ErrorDesc, json::kOmitEmpty);
  }
};

// Body of the signed device registration.
struct DeviceRegisterRequest {
  static constexpr std::string_view kJsonTypeName = "protocol.DeviceRegisterRequest";

  std::string DeviceID;
  std::string DeviceName;
  std::string Status;
  std::vector<mcp::Tool> Tools;  // the child server's tool list
  json::ValueMap Capabilities;   // feature flags of this build
  std::string Platform;          // the build's OS name ("linux")
  std::string AppVersion;
  std::string Ed25519PublicKey;  // unpadded base64url
  std::string X25519PublicKey;   // unpadded base64url

  template <class V>
  void JsonFields(V& v) {
    v.Field("device_id", DeviceID);
    v.Field("device_name", DeviceName);
    v.Field("status", Status);
    v.Field("tools", Tools);
    v.Field("capabilities", Capabilities);
    v.Field("platform", Platform);
    v.Field("app_version", AppVersion);
    v.Field("ed25519_public_key", Ed25519PublicKey, json::kOmitEmpty);
    v.Field("x25519_public_key", X25519PublicKey, json::kOmitEmpty);
  }
};

// The device record returned by the device lookup.
struct DeviceInfo {
  static constexpr std::string_view kJsonTypeName = "protocol.DeviceInfo";

  std::string ID;
  std::string UserID;
  std::string DeviceName;
  std::string Status;
  std::string Platform;
  std::string AppVersion;
  Timestamp LastSeen;
  std::vector<mcp::Tool> Tools;
  json::ValueMap Capabilities;
  std::string PolicyMode;
  std::string EffectiveAccessMode;
  int64_t TargetPolicyVersion = 0;
  int64_t AppliedPolicyVersion = 0;
  std::optional<Timestamp> PolicySyncedAt;

  template <class V>
  void JsonFields(V& v) {
    v.Field("id", ID);
    v.Field("user_id", UserID);
    v.Field("device_name", DeviceName);
    v.Field("status", Status);
    v.Field("platform", Platform);
    v.Field("app_version", AppVersion);
    v.Field("last_seen", LastSeen);
    v.Field("tools", Tools, json::kOmitEmpty);
    v.Field("capabilities", Capabilities, json::kOmitEmpty);
    v.Field("policy_mode", PolicyMode, json::kOmitEmpty);
    v.Field("effective_access_mode", EffectiveAccessMode, json::kOmitEmpty);
    v.Field("target_policy_version", TargetPolicyVersion, json::kOmitEmpty);
    v.Field("applied_policy_version", AppliedPolicyVersion, json::kOmitEmpty);
    v.Field("policy_synced_at", PolicySyncedAt, json::kOmitEmpty);
  }
};

// Body of the signed status report; the agent sends "online" or "offline".
struct DeviceStatusUpdate {
  static constexpr std::string_view kJsonTypeName = "protocol.DeviceStatusUpdate";

  std::string DeviceID;
  std::string Status;

  template <class V>
  void JsonFields(V& v) {
    v.Field("device_id", DeviceID);
    v.Field("status", Status);
  }
};

// The cloud policy the gateway pushes to the guardrails. No key is omitted:
// the whole record is forwarded as one configuration value. An absent list
// (std::nullopt, written as null) means no restriction / nothing blocked; a
// present list, even an empty one (written as []), replaces the local one.
struct ClientPolicy {
  static constexpr std::string_view kJsonTypeName = "protocol.ClientPolicy";

  std::string AccessMode;  // "read_only", or anything else for full access
  std::optional<std::vector<std::string>> AllowedDirectories;
  std::optional<std::vector<std::string>> BlockedCommands;
  bool LockModelConfig = false;  // remote callers may not change the configuration
  bool BlockPrivateNetwork = false;
  std::string DefaultShell;        // blank: the default shell
  int64_t FileReadLineLimit = 0;   // below 1: the default
  int64_t FileWriteLineLimit = 0;  // below 1: the default

  template <class V>
  void JsonFields(V& v) {
    v.Field("access_mode", AccessMode);
    v.Field("allowed_directories", AllowedDirectories);
    v.Field("blocked_commands", BlockedCommands);
    v.Field("lock_model_config", LockModelConfig);
    v.Field("block_private_network", BlockPrivateNetwork);
    v.Field("default_shell", DefaultShell);
    v.Field("file_read_line_limit", FileReadLineLimit);
    v.Field("file_write_line_limit", FileWriteLineLimit);
  }
};

// Answer of the signed policy fetch. A policy applies only from Version 1 up.
struct DevicePolicyEnvelope {
  static constexpr std::string_view kJsonTypeName = "protocol.DevicePolicyEnvelope";

  std::string DeviceID;
  std::string PolicyMode;
  int64_t Version = 0;
  Timestamp UpdatedAt;
  ClientPolicy Policy;

  template <class V>
  void JsonFields(V& v) {
    v.Field("device_id", DeviceID);
    v.Field("policy_mode", PolicyMode);
    v.Field("version", Version);
    v.Field("updated_at", UpdatedAt);
    v.Field("policy", Policy);
  }
};

// Body of the policy acknowledgement.
struct DevicePolicyAckRequest {
  static constexpr std::string_view kJsonTypeName = "protocol.DevicePolicyAckRequest";

  std::string DeviceID;
  int64_t Version = 0;

  template <class V>
  void JsonFields(V& v) {
    v.Field("device_id", DeviceID);
    v.Field("version", Version);
  }
};

// One remote tool call as the gateway describes it. Arguments come either in
// plain ToolArgs or sealed in EncryptedArgs; Metadata is passed to the child
// server as _meta entries.
struct RemoteCall {
  static constexpr std::string_view kJsonTypeName = "protocol.RemoteCall";

  std::string ID;
  std::string DeviceID;
  std::string UserID;
  std::string ToolName;
  json::RawJson ToolArgs;
  std::string EncryptedArgs;
  json::ValueMap Metadata;
  std::string Status;
  std::optional<mcp::CallToolResult> Result;
  std::string EncryptedResult;
  std::string ErrorMessage;
  Timestamp TimeoutAt;
  Timestamp CreatedAt;
  std::optional<Timestamp> CompletedAt;

  template <class V>
  void JsonFields(V& v) {
    v.Field("id", ID);
    v.Field("device_id", DeviceID);
    v.Field("user_id", UserID);
    v.Field("tool_name", ToolName);
    v.Field("tool_args", ToolArgs, json::kOmitEmpty);
    v.Field("encrypted_args", EncryptedArgs, json::kOmitEmpty);
    v.Field("metadata", Metadata, json::kOmitEmpty);
    v.Field("status", Status);
    v.Field("result", Result, json::kOmitEmpty);
    v.Field("encrypted_result", EncryptedResult, json::kOmitEmpty);
    v.Field("error_message", ErrorMessage, json::kOmitEmpty);
    v.Field("timeout_at", TimeoutAt);
    v.Field("created_at", CreatedAt);
    v.Field("completed_at", CompletedAt, json::kOmitEmpty);
  }
};

// Payload of the new_call frame and element of the pending-calls list.
// Without InlineCall the call must be claimed.
struct DoorbellPayload {
  static constexpr std::string_view kJsonTypeName = "protocol.DoorbellPayload";

  std::string CallID;
  std::string UserID;
  std::string DeviceID;
  std::string OriginInstance;
  std::optional<RemoteCall> InlineCall;

  template <class V>
  void JsonFields(V& v) {
    v.Field("call_id", CallID);
    v.Field("user_id", UserID);
    v.Field("device_id", DeviceID);
    v.Field("origin_instance", OriginInstance, json::kOmitEmpty);
    v.Field("inline_call", InlineCall, json::kOmitEmpty);
  }
};

// Answer of the signed pending-calls list.
struct PendingCallsResponse {
  static constexpr std::string_view kJsonTypeName = "protocol.PendingCallsResponse";

  std::vector<DoorbellPayload> Calls;

  template <class V>
  void JsonFields(V& v) {
    v.Field("calls", Calls);
  }
};

// Body of the signed claim; ClaimToken is one random UUID per series of
// claim attempts.
struct ClaimCallRequest {
  static constexpr std::string_view kJsonTypeName = "protocol.ClaimCallRequest";

  std::string ClaimToken;

  template <class V>
  void JsonFields(V& v) {
    v.Field("claim_token", ClaimToken, json::kOmitEmpty);
  }
};

struct ClaimCallResponse {
  static constexpr std::string_view kJsonTypeName = "protocol.ClaimCallResponse";

  bool Claimed = false;
  std::optional<RemoteCall> Call;

  template <class V>
  void JsonFields(V& v) {
    v.Field("claimed", Claimed);
    v.Field("call", Call, json::kOmitEmpty);
  }
};

// Body of the signed result post; Status is "completed" or "failed".
struct CompleteCallRequest {
  static constexpr std::string_view kJsonTypeName = "protocol.CompleteCallRequest";

  std::string Status;
  std::optional<mcp::CallToolResult> Result;
  std::string EncryptedResult;
  std::string ErrorMessage;
  std::string OriginInstance;

  template <class V>
  void JsonFields(V& v) {
    v.Field("status", Status);
    v.Field("result", Result, json::kOmitEmpty);
    v.Field("encrypted_result", EncryptedResult, json::kOmitEmpty);
    v.Field("error_message", ErrorMessage, json::kOmitEmpty);
    v.Field("origin_instance", OriginInstance, json::kOmitEmpty);
  }
};

// Every WebSocket text message of the device channel, both ways.
struct WSFrame {
  static constexpr std::string_view kJsonTypeName = "protocol.WSFrame";

  std::string Type;
  std::string Ref;
  json::RawJson Payload;

  template <class V>
  void JsonFields(V& v) {
    v.Field("type", Type);
    v.Field("ref", Ref, json::kOmitEmpty);
    v.Field("payload", Payload, json::kOmitEmpty);
  }
};

// Frame types received from the gateway.
inline constexpr std::string_view kFrameHeartbeatPong = "hb_pong";
inline constexpr std::string_view kFrameNewCall = "new_call";
inline constexpr std::string_view kFrameSubscribed = "subscribed";
inline constexpr std::string_view kFrameCancelCall = "cancel_call";
inline constexpr std::string_view kFramePolicySync = "policy_sync";
inline constexpr std::string_view kFrameCallResultAck = "call_result_ack";
// Frame types sent to the gateway.
inline constexpr std::string_view kFrameHeartbeatPing = "hb_ping";
inline constexpr std::string_view kFrameCallResult = "call_result";
inline constexpr std::string_view kFrameCallCompleted = "call_completed";

// Payload of cancel_call.
struct CancelCallPayload {
  static constexpr std::string_view kJsonTypeName = "protocol.CancelCallPayload";

  std::string CallID;
  std::string DeviceID;
  std::string Reason;

  template <class V>
  void JsonFields(V& v) {
    v.Field("call_id", CallID);
    v.Field("device_id", DeviceID);
    v.Field("reason", Reason, json::kOmitEmpty);
  }
};

// Payload of the outgoing call_result.
struct CallResultPayload {
  static constexpr std::string_view kJsonTypeName = "protocol.CallResultPayload";

  std::string CallID;
  std::string Status;
  std::optional<mcp::CallToolResult> Result;
  std::string EncryptedResult;
  std::string ErrorMessage;
  std::string OriginInstance;

  template <class V>
  void JsonFields(V& v) {
    v.Field("call_id", CallID);
    v.Field("status", Status);
    v.Field("result", Result, json::kOmitEmpty);
    v.Field("encrypted_result", EncryptedResult, json::kOmitEmpty);
    v.Field("error_message", ErrorMessage, json::kOmitEmpty);
    v.Field("origin_instance", OriginInstance, json::kOmitEmpty);
  }
};

// Payload of call_result_ack.
struct CallResultAckPayload {
  static constexpr std::string_view kJsonTypeName = "protocol.CallResultAckPayload";

  std::string CallID;
  bool OK = false;
  std::string Error;

  template <class V>
  void JsonFields(V& v) {
    v.Field("call_id", CallID);
    v.Field("ok", OK);
    v.Field("error", Error, json::kOmitEmpty);
  }
};

// Body of the signed revocation at logout.
struct DeviceRevokeRequest {
  static constexpr std::string_view kJsonTypeName = "protocol.DeviceRevokeRequest";

  std::string DeviceID;

  template <class V>
  void JsonFields(V& v) {
    v.Field("device_id", DeviceID);
  }
};

struct DeviceRevokeResponse {
  static constexpr std::string_view kJsonTypeName = "protocol.DeviceRevokeResponse";

  bool Success = false;

  template <class V>
  void JsonFields(V& v) {
    v.Field("success", Success);
  }
};

// The device's key material, every key as unpadded base64url text: the
// Ed25519 public key (32 bytes) and private key (64 bytes: seed, then public
// key), the X25519 public and private keys (32 bytes each).
struct DeviceKeyPair {
  static constexpr std::string_view kJsonTypeName = "protocol.DeviceKeyPair";

  std::string Ed25519PublicB64;
  std::string Ed25519PrivateB64;
  std::string X25519PublicB64;
  std::string X25519PrivateB64;

  template <class V>
  void JsonFields(V& v) {
    v.Field("ed25519_public", Ed25519PublicB64);
    v.Field("ed25519_private", Ed25519PrivateB64);
    v.Field("x25519_public", X25519PublicB64);
    v.Field("x25519_private", X25519PrivateB64);
  }
};

}  // namespace kelvor::protocol
