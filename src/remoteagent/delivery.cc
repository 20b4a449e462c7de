// Remote call delivery over the RemoteChannel: doorbells and the pending
// list, claims, argument decryption and the hand-over to the agent; results
// sanitised, sealed and delivered over the tunnel or over HTTP.
#include <fmt/format.h>

#include "base/task.h"
#include "http/escape.h"
#include "protocol/crypto.h"
#include "protocol/envelope.h"
#include "protocol/sanitize.h"
#include "remoteagent/channel.h"
#include "remoteagent/gateway_request.h"

namespace kelvor::remoteagent {

namespace {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

constexpr auto kPendingListTimeout = 10s;
constexpr auto kClaimTimeout = 15s;
constexpr auto kBootstrapRetryTimeout = 5s;
constexpr auto kFailedResultTimeout = 10s;
// A claim answer or the pending list may carry sealed arguments of any
// size the envelopes allow (32 MiB inflated, more as base64 text).
constexpr size_t kCallBodyBytes = size_t{64} << 20;

std::string ArgsAAD(const protocol::RemoteCall& call) {
  return fmt::format("args:{}:{}:{}", call.ID, call.DeviceID, call.ToolName);
}

std::string CallPath(const std::string& call_id, std::string_view action, const std::string& device_id) {
  return fmt::format("/device/calls/{}/{}?device_id={}", http::PathEscape(call_id), action,
                     http::QueryEscape(device_id));
}

}  // namespace

// ---------------------------------------------------------------- calls in

void RemoteChannel::recoverPendingCalls() {
  if (!IsReachable()) return;
  std::string device_id;
  {
    std::shared_lock lock(mu_);
    device_id = device_id_;
  }
  protocol::PendingCallsResponse pending;
  {
    auto resp = doRequestWithin(kPendingListTimeout, "GET",
                                "/device/calls/pending?device_id=" + http::QueryEscape(device_id), std::nullopt,
                                kCallBodyBytes);
    if (!resp.ok() || resp->status != 200) return;
    auto decoded = DecodeGatewayBody<protocol::PendingCallsResponse>(*resp);
    if (!decoded.ok() || decoded->Calls.empty()) return;
    pending = std::move(*decoded);
  }
  getLogger().Infof("Recovered {} pending remote call(s) after reconnect", pending.Calls.size());
  for (protocol::DoorbellPayload& bell : pending.Calls) {
    if (!IsReachable()) return;
    onDoorbell(bell.CallID, bell.UserID, bell.DeviceID, bell.OriginInstance, std::move(bell.InlineCall));
  }
}

void RemoteChannel::onDoorbell(const std::string& call_id, const std::string& /*user_id*/,
                               const std::string& device_id, const std::string& origin_instance,
                               std::optional<protocol::RemoteCall> inline_call) {
  std::string own;
  ToolCallFunc on_call;
  {
    std::shared_lock lock(mu_);
    if (shutting_down_ || session_lost_ || call_id.empty() || device_id != device_id_) return;
    own = device_id_;
    on_call = on_tool_call_;
  }
  if (!on_call) return;

  if (inline_call && inline_call->ID == call_id && (inline_call->DeviceID.empty() || inline_call->DeviceID == own)) {
    deliverCall(std::move(*inline_call), on_call, origin_instance);
    return;
  }

  const uint64_t gen = auth_gen_.load();
  auto token = protocol::RandomUUID();
  if (!token.ok()) return;  // no randomness: the call stays with the gateway
  const milliseconds pauses[] = {milliseconds::zero(), waits_.claim_retry_first, waits_.claim_retry_second};
  for (milliseconds pause : pauses) {
    // A stopped channel ends the sequence; the call stays with the gateway.
    if (pause > milliseconds::zero() && stop_ctx_.WaitFor(pause)) return;
    if (auth_gen_.load() != gen) return;
    auto claim = claimCallOnce(own, call_id, *token);
    if (!claim.ok() || claim->status != 200) continue;
    if (!claim->claimed || !claim->call) return;
    protocol::RemoteCall& call = *claim->call;
    // The gateway's answer must be the call that was claimed, for this
    // device; anything else is not ours to run.
    if (call.ID != call_id || (!call.DeviceID.empty() && call.DeviceID != own)) {
      getLogger().Warnf("Claim of call {} answered with call {} for device {}; dropped", call_id,
                        base::Quote(call.ID), base::Quote(call.DeviceID));
      return;
    }
    deliverCall(std::move(call), on_call, origin_instance);
    return;
  }
}

void RemoteChannel::deliverCall(protocol::RemoteCall call, const ToolCallFunc& on_call,
                                const std::string& origin_instance) {
  if (Error err = decryptClaimedCallArgs(call)) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kFailedResultTimeout);
    (void)UpdateCallResult(ctx, call.ID, "failed", std::nullopt, "argument decryption failed: " + err.text(),
                           origin_instance);
    cancel();
    return;
  }
  on_call(ClaimedCallDelivery{std::move(call), true});
}

Result<RemoteChannel::ClaimOutcome> RemoteChannel::claimCallOnce(const std::string& own_device_id,
                                                                  const std::string& call_id,
                                                                  const std::string& token) {
  auto resp = doRequestWithin(kClaimTimeout, "POST", CallPath(call_id, "claim", own_device_id),
                              base::json::Encode(protocol::ClaimCallRequest{token}), kCallBodyBytes);
  if (!resp.ok()) return resp.error();
  ClaimOutcome out;
  out.status = resp->status;
  if (resp->status != 200) return out;
  auto decoded = DecodeGatewayBody<protocol::ClaimCallResponse>(*resp);
  if (!decoded.ok()) return decoded.error();
  out.claimed = decoded->Claimed;
  out.call = std::move(decoded->Call);
  return out;
}

