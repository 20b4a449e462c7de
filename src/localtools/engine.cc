#include "localtools/engine.h"

#include <memory>
#include <vector>

#include "base/proc_tree.h"

namespace kelvor::localtools {

Engine::Engine(std::unique_ptr<ConfigManager> config, const base::TimeSource& time)
    : config_(std::move(config)),
      commands_(std::make_unique<CommandRegistry>(time)),
      sessions_(std::make_unique<SessionManager>(exec::SessionClock{}, time)),
      searches_(std::make_unique<SearchManager>()),
      checkpoints_(std::make_unique<CheckpointStore>(kCheckpointCapacity)),
      path_locks_(std::make_unique<PathLocker>()) {}

base::Result<std::shared_ptr<Engine>> NewEngine(std::string_view config_dir, const base::TimeSource& time) {
  auto config = guard::NewConfigManager(config_dir);
  if (!config.ok()) return config.error();
  return std::shared_ptr<Engine>(new Engine(std::move(config).value(), time));
}

void Engine::Close() {
  // Every command's and session's tree ends in one kill, which reads the
  // process table once per round for all of them.
  std::vector<std::shared_ptr<base::Process>> running = commands_->Close();
  for (auto& p : sessions_->Close()) running.push_back(std::move(p));
  base::KillProcessTrees(running);
  searches_->CloseAll();
}

}  // namespace kelvor::localtools
