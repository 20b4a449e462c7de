#include "supervisor/supervisor.h"

#include <unistd.h>

#include <fmt/format.h>

#include <utility>

#include "base/file.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "mcp/remote_child.h"
#include "protocol/buildinfo.h"
#include "supervisor/backoff.h"

namespace kelvor::supervisor {

namespace {

using mcp::kMetaCloudPolicySync;
using mcp::kMetaRemote;
using mcp::kRemoteDeviceEnv;

base::Error ShuttingDown() { return base::Error::New("local MCP supervisor is shutting down"); }

// What the child writes to its standard error, passed on to ours as it
// comes, with its last lines kept for the reason of a failed start. The
// output has ended once the child's client has dropped the writer (its pump
// ends at end of input).
class ChildOutput {
 public:
  void Write(std::string_view bytes) {
    (void)base::WriteAll(STDERR_FILENO, bytes);  // a closed stderr loses the echo only
    base::MutexLock lock(mu_);
    kept_.append(bytes);
    if (kept_.size() > kKeep) kept_.erase(0, kept_.size() - kKeep);
  }
  void End() {
    base::MutexLock lock(mu_);
    ended_ = true;
    ended_cv_.NotifyAll();
  }
  // The last lines written, joined by " | ", once the output has ended or
  // `wait` has passed; "" when there were none.
  std::string LastLines(std::chrono::milliseconds wait) {
    base::MutexLock lock(mu_);
    // A child still running gives the lines so far.
    (void)ended_cv_.WaitFor(lock, wait, [this]() REQUIRES(mu_) { return ended_; });
    std::vector<std::string_view> lines;
    std::string_view rest(kept_);
    while (!rest.empty() && lines.size() < kLines) {
      while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
      const size_t cut = rest.find_last_of('\n');
      const std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
      if (!line.empty()) lines.insert(lines.begin(), line);
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    }
    std::string out;
    for (std::string_view line : lines) {
      if (!out.empty()) out += " | ";
      out += line;
    }
    return out;
  }

