// The Agent is the remote device: it owns the child tool server (through
// the Supervisor), the RemoteChannel to the gateway, the call relay between
// them, the agent log, the clock-skew tracker and the session and identity
// files. Start brings it up in a fixed order (child, gateway information,
// saved session or pairing, session save, tool list, identity keys,
// envelope key, registration and tunnel, background loops); every remote
// call is then relayed to the child by the CallRelay (see call_relay.h),
// the gateway's cloud policy is pushed into the child's guardrails (again
// after each child restart), and Shutdown stops everything once, reporting
// the device offline through a short-lived `_offline_sync` child that gets
// the tokens on its standard input only.
//
// Made by NewAgent and shared: the loss handler and the delayed shutdown
// hold it while they run; the relay stops at Shutdown (or with the agent),
// once every running call has been ended and answered. Start, RunUntilSignal and Shutdown run on
// the caller's thread; all other entry points are the channel's, the
// supervisor's and the relay's callbacks, on their tasks. Lock order: the session store's
// save lock, then mu_, then the session file lock; mu_ is never held with
// the relay's locks, nor across I/O, logging or a callback.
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
#include "remoteagent/call_relay.h"
#include "remoteagent/channel/channel.h"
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
  // What the channel holds: doorbells waiting, results kept unstored, ids of
  // results lost.
  channel::ChannelLimits channel_limits;
  // The program run as the `_offline_sync` child; empty: this executable.
  std::string offline_program;
  // Start only pairs the device and stops again (login): it says which
  // gateway it waits for instead of announcing an agent.
  bool pairing_only = false;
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

// Names the agent's log in the environment of its `_offline_sync` child,
// which writes there what it has to tell about the saved session.
inline constexpr std::string_view kOfflineChildLogEnv = "KELVOR_AGENT_LOG";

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

class Agent : public std::enable_shared_from_this<Agent>, private RelayOwner {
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
  std::string DeviceID() const override;

  // Stops the agent: child restarts forbidden, running calls ended and
  // their answers delivered (within the relay's bound), tunnel closed,
  // device reported offline, pending session saves awaited, child stopped,
  // log closed. The first caller does the work; later callers return at
  // once.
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
  // The built-in shutdown tool's work (RelayOwner): after a short delay, so
  // that the tool's answer goes first, Shutdown. Takes the agent weakly: an
  // agent already going stops without it.
  void ShutdownByTool() override;

  // agent.cc
  void setOfflineBlocking(const std::string& device_id);
  bool runOfflineChild(const std::string& device_id, const device::SavedTokens& tokens);

  // agent_child.cc
  base::Error applyCloudPolicy(const protocol::DevicePolicyEnvelope& envelope);
  base::Error pushPolicyToChild(const protocol::ClientPolicy& policy);
  void handleLocalMCPLoss(const std::string& reason);
  bool shuttingDown() const;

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

  // Every remote call from its hand-over until its answer is delivered.
  // Declared after the channel, the supervisor and the session, which it
  // uses: stopped first, before the channel stops.
  std::unique_ptr<CallRelay> relay_;

  // The last cloud policy pushed (pushed again after a child restart), and
  // the version and mode of the last one the child took.
  struct cloudPolicy {
    std::optional<protocol::ClientPolicy> last;
    int64_t last_version = 0;  // of `last`
    int64_t version = 0;
    std::string mode;
  };
  mutable base::Mutex mu_;
  cloudPolicy policy_ GUARDED_BY(mu_);
  bool is_shutting_down_ GUARDED_BY(mu_) = false;

  // Ends when a shutdown begins (RunUntilSignal wakes on it) and when it
  // has finished.
  base::ScopedContext shutdown_begun_ = base::Context::WithCancel(base::Context::Background());
  base::ScopedContext shutdown_done_ = base::Context::WithCancel(base::Context::Background());
};

// An agent for `opts`, not started. Fails with the ValidateServerOrigin
// error of ServerURL, or the device directory's error when ConfigPath is
// empty and no device directory can be had.
base::Result<std::shared_ptr<Agent>> NewAgent(Options opts);

}  // namespace kelvor::remoteagent
