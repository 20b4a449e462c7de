// The Agent is the remote device: it owns the child tool server (through
// the Supervisor), the RemoteChannel to the gateway, the agent log, the
// clock-skew tracker and the session and identity files. Start brings it up
// in a fixed order (child, gateway information, saved session or pairing,
// session save, tool list, identity keys, envelope key, registration and
// tunnel, background loops); every remote call is then relayed to the
// child without a thread waiting for it (at most a cap at once, the others
// queued in order), its result delivered on the agent's own threads, the
// gateway's cloud policy is pushed into
// the child's guardrails (again after each child restart), and Shutdown
// stops everything once, reporting the device offline through a short-lived
// `_offline_sync` child that gets the tokens on its standard input only.
//
// Made by NewAgent and shared: the loss handler and the delayed shutdown
// hold it while they run; the call queues' threads end with it, after
// every running call has been answered. Start, RunUntilSignal and Shutdown run
// on the caller's thread; all other entry points are the channel's and the
// supervisor's callbacks, on their tasks. Lock order: the session store's
// save lock, then mu_, then the session file lock; mu_ is never held with
// the call ledger's lock, nor across I/O, logging or a callback; places_mu_
// is taken alone.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "env/env.h"
#include "protocol/clock.h"
#include "protocol/protocol.h"
#include "remoteagent/agent_call_ledger.h"
#include "remoteagent/channel/channel.h"
#include "remoteagent/channel/work_queue.h"
#include "remoteagent/device/logger.h"
#include "remoteagent/device/session_store.h"
#include "remoteagent/ops/pairing.h"
#include "supervisor/supervisor.h"

namespace kelvor::remoteagent {

namespace internal {

// What the agent writes to and runs, its caps and queue sizes, and a hook on
// the supervisor's settings, with their production values; only tests
// change them. Its waits are fixed and measured on the agent's Env.
struct AgentSetup {
  std::ostream* out = nullptr;  // the agent's messages; null: standard output
  std::ostream* err = nullptr;  // its warnings; null: standard error
  int console_fd = 1;           // the logger's console copy (with ConsoleLog)
  // Adjusts the supervisor's settings before it is made.
  std::function<void(supervisor::Config*)> supervisor;
  // Remote calls run at once, and waiting beyond them (count and argument
  // bytes); a full queue holds up the doorbells behind it.
  size_t max_running_calls = 64;
  size_t max_waiting_calls = 1024;
  size_t max_waiting_call_bytes = size_t{64} << 20;
  // The program run as the `_offline_sync` child; empty: this executable.
  std::string offline_program;
};

// The agent's own waits.
inline constexpr std::chrono::milliseconds kFindRetryUnit{200};   // saved-device lookups: 200, 400, 600 ms
inline constexpr std::chrono::milliseconds kShutdownDelay{500};   // built-in shutdown: answer first
inline constexpr std::chrono::milliseconds kRecoveryPause{1000};  // loss handler: least pause between tries
inline constexpr std::chrono::milliseconds kRecoveryReadyWait{20000};
inline constexpr std::chrono::milliseconds kOfflineChildWait{3000};
// How long the offline report waits for a token refresh under way, so that
// it reports with the newest tokens (the in-process report's bound).
inline constexpr std::chrono::milliseconds kOfflineRefreshWait{2800};

}  // namespace internal

// The start options, filled by the command line.
struct Options {
  std::string ServerURL;    // gateway address, validated by NewAgent
  std::string ConfigPath;   // device.json; empty: DefaultDeviceConfigPath
  std::string DeviceName;   // registered name; blank: the host name
  std::string LogFilePath;  // empty: logs/agent.log beside ConfigPath
  bool PersistSession = false;
  bool AutoOpen = false;     // open the pairing link in the browser
  bool ConsoleLog = false;   // log lines and the detailed ready lines on standard output
  bool Quiet = false;        // log level 0
  bool NoProxy = false;      // no proxy for any gateway request
  bool Debug = false;        // log level 2 (wins over Quiet)
  std::string ChildCommand;  // empty: this executable
  std::vector<std::string> ChildArgs;
  std::vector<std::string> ChildExtraEnv;
  channel::ChannelTimings Timings;       // zero: the channel's defaults
  ops::PairingPromptFunc OnPairingCode;  // may be empty
  // The transport, clock, waits and randomness of the agent, its channel,
  // pairing, reports and supervisor; null: env::Default(). It outlives the
  // agent.
  env::Env* env = nullptr;

