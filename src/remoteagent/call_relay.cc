#include "remoteagent/call_relay.h"

#include <algorithm>
#include <utility>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/text.h"
#include "protocol/summary.h"

namespace kelvor::remoteagent {

namespace {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

constexpr auto kCancelledResultTimeout = 10s;
constexpr auto kResultTimeout = 25s;
constexpr std::string_view kCancelledByCaller = "cancelled by caller";
// What a waiting call costs besides its arguments.
constexpr size_t kQueuedCallCost = 512;

// The tools whose start gets a line of its own.
bool isLongRunningTool(std::string_view tool) {
  return tool == "exec_command" || tool == "start_search" || tool == "start_process" || tool == "interact_with_process";
}

// The arguments as a value: null when absent, the parse they were cut
// from when they have one (the text is then known to be JSON), else parsed.
Result<base::json::Value> parseToolArgs(const base::json::RawJson& args) {
  if (args.empty()) return base::json::Value();
  if (args.parsed) return args.parsed->value;
  return base::json::Parse(args.text);
}

std::string UTCNowSeconds() { return base::FormatRFC3339(base::Now()); }

}  // namespace

CallRelay::CallRelay(Deps deps, supervisor::ToolRunner& runner, channel::ResultSink& results, RelayOwner& owner)
    : deps_(std::move(deps)),
      runner_(runner),
      results_(results),
      owner_(owner),
      // One thread starts the queued calls, in order, as places come free.
      calls_(base::WorkQueue::Limits{1, deps_.max_waiting_calls, deps_.max_waiting_call_bytes}, *deps_.env),
      // At most one HTTP fallback per running call, and those of the answers
      // to calls cancelled while they waited.
      deliveries_(base::WorkQueue::Limits{std::max<size_t>(deps_.max_running_calls, 1),
                                          deps_.max_running_calls + deps_.max_waiting_calls + 1},
                  *deps_.env) {}

CallRelay::~CallRelay() { Stop(); }

void CallRelay::Stop() {
  // Every running call ends and is answered, its answer delivered while the
  // channel can still carry it: a call left without an answer would be
  // offered again, and run a second time.
  calls_life_.Cancel();
  calls_.Stop();
  {
    base::MutexLock lock(places_mu_);
    auto answered = [this]() REQUIRES(places_mu_) { return running_calls_ == 0 && unrun_answers_ == 0; };
    if (!places_cv_.WaitUntil(lock, deps_.env->RealDeadline(kStopDeliveryBound), answered)) {
      // Out of time: the deliveries still under way end at once.
      lock.Unlock();
      deliveries_life_.Cancel();
      lock.Lock();
      places_cv_.Wait(lock, answered);
    }
  }
  deliveries_life_.Cancel();
  deliveries_.Stop();
  tasks_.Close();
}

void CallRelay::Cancel(const std::string& call_id, const std::string& reason) {
  if (call_id.empty()) return;
  CallLedger::Cancellation c = ledger_.Cancel(call_id, reason);
  switch (c.what) {
    case CallLedger::Cancelled::kNone:
      return;
    case CallLedger::Cancelled::kRunning:
      deps_.logger.Infof("Cancelling in-flight call id={} reason={}", call_id, base::Quote(reason));
      if (c.cancel) c.cancel();
      return;
    case CallLedger::Cancelled::kWaiting:
      // It never runs: answered now, not once a running place frees.
      return answerCancelled(call_id, c.ticket, reason, c.origin_instance);
  }
}

void CallRelay::answerCancelled(const std::string& call_id, uint64_t ticket, const std::string& reason,
                                const std::string& origin_instance) {
  const std::string trimmed(base::TrimSpace(reason));
  const std::string text = trimmed.empty() ? std::string(kCancelledByCaller) : "cancelled: " + trimmed;
  deps_.logger.Infof("Skipping pre-cancelled call id={} reason={}", call_id, base::Quote(reason));
  answerUnrun(call_id, ticket, text, origin_instance);
}

void CallRelay::answerUnrun(const std::string& call_id, uint64_t ticket, const std::string& text,
                            const std::string& origin_instance) {
  {
    base::MutexLock lock(places_mu_);
    ++unrun_answers_;
  }
  deliver(kCancelledResultTimeout, call_id, "failed", std::nullopt, text, origin_instance, [this, call_id, ticket] {
    ledger_.Finish(call_id, ticket);
    base::MutexLock lock(places_mu_);
    --unrun_answers_;
    places_cv_.NotifyAll();
  });
}

// A call under way: what its delivery needs once the outcome is known.
struct CallRelay::runningCall {
  protocol::RemoteCall call;
  uint64_t ticket = 0;  // its taking in the ledger
  std::string origin_instance;
  // Independent of every other call and of the doorbell that brought it;
  // it ends only with the relay itself.
  base::ScopedContext ctx;
  std::string summary;
  base::Clock::time_point started;  // on the agent's Env's clock
  std::optional<base::Clock::time_point> answered;
  bool offloaded = false;  // its result is sealed on a delivery thread
};

namespace {

std::string originInstanceOf(const protocol::RemoteCall& call) {
  auto it = call.Metadata.find("origin_instance");
  return it != call.Metadata.end() && it->second.is_string() ? it->second.as_string() : std::string();
}

}  // namespace

bool CallRelay::Enter(protocol::RemoteCall& call, base::StartMode mode) {
  // Stopped: its answer could not be delivered; it stays with the gateway.
  if (calls_life_.Done()) return true;
  if (!call.DeviceID.empty() && call.DeviceID != owner_.DeviceID()) return true;  // not ours
  const std::string id = call.ID;
  // A call offered again while it waits or runs is answered by the run
  // under way; within the window, one that has been answered is dropped.
  const CallLedger::Admission admitted = ledger_.Admit(id, originInstanceOf(call));
  if (admitted.offer == CallLedger::Offer::kKnown) {
    // Answered already, but that answer was dropped unstored: said again.
    if (results_.ResultState(id) == channel::ResultStore::State::kLost) {
      answerUnrun(id, 0, std::string(channel::kLostResultText), originInstanceOf(call));
    }
    return true;
  }
  // A call that ran here and whose result the gateway has not stored yet
  // is answered from that result, and one whose result was dropped unstored
  // as lost: never run again. Asked after the ledger: a run leaves the
  // ledger only once its result is kept, and a kept result turns into the
  // mark of its loss in one step.
  switch (results_.ResultState(id)) {
    case channel::ResultStore::State::kKept:
    case channel::ResultStore::State::kDelivering:
      ledger_.Finish(id, admitted.ticket);
      return true;
    case channel::ResultStore::State::kLost:
      deps_.logger.Warnf("Call {} offered again after its result was dropped unstored; answered as lost, not run again",
                         id);
      answerUnrun(id, admitted.ticket, std::string(channel::kLostResultText), originInstanceOf(call));
      return true;
    case channel::ResultStore::State::kAbsent:
      break;
  }
  if (admitted.offer == CallLedger::Offer::kPreCancelled) {
    answerCancelled(id, admitted.ticket, admitted.reason, originInstanceOf(call));
    return true;
  }
  const uint64_t ticket = admitted.ticket;

  bool now = false;
  {
    base::MutexLock lock(places_mu_);
    // Calls queued already go first: a new call never overtakes them.
    if (queued_calls_ == 0 && running_calls_ < deps_.max_running_calls) {
      ++running_calls_;
      now = true;
    } else {
      ++queued_calls_;
    }
  }
  if (now) {
    startCall(std::move(call), ticket, mode);
    return true;
  }
  const size_t cost = kQueuedCallCost + id.size() + call.ToolArgs.text.size() + call.EncryptedArgs.size();
  // Held apart, so that a call the full queue refuses without a wait goes
  // back to the caller.
  auto held = std::make_shared<protocol::RemoteCall>(std::move(call));
  base::WorkQueue::Task task = base::WorkQueue::Once([this, held, ticket] {
    if (takeRunningPlace(held->ID, ticket)) startCall(std::move(*held), ticket, base::StartMode::kWait);
  });
  const base::WorkQueue::Outcome outcome = mode == base::StartMode::kWait
                                               ? calls_.SubmitWait(deps_.stop_waiting, id, cost, std::move(task))
                                               : calls_.Submit(id, cost, std::move(task));
  if (outcome == base::WorkQueue::Outcome::kQueued) return true;
  {
    base::MutexLock lock(places_mu_);
    --queued_calls_;
  }
  // Not taken after all (refused, or dropped at a shutdown): as if it had
  // never come, unless a cancellation has answered it meanwhile.
  if (!ledger_.Withdraw(id, ticket)) return true;
  if (mode == base::StartMode::kWait || outcome != base::WorkQueue::Outcome::kFull) return true;
  call = std::move(*held);
  return false;
}

bool CallRelay::takeRunningPlace(const std::string& call_id, uint64_t ticket) {
  // Cancelled while it waited: answered already, it needs no place.
  if (!ledger_.Waiting(call_id, ticket)) {
    base::MutexLock lock(places_mu_);
    --queued_calls_;
    return false;
  }
  base::Context::Registration wake = calls_life_.OnDone([this] {
    base::MutexLock lock(places_mu_);
    places_cv_.NotifyAll();
  });
  base::MutexLock lock(places_mu_);
  places_cv_.Wait(
      lock, [this]() REQUIRES(places_mu_) { return running_calls_ < deps_.max_running_calls || calls_life_.Done(); });
  --queued_calls_;
  if (calls_life_.Done()) return false;
  ++running_calls_;
  return true;
}

void CallRelay::releaseRunningPlace() {
  base::MutexLock lock(places_mu_);
  --running_calls_;
  places_cv_.NotifyAll();
}

void CallRelay::startCall(protocol::RemoteCall call, uint64_t ticket, base::StartMode mode) {
  auto rc = std::make_shared<runningCall>();
  rc->ticket = ticket;
  rc->origin_instance = originInstanceOf(call);
  rc->ctx = base::Context::WithCancel(calls_life_);
  // Cancelled while it waited for its place: answered already.
  if (!ledger_.Start(call.ID, ticket, rc->ctx.Canceler())) return releaseRunningPlace();

  rc->started = deps_.env->Now();
  // Parsed once, for the summary and to check them before they go to the
  // child; arguments cut from a parsed message keep their parse.
  Result<base::json::Value> args = parseToolArgs(call.ToolArgs);
  rc->summary = args.ok() ? protocol::SummarizeParsedToolCallArgs(call.ToolName, *args) : std::string();
  if (isLongRunningTool(call.ToolName)) deps_.logger.CallStart(call.ToolName, rc->summary);
  rc->call = std::move(call);
  const protocol::RemoteCall& c = rc->call;

  if (c.ToolName == kBuiltinPing) return completeCall(rc, mcp::TextResult("pong " + UTCNowSeconds()));
  if (c.ToolName == kBuiltinShutdown) {
    // Later, on a thread of the relay's own, so that the answer can still
    // be delivered; inline only when no thread can be had. The task holds
    // the owner alone: once the work returns it may have let the relay go.
    RelayOwner* owner = &owner_;
    if (!tasks_.Start([owner] { owner->ShutdownByTool(); })) owner->ShutdownByTool();
    return completeCall(rc, mcp::TextResult("Shutdown initialized at " + UTCNowSeconds()));
  }
  // Text that is not JSON would break the child's request line, and the
  // call would never be answered.
  if (!args.ok()) return completeCall(rc, Error::Wrap("invalid tool arguments", args.error()));
  const base::Context ctx = rc->ctx;
  mcp::ToolCallCompletion done = [this, rc](Result<mcp::CallToolResult> outcome) mutable {
    completeCall(std::move(rc), std::move(outcome));
  };
  if (runner_.StartCall(ctx, c, mode, &done)) return;
  // The child is not ready, or its input is full: started where it may wait.
  runOn(deliveries_, [this, rc, done = std::move(done)]() mutable {
    (void)runner_.StartCall(rc->ctx, rc->call, base::StartMode::kWait, &done);  // always started
  });
}

namespace {

// Sealing a result (compression and encryption) runs where the child's
// answer was read, unless it is this large: then it would hold up the
// answers of every other call behind it, so it goes to a delivery thread.
constexpr size_t kSealInlineBytes = 256 << 10;

size_t contentBytes(const Result<mcp::CallToolResult>& outcome) {
  if (!outcome.ok()) return 0;
  size_t n = outcome->StructuredContent.empty() ? 0 : base::json::EncodedSize(outcome->StructuredContent);
  for (const mcp::ContentBlock& b : outcome->Content) n += b.Text.size() + b.Data.size();
  return n;
}

}  // namespace

void CallRelay::completeCall(std::shared_ptr<runningCall> rc, Result<mcp::CallToolResult> outcome) {
  if (!rc->answered) rc->answered = deps_.env->Now();
  if (contentBytes(outcome) > kSealInlineBytes && !rc->offloaded) {
    rc->offloaded = true;
    auto moved = std::make_shared<Result<mcp::CallToolResult>>(std::move(outcome));
    auto task = [this, rc, moved]() mutable { completeCall(rc, std::move(*moved)); };
    if (deliveries_.Submit("", 0, base::WorkQueue::Once(task)) == base::WorkQueue::Outcome::kQueued) return;
    outcome = std::move(*moved);  // refused only once the agent stops
  }
  const int64_t duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(*rc->answered - rc->started).count();
  const protocol::RemoteCall& call = rc->call;
  finishCall(call, rc->origin_instance, std::move(outcome), rc->ctx.Done(), rc->summary, duration_ms, [this, rc] {
    // Its result is kept by now, unless the gateway has stored it.
    ledger_.Finish(rc->call.ID, rc->ticket);
    releaseRunningPlace();
  });
}

void CallRelay::runOn(base::WorkQueue& queue, std::function<void()> task) {
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  if (queue.Submit("", 0, base::WorkQueue::Once([shared] { (*shared)(); })) != base::WorkQueue::Outcome::kQueued)
    (*shared)();
}

void CallRelay::deliver(std::chrono::seconds bound, const std::string& call_id, const std::string& status,
                        std::optional<mcp::CallToolResult> result, const std::string& error_text,
                        const std::string& origin_instance, std::function<void()> done) {
  // Only the HTTP fallback waits, on a delivery thread; refused only once
  // the agent stops, when it ends at once.
  auto offload = [this](std::function<void()> task) { runOn(deliveries_, std::move(task)); };
  results_.UpdateCallResultAsync(deliveries_life_, bound, call_id, status, std::move(result), error_text,
                                 origin_instance, std::move(offload),
                                 [done = std::move(done)](const Error&) { done(); });
}

void CallRelay::finishCall(const protocol::RemoteCall& call, const std::string& origin_instance,
                           Result<mcp::CallToolResult>&& outcome, bool cancelled, const std::string& summary,
                           int64_t duration_ms, std::function<void()> done) {
  if (cancelled) {
    // Ended by the caller, or by the relay's stop.
    const std::string text(calls_life_.Done() ? kCancelledByShutdown : kCancelledByCaller);
    deps_.logger.CallDone(call.ID, call.ToolName, summary, duration_ms, true, text);
    return deliver(kCancelledResultTimeout, call.ID, "failed", std::nullopt, text, origin_instance, std::move(done));
  }
  if (!outcome.ok()) {
    const std::string& text = outcome.error().text();
    deps_.logger.CallDone(call.ID, call.ToolName, summary, duration_ms, true, text);
    return deliver(kResultTimeout, call.ID, "failed", std::nullopt, text, origin_instance, std::move(done));
  }
  mcp::CallToolResult& result = *outcome;
  const std::string error_text =
      protocol::SummarizeToolResultError(result.Content, result.StructuredContent, result.IsError);
  deps_.logger.CallDone(call.ID, call.ToolName, summary, duration_ms, result.IsError, error_text);
  // Moved on: a large result is not copied on its way out.
  deliver(kResultTimeout, call.ID, "completed", std::move(result), "", origin_instance, std::move(done));
}

}  // namespace kelvor::remoteagent
