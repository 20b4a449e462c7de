// The Agent's side of the child: the cloud policy relay into the child's
// guardrails, and recovery after the child is lost.
#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "mcp/remote_child.h"
#include "remoteagent/agent.h"

namespace kelvor::remoteagent {

namespace {

using base::Error;
using namespace std::chrono_literals;

constexpr auto kPolicyPushTimeout = 10s;

// The arguments of the cloud policy push.
struct CloudPolicyArgs {
  std::string key;
  protocol::ClientPolicy value;

  template <class V>
  void JsonFields(V& v) {
    v.Field("key", key);
    v.Field("value", value);
  }
};

}  // namespace

// ---------------------------------------------------------------- cloud policy

Error Agent::applyCloudPolicy(const protocol::DevicePolicyEnvelope& envelope) {
  int64_t previous_version = 0;
  std::string previous_mode;
  {
    base::MutexLock lock(mu_);
    previous_version = policy_.version;
    previous_mode = policy_.mode;
    policy_.last = envelope.Policy;
    policy_.last_version = envelope.Version;
  }
  if (Error err = pushPolicyToChild(envelope.Policy); !err.ok()) {
    logger_.Warnf("Failed to apply cloud policy v{}: {}", envelope.Version, err.text());
    return err;
  }
  {
    base::MutexLock lock(mu_);
    policy_.version = envelope.Version;
    policy_.mode = envelope.PolicyMode;
  }
  const protocol::ClientPolicy& p = envelope.Policy;
  const size_t dirs = p.AllowedDirectories ? p.AllowedDirectories->size() : 0;
  const size_t blocked = p.BlockedCommands ? p.BlockedCommands->size() : 0;
  if (previous_version == envelope.Version && previous_mode == envelope.PolicyMode) {
    logger_.Debugf("Cloud policy v{} unchanged (mode={} access={} dirs={} blocked_cmds={})", envelope.Version,
                   envelope.PolicyMode, p.AccessMode, dirs, blocked);
  } else {
    logger_.Infof("Policy v{} synced (mode={} · access={} · dirs={} · blocked_cmds={})", envelope.Version,
                  envelope.PolicyMode, p.AccessMode, dirs, blocked);
  }
  return {};
}

Error Agent::pushPolicyToChild(const protocol::ClientPolicy& policy) {
  const base::json::RawJson args{base::json::Encode(CloudPolicyArgs{std::string(mcp::kCloudPolicyConfigKey), policy})};
  base::ScopedContext ctx = env_.WithTimeout(base::Context::Background(), kPolicyPushTimeout);
  auto result = supervisor_->CallTool(ctx, "set_config_value", args, {}, true);
  ctx.Cancel();
  if (!result.ok()) return result.error();
  if (!result->IsError) return {};
  if (result->Content.empty()) return Error::New("child rejected cloud policy");
  return Error::New(result->Content.front().Text);
}

// ---------------------------------------------------------------- child loss

void Agent::handleLocalMCPLoss(const std::string& reason) {
  logger_.Warnf("Local MCP child disconnected ({}); marking device offline and recovering…", reason);
  if (!logger_.HasConsole()) {
    printErr(fmt::format("Local MCP child disconnected ({}); marking device offline and recovering...\n", reason));
  }
  channel_->SyncReachabilityStatus();

  std::string reported;  // the start failure logged last
  for (;;) {
    if (shuttingDown()) return;
    base::ScopedContext ctx = env_.WithTimeout(base::Context::Background(), internal::kRecoveryReadyWait);
    Error err = supervisor_->EnsureReady(ctx);
    ctx.Cancel();
    if (err.ok()) break;
    std::string why = supervisor_->LastStartFailure();
    if (why.empty()) why = err.text();
    if (why != reported) logger_.Warnf("Local MCP server failed to start: {}", why);
    reported = std::move(why);
    const auto wait = std::max<base::Clock::duration>(internal::kRecoveryPause, supervisor_->UntilRestartAllowed());
    // A shutdown ends the pause at once.
    if (!env_.Sleep(shutdown_begun_, wait)) return;
  }

  std::optional<protocol::ClientPolicy> policy;
  int64_t version = 0;
  {
    base::MutexLock lock(mu_);
    policy = policy_.last;
    version = policy_.last_version;
  }
  // A refused push leaves the child without the policy until the next one:
  // the log says so.
  if (policy) {
    if (Error err = pushPolicyToChild(*policy); !err.ok()) {
      logger_.Warnf("Failed to apply cloud policy v{} to the restarted child: {}", version, err.text());
    }
  }

  channel_->SyncReachabilityStatus();
  logger_.Infof("Local MCP server restarted and verified; device is back online");
  if (!logger_.HasConsole()) printOut("Local MCP server restarted and verified; device is back online.\n");
}

}  // namespace kelvor::remoteagent