Error RemoteChannel::decryptClaimedCallArgs(protocol::RemoteCall& call) {
  if (call.EncryptedArgs.empty()) return {};
  const std::string aad = ArgsAAD(call);
  std::string key;
  {
    std::shared_lock lock(mu_);
    key = envelope_key_;
  }
  if (key.size() == protocol::kEnvelopeKeySize) {
    auto plain = protocol::DecryptEnvelope(key, call.EncryptedArgs, aad);
    if (plain.ok()) {
      call.ToolArgs = base::json::RawJson{std::move(*plain)};
      return {};
    }
  }
  getLogger().Warnf("Envelope decryption failed for call {}; refreshing gateway X25519 key", call.ID);
  {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kBootstrapRetryTimeout);
    auto info = Bootstrap(ctx);
    cancel();
    if (!info.ok()) return Error::Wrap("decrypt call arguments failed and bootstrap refresh failed", info.error());
  }
  {
    std::shared_lock lock(mu_);
    key = envelope_key_;
  }
  auto plain = protocol::DecryptEnvelope(key, call.EncryptedArgs, aad);
  if (!plain.ok()) return plain.error();
  call.ToolArgs = base::json::RawJson{std::move(*plain)};
  return {};
}

// ---------------------------------------------------------------- results out

Error RemoteChannel::UpdateCallResult(const base::Context& ctx, const std::string& call_id, const std::string& status_in,
                                      const std::optional<mcp::CallToolResult>& result_in,
                                      const std::string& error_in, const std::string& origin_instance) {
  std::string own, key;
  {
    std::shared_lock lock(mu_);
    own = device_id_;
    key = envelope_key_;
  }
  std::string status = status_in;
  std::optional<mcp::CallToolResult> result = protocol::SanitizeCallToolResult(result_in);
  std::string error_message = protocol::StripNullString(error_in);
  std::string sealed;
  if (result && key.size() == protocol::kEnvelopeKeySize) {
    const std::string json = base::json::Encode(*result);
    auto envelope = protocol::EncryptEnvelope(key, json, fmt::format("result:{}:{}:{}", call_id, own, status));
    if (envelope.ok()) {
      sealed = std::move(*envelope);
    } else {
      status = "failed";
      error_message = "encrypt tool result failed: " + envelope.error().text();
    }
    // The plain result never leaves once a key is usable.
    result.reset();
  }

  Error ws_err = sendCallResultOverWS(ctx, call_id, status, result, sealed, error_message, origin_instance);
  if (!ws_err) return {};
  getLogger().Debugf("WSS fast-path result fallback to HTTP (call={}): {}", call_id, ws_err.text());

  const std::string path = CallPath(call_id, "result", own);
  protocol::CompleteCallRequest body{status, result, sealed, error_message, origin_instance};
  auto resp = doRequest(ctx, "POST", path, base::json::Encode(body), true, kDrainedBodyBytes);
  Error post_err;
  if (!resp.ok()) {
    post_err = resp.error();
  } else if (resp->status == 200) {
    (void)sendWSFrame(protocol::kFrameCallCompleted, "",
                      base::json::Encode(base::json::ValueMap{{"call_id", base::json::Value(call_id)}}));
    return {};
  } else {
    post_err = Error::New(fmt::format("HTTP {} storing call result", resp->status));
  }
  if (!sealed.empty() && status != "failed") {
    protocol::CompleteCallRequest failed{"failed", std::nullopt, "",
                                         fmt::format("Result could not be stored ({})", post_err.text()),
                                         origin_instance};
    (void)doRequest(ctx, "POST", path, base::json::Encode(failed), true, kDrainedBodyBytes);
  }
  return post_err;
}

Error RemoteChannel::sendCallResultOverWS(const base::Context& ctx, const std::string& call_id,
                                          const std::string& status,
                                          const std::optional<mcp::CallToolResult>& result, const std::string& sealed,
                                          const std::string& error_message, const std::string& origin_instance) {
  {
    std::shared_lock lock(mu_);
    if (ws_state_ != "joined" || !ws_conn_) return Error::New("websocket not joined");
  }
  const std::string payload = base::json::Encode(
      protocol::CallResultPayload{call_id, status, result, sealed, error_message, origin_instance});
  if (payload.size() > kResultFrameLimit) return Error::New("result exceeds WSS fast-path threshold");

  const std::string ref = "res_" + std::to_string(result_ack_seq_.fetch_add(1) + 1);
  auto slot = registerResultAck(ref);
  struct Unregister {
    RemoteChannel* ch;
    const std::string& ref;
    ~Unregister() { ch->unregisterResultAck(ref); }
  } unregister{this, ref};

  if (Error err = sendWSFrame(protocol::kFrameCallResult, ref, payload)) return err;
  std::optional<protocol::CallResultAckPayload> ack = slot->Take(ctx, base::Clock::now() + waits_.result_ack_wait);
  if (!ack) {
    if (ctx.Done()) return ctx.Err();
    return Error::New("timed out awaiting WSS call_result_ack");
  }
  if (ack->OK) return {};
  if (!ack->Error.empty()) return Error::New(ack->Error);
  return Error::New("gateway rejected WSS call_result");
}

}  // namespace kelvor::remoteagent
