// The commands exec_command is running, held so that the engine can end them
// with the server. A run starts its process through Start and keeps the
// returned handle until the process has been reaped; CloseAll kills the
// process tree of every command still held and refuses later starts, so no
// command outlives the server.
//
// Thread-safety: safe for concurrent use. The registry's lock is never held
// while a tree is killed; each command's own kill lock lets one kill of its
// tree run at a time; base::KillProcessTrees takes turns with them too.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/spawn.h"
#include "base/time_source.h"
#include "localtools/exec/start_gate.h"

namespace kelvor::localtools::exec {

// One started command: its process and the lock that serialises kills of
// its tree.
class RunningCommand {
 public:
  explicit RunningCommand(std::unique_ptr<base::Process> proc) : proc_(std::move(proc)) {}
  base::Process& process() const { return *proc_; }
  // Kills the process and all its descendants unless the process has been
  // reaped. Kills of one command take turns, so when this returns the whole
  // tree has been signalled even if another kill was already under way.
  void KillTree();

 private:
  const std::unique_ptr<base::Process> proc_;
  base::Mutex kill_mu_;  // kills take turns
};

class CommandRegistry {
 public:
  // Keeps a command registered for as long as it lives.
  class Handle {
   public:
    Handle(Handle&& other) noexcept : registry_(other.registry_), cmd_(std::move(other.cmd_)) {
      other.registry_ = nullptr;
    }
    Handle& operator=(Handle&&) = delete;
    ~Handle();
    RunningCommand& operator*() const { return *cmd_; }
    RunningCommand* operator->() const { return cmd_.get(); }

   private:
    friend class CommandRegistry;
    Handle(CommandRegistry* registry, std::shared_ptr<RunningCommand> cmd)
        : registry_(registry), cmd_(std::move(cmd)) {}
    CommandRegistry* registry_;
    std::shared_ptr<RunningCommand> cmd_;
  };

  // `time` (outliving the registry) is the clock the commands' deadlines and
  // waits are measured on.
  explicit CommandRegistry(const base::TimeSource& time = base::RealTime()) : time_(time) {}
  CommandRegistry(const CommandRegistry&) = delete;
  CommandRegistry& operator=(const CommandRegistry&) = delete;

  // Spawns `opts` as a registered command that claims its orphans
  // (SpawnOptions::claim_orphans). Fails with the spawn's error, or with
  // "server is shutting down" once CloseAll has run (nothing starts).
  base::Result<Handle> Start(const base::SpawnOptions& opts);

  // Refuses later starts, after waiting for starts under way (up to
  // kStartWait) so that none is missed, and returns the processes of the
  // commands registered now, each kept alive by its holder, for one kill of
  // all their trees (base::KillProcessTrees) together with others. Safe to
  // call again.
  std::vector<std::shared_ptr<base::Process>> Close();
  // Close, then kills the tree of every command it returned, in one pass;
  // returns once every tree has been signalled, without waiting for the
  // processes to be reaped.
  void CloseAll();

  // The commands registered now.
  size_t size() const;

  const base::TimeSource& time() const { return time_; }

  static constexpr std::chrono::milliseconds kStartWait{1000};

 private:
  void remove(const std::shared_ptr<RunningCommand>& cmd);

  const base::TimeSource& time_;
  StartGate gate_;
  mutable base::Mutex mu_;
  std::set<std::shared_ptr<RunningCommand>> commands_ GUARDED_BY(mu_);
};

}  // namespace kelvor::localtools::exec