 private:
  static constexpr size_t kKeep = 2048;
  static constexpr size_t kLines = 3;
  base::Mutex mu_;
  base::CondVar ended_cv_;
  std::string kept_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
};

// The writer handed to the child's client; its end marks the output's.
struct ChildOutputFeed {
  std::shared_ptr<ChildOutput> output;
  ~ChildOutputFeed() { output->End(); }
};

// How long a failed start waits for the rest of the child's output.
constexpr std::chrono::milliseconds kChildOutputWait{1000};

// A start's failure with what the child wrote last on its standard error.
base::Error WithChildOutput(const base::Error& err, ChildOutput& output) {
  const std::string last = output.LastLines(kChildOutputWait);
  if (last.empty()) return err;
  return base::Error::New(fmt::format("{}; the child's standard error ended with: {}", err.text(), last));
}

// Whole seconds, rounded up.
int64_t CeilSeconds(base::Clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return (ms + 999) / 1000;
}

}  // namespace

namespace internal {

base::Result<ChildLaunch> ResolveChildLaunch(const Config& cfg) {
  ChildLaunch cmd;
  cmd.program = cfg.Command;
  if (cmd.program.empty()) {
    auto exe = base::paths::Executable();
    if (!exe.ok()) return base::Error::Wrap("resolve executable path", exe.error());
    cmd.program = std::move(exe.value());
  }
  std::vector<std::string> overrides{std::string(kRemoteDeviceEnv) + "=" + std::string(mcp::kRemoteDeviceChildValue)};
  overrides.insert(overrides.end(), cfg.ExtraEnv.begin(), cfg.ExtraEnv.end());
  cmd.env = base::MergeEnv(base::Environ(), overrides);
  return cmd;
}

json::ValueMap ForwardedMeta(const json::ValueMap& metadata, bool policy_sync) {
  json::ValueMap meta = metadata;
  // A policy push that arrived with a gateway call is never passed on: only
  // the agent's own push may carry the flag.
  meta.erase(std::string(kMetaCloudPolicySync));
  meta[std::string(kMetaRemote)] = json::Value(true);
  if (policy_sync) meta[std::string(kMetaCloudPolicySync)] = json::Value(true);
  return meta;
}

}  // namespace internal

std::shared_ptr<Supervisor> New(Config cfg) { return std::shared_ptr<Supervisor>(new Supervisor(std::move(cfg))); }

Supervisor::Supervisor(Config cfg) : cfg_(std::move(cfg)), env_(cfg_.env != nullptr ? *cfg_.env : env::Default()) {}

Supervisor::~Supervisor() {
  if (client_) client_->Close();
  // An OnDisconnect still running (from here the last reference went, if
  // it is the one that let go) is waited for.
  tasks_.Close();
}

base::Error Supervisor::Initialize(const base::Context& ctx) {
  {
    base::MutexLock lock(mu_);
    if (is_shutting_down_) return ShuttingDown();
  }
  auto cmd = internal::ResolveChildLaunch(cfg_);
  if (!cmd.ok()) return cmd.error();

  // What a closed child left running is ended when it exits: wait for that,
  // so that nothing of the new child's is taken for its leftovers.
  std::shared_ptr<mcp::StdioClient> previous_start;
  {
    base::MutexLock lock(mu_);
    previous_start = last_started_;
  }
  if (previous_start && previous_start->IsClosed()) {
    // Bounded: a slow exit does not hold up the start.
    (void)previous_start->WaitExited(2 * cfg_.kill_grace + cfg_.leftovers_wait);
  }

  mcp::StdioClientOptions opts;
  opts.command = cmd->program;
  opts.args = cfg_.Args;
  opts.env = std::move(cmd->env);
  opts.kill_grace = cfg_.kill_grace;
  std::weak_ptr<Supervisor> weak = weak_from_this();
  opts.on_close = [weak](mcp::StdioClient* client, const std::string& reason) {
    if (auto self = weak.lock()) self->handleLocalDisconnect(client, reason);
  };
  opts.on_exit = [weak](const base::ExitStatus& status) {
    if (auto self = weak.lock()) self->endLeftovers(status);
  };
  auto output = std::make_shared<ChildOutput>();
  {
    auto feed = std::make_shared<ChildOutputFeed>(ChildOutputFeed{output});
    opts.error_writer = [feed](std::string_view bytes) { feed->output->Write(bytes); };
  }
  // The child's life is not bound to ctx: it outlives the call that started it.
  auto started = mcp::NewStdioClient(base::Context::Background(), std::move(opts));
  if (!started.ok()) return started.error();
  std::shared_ptr<mcp::StdioClient> client = std::move(started.value());
  {
    base::MutexLock lock(mu_);
    last_started_ = client;
  }

  base::ScopedContext start_ctx = base::Context::WithTimeout(ctx, cfg_.start_timeout);
  const std::string version = cfg_.client_version.empty() ? protocol::kBuildVersion : cfg_.client_version;
  if (auto init = client->Initialize(start_ctx, std::string(kClientName), version); !init.ok()) {
    client->Close();
    return base::Error::Wrap("MCP initialize handshake failed", WithChildOutput(init.error(), *output));
  }
  if (auto tools = client->ListTools(start_ctx); !tools.ok()) {
    client->Close();
    return base::Error::Wrap("MCP child execution verification (tools/list) failed",
                             WithChildOutput(tools.error(), *output));
  }
  start_ctx.Cancel();

  std::shared_ptr<mcp::StdioClient> previous;
  bool shutting_down;
  {
    base::MutexLock lock(mu_);
    shutting_down = is_shutting_down_;
    if (!shutting_down) {
      previous = std::exchange(client_, client);
      is_ready_ = true;
      restart_attempts_ = 0;
      next_restart_at_.reset();
      last_start_failure_.clear();
    }
  }
  // Closing runs the close callback, which takes mu_: never under it.
  if (shutting_down) {
    client->Close();
    return ShuttingDown();
  }
  if (previous && previous != client) previous->Close();
  return {};
}

void Supervisor::handleLocalDisconnect(mcp::StdioClient* client, const std::string& reason) {
  std::function<void(const std::string&)> on_disconnect;
  {
    base::MutexLock lock(mu_);
    if (is_shutting_down_ || !is_ready_) return;
    // A replaced or failed client reporting late changes nothing.
    if (client != nullptr && client_ && client_.get() != client) return;
    is_ready_ = false;
    client_.reset();
    on_disconnect = cfg_.OnDisconnect;
  }
  // On a task of the supervisor's: the callback may call back in, or start
  // a child, which must not hold up the client's closing thread.
  if (on_disconnect) (void)tasks_.Start([on_disconnect, reason] { on_disconnect(reason); });
}

base::Error Supervisor::EnsureReady(const base::Context& ctx) {
  for (;;) {
    base::MutexLock lock(mu_);
    if (is_shutting_down_) return ShuttingDown();
    if (is_ready_ && client_ && !client_->IsClosed()) return {};
    if (!reinit_wait_) {
      const auto now = env_.Now();
      if (next_restart_at_ && *next_restart_at_ > now) {
        return base::Error::New(fmt::format("local MCP server failed to start {} time(s); next retry in {}s: {}",
                                            restart_attempts_, CeilSeconds(*next_restart_at_ - now),
                                            last_start_failure_));
      }
      base::ScopedContext wait = base::Context::WithCancel(base::Context::Background());
      reinit_wait_ = wait;
      lock.Unlock();
      base::Error err = Initialize(ctx);
      lock.Lock();
      if (!err.ok()) {
        ++restart_attempts_;
        next_restart_at_ = env_.Now() + restartBackoff(restart_attempts_, env_.Float64());
        last_start_failure_ = err.text();
      }
      reinit_wait_.reset();
      lock.Unlock();
      wait.Cancel();  // wakes every task waiting for this start
      return err;
    }
    // Another task is starting the child: wait for it, or for ctx.
    base::Context start = *reinit_wait_;
    lock.Unlock();
    base::ScopedContext either = base::Context::WithCancel(ctx);
    base::Context::Registration on_start_done = start.OnDone(either.Canceler());
    either.Wait();
    on_start_done.Reset();
    if (!start.Done()) return ctx.Err();
  }
}

void Supervisor::endLeftovers(const base::ExitStatus& status) {
  {
    base::MutexLock lock(mu_);
    // Stopped on purpose and cleanly: the child ended its own commands, and
    // what they detached on purpose lives on, as with any local server.
    if (is_shutting_down_ && status.success()) return;
  }
  base::EndAdoptedTrees(cfg_.leftovers_wait);
}

std::string Supervisor::LastStartFailure() const {
  base::MutexLock lock(mu_);
  return last_start_failure_;
}

bool Supervisor::Ready() const {
  base::MutexLock lock(mu_);
  return is_ready_ && client_ && !client_->IsClosed();
}

base::Clock::duration Supervisor::UntilRestartAllowed() const {
  base::MutexLock lock(mu_);
  if (!next_restart_at_) return base::Clock::duration::zero();
  const auto left = *next_restart_at_ - env_.Now();
  return left > base::Clock::duration::zero() ? left : base::Clock::duration::zero();
}

base::Result<std::shared_ptr<mcp::StdioClient>> Supervisor::readyClient(const base::Context& ctx) {
  if (base::Error err = EnsureReady(ctx); !err.ok()) return err;
  base::MutexLock lock(mu_);
  // The child may have been lost since EnsureReady returned.
  if (!client_) return base::Error::New("local MCP client unavailable");
  return client_;
}

base::Result<std::vector<mcp::Tool>> Supervisor::ListTools(const base::Context& ctx) {
  auto client = readyClient(ctx);
  if (!client.ok()) return client.error();
  base::ScopedContext list_ctx = base::Context::WithTimeout(ctx, cfg_.list_timeout);
  return (*client)->ListTools(list_ctx);
}

base::Result<mcp::CallToolResult> Supervisor::CallTool(const base::Context& ctx, const std::string& name,
                                                       const json::RawJson& args, const json::ValueMap& metadata,
                                                       bool policy_sync) {
  auto client = readyClient(ctx);
  if (!client.ok()) return client.error();
  base::ScopedContext call_ctx = base::Context::WithTimeout(ctx, cfg_.call_timeout);
  return (*client)->CallTool(call_ctx, name, args, internal::ForwardedMeta(metadata, policy_sync));
}

bool Supervisor::CallToolAsync(const base::Context& ctx, const std::string& name, const json::RawJson& args,
                               const json::ValueMap& metadata, bool policy_sync, base::StartMode mode,
                               mcp::ToolCallCompletion* done) {
  std::shared_ptr<mcp::StdioClient> client;
  if (mode == base::StartMode::kOnlyNow) {
    base::MutexLock lock(mu_);
    if (is_shutting_down_ || !is_ready_ || !client_ || client_->IsClosed()) return false;
    client = client_;
  } else {
    auto ready = readyClient(ctx);
    if (!ready.ok()) {
      mcp::ToolCallCompletion failed = std::move(*done);
      failed(ready.error());
      return true;
    }
    client = std::move(*ready);
  }
  // The call's own bound lives as long as the call: the completion holds it.
  auto call_ctx = std::make_shared<base::ScopedContext>(base::Context::WithTimeout(ctx, cfg_.call_timeout));
  const base::Context watched = *call_ctx;
  const json::ValueMap meta = internal::ForwardedMeta(metadata, policy_sync);
  if (mode == base::StartMode::kWait) {
    mcp::ToolCallCompletion bound = [call_ctx, done = std::move(*done)](base::Result<mcp::CallToolResult> r) mutable {
      done(std::move(r));
    };
    return client->CallToolAsync(watched, name, args, meta, mode, &bound);  // always started
  }
  // Held apart, so that it can go back to the caller when nothing starts.
  auto held = std::make_shared<mcp::ToolCallCompletion>(std::move(*done));
  mcp::ToolCallCompletion bound = [call_ctx, held](base::Result<mcp::CallToolResult> r) { (*held)(std::move(r)); };
  if (client->CallToolAsync(watched, name, args, meta, mode, &bound)) return true;
  *done = std::move(*held);
  return false;
}

bool Supervisor::StartCall(const base::Context& ctx, const protocol::RemoteCall& call, base::StartMode mode,
                           mcp::ToolCallCompletion* done) {
  return CallToolAsync(ctx, call.ToolName, call.ToolArgs, call.Metadata, false, mode, done);
}

void Supervisor::MarkShuttingDown() {
  base::MutexLock lock(mu_);
  is_shutting_down_ = true;
}

void Supervisor::Shutdown() {
  // The bound is measured on the Env's clock.
  const base::Clock::time_point start = env_.Now();
  std::shared_ptr<mcp::StdioClient> client;
  {
    base::MutexLock lock(mu_);
    is_ready_ = false;
    is_shutting_down_ = true;
    client = std::move(client_);
  }
  if (client) {
    // The close itself never waits on the child; the wait for its exit,
    // which lets its clean shutdown end its sessions, is bounded.
    client->Close();
    client->WaitExited(env_.RealDuration(cfg_.shutdown_wait));
  }
  // No OnDisconnect starts from now on; one still running is waited for
  // within the same bound (not at all by itself, when it shuts down).
  (void)tasks_.WaitFor(env_.RealDuration(cfg_.shutdown_wait - (env_.Now() - start)));
}

}  // namespace kelvor::supervisor
