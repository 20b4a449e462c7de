#include "remoteagent/channel/call_inbox.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/defer.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/settlement.h"
#include "http/escape.h"
#include "protocol/crypto.h"
#include "protocol/envelope.h"
#include "protocol/sanitize.h"
#include "remoteagent/device/gateway_request.h"

namespace kelvor::remoteagent::channel {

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

namespace internal {

SealedBodyParts SealedResultBody(const std::string& status, const std::string& error_message,
                                 const std::string& origin_instance) {
  const std::string text =
      base::json::Encode(protocol::CompleteCallRequest{status, std::nullopt, "@", error_message, origin_instance});
  // The first place where it stands unescaped: inside a JSON string every
  // quote is escaped, and only the status, a word, comes before it.
  constexpr std::string_view kField = R"("encrypted_result":"@")";
  const size_t at = text.find(kField);
  const size_t value = at + kField.size() - 2;  // where the placeholder stands
  return {text.substr(0, value), text.substr(value + 1)};
}

}  // namespace internal

// A doorbell on its way through the doorbell queue. The first step checks
// it and takes an inline call, or answers a call offered again with its kept
// result; the claim attempts follow, each a step of its own.
struct CallInbox::Doorbell {
  protocol::DoorbellPayload bell;
  std::shared_ptr<OneSlot<bool>> done;  // may be null
  bool checked = false;
  std::string own;   // the channel's device id when it was checked
  uint64_t gen = 0;  // the session's generation when the claims began
  std::string token;
  int attempts = 0;
};

CallInbox::CallInbox(Deps deps)
    : session_(deps.session),
      tunnel_(deps.tunnel),
      presence_(deps.presence),
      env_(deps.env),
      limits_(deps.limits),
      life_(std::move(deps.life)),
      logger_(std::move(deps.logger)),
      on_call_(std::move(deps.on_call)),
      on_call_now_(std::move(deps.on_call_now)),
      redeliver_(std::move(deps.redeliver)),
      results_(limits_.kept_results, limits_.kept_result_bytes, limits_.lost_result_ids, limits_.lost_result_id_bytes),
      doorbells_(base::WorkQueue::Limits{limits_.doorbell_threads, limits_.doorbells_waiting, limits_.doorbell_bytes},
                 *env_) {}

CallInbox::~CallInbox() { Stop(); }

void CallInbox::Stop() { doorbells_.Stop(); }

Result<http::Response> CallInbox::requestWithin(milliseconds timeout, std::string_view method, const std::string& path,
                                                std::optional<std::string> json_body, size_t max_body) {
  base::ScopedContext ctx = env_->WithTimeout(life_, timeout);
  return session_->Do(ctx, method, path, std::move(json_body), true, max_body);
}

// ---------------------------------------------------------------- calls in

void CallInbox::RecoverPending() {
  if (!presence_->IsReachable()) return;
  const std::string device_id = session_->DeviceID();
  protocol::PendingCallsResponse pending;
  {
    auto resp =
        requestWithin(kPendingListTimeout, "GET", "/device/calls/pending?device_id=" + http::QueryEscape(device_id),
                      std::nullopt, kCallBodyBytes);
    if (!resp.ok() || resp->status != 200) return;
    auto decoded = device::DecodeGatewayBody<protocol::PendingCallsResponse>(*resp);
    if (!decoded.ok() || decoded->Calls.empty()) return;
    pending = std::move(*decoded);
  }
  logger_.Infof("Recovered {} pending remote call(s) after reconnect", pending.Calls.size());
  // One after another, through the doorbell queue: a doorbell of the same
  // call waiting there already takes the pending entry's place.
  for (protocol::DoorbellPayload& bell : pending.Calls) {
    if (!presence_->IsReachable()) return;
    auto done = std::make_shared<OneSlot<bool>>();
    if (Ring(std::move(bell), done) != base::WorkQueue::Outcome::kQueued) continue;
    (void)done->Take(life_);  // nothing when the channel stops first
  }
}

base::WorkQueue::Outcome CallInbox::Ring(protocol::DoorbellPayload bell, std::shared_ptr<OneSlot<bool>> done) {
  const std::string call_id = bell.CallID;
  size_t cost = kDoorbellBaseCost + call_id.size() + bell.OriginInstance.size();
  if (bell.InlineCall) cost += bell.InlineCall->ToolArgs.text.size() + bell.InlineCall->EncryptedArgs.size();
  // An inline call starts here when it can without waiting, unless
  // doorbells wait already (they go first).
  if (!done && on_call_now_ && bell.InlineCall && doorbells_.Waiting() == 0 && startNow(bell)) {
    return base::WorkQueue::Outcome::kQueued;
  }
  auto d = std::make_shared<Doorbell>();
  d->bell = std::move(bell);
  d->done = std::move(done);
  const base::WorkQueue::Outcome outcome = doorbells_.Submit(call_id, cost, [this, d]() -> std::optional<milliseconds> {
    std::optional<milliseconds> next = doorbellStep(*d);
    if (!next && d->done) d->done->TryPut(true);
    return next;
  });
  if (outcome == base::WorkQueue::Outcome::kFull) {
    // Logged at the 1st, 2nd, 4th, 8th... drop, so that a flood cannot
    // flood the log too.
    const uint64_t n = dropped_doorbells_.fetch_add(1) + 1;
    if ((n & (n - 1)) == 0) {
      logger_.Warnf("Too many doorbells waiting; call {} left with the gateway ({} doorbell(s) dropped so far)",
                    call_id, n);
    }
  }
  return outcome;
}

CallInbox::Route CallInbox::route(const protocol::DoorbellPayload& bell, std::string* own) {
  if (life_.Done()) return Route::kDrop;
  const GatewaySession::Standing standing = session_->standing();
  if (standing.lost || bell.CallID.empty() || bell.DeviceID != standing.device_id) return Route::kDrop;
  // Before the registration, and without an agent, no call is taken.
  if (!standing.registered || !on_call_) return Route::kDrop;
  *own = standing.device_id;

  // A call that ran here already and whose result the gateway has not
  // stored is answered with that result, never run again. The kept results
  // and the doorbell queue's keys guard what happens before a hand-over
  // (claims, answers from kept results); whether a call handed over runs
  // is the agent's to judge (its call ledger), so a doorbell of a call
  // running there is still claimed, and its hand-over goes nowhere.
  // One whose result was dropped before the gateway stored it ran here too:
  // it is answered as lost.
  switch (results_.StateOf(bell.CallID)) {
    case ResultStore::State::kDelivering:
      return Route::kDrop;
    case ResultStore::State::kKept:
      return Route::kKept;
    case ResultStore::State::kLost:
      return Route::kLost;
    case ResultStore::State::kAbsent:
      break;
  }
  const std::optional<protocol::RemoteCall>& inline_call = bell.InlineCall;
  if (inline_call && inline_call->ID == bell.CallID &&
      (inline_call->DeviceID.empty() || inline_call->DeviceID == *own)) {
    return Route::kInline;
  }
  return Route::kClaim;
}

bool CallInbox::startNow(protocol::DoorbellPayload& bell) {
  std::string own;
  switch (route(bell, &own)) {
    case Route::kDrop:
      return true;  // nothing to run, as on the queue
    case Route::kKept:
    case Route::kLost:
    case Route::kClaim:
      return false;  // these wait for the gateway
    case Route::kInline:
      break;
  }
  // Arguments that do not open with the key at hand need a bootstrap,
  // which waits: the queue does that.
  if (!openArgs(*bell.InlineCall)) return false;
  ClaimedCallDelivery delivery{std::move(*bell.InlineCall), true};
  if (on_call_now_(delivery)) return true;
  bell.InlineCall = std::move(delivery.Call);
  return false;
}

std::optional<milliseconds> CallInbox::doorbellStep(Doorbell& d) {
  const protocol::DoorbellPayload& bell = d.bell;
  if (!d.checked) {
    d.checked = true;
    switch (route(bell, &d.own)) {
      case Route::kDrop:
        return std::nullopt;
      case Route::kKept: {
        logger_.Infof("Call {} offered again after it ran; answering with its kept result", bell.CallID);
        base::ScopedContext ctx = env_->WithTimeout(life_, kKeptResultTimeout);
        (void)deliverKept(ctx, bell.CallID);  // a failure keeps it for the next attempt
        return std::nullopt;
      }
      case Route::kLost: {
        logger_.Warnf("Call {} offered again after its result was dropped unstored; answered as lost, not run again",
                      bell.CallID);
        base::ScopedContext ctx = env_->WithTimeout(life_, kFailedResultTimeout);
        // Kept like any answer when it fails, for the next attempt.
        (void)UpdateCallResult(ctx, bell.CallID, "failed", std::nullopt, std::string(kLostResultText),
                               bell.OriginInstance);
        return std::nullopt;
      }
      case Route::kInline:
        deliverCall(*bell.InlineCall, bell.OriginInstance);
        return std::nullopt;
      case Route::kClaim:
        break;
    }
    d.gen = session_->Generation();
    auto token = protocol::RandomUUID();
    if (!token.ok()) return std::nullopt;  // no randomness: the call stays with the gateway
    d.token = std::move(*token);
  }

  // A stopped channel or a new session ends the sequence; the call stays
  // with the gateway.
  if (life_.Done() || session_->Generation() != d.gen) return std::nullopt;
  auto claim = claimCallOnce(d.own, bell.CallID, d.token);
  d.attempts++;
  if (!claim.ok() || claim->status != 200) {
    if (d.attempts >= kClaimAttempts) return std::nullopt;
    return d.attempts == 1 ? kClaimRetryFirst : kClaimRetrySecond;
  }
  if (!claim->claimed || !claim->call) return std::nullopt;
  protocol::RemoteCall& call = *claim->call;
  // The gateway's answer must be the call that was claimed, for this
  // device; anything else is not ours to run.
  if (call.ID != bell.CallID || (!call.DeviceID.empty() && call.DeviceID != d.own)) {
    logger_.Warnf("Claim of call {} answered with call {} for device {}; dropped", bell.CallID, base::Quote(call.ID),
                  base::Quote(call.DeviceID));
    return std::nullopt;
  }
  deliverCall(std::move(call), bell.OriginInstance);
  return std::nullopt;
}

void CallInbox::deliverCall(protocol::RemoteCall call, const std::string& origin_instance) {
  if (Error err = decryptClaimedCallArgs(call); !err.ok()) {
    auto [ctx, cancel] = base::Context::WithTimeout(life_, kFailedResultTimeout);
    // Kept when it fails, and delivered again when the tunnel is ready.
    (void)UpdateCallResult(ctx, call.ID, "failed", std::nullopt, "argument decryption failed: " + err.text(),
                           origin_instance);
    cancel();
    return;
  }
  on_call_(ClaimedCallDelivery{std::move(call), true});
}

Result<CallInbox::ClaimOutcome> CallInbox::claimCallOnce(const std::string& own_device_id, const std::string& call_id,
                                                         const std::string& token) {
  auto resp = requestWithin(kClaimTimeout, "POST", CallPath(call_id, "claim", own_device_id),
                            base::json::Encode(protocol::ClaimCallRequest{token}), kCallBodyBytes);
  if (!resp.ok()) return resp.error();
  ClaimOutcome out;
  out.status = resp->status;
  if (resp->status != 200) return out;
  auto decoded = device::DecodeGatewayBody<protocol::ClaimCallResponse>(*resp);
  if (!decoded.ok()) return decoded.error();
  out.claimed = decoded->Claimed;
  out.call = std::move(decoded->Call);
  return out;
}

bool CallInbox::openArgs(protocol::RemoteCall& call) {
  if (call.EncryptedArgs.empty()) return true;
  const std::string key = session_->EnvelopeKey();
  if (key.size() != protocol::kEnvelopeKeySize) return false;
  auto plain = protocol::DecryptEnvelope(key, call.EncryptedArgs, ArgsAAD(call));
  if (!plain.ok()) return false;
  call.ToolArgs = base::json::RawJson{std::move(*plain)};
  return true;
}

Error CallInbox::decryptClaimedCallArgs(protocol::RemoteCall& call) {
  if (openArgs(call)) return {};
  logger_.Warnf("Envelope decryption failed for call {}; refreshing gateway X25519 key", call.ID);
  {
    base::ScopedContext ctx = env_->WithTimeout(base::Context::Background(), kBootstrapRetryTimeout);
    auto info = session_->Bootstrap(ctx);
    if (!info.ok()) return Error::Wrap("decrypt call arguments failed and bootstrap refresh failed", info.error());
  }
  auto plain = protocol::DecryptEnvelope(session_->EnvelopeKey(), call.EncryptedArgs, ArgsAAD(call));
  if (!plain.ok()) return plain.error();
  call.ToolArgs = base::json::RawJson{std::move(*plain)};
  return {};
}

// ---------------------------------------------------------------- results out

std::shared_ptr<const KeptResult> CallInbox::keepResult(const std::string& call_id, const std::string& status,
                                                        std::optional<mcp::CallToolResult> result,
                                                        const std::string& error_message,
                                                        const std::string& origin_instance) {
  KeptResult kept;
  kept.call_id = call_id;
  kept.status = status;
  kept.result = protocol::SanitizeCallToolResult(std::move(result));
  kept.error_message = protocol::StripNullString(error_message);
  kept.origin_instance = origin_instance;
  kept.bytes = call_id.size() + status.size() + kept.error_message.size() + origin_instance.size() +
               (kept.result ? base::json::EncodedSize(*kept.result) : 0);
  for (const std::string& dropped : results_.Keep(std::move(kept))) {
    logger_.Warnf(
        "Result of call {} dropped before the gateway stored it: only the newest {} results ({} MiB) "
        "are kept",
        dropped, limits_.kept_results, limits_.kept_result_bytes >> 20);
  }
  return results_.Begin(call_id);
}

Error CallInbox::UpdateCallResult(const base::Context& ctx, const std::string& call_id, const std::string& status,
                                  std::optional<mcp::CallToolResult> result, const std::string& error_message,
                                  const std::string& origin_instance) {
  std::shared_ptr<const KeptResult> attempt =
      keepResult(call_id, status, std::move(result), error_message, origin_instance);
  if (!attempt) return {};
  return endAttempt(attempt, deliverResult(ctx, *attempt));
}

// An attempt at a result without a thread waiting for the gateway: the
// frame goes out on the caller's thread; the acknowledgement, its wait
// running out or the frame's failure ends it, whichever comes first.
struct CallInbox::asyncAttempt {
  std::shared_ptr<const KeptResult> attempt;
  // The whole attempt's bound, made a context only for the HTTP fallback:
  // the common case needs one deadline, the acknowledgement's.
  base::Context parent;
  base::Clock::time_point deadline;
  Offload offload;
  std::function<void(Error)> done;
  Outgoing out;
  std::string ref;
  // Taken by the first of the acknowledgement, the frame's failure and the
  // end of the acknowledgement's wait, which it watches until then.
  base::Settlement settlement;
};

void CallInbox::UpdateCallResultAsync(const base::Context& parent, milliseconds bound, const std::string& call_id,
                                      const std::string& status, std::optional<mcp::CallToolResult> result,
                                      const std::string& error_message, const std::string& origin_instance,
                                      Offload offload, std::function<void(Error)> done) {
  std::shared_ptr<const KeptResult> attempt =
      keepResult(call_id, status, std::move(result), error_message, origin_instance);
  if (!attempt) return done({});
  auto a = std::make_shared<asyncAttempt>();
  a->attempt = std::move(attempt);
  a->parent = parent;
  a->deadline = env_->RealDeadline(bound);
  a->offload = std::move(offload);
  a->done = std::move(done);
  a->out = prepareResult(*a->attempt);
  Result<std::string> payload = resultFrame(a->out);
  if (!payload.ok()) return fallBack(a, payload.error());

  ResultAcks& acks = tunnel_->acks();
  a->ref = acks.NextRef();
  acks.Register(a->ref, [this, a](protocol::CallResultAckPayload ack) {
    if (!a->settlement.Settle()) return;
    if (ack.OK) return finishAsync(*a, {Error(), true});
    fallBack(a, ack.Error.empty() ? Error::New("gateway rejected WSS call_result") : Error::New(ack.Error));
  });
  if (Error err = tunnel_->Send(protocol::kFrameCallResult, a->ref, std::move(*payload)); !err.ok()) {
    if (acks.Unregister(a->ref) && a->settlement.Settle()) fallBack(a, std::move(err));
    return;
  }
  // The wait for the acknowledgement, watched from here on.
  base::ScopedContext ack_wait =
      base::Context::WithDeadline(parent, std::min(a->deadline, env_->RealDeadline(kResultAckWait)));
  base::Context::Registration on_ack_wait = ack_wait.OnDone([this, a] {
    if (!tunnel_->acks().Unregister(a->ref) || !a->settlement.Settle()) return;
    Error err = Error::New("timed out awaiting WSS call_result_ack");
    if (a->parent.Done()) {
      err = a->parent.Err();
    } else if (base::Clock::now() >= a->deadline) {
      err = base::DeadlineExceededError();
    }
    fallBack(a, std::move(err));
  });
  // Settled meanwhile (acknowledged, or ended within OnDone): the watch
  // goes at once.
  a->settlement.Watch(std::move(on_ack_wait), std::move(ack_wait));
}

void CallInbox::fallBack(const std::shared_ptr<asyncAttempt>& a, Error ws_err) {
  a->offload([this, a, ws_err = std::move(ws_err)] {
    base::ScopedContext ctx = base::Context::WithDeadline(a->parent, a->deadline);
    finishAsync(*a, postResult(ctx, *a->attempt, a->out, ws_err));
  });
}

void CallInbox::finishAsync(asyncAttempt& a, DeliveryOutcome out) {
  std::function<void(Error)> done = std::move(a.done);
  done(endAttempt(a.attempt, std::move(out)));
}

Error CallInbox::endAttempt(const std::shared_ptr<const KeptResult>& attempt, DeliveryOutcome out) {
  results_.Done(attempt, out.stored);
  // The gateway takes results again: others whose attempt failed meanwhile
  // need not wait for a reconnection or for their call to be offered again.
  if (out.stored && redeliver_ && results_.AnyWaiting()) redeliver_();
  return out.error;
}

Error CallInbox::deliverKept(const base::Context& ctx, const std::string& call_id) {
  std::shared_ptr<const KeptResult> attempt = results_.Begin(call_id);
  if (!attempt) return {};
  return endAttempt(attempt, deliverResult(ctx, *attempt));
}

void CallInbox::RedeliverKept() {
  const std::vector<std::string> ids = results_.Waiting();
  if (ids.empty()) return;
  logger_.Infof("Delivering {} result(s) the gateway has not stored yet", ids.size());
  for (const std::string& id : ids) {
    if (life_.Done() || !tunnel_->IsReady()) return;
    base::ScopedContext ctx = env_->WithTimeout(life_, kKeptResultTimeout);
    (void)deliverKept(ctx, id);  // a failure keeps it for the next readiness
  }
}

CallInbox::Outgoing CallInbox::prepareResult(const KeptResult& kept) {
  Outgoing out;
  out.own = session_->DeviceID();
  const std::string key = session_->EnvelopeKey();
  out.status = kept.status;
  out.error_message = kept.error_message;
  bool plain = kept.result.has_value();
  if (kept.result && key.size() == protocol::kEnvelopeKeySize) {
    // With room for the rest of the HTTP request body, which is then made
    // in the envelope text's own buffer.
    const internal::SealedBodyParts around =
        internal::SealedResultBody(out.status, out.error_message, kept.origin_instance);
    auto envelope = protocol::EncryptEnvelopeInPlace(key, base::json::Encode(*kept.result),
                                                     fmt::format("result:{}:{}:{}", kept.call_id, out.own, out.status),
                                                     around.head.size() + around.tail.size());
    if (envelope.ok()) {
      out.sealed = std::move(*envelope);
    } else {
      out.status = "failed";
      out.error_message = "encrypt tool result failed: " + envelope.error().text();
    }
    // The plain result never leaves once a key is usable.
    plain = false;
  }
  out.call_id = kept.call_id;
  out.origin_instance = kept.origin_instance;
  out.result = plain ? &kept.result : nullptr;
  return out;
}

CallInbox::DeliveryOutcome CallInbox::deliverResult(const base::Context& ctx, const KeptResult& kept) {
  Outgoing out = prepareResult(kept);
  Error ws_err = sendCallResultOverWS(ctx, out);
  if (ws_err.ok()) return {Error(), true};
  return postResult(ctx, kept, out, ws_err);
}

CallInbox::DeliveryOutcome CallInbox::postResult(const base::Context& ctx, const KeptResult& kept, Outgoing& out,
                                                 const Error& ws_err) {
  static const std::optional<mcp::CallToolResult> kNoResult;
  const std::string& call_id = kept.call_id;
  logger_.Debugf("WSS fast-path result fallback to HTTP (call={}): {}", call_id, ws_err.text());

  const std::string path = CallPath(call_id, "result", out.own);
  const bool was_sealed = !out.sealed.empty();
  std::string body;
  if (was_sealed) {
    // The envelope text becomes the body where it lies: its buffer has room
    // for both ends, so a large result is not copied once more.
    internal::SealedBodyParts around = internal::SealedResultBody(out.status, out.error_message, kept.origin_instance);
    body = std::move(out.sealed);
    body.insert(0, around.head);
    body.append(around.tail);
  } else {
    body = base::json::Encode(protocol::CompleteCallRequest{out.status, out.result ? *out.result : kNoResult, "",
                                                            out.error_message, kept.origin_instance});
  }
  auto resp = session_->Do(ctx, "POST", path, std::move(body), true, kDrainedBodyBytes);
  Error post_err;
  if (!resp.ok()) {
    post_err = resp.error();
  } else if (resp->status == 200) {
    // The result is stored; the announcement is a courtesy.
    (void)tunnel_->Send(protocol::kFrameCallCompleted, "",
                        base::json::Encode(base::json::ValueMap{{"call_id", base::json::Value(call_id)}}));
    return {Error(), true};
  } else {
    post_err = Error::New(fmt::format("HTTP {} storing call result", resp->status));
  }
  bool stored = false;
  if (was_sealed && out.status != "failed") {
    protocol::CompleteCallRequest failed{"failed", std::nullopt, "",
                                         fmt::format("Result could not be stored ({})", post_err.text()),
                                         kept.origin_instance};
    auto replaced = session_->Do(ctx, "POST", path, base::json::Encode(failed), true, kDrainedBodyBytes);
    // The call has its answer, if only the stand-in: it is not sent again.
    stored = replaced.ok() && replaced->status == 200;
  }
  return {post_err, stored};
}

Result<std::string> CallInbox::resultFrame(Outgoing& out) {
  if (!tunnel_->JoinedConnection()) return Error::New("websocket not joined");
  // The sealed text goes into the frame's record and back, never copied:
  // the HTTP fallback still needs it.
  protocol::CallResultPayload record{out.call_id,           out.status,        std::nullopt,
                                     std::move(out.sealed), out.error_message, out.origin_instance};
  if (out.result) record.Result = *out.result;  // a plain result only before a key is usable
  const bool fits = base::json::EncodedSize(record) <= kResultFrameLimit;
  std::string payload = fits ? base::json::Encode(record) : std::string();
  out.sealed = std::move(record.EncryptedResult);
  if (!fits) return Error::New("result exceeds WSS fast-path threshold");
  return payload;
}

Error CallInbox::sendCallResultOverWS(const base::Context& ctx, Outgoing& out) {
  Result<std::string> payload = resultFrame(out);
  if (!payload.ok()) return payload.error();
  ResultAcks& acks = tunnel_->acks();
  const std::string ref = acks.NextRef();
  auto slot = acks.Register(ref);
  base::Defer unregister([&acks, &ref] { (void)acks.Unregister(ref); });  // nothing when it was answered

  if (Error err = tunnel_->Send(protocol::kFrameCallResult, ref, std::move(*payload)); !err.ok()) return err;
  std::optional<protocol::CallResultAckPayload> ack = slot->Take(ctx, env_->RealDeadline(kResultAckWait));
  if (!ack) {
    if (ctx.Done()) return ctx.Err();
    return Error::New("timed out awaiting WSS call_result_ack");
  }
  if (ack->OK) return {};
  if (!ack->Error.empty()) return Error::New(ack->Error);
  return Error::New("gateway rejected WSS call_result");
}

}  // namespace kelvor::remoteagent::channel
