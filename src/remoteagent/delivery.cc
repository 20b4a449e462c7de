// Remote call delivery over the RemoteChannel: doorbells and the pending
// list through the bounded doorbell queue, claims, argument decryption and
// the hand-over to the agent; results sanitised, kept until stored, sealed
// and delivered over the tunnel or over HTTP, and delivered again when the
// tunnel is ready again or the gateway offers their call again.
#include <fmt/format.h>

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
// Each further attempt at a kept result, as the agent's first one.
constexpr auto kKeptResultTimeout = 25s;
constexpr int kClaimAttempts = 3;
// What a waiting doorbell costs besides its texts.
constexpr size_t kDoorbellBaseCost = 256;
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

// A doorbell on its way through the doorbell queue. The first step checks
// it and takes an inline call, or answers a call offered again with its kept
// result; the claim attempts follow, each a step of its own.
struct RemoteChannel::Doorbell {
  protocol::DoorbellPayload bell;
  std::shared_ptr<OneSlot<bool>> done;  // may be null
  bool checked = false;
  std::string own;  // the channel's device id when it was checked
  ToolCallFunc on_call;
  uint64_t gen = 0;  // auth_gen_ when the claims began
  std::string token;
  int attempts = 0;
};

void RemoteChannel::recoverPendingCalls() {
  if (!IsReachable()) return;
  std::string device_id;
  {
    std::shared_lock lock(mu_);
    device_id = device_id_;
  }
  protocol::PendingCallsResponse pending;
  {
    auto resp =
        doRequestWithin(kPendingListTimeout, "GET", "/device/calls/pending?device_id=" + http::QueryEscape(device_id),
                        std::nullopt, kCallBodyBytes);
    if (!resp.ok() || resp->status != 200) return;
    auto decoded = DecodeGatewayBody<protocol::PendingCallsResponse>(*resp);
    if (!decoded.ok() || decoded->Calls.empty()) return;
    pending = std::move(*decoded);
  }
  getLogger().Infof("Recovered {} pending remote call(s) after reconnect", pending.Calls.size());
  // One after another, through the doorbell queue: a doorbell of the same
  // call waiting there already takes the pending entry's place.
  for (protocol::DoorbellPayload& bell : pending.Calls) {
    if (!IsReachable()) return;
    auto done = std::make_shared<OneSlot<bool>>();
    if (onDoorbell(std::move(bell), done) != WorkQueue::Outcome::kQueued) continue;
    (void)done->Take(stop_ctx_);
  }
}

WorkQueue::Outcome RemoteChannel::onDoorbell(protocol::DoorbellPayload bell, std::shared_ptr<OneSlot<bool>> done) {
  const std::string call_id = bell.CallID;
  size_t cost = kDoorbellBaseCost + call_id.size() + bell.OriginInstance.size();
  if (bell.InlineCall) cost += bell.InlineCall->ToolArgs.text.size() + bell.InlineCall->EncryptedArgs.size();
  auto d = std::make_shared<Doorbell>();
  d->bell = std::move(bell);
  d->done = std::move(done);
  const WorkQueue::Outcome outcome = doorbells_.Submit(call_id, cost, [this, d]() -> std::optional<milliseconds> {
    std::optional<milliseconds> next = doorbellStep(*d);
    if (!next && d->done) d->done->TryPut(true);
    return next;
  });
  if (outcome == WorkQueue::Outcome::kFull) {
    // Logged at the 1st, 2nd, 4th, 8th... drop, so that a flood cannot
    // flood the log too.
    const uint64_t n = dropped_doorbells_.fetch_add(1) + 1;
    if ((n & (n - 1)) == 0) {
      getLogger().Warnf("Too many doorbells waiting; call {} left with the gateway ({} doorbell(s) dropped so far)",
                        call_id, n);
    }
  }
  return outcome;
}