  internal::AgentSetup setup;
};

// What ends a foreground run besides its context: the interrupt and
// termination signals, as a context that ends at the first of them (the
// command line's signal watcher, started before any thread) and the signal
// that ended it.
struct StopSignal {
  base::Context ctx;
  std::function<int()> received;  // the signal number; 0 while none
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Brings the device up (see the file comment). Fails with "start local MCP
  // server: %w", the channel's bootstrap error, the pairing errors, the
  // child's tool-list error, "initialize device cryptographic identity: %w",
  // "derive device envelope key: %w", or a registration error other than an
  // unreachable tunnel (which only warns: the watchdog connects later). A
  // failure stops the child (unless it never started) and the channel, and
  // also follows the end of `ctx`.
  base::Error Start(const base::Context& ctx);

  // Start (under `ctx` and the signals), then waits until `ctx` ends, a
  // signal arrives or the built-in shutdown tool begins a shutdown; then
  // shuts down and returns once shutdown has finished, whoever began it.
  // Returns Start's error, else no error.
  base::Error RunUntilSignal(const base::Context& ctx, const StopSignal& signals);

  // The device id (empty before pairing).
  std::string DeviceID() const;

  // Stops the agent: child restarts forbidden, tunnel closed, device
  // reported offline, pending session saves awaited, child stopped, log
  // closed. The first caller does the work; later callers return at once.
  void Shutdown();

  // Whether a shutdown has finished (tests).
  bool ShutdownDone() const { return shutdown_done_.Done(); }

 private:
  friend base::Result<std::shared_ptr<Agent>> NewAgent(Options opts);
  Agent(Options opts, std::string origin, std::string config_path);
  void wire();

  std::ostream& out() const;
  std::ostream& err() const;
  void printOut(std::string_view text) const;
  void printErr(std::string_view text) const;
  base::Error failStart(base::Error err);
  // failStart for a session that could not be saved or cleared, logged too.
  base::Error failSave(base::Error err);

  // agent.cc
  void setOfflineBlocking(const std::string& device_id);
  bool runOfflineChild(const std::string& device_id, const device::SavedTokens& tokens);

  // agent_calls.cc
  struct runningCall;
  // Starts a call handed over by the channel on the caller's thread when a
  // running place is free and no call waits for one; else queues it on the
  // bounded call queue, waiting while that is full (until shutdown begins).
  void queueCall(protocol::RemoteCall call);
  // queueCall on a thread that must not wait (the tunnel's socket thread):
  // a call started there does not wait on the child (a request the child's
  // input cannot take at once goes from a delivery thread), and one the
  // full call queue refuses is not waited for: false, with the call left
  // as it was.
  bool startCallNow(protocol::RemoteCall& call);
  // Both: true once the call is taken (started, queued, or dropped as
  // queueCall drops it).
  bool enterCall(protocol::RemoteCall& call, bool may_wait);
  // Takes a running place for a queued call, waiting for one; false once
  // the calls' life has ended, or at once for a call cancelled while it
  // waited.
  bool takeRunningPlace(const std::string& call_id, uint64_t ticket);
  void releaseRunningPlace();
  // Starts a call (its ledger ticket) holding a running place; it gives the
  // place back once its result has been delivered. Returns once the call is
  // under way.
  void startCall(protocol::RemoteCall call, uint64_t ticket, bool may_wait = true);
  // Answers a call cancelled before it started, without a running place;
  // it leaves the ledger once the answer's delivery has ended.
  void answerCancelled(const std::string& call_id, uint64_t ticket, const std::string& reason,
                       const std::string& origin_instance);
  // Reports a call's outcome and sends its result, on the thread that
  // brought it (the child's reader, a canceller, or the starting one).
  void completeCall(std::shared_ptr<runningCall> rc, base::Result<mcp::CallToolResult> outcome);
  void handleCancelCall(const std::string& call_id, const std::string& reason);
  base::Error applyCloudPolicy(const protocol::DevicePolicyEnvelope& envelope);
  base::Error pushPolicyToChild(const protocol::ClientPolicy& policy);
  void handleLocalMCPLoss(const std::string& reason);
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
  bool shuttingDown() const;
  // Runs `task` on `queue`, or at once on the caller's thread when the
  // queue refuses it (full, or stopped).
  static void runOn(channel::WorkQueue& queue, std::function<void()> task);

