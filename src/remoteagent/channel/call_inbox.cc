#include "remoteagent/channel/call_inbox.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/json.h"
#include "http/escape.h"
#include "protocol/crypto.h"
#include "protocol/envelope.h"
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
constexpr int kClaimAttempts = 3;
// What a waiting doorbell costs besides its texts.
constexpr size_t kDoorbellBaseCost = 256;
// A claim answer or the pending list may carry sealed arguments of any
// size the envelopes allow (32 MiB inflated, more as base64 text).
constexpr size_t kCallBodyBytes = size_t{64} << 20;

std::string ArgsAAD(const protocol::RemoteCall& call) {
  return fmt::format("args:{}:{}:{}", call.ID, call.DeviceID, call.ToolName);
}

}  // namespace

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
      presence_(deps.presence),
      courier_(deps.courier),
      env_(deps.env),
      limits_(deps.limits),
      life_(std::move(deps.life)),
      logger_(std::move(deps.logger)),
      on_call_(std::move(deps.on_call)),
      on_call_now_(std::move(deps.on_call_now)),
      doorbells_(base::WorkQueue::Limits{limits_.doorbell_threads, limits_.doorbells_waiting, limits_.doorbell_bytes},
                 *env_) {}

CallInbox::~CallInbox() { Stop(); }

void CallInbox::Stop() { doorbells_.Stop(); }

Result<http::Response> CallInbox::requestWithin(milliseconds timeout, std::string_view method, const std::string& path,
                                                std::optional<std::string> json_body, size_t max_body) {
  base::ScopedContext ctx = env_->WithTimeout(life_, timeout);
  return session_->Do(ctx, method, path, std::move(json_body), true, max_body);
}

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
  switch (courier_->ResultState(bell.CallID)) {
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
        (void)courier_->DeliverKept(ctx, bell.CallID);  // a failure keeps it for the next attempt
        return std::nullopt;
      }
      case Route::kLost: {
        logger_.Warnf("Call {} offered again after its result was dropped unstored; answered as lost, not run again",
                      bell.CallID);
        base::ScopedContext ctx = env_->WithTimeout(life_, kFailedResultTimeout);
        // Kept like any answer when it fails, for the next attempt.
        (void)courier_->UpdateCallResult(ctx, bell.CallID, "failed", std::nullopt, std::string(kLostResultText),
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
    (void)courier_->UpdateCallResult(ctx, call.ID, "failed", std::nullopt, "argument decryption failed: " + err.text(),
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

}  // namespace kelvor::remoteagent::channel
