#include "remoteagent/channel/result_courier.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/defer.h"
#include "base/json.h"
#include "base/settlement.h"
#include "protocol/envelope.h"
#include "protocol/sanitize.h"
#include "remoteagent/channel/mailbox.h"

namespace kelvor::remoteagent::channel {

namespace {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

// The deadline of an attempt bounded by its context alone.
constexpr base::Clock::time_point kNoDeadline = base::Clock::time_point::max();

// `parent` within `deadline`, without a timer when there is none.
base::ScopedContext Within(const base::Context& parent, base::Clock::time_point deadline) {
  if (deadline == kNoDeadline) return base::Context::WithCancel(parent);
  return base::Context::WithDeadline(parent, deadline);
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

// A kept result made ready to leave: sealed when the key is usable.
struct ResultCourier::Outgoing {
  std::string call_id, own, status, error_message, sealed, origin_instance;
  const std::optional<mcp::CallToolResult>* result = nullptr;  // the kept plain result, when it may leave
};

struct ResultCourier::DeliveryOutcome {
  base::Error error;
  bool stored = false;  // the gateway stored a result for the call (the real one or its "failed" stand-in)
};

// One attempt at a kept result: the frame goes out on the thread that
// starts it; the acknowledgement, its wait running out or the frame's
// failure ends the wait, whichever comes first.
struct ResultCourier::Attempt {
  std::shared_ptr<const KeptResult> kept;
  // The whole attempt's bound, made a context only for the HTTP fallback:
  // the common case needs one deadline, the acknowledgement's.
  base::Context parent;
  base::Clock::time_point deadline;
  Offload offload;
  Done done;
  Outgoing out;
  std::string ref;
  // Taken by the first of the acknowledgement, the frame's failure and the
  // end of the acknowledgement's wait, which it watches until then.
  base::Settlement settlement;
};

// The end of an attempt that a thread waits for: the attempt hands it its
// HTTP fallback to run, at most once, and then its outcome.
class ResultCourier::Waiter {
 public:
  Offload ForFallback() const {
    return [next = next_](std::function<void()> task) { (void)next->TryPut(Step{std::move(task)}); };
  }
  Done ForEnd() const {
    return [next = next_](Error err) { (void)next->TryPut(Step{std::move(err)}); };
  }
  // Runs what is handed over until the outcome comes: every attempt ends
  // within its acknowledgement's wait or its fallback's request.
  Error Wait() const {
    for (;;) {
      Step step = *next_->Take(base::Context::Background());  // a context that never ends: a value comes
      if (auto* task = std::get_if<std::function<void()>>(&step)) {
        (*task)();
        continue;
      }
      return std::get<Error>(std::move(step));
    }
  }

 private:
  using Step = std::variant<std::function<void()>, Error>;
  // Shared with what the attempt holds, which may outlive the wait.
  std::shared_ptr<OneSlot<Step>> next_ = std::make_shared<OneSlot<Step>>();
};

ResultCourier::ResultCourier(Deps deps)
    : session_(deps.session),
      tunnel_(deps.tunnel),
      env_(deps.env),
      limits_(deps.limits),
      life_(std::move(deps.life)),
      logger_(std::move(deps.logger)),
      redeliver_(std::move(deps.redeliver)),
      results_(limits_.kept_results, limits_.kept_result_bytes, limits_.lost_result_ids, limits_.lost_result_id_bytes) {
}

ResultCourier::~ResultCourier() { Stop(); }

void ResultCourier::Stop() {
  base::MutexLock lock(mu_);
  ended_.Wait(lock, [this]() REQUIRES(mu_) { return under_way_ == 0; });
}

// ---------------------------------------------------------------- entries

std::shared_ptr<const KeptResult> ResultCourier::keepResult(const std::string& call_id, const std::string& status,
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

Error ResultCourier::UpdateCallResult(const base::Context& ctx, const std::string& call_id, const std::string& status,
                                      std::optional<mcp::CallToolResult> result, const std::string& error_message,
                                      const std::string& origin_instance) {
  std::shared_ptr<const KeptResult> kept =
      keepResult(call_id, status, std::move(result), error_message, origin_instance);
  if (!kept) return {};
  return attemptAndWait(std::move(kept), ctx);
}

void ResultCourier::UpdateCallResultAsync(const base::Context& parent, milliseconds bound, const std::string& call_id,
                                          const std::string& status, std::optional<mcp::CallToolResult> result,
                                          const std::string& error_message, const std::string& origin_instance,
                                          Offload offload, Done done) {
  std::shared_ptr<const KeptResult> kept =
      keepResult(call_id, status, std::move(result), error_message, origin_instance);
  if (!kept) return done({});
  attempt(std::move(kept), parent, env_->RealDeadline(bound), std::move(offload), std::move(done));
}

Error ResultCourier::DeliverKept(const base::Context& ctx, const std::string& call_id) {
  std::shared_ptr<const KeptResult> kept = results_.Begin(call_id);
  if (!kept) return {};
  return attemptAndWait(std::move(kept), ctx);
}

void ResultCourier::RedeliverKept() {
  const std::vector<std::string> ids = results_.Waiting();
  if (ids.empty()) return;
  logger_.Infof("Delivering {} result(s) the gateway has not stored yet", ids.size());
  for (const std::string& id : ids) {
    if (life_.Done() || !tunnel_->IsReady()) return;
    base::ScopedContext ctx = env_->WithTimeout(life_, kKeptResultTimeout);
    (void)DeliverKept(ctx, id);  // a failure keeps it for the next readiness
  }
}

Error ResultCourier::attemptAndWait(std::shared_ptr<const KeptResult> kept, const base::Context& ctx) {
  const Waiter waiter;
  attempt(std::move(kept), ctx, kNoDeadline, waiter.ForFallback(), waiter.ForEnd());
  return waiter.Wait();
}

// ---------------------------------------------------------------- the attempt

void ResultCourier::attempt(std::shared_ptr<const KeptResult> kept, const base::Context& parent,
                            base::Clock::time_point deadline, Offload offload, Done done) {
  {
    base::MutexLock lock(mu_);
    under_way_ += 2;  // its end, and this thread until it has left
  }
  // Last: the acknowledgement may end the attempt before this thread is
  // done with the courier here.
  base::Defer left([this] { leave(); });
  auto a = std::make_shared<Attempt>();
  a->kept = std::move(kept);
  a->parent = parent;
  a->deadline = deadline;
  a->offload = std::move(offload);
  a->done = std::move(done);
  a->out = prepareResult(*a->kept);
  Result<std::string> payload = resultFrame(a->out);
  if (!payload.ok()) return fallBack(a, payload.error());

  ResultAcks& acks = tunnel_->acks();
  a->ref = acks.NextRef();
  acks.Register(a->ref, [this, a](protocol::CallResultAckPayload ack) {
    if (!a->settlement.Settle()) return;
    if (ack.OK) return finish(*a, {Error(), true});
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

void ResultCourier::fallBack(const std::shared_ptr<Attempt>& a, Error ws_err) {
  a->offload([this, a, ws_err = std::move(ws_err)] {
    base::ScopedContext ctx = Within(a->parent, a->deadline);
    finish(*a, postResult(ctx, *a->kept, a->out, ws_err));
  });
}

void ResultCourier::finish(Attempt& a, DeliveryOutcome out) {
  results_.Done(a.kept, out.stored);
  // The gateway takes results again: others whose attempt failed meanwhile
  // need not wait for a reconnection or for their call to be offered again.
  if (out.stored && redeliver_ && results_.AnyWaiting()) redeliver_();
  Done done = std::move(a.done);
  done(std::move(out.error));
  leave();
}

void ResultCourier::leave() {
  base::MutexLock lock(mu_);
  --under_way_;
  ended_.NotifyAll();  // under the lock: Stop may end the courier once it is released
}

ResultCourier::Outgoing ResultCourier::prepareResult(const KeptResult& kept) {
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

Result<std::string> ResultCourier::resultFrame(Outgoing& out) {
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

ResultCourier::DeliveryOutcome ResultCourier::postResult(const base::Context& ctx, const KeptResult& kept,
                                                         Outgoing& out, const Error& ws_err) {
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

}  // namespace kelvor::remoteagent::channel