std::optional<milliseconds> RemoteChannel::doorbellStep(Doorbell& d) {
  const protocol::DoorbellPayload& bell = d.bell;
  if (!d.checked) {
    d.checked = true;
    {
      std::shared_lock lock(mu_);
      if (shutting_down_ || session_lost_ || bell.CallID.empty() || bell.DeviceID != device_id_) return std::nullopt;
      d.own = device_id_;
      d.on_call = on_tool_call_;
    }
    if (!d.on_call) return std::nullopt;

    // A call that ran here already and whose result the gateway has not
    // stored is answered with that result, never run again.
    switch (results_.StateOf(bell.CallID)) {
      case ResultStore::State::kDelivering:
        return std::nullopt;
      case ResultStore::State::kKept: {
        getLogger().Infof("Call {} offered again after it ran; answering with its kept result", bell.CallID);
        auto [ctx, cancel] = base::Context::WithTimeout(stop_ctx_, kKeptResultTimeout);
        (void)deliverKept(ctx, bell.CallID);
        cancel();
        return std::nullopt;
      }
      case ResultStore::State::kAbsent:
        break;
    }

    const std::optional<protocol::RemoteCall>& inline_call = bell.InlineCall;
    if (inline_call && inline_call->ID == bell.CallID &&
        (inline_call->DeviceID.empty() || inline_call->DeviceID == d.own)) {
      deliverCall(*inline_call, d.on_call, bell.OriginInstance);
      return std::nullopt;
    }
    d.gen = auth_gen_.load();
    auto token = protocol::RandomUUID();
    if (!token.ok()) return std::nullopt;  // no randomness: the call stays with the gateway
    d.token = std::move(*token);
  }

  // A stopped channel or a new session ends the sequence; the call stays
  // with the gateway.
  if (stop_ctx_.Done() || auth_gen_.load() != d.gen) return std::nullopt;
  auto claim = claimCallOnce(d.own, bell.CallID, d.token);
  d.attempts++;
  if (!claim.ok() || claim->status != 200) {
    if (d.attempts >= kClaimAttempts) return std::nullopt;
    return d.attempts == 1 ? waits_.claim_retry_first : waits_.claim_retry_second;
  }
  if (!claim->claimed || !claim->call) return std::nullopt;
  protocol::RemoteCall& call = *claim->call;
  // The gateway's answer must be the call that was claimed, for this
  // device; anything else is not ours to run.
  if (call.ID != bell.CallID || (!call.DeviceID.empty() && call.DeviceID != d.own)) {
    getLogger().Warnf("Claim of call {} answered with call {} for device {}; dropped", bell.CallID,
                      base::Quote(call.ID), base::Quote(call.DeviceID));
    return std::nullopt;
  }
  deliverCall(std::move(call), d.on_call, bell.OriginInstance);
  return std::nullopt;
}

void RemoteChannel::deliverCall(protocol::RemoteCall call, const ToolCallFunc& on_call,
                                const std::string& origin_instance) {
  if (Error err = decryptClaimedCallArgs(call); !err.ok()) {
    auto [ctx, cancel] = base::Context::WithTimeout(stop_ctx_, kFailedResultTimeout);
    (void)UpdateCallResult(ctx, call.ID, "failed", std::nullopt, "argument decryption failed: " + err.text(),
                           origin_instance);
    cancel();
    return;
  }
  on_call(ClaimedCallDelivery{std::move(call), true});
}

