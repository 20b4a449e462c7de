// The Agent's construction, start-up, foreground run and shutdown with its
// offline report. Calls are the CallRelay's (call_relay.cc); the policy relay
// and the child's loss are in agent_child.cc.
#include "remoteagent/agent.h"

#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "base/gofmt.h"
#include "base/paths.h"
#include "base/pipe_write.h"
#include "base/spawn.h"
#include "base/text.h"
#include "protocol/buildinfo.h"
#include "protocol/version.h"
#include "remoteagent/device/device_dir.h"
#include "remoteagent/device/identity.h"
#include "remoteagent/device/origin.h"
#include "remoteagent/ops/offline_report.h"

namespace kelvor::remoteagent {

namespace {

using base::Error;
using base::Result;

// The platform the device registers with.
constexpr std::string_view kPlatform = protocol::kBuildOS;

device::LogLevel LevelOf(const Options& o) {
  if (o.Debug) return device::kLogDebug;
  if (o.Quiet) return device::kLogQuiet;
  return device::kLogNormal;
}

}  // namespace

Result<std::shared_ptr<Agent>> NewAgent(Options opts) {
  auto origin = device::ValidateServerOrigin(opts.ServerURL);
  if (!origin.ok()) return origin.error();
  std::string config_path = opts.ConfigPath;
  if (config_path.empty()) {
    auto path = device::DefaultDeviceConfigPath();
    if (!path.ok()) return path.error();
    config_path = *path;
  }
  std::shared_ptr<Agent> agent(new Agent(std::move(opts), *origin, config_path));
  agent->wire();
  return agent;
}

Agent::Agent(Options opts, std::string origin, std::string config_path)
    : opts_(std::move(opts)),
      env_(opts_.env != nullptr ? *opts_.env : env::Default()),
      server_origin_(std::move(origin)),
      config_path_(std::move(config_path)) {
  const std::string log_path = opts_.LogFilePath.empty()
                                   ? base::paths::Join({base::paths::Dir(config_path_), "logs", "agent.log"})
                                   : opts_.LogFilePath;
  const int console = opts_.ConsoleLog ? opts_.setup.console_fd : -1;
  logger_ = device::NewAgentLoggerWithOptions(log_path, console, LevelOf(opts_),
                                              opts_.ConsoleLog && device::IsTerminalWriter(console), 0);
  std::ostream* out = opts_.setup.out != nullptr ? opts_.setup.out : &std::cout;
  clock_ = protocol::NewClockSkewTracker(
      [logger = logger_, out](std::chrono::nanoseconds skew) mutable {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(skew).count();
        const std::string text = fmt::format("Local clock skewed ~{}s from server — compensating in process", seconds);
        logger.Warnf("{}", text);
        if (!logger.HasConsole()) {
          *out << "Warning: " << text << "\n";
          out->flush();
        }
      },
      [env = &env_] { return env->WallNow(); });
}

Agent::~Agent() {
  // Every call has been answered and its delivery has ended before the
  // channel stops (Shutdown has done so already, unless it never ran). The channel's callbacks hold the agent by a
  // plain pointer: every thread of the channel has ended before anything of the agent goes.
  if (relay_) relay_->Stop();
  channel_->Stop();
}

// Wiring needs the shared handle: the supervisor's callback holds the agent
// weakly, so that the supervisor does not keep it alive. The channel's
// callbacks hold it by a plain pointer, since the agent stops the channel
// (joining its threads) before it goes; so no thread of the channel ever
// holds the agent, nor lets it go last. The relay holds the supervisor, the
// channel and the agent by reference, for the same reason: the agent stops
// it (joining its threads) before any of them goes.
void Agent::wire() {
  std::weak_ptr<Agent> weak = weak_from_this();

  supervisor::Config cfg;
  cfg.Command = opts_.ChildCommand;
  cfg.Args = opts_.ChildArgs;
  cfg.ExtraEnv = opts_.ChildExtraEnv;
  cfg.OnDisconnect = [weak](const std::string& reason) {
    if (auto self = weak.lock()) self->handleLocalMCPLoss(reason);
  };
  cfg.env = &env_;
  if (opts_.setup.supervisor) opts_.setup.supervisor(&cfg);
  supervisor_ = supervisor::New(std::move(cfg));

  channel::ChannelOptions channel;
  channel.logger = logger_;
  channel.env = &env_;
  channel.no_proxy = opts_.NoProxy;
  channel.local_executor_probe = [sup = supervisor_] { return sup->Ready(); };
  channel.on_token_refreshed = [this](device::SavedTokens tokens) {
    session_->savePersistedConfigAsync(std::move(tokens));
  };
  channel.on_tool_call = [this](channel::ClaimedCallDelivery delivery) {
    (void)relay_->Enter(delivery.Call, base::StartMode::kWait);  // always taken
  };
  channel.on_tool_call_now = [this](channel::ClaimedCallDelivery& delivery) {
    return relay_->Enter(delivery.Call, base::StartMode::kOnlyNow);
  };
  channel.on_cancel_call = [this](protocol::CancelCallPayload cancel) { relay_->Cancel(cancel.CallID, cancel.Reason); };
  channel.on_policy_sync = [this](protocol::DevicePolicyEnvelope envelope) { return applyCloudPolicy(envelope); };
  channel_ =
      channel::NewRemoteChannel(server_origin_, opts_.Timings, clock_, std::move(channel), opts_.setup.channel_limits);

  device::SessionStoreOptions store;
  store.config_path = config_path_;
  store.server_origin = server_origin_;
  store.persist_session = opts_.PersistSession;
  store.current_tokens = [channel = std::weak_ptr<channel::RemoteChannel>(channel_)] {
    auto ch = channel.lock();
    return ch ? ch->CurrentTokens() : device::SavedTokens{};
  };
  store.out = &out();
  store.env = &env_;
  store.on_save_error = [logger = logger_](const Error& err) mutable { logger.Logf("ERROR", "{}", err.text()); };
  session_ = std::make_unique<device::SessionStore>(std::move(store));

  CallRelay::Deps relay;
  relay.env = &env_;
  relay.logger = logger_;
  relay.max_running_calls = opts_.setup.max_running_calls;
  relay.max_waiting_calls = opts_.setup.max_waiting_calls;
  relay.max_waiting_call_bytes = opts_.setup.max_waiting_call_bytes;
  relay.stop_waiting = shutdown_begun_;
  // The relay stops before the supervisor, the channel and the agent go.
  relay_ = std::make_unique<CallRelay>(std::move(relay), *supervisor_, *channel_, static_cast<RelayOwner&>(*this));
}

void Agent::ShutdownByTool() {
  // Held from the start of the relay's task, so that the shutdown runs
  // whoever lets the agent go meanwhile.
  std::shared_ptr<Agent> self = weak_from_this().lock();
  if (!self) return;  // the agent is going: it stops without the tool
  (void)env_.Sleep(base::Context::Background(), internal::kShutdownDelay);  // never cut short
  Shutdown();
}

std::ostream& Agent::out() const { return opts_.setup.out != nullptr ? *opts_.setup.out : std::cout; }
std::ostream& Agent::err() const { return opts_.setup.err != nullptr ? *opts_.setup.err : std::cerr; }

// Flushed at once: the logger's console copy writes to the descriptor
// directly, and the lines must not overtake each other.
void Agent::printOut(std::string_view text) const {
  out() << text;
  out().flush();
}

void Agent::printErr(std::string_view text) const {
  err() << text;
  err().flush();
}

std::string Agent::DeviceID() const { return session_->DeviceID(); }

Error Agent::failStart(Error err) {
  supervisor_->Shutdown();
  channel_->Unsubscribe();
  return err;
}

// A session that cannot be saved would be paired again at every start.
Error Agent::failSave(Error err) {
  logger_.Logf("ERROR", "{}", err.text());
  return failStart(std::move(err));
}

Error Agent::Start(const base::Context& ctx) {
  printOut(opts_.setup.pairing_only ? fmt::format("Contacting the gateway at {}...\n", server_origin_)
                                    : std::string("Starting Kelvor Remote Agent...\n"));
  if (Error err = supervisor_->Initialize(ctx); !err.ok()) return failStart(Error::Wrap("start local MCP server", err));

  // A request that ran out of time while the start itself had time left:
  // the gateway took the connection and never answered.
  const auto unanswered = [&](const Error& err) {
    if (!err.Is(base::ErrKind::kDeadlineExceeded) || ctx.Done()) return err;
    return Error::Wrap(fmt::format("the gateway at {} did not answer", server_origin_), err);
  };
  if (auto info = channel_->Bootstrap(ctx); !info.ok()) return failStart(unanswered(info.error()));

  std::optional<device::SavedTokens> tokens = session_->loadPersistedConfig();
  if (tokens) {
    channel_->SetTokens(ctx, tokens->access_token, tokens->refresh_token, tokens->user_email);
    const std::string saved_id = session_->DeviceID();
    device::DeviceLookup lookup;
    lookup.find_device = [this](const base::Context& c, const std::string& id) { return channel_->FindDevice(c, id); };
    lookup.session_lost = [this] { return channel_->SessionLost(); };
    // The lookup waits in real time: its unit is converted from the Env's.
    const auto retry_unit = std::chrono::ceil<std::chrono::milliseconds>(env_.RealDuration(internal::kFindRetryUnit));
    device::SavedDeviceCheck check = device::findDeviceWithRetry(ctx, saved_id, lookup, retry_unit);
    if (ctx.Done()) return failStart(ctx.Err());
    if (check.state != device::SavedDeviceState::kKnown) {
      printOut(fmt::format("Persisted device {} was revoked or expired; re-authorizing...\n", saved_id));
      // A device the gateway no longer knows goes at once; one it could not
      // confirm keeps its file until the new session's save replaces it.
      if (check.state == device::SavedDeviceState::kGone) {
        if (Error err = session_->clearPersistedConfig(); !err.ok()) return failSave(std::move(err));
      } else {
        session_->ForgetUnconfirmedDevice();
      }
      tokens.reset();
    }
  }

  if (!tokens) {
    ops::Authenticator auth(server_origin_, ops::NewPairingHTTPClient(clock_, opts_.NoProxy, env_), opts_.AutoOpen,
                            opts_.OnPairingCode, &out(), &env_);
    auto paired = auth.Authenticate(ctx, session_->DeviceID());
    if (!paired.ok()) return failStart(unanswered(paired.error()));
    session_->SetDeviceID(paired->DeviceID);
    channel_->SetTokens(ctx, paired->AccessToken, paired->RefreshToken, paired->UserEmail);
  }

  auto tools = supervisor_->ListTools(ctx);
  if (!tools.ok()) return failStart(tools.error());

  std::string name(base::TrimSpace(opts_.DeviceName));
  if (name.empty()) name = ops::HostDeviceName();

  const std::string device_id = session_->DeviceID();
  auto keys = device::LoadOrCreateDeviceIdentity(config_path_, server_origin_, device_id);
  if (!keys.ok()) return failStart(Error::Wrap("initialize device cryptographic identity", keys.error()));
  if (Error err = channel_->ConfigureDeviceCrypto(device_id, *keys); !err.ok()) {
    return failStart(Error::Wrap("derive device envelope key", err));
  }
  // Saved only once the device's keys are: a session saved without them
  // would show the device as paired after a start that failed.
  if (Error err = session_->savePersistedConfigSync(std::nullopt); !err.ok()) return failSave(std::move(err));

  const Error reg = channel_->RegisterDevice(ctx, device_id, name, std::string(kPlatform), *tools);
  // A signal during the first registration ends the start-up, even when
  // it only cut the tunnel's dial short.
  if (ctx.Done()) return failStart(ctx.Err());
  if (!reg.ok() && !reg.Is(base::ErrKind::kUnreachable)) return failStart(reg);
  if (!reg.ok()) {
    logger_.Warnf("Tunnel initially unreachable ({}); watchdog will retry in background", reg.text());
    if (!logger_.HasConsole()) {
      printErr(
          fmt::format("Warning: tunnel initially unreachable ({}); watchdog will retry in background\n", reg.text()));
    }
  } else {
    auto [server_version, server_commit] = channel_->ServerBuildInfo();
    const bool newer = protocol::IsRemoteBuildNewer(protocol::kBuildVersion, protocol::kBuildCommit, server_version,
                                                    server_commit, false);
    const std::string local = protocol::FullVersion();
    const std::string remote = protocol::FormatVersionWithCommit(server_version, server_commit);
    if (opts_.ConsoleLog) {
      std::string lines;
      lines += fmt::format("  Gateway:      {} (WSS Fast-Path · E2EE X25519+AES-256-GCM)\n", server_origin_);
      lines +=
          fmt::format("  Device:       {} (ID: {} · {} device tools, +3 gateway)\n", name, device_id, tools->size());
      lines += fmt::format("  Agent Log:    {}\n", logger_.Path());
      if (newer) lines += fmt::format("  Update:       v{} -> v{} available (run 'kelvor update')\n", local, remote);
      lines += "\n";
      printOut(lines);
    } else {
      printOut(fmt::format("Device ready: {} (ID: {}, Status: Online)\n", name, device_id));
    }
    if (newer) logger_.FileInfof("Client update available local=v{} remote=v{} (run 'kelvor update')", local, remote);
    logger_.Infof(
        "Device ready name={} id={} server={} tools={} (+3 gateway) — waiting for remote MCP calls (Ctrl+C to stop)",
        base::Quote(name), device_id, server_origin_, tools->size());
  }

  channel_->StartBackgroundLoops();
  return {};
}

Error Agent::RunUntilSignal(const base::Context& ctx, const StopSignal& signals) {
  {
    base::ScopedContext start_ctx = base::Context::WithCancel(ctx);
    base::Context::Registration on_signal = signals.ctx.OnDone(start_ctx.Canceler());
    Error err = Start(start_ctx);
    on_signal.Reset();
    if (!err.ok()) return err;
  }

  base::ScopedContext wait_ctx = base::Context::WithCancel(ctx);
  {
    base::Context::Registration on_signal = signals.ctx.OnDone(wait_ctx.Canceler());
    base::Context::Registration on_shutdown = shutdown_begun_.OnDone(wait_ctx.Canceler());
    wait_ctx.Wait();
  }
  wait_ctx.Cancel();
  if (signals.ctx.Done() && !shutdown_begun_.Done()) {
    const int sig = signals.received ? signals.received() : 0;
    printOut(fmt::format("\nReceived {}, initiating graceful shutdown...\n", base::SignalName(sig)));
  }
  // A shutdown that the built-in tool began runs on its own task: wait for
  // it, so that its offline report and session saves are not cut off.
  Shutdown();
  shutdown_done_.Wait();
  return {};
}

void Agent::Shutdown() {
  {
    base::MutexLock lock(mu_);
    if (is_shutting_down_) return;
    is_shutting_down_ = true;
  }
  shutdown_begun_.Cancel();
  const std::string device_id = session_->DeviceID();
  logger_.Infof("Shutting down remote agent (device_id={})", device_id);
  supervisor_->MarkShuttingDown();
  // The running calls end, and their answers are delivered while the tunnel
  // still carries them (bounded): a call left unanswered would be offered
  // again and run a second time. Not waited for to finish: ended.
  relay_->Stop();
  channel_->Unsubscribe();
  if (!device_id.empty()) setOfflineBlocking(device_id);
  session_->WaitForPendingSaves();
  supervisor_->Shutdown();
  (void)logger_.Close();  // shutting down: nowhere left to report a failed close
  shutdown_done_.Cancel();
}

bool Agent::shuttingDown() const {
  base::MutexLock lock(mu_);
  return is_shutting_down_;
}

void Agent::setOfflineBlocking(const std::string& device_id) {
  // A refresh under way (a gateway that rotates refresh tokens refuses the
  // old one once it is done) is waited for: the report needs its tokens.
  const device::SavedTokens tokens = channel_->SettledTokens(internal::kOfflineRefreshWait);
  if (tokens.access_token.empty()) return;
  if (runOfflineChild(device_id, tokens)) return;
  // Going offline either way; a failed report leaves nothing to do, a
  // rotated session that could not be saved is told.
  std::string lost_session;
  (void)ops::RunBlockingOfflineUpdate(env_, server_origin_, device_id, tokens.access_token, tokens.refresh_token,
                                      config_path_, &lost_session);
  if (!lost_session.empty()) logger_.Warnf("Offline report: {}", lost_session);
}

// The `_offline_sync` child: the tokens go on its standard input only,
// never into its arguments or environment, where other users of the
// machine could read them; its output is discarded, and what it has to tell
// about the saved session it writes to this agent's log, named in its
// environment. True when it exited 0 within its wait.
bool Agent::runOfflineChild(const std::string& device_id, const device::SavedTokens& tokens) {
  std::string program = opts_.setup.offline_program;
  if (program.empty()) {
    auto exe = base::paths::Executable();
    if (!exe.ok()) return false;
    program = *exe;
  }
  base::SpawnOptions so;
  so.argv = {program, "_offline_sync", server_origin_, device_id, config_path_};
  std::vector<std::string> env = base::Environ();
  if (opts_.NoProxy) env = base::MergeEnv(env, {"KELVOR_NO_PROXY=1"});
  if (!logger_.Path().empty()) env = base::MergeEnv(env, {std::string(kOfflineChildLogEnv) + "=" + logger_.Path()});
  so.env = std::move(env);
  so.stdin_mode = base::StdioMode::kPipe;
  so.stdout_mode = base::StdioMode::kNull;
  so.stderr_mode = base::StdioMode::kNull;
  auto spawned = base::Process::Spawn(so);
  if (!spawned.ok()) return false;
  std::shared_ptr<base::Process> child = std::move(*spawned);

  base::ScopedContext ctx = env_.WithTimeout(base::Context::Background(), internal::kOfflineChildWait);
  const auto deadline = *ctx.Deadline();
  // A child already gone needs no signal.
  base::Context::Registration kill = ctx.OnDone([child] { (void)child->SignalGroup(SIGKILL); });
  const std::string input = tokens.access_token + "\n" + tokens.refresh_token + "\n";
  if (base::SetNonBlocking(child->stdin_fd())) {
    // A child that reads nothing ends at the deadline all the same.
    (void)base::WriteWithDeadline(ctx, child->stdin_fd(), input, deadline);
  }
  child->CloseStdin();
  const base::ExitStatus status = child->Wait();
  kill.Reset();
  const bool in_time = !ctx.Done();
  return in_time && status.success();
}

}  // namespace kelvor::remoteagent
