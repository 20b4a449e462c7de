// CallRelay is the agent's side of a remote call: from the channel's
// hand-over to the delivery of its result. It takes each call once (the
// CallLedger: duplicates, cancellations before and while a call waits),
// answers the built-in tools itself, and relays the others to the child
// without a thread waiting for them: at most a cap at once, the others
// queued in order on one thread that starts each once a running place is
// free; results are delivered on the relay's own threads when they cannot
// go where the child's answer was read.
//
// Whether a call was seen has two owners that guard different things: the
// channel's inbox coalesces doorbells of one call while they wait to be
// claimed, and keeps results until the gateway has stored them, or the
// mark that a result was dropped unstored (asked here through the
// ResultSink's ResultState, after the ledger); the ledger answers for
// every call once it has been handed over, until it has been answered and
// has left the window. A doorbell may therefore be claimed for a call that
// is running here; its hand-over then goes nowhere.
//
// It reaches the child only through its ToolRunner (the Supervisor), the
// gateway only through its ResultSink (the RemoteChannel) and the agent
// only through its RelayOwner (the Agent); all three outlive it. Stop ends
// every running call, answered as cut short by the shutdown, and gives
// their answers a few seconds to be delivered (the channel must still be
// up), then joins every thread of the relay; the destructor stops. A call
// offered after Stop is dropped (it stays with the gateway, never run).
// Safe for concurrent use; places_mu_ is taken alone, and never held
// across a callback or a call into the runner, the sink or the owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/start_mode.h"
#include "base/thread_annotations.h"
#include "base/thread_group.h"
#include "base/work_queue.h"
#include "env/env.h"
#include "mcp/stdio_client.h"
#include "mcp/types.h"
#include "protocol/protocol.h"
#include "remoteagent/agent_call_ledger.h"
#include "remoteagent/channel/result_sink.h"
#include "remoteagent/channel/result_store.h"
#include "remoteagent/device/logger.h"
#include "supervisor/tool_runner.h"

namespace kelvor::remoteagent {

// The names of the two tools the agent answers itself.
inline constexpr std::string_view kBuiltinPing = "ping";
inline constexpr std::string_view kBuiltinShutdown = "shutdown";

// How long Stop lets the answers of the calls it ended take to be delivered.
inline constexpr std::chrono::milliseconds kStopDeliveryBound{5000};
// Their answer.
inline constexpr std::string_view kCancelledByShutdown = "cancelled: the remote agent is shutting down";

// What the relay asks of the agent it serves (the Agent).
class RelayOwner {
 public:
  virtual ~RelayOwner() = default;
  // The device's id: a call for another device is not ours.
  virtual std::string DeviceID() const = 0;
  // The built-in shutdown tool's work, run on a thread of the relay once
  // the tool's answer is on its way. The owner holds itself while it runs,
  // taken weakly: the relay never keeps it alive, and an owner already
  // going returns at once.
  virtual void ShutdownByTool() = 0;
};

class CallRelay {
 public:
  struct Deps {
    env::Env* env = nullptr;  // the clock of the calls' durations; outlives the relay
    device::AgentLogger logger;
    // Calls run at once, and waiting beyond them (count and argument bytes).
    size_t max_running_calls = 64;
    size_t max_waiting_calls = 1024;
    size_t max_waiting_call_bytes = size_t{64} << 20;
    // Ends the wait of a call for room in the full queue (a shutdown).
    base::Context stop_waiting = base::Context::Background();
  };

  // Calls start on `runner`; their results go to `results`, which also
  // says what it keeps of a call's result: a result (the call ran here and
  // is answered from it), the mark that its result was dropped unstored (it
  // ran here: answered as lost), or nothing. All three outlive the relay.
  CallRelay(Deps deps, supervisor::ToolRunner& runner, channel::ResultSink& results, RelayOwner& owner);
  // Stop.
  ~CallRelay();
  CallRelay(const CallRelay&) = delete;
  CallRelay& operator=(const CallRelay&) = delete;

  // Takes a call handed over by the channel: started on the caller's
  // thread when a running place is free and no call waits for one, else
  // queued on the bounded call queue. With kWait it waits while that queue
  // is full (until `stop_waiting` ends). With kOnlyNow (the tunnel's socket
  // thread) nothing waits: a call started there does not wait on the child
  // (a request the child's input cannot take at once goes from a delivery
  // thread), and one that the full queue refuses is left with the caller
  // as it was: false. True once the call is taken (started, queued,
  // answered as lost, or dropped: not ours, known already, answered from its
  // kept result, or come after Stop).
  bool Enter(protocol::RemoteCall& call, base::StartMode mode);

