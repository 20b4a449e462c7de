#include "localtools/exec/command_registry.h"

#include <vector>

#include "base/proc_tree.h"

namespace kelvor::localtools::exec {

void RunningCommand::KillTree() {
  base::MutexLock lk(kill_mu_);
  base::KillProcessTree(*proc_);
}

CommandRegistry::Handle::~Handle() {
  if (registry_ != nullptr && cmd_) registry_->remove(cmd_);
}

base::Result<CommandRegistry::Handle> CommandRegistry::Start(const base::SpawnOptions& opts) {
  StartGate::Pass pass = gate_.Enter();
  if (pass.closed()) return base::Error::New("server is shutting down");
  // What the command orphans is ended with its tree.
  base::SpawnOptions claiming = opts;
  claiming.claim_orphans = true;
  base::Result<std::unique_ptr<base::Process>> proc = base::Process::Spawn(claiming);
  if (!proc.ok()) return proc.error();
  auto cmd = std::make_shared<RunningCommand>(std::move(proc).value());
  {
    base::MutexLock lk(mu_);
    commands_.insert(cmd);
  }
  // The server began closing while this command started: it ends at once,
  // also when CloseAll stopped waiting for this start before its own kill.
  if (gate_.closed()) cmd->KillTree();
  return Handle(this, std::move(cmd));
}

std::vector<std::shared_ptr<base::Process>> CommandRegistry::Close() {
  gate_.Close(std::chrono::duration_cast<std::chrono::milliseconds>(time_.RealDuration(kStartWait)));
  std::vector<std::shared_ptr<base::Process>> running;
  base::MutexLock lk(mu_);
  // Each process shares the ownership of its command.
  for (const auto& cmd : commands_) running.emplace_back(cmd, &cmd->process());
  return running;
}

void CommandRegistry::CloseAll() {
  base::KillProcessTrees(Close());
}

size_t CommandRegistry::size() const {
  base::MutexLock lk(mu_);
  return commands_.size();
}

void CommandRegistry::remove(const std::shared_ptr<RunningCommand>& cmd) {
  base::MutexLock lk(mu_);
  commands_.erase(cmd);
}

}  // namespace kelvor::localtools::exec
