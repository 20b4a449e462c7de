// Adopting the orphans of our descendants (Linux's child subreaper), and
// ending them.
//
// While an OrphanAdoption lives, this process is a child subreaper: a
// descendant whose parent dies is reparented to us instead of to init, so
// that EndAdoptedTrees can still find it after, say, the child server that
// ran it was killed; and a reaper thread takes the exit status of such
// adoptees once they end, so that no zombie piles up (also in normal
// operation, when a command daemonises). The reaper reaps only children that
// Process::Spawn did not start: a spawn registers its child under the lock
// the reaper holds while it checks and reaps (base/child_registry.h), so the
// status a Process waits for is never taken. Nothing else in the process may
// wait for children it did not spawn through Process.
//
// Thread-safety: safe for concurrent use. Adoptions nest: the process stays
// a subreaper, with one reaper thread, until the last one ends; the thread
// belongs to the first adoption's start and is joined by the last one's end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

#include "base/context.h"

namespace kelvor::base {

class OrphanAdoption {
 public:
  OrphanAdoption();
  ~OrphanAdoption();
  OrphanAdoption(const OrphanAdoption&) = delete;
  OrphanAdoption& operator=(const OrphanAdoption&) = delete;

  // Whether the process is a subreaper with its reaper running; false when
  // the system refused either.
  bool active() const { return active_; }

  // Reaps, now, every adopted child that has ended.
  static void ReapNow();

  // How often the reaper looks for ended adoptees.
  static constexpr auto kReapInterval = std::chrono::seconds(1);

 private:
  bool active_ = false;
};

// Ends the trees (base/proc_tree.h) of every adopted child of this process,
// that is every child Process::Spawn did not start (one whose Process was
// dropped before it ended is still ours, never adopted), except the members of
// our own session and of the sessions whose orphans are the user's
// (SpawnOptions::spare_orphans). Waits up to `wait` for them to die, then
// reaps them. No child can be spawned or reaped meanwhile. Returns the
// number of adopted children whose trees were ended.
size_t EndAdoptedTrees(Clock::duration wait);

}  // namespace kelvor::base