Result<RemoteChannel::ClaimOutcome> RemoteChannel::claimCallOnce(const std::string& own_device_id,
                                                                 const std::string& call_id, const std::string& token) {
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

Error RemoteChannel::UpdateCallResult(const base::Context& ctx, const std::string& call_id, const std::string& status,
                                      const std::optional<mcp::CallToolResult>& result,
                                      const std::string& error_message, const std::string& origin_instance) {
  KeptResult kept;
  kept.call_id = call_id;
  kept.status = status;
  kept.result = protocol::SanitizeCallToolResult(result);
  kept.error_message = protocol::StripNullString(error_message);
  kept.origin_instance = origin_instance;
  kept.bytes = call_id.size() + status.size() + kept.error_message.size() + origin_instance.size() +
               (kept.result ? base::json::Encode(*kept.result).size() : 0);
  for (const std::string& dropped : results_.Keep(std::move(kept))) {
    getLogger().Warnf(
        "Result of call {} dropped before the gateway stored it: only the newest {} results ({} MiB) "
        "are kept",
        dropped, waits_.limits.kept_results, waits_.limits.kept_result_bytes >> 20);
  }
  return deliverKept(ctx, call_id);
}

Error RemoteChannel::deliverKept(const base::Context& ctx, const std::string& call_id) {
  std::shared_ptr<const KeptResult> attempt = results_.Begin(call_id);
  if (!attempt) return {};
  DeliveryOutcome out = deliverResult(ctx, *attempt);
  results_.Done(attempt, out.stored);
  return out.error;
}

void RemoteChannel::redeliverKeptResults() {
  const std::vector<std::string> ids = results_.Waiting();
  if (ids.empty()) return;
  getLogger().Infof("Delivering {} result(s) the gateway has not stored yet", ids.size());
  for (const std::string& id : ids) {
    {
      std::shared_lock lock(mu_);
      if (shutting_down_ || ws_state_ != "joined" || !ws_conn_ || !channel_ready_) return;
    }
    auto [ctx, cancel] = base::Context::WithTimeout(stop_ctx_, kKeptResultTimeout);
    (void)deliverKept(ctx, id);
    cancel();
  }
}

RemoteChannel::DeliveryOutcome RemoteChannel::deliverResult(const base::Context& ctx, const KeptResult& kept) {
  static const std::optional<mcp::CallToolResult> kNoResult;
  const std::string& call_id = kept.call_id;
  std::string own, key;
  {
    std::shared_lock lock(mu_);
    own = device_id_;
    key = envelope_key_;
  }
  std::string status = kept.status;
  std::string error_message = kept.error_message;
  const std::optional<mcp::CallToolResult>* plain = &kept.result;
  std::string sealed;
  if (kept.result && key.size() == protocol::kEnvelopeKeySize) {
    const std::string json = base::json::Encode(*kept.result);
    auto envelope = protocol::EncryptEnvelope(key, json, fmt::format("result:{}:{}:{}", call_id, own, status));
    if (envelope.ok()) {
      sealed = std::move(*envelope);
    } else {
      status = "failed";
      error_message = "encrypt tool result failed: " + envelope.error().text();
    }
    // The plain result never leaves once a key is usable.
    plain = &kNoResult;
  }

  Error ws_err = sendCallResultOverWS(ctx, call_id, status, *plain, sealed, error_message, kept.origin_instance);
  if (ws_err.ok()) return {Error(), true};
  getLogger().Debugf("WSS fast-path result fallback to HTTP (call={}): {}", call_id, ws_err.text());

  const std::string path = CallPath(call_id, "result", own);
  protocol::CompleteCallRequest body{status, *plain, sealed, error_message, kept.origin_instance};
  auto resp = doRequest(ctx, "POST", path, base::json::Encode(body), true, kDrainedBodyBytes);
  Error post_err;
  if (!resp.ok()) {
    post_err = resp.error();
  } else if (resp->status == 200) {
    (void)sendWSFrame(protocol::kFrameCallCompleted, "",
                      base::json::Encode(base::json::ValueMap{{"call_id", base::json::Value(call_id)}}));
    return {Error(), true};
  } else {
    post_err = Error::New(fmt::format("HTTP {} storing call result", resp->status));
  }
  bool stored = false;
  if (!sealed.empty() && status != "failed") {
    protocol::CompleteCallRequest failed{"failed", std::nullopt, "",
                                         fmt::format("Result could not be stored ({})", post_err.text()),
                                         kept.origin_instance};
    auto replaced = doRequest(ctx, "POST", path, base::json::Encode(failed), true, kDrainedBodyBytes);
    // The call has its answer, if only the stand-in: it is not sent again.
    stored = replaced.ok() && replaced->status == 200;
  }
  return {post_err, stored};
}

Error RemoteChannel::sendCallResultOverWS(const base::Context& ctx, const std::string& call_id,
                                          const std::string& status, const std::optional<mcp::CallToolResult>& result,
                                          const std::string& sealed, const std::string& error_message,
                                          const std::string& origin_instance) {
  {
    std::shared_lock lock(mu_);
    if (ws_state_ != "joined" || !ws_conn_) return Error::New("websocket not joined");
  }
  const std::string payload =
      base::json::Encode(protocol::CallResultPayload{call_id, status, result, sealed, error_message, origin_instance});
  if (payload.size() > kResultFrameLimit) return Error::New("result exceeds WSS fast-path threshold");

  const std::string ref = "res_" + std::to_string(result_ack_seq_.fetch_add(1) + 1);
  auto slot = registerResultAck(ref);
  struct Unregister {
    RemoteChannel* ch;
    const std::string& ref;
    ~Unregister() { ch->unregisterResultAck(ref); }
  } unregister{this, ref};

  if (Error err = sendWSFrame(protocol::kFrameCallResult, ref, payload); !err.ok()) return err;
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