  // A cancellation from the gateway: ends the call's run, answers it at
  // once while it waits for a place, or is kept for a call yet to come.
  void Cancel(const std::string& call_id, const std::string& reason);

  // Ends every running call and waits until each has been answered: their
  // deliveries have kStopDeliveryBound (on the Env's clock), then they are
  // cut short too. Joins the relay's threads. Idempotent; a thread of the
  // relay may call it (it is then not waited for).
  void Stop();

 private:
  struct runningCall;
  // Takes a running place for a queued call, waiting for one; false once
  // the calls' life has ended, or at once for a call cancelled while it
  // waited.
  bool takeRunningPlace(const std::string& call_id, uint64_t ticket);
  void releaseRunningPlace();
  // Starts a call (its ledger ticket) holding a running place; it gives the
  // place back once its result has been delivered. Returns once the call is
  // under way.
  void startCall(protocol::RemoteCall call, uint64_t ticket, base::StartMode mode);
  // Answers a call cancelled before it started, without a running place;
  // it leaves the ledger once the answer's delivery has ended.
  void answerCancelled(const std::string& call_id, uint64_t ticket, const std::string& reason,
                       const std::string& origin_instance);
  // Answers a call "failed" with `text` without running it or taking a
  // running place; its taking (`ticket`, 0 for none) leaves the ledger once
  // the delivery has ended.
  void answerUnrun(const std::string& call_id, uint64_t ticket, const std::string& text,
                   const std::string& origin_instance);
  // Reports a call's outcome and sends its result, on the thread that
  // brought it (the child's reader, a canceller, or the starting one).
  void completeCall(std::shared_ptr<runningCall> rc, base::Result<mcp::CallToolResult> outcome);
  // Logs a call's end and delivers its result; `done` runs once the
  // delivery has ended.
  void finishCall(const protocol::RemoteCall& call, const std::string& origin_instance,
                  base::Result<mcp::CallToolResult>&& outcome, bool cancelled, const std::string& summary,
                  int64_t duration_ms, std::function<void()> done);
  // Delivers a result without a thread waiting for the gateway; `done`
  // runs once its delivery has ended, on the thread that saw it end.
  void deliver(std::chrono::seconds bound, const std::string& call_id, const std::string& status,
               std::optional<mcp::CallToolResult> result, const std::string& error_text,
               const std::string& origin_instance, std::function<void()> done);
  // Runs `task` on `queue`, or at once on the caller's thread when the
  // queue refuses it (full, or stopped).
  static void runOn(base::WorkQueue& queue, std::function<void()> task);

  Deps deps_;
  supervisor::ToolRunner& runner_;
  channel::ResultSink& results_;
  RelayOwner& owner_;

  // Every call from its offer until its answer has been delivered.
  CallLedger ledger_;

  // Calls run at once (each from its start until its result is delivered)
  // and calls queued for a running place; while any is queued, a new call
  // queues behind it. Besides them, the answers under way of calls that
  // never ran (cancelled before they started, or whose result was lost).
  base::Mutex places_mu_;
  base::CondVar places_cv_;
  size_t running_calls_ GUARDED_BY(places_mu_) = 0;
  size_t queued_calls_ GUARDED_BY(places_mu_) = 0;
  size_t unrun_answers_ GUARDED_BY(places_mu_) = 0;

  // Bounds every call's run; ended first by Stop, which answers them.
  base::ScopedContext calls_life_ = base::Context::WithCancel(base::Context::Background());
  // Bounds every answer's delivery; ended by Stop once the answers of the
  // calls it ended have been delivered, or kStopDeliveryBound has passed.
  base::ScopedContext deliveries_life_ = base::Context::WithCancel(base::Context::Background());
  // Holds the calls beyond the running ones, in order, on one thread that
  // starts each once a place is free; runs the results' HTTP fallbacks and
  // the starts that could not be made on the tunnel's thread (at most one
  // task per running call, or per answer to a call cancelled before it
  // started). Their tasks hold the relay by a plain pointer: Stop stops
  // them before the relay goes.
  base::WorkQueue calls_;
  base::WorkQueue deliveries_;
  // The built-in shutdown's task.
  base::ThreadGroup tasks_;
};

}  // namespace kelvor::remoteagent