  const Options opts_;
  env::Env& env_;
  const std::string server_origin_;
  const std::string config_path_;
  device::AgentLogger logger_;
  std::shared_ptr<protocol::ClockSkewTracker> clock_;
  std::shared_ptr<channel::RemoteChannel> channel_;
  std::shared_ptr<supervisor::Supervisor> supervisor_;
  // Declared after the channel: destroyed first, it waits for its saves,
  // which read the channel's tokens.
  std::unique_ptr<device::SessionStore> session_;

  mutable base::Mutex mu_;
  std::optional<protocol::ClientPolicy> last_cloud_policy_ GUARDED_BY(mu_);
  int64_t last_policy_version_ GUARDED_BY(mu_) = 0;
  std::string last_policy_mode_ GUARDED_BY(mu_);
  bool is_shutting_down_ GUARDED_BY(mu_) = false;

  // Every call from its offer until its answer has been delivered.
  CallLedger ledger_;

  // Calls run at once (each from its start until its result is delivered)
  // and calls queued for a running place; while any is queued, a new call
  // queues behind it. Besides them, the answers under way of calls
  // cancelled before they started.
  base::Mutex places_mu_;
  base::CondVar places_cv_;
  size_t running_calls_ GUARDED_BY(places_mu_) = 0;
  size_t queued_calls_ GUARDED_BY(places_mu_) = 0;
  size_t cancelled_answers_ GUARDED_BY(places_mu_) = 0;

  // Holds the calls beyond the running ones, in order, on one thread that
  // starts each once a place is free; runs the results' HTTP fallbacks and
  // the starts that could not be made on the tunnel's thread (at most one
  // task per running call, or per answer to a call cancelled before it
  // started). Their tasks hold
  // the agent by a plain pointer, so the destructor stops them first, after
  // ending calls_life_, which bounds every call and its result's delivery,
  // so that the stop is prompt.
  std::unique_ptr<channel::WorkQueue> calls_;
  std::unique_ptr<channel::WorkQueue> deliveries_;
  base::ScopedContext calls_life_ = base::Context::WithCancel(base::Context::Background());

  // Ends when a shutdown begins (RunUntilSignal wakes on it) and when it
  // has finished.
  base::ScopedContext shutdown_begun_ = base::Context::WithCancel(base::Context::Background());
  base::ScopedContext shutdown_done_ = base::Context::WithCancel(base::Context::Background());
};

// An agent for `opts`, not started. Fails with the ValidateServerOrigin
// error of ServerURL, or the device directory's error when ConfigPath is
// empty and no device directory can be had.
base::Result<std::shared_ptr<Agent>> NewAgent(Options opts);

// The names of the two tools the agent answers itself.
inline constexpr std::string_view kBuiltinPing = "ping";
inline constexpr std::string_view kBuiltinShutdown = "shutdown";

}  // namespace kelvor::remoteagent
