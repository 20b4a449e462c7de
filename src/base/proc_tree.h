// Ending a process together with every process that descends from it, on
// Linux: the tree is frozen (SIGSTOP) and collected from /proc in rounds, so
// that nothing forks away meanwhile, then killed; a round reads /proc only
// once what it told to stop has stopped, as a fork under way completes
// first and shows its child only then. A member is whatever
// descends from a root by parent, or still carries the root's process group
// or session (an orphan adopted elsewhere after its parent died), or is an
// orphan this process adopted that counts as the root's. Members
// are signalled through pidfds opened while their start time showed them to
// be the process collected, so a reused pid is never hit; roots only while
// they cannot have been reaped. Errors are ignored: whatever could be killed
// is. Plain functions, safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/procfs.h"
#include "base/spawn.h"

namespace kelvor::base {

// Kills `proc` and every process descending from it, unless `proc` has been
// reaped. When `proc` claims its orphans (SpawnOptions::claim_orphans), the
// orphans adopted by this process (orphans.h) that count as its own go with
// it, with their trees. No child is spawned or reaped meanwhile. Returns
// once all are signalled, without waiting for them to die.
void KillProcessTree(Process& proc);

// Kills the trees of every process of `procs` as KillProcessTree kills one,
// in one pass: the orphans of all of them are found in one read of the
// process table, and each round of the freeze reads one table for all the
// trees, so that ending many takes about as long as ending one. Kills asked
// for on other threads while one runs wait for it and then go together in
// the next pass.
void KillProcessTrees(const std::vector<std::shared_ptr<Process>>& procs);

// Kills the trees of `roots`, children of this process that nobody may reap
// while this runs (so none of their pids can be reused), each with its
// process group. Then waits, at most `wait`, until every process signalled
// has died, so that none of them runs on once this returns.
void KillChildTrees(const std::vector<pid_t>& roots, Clock::duration wait);

namespace internal {

// Reads the process table (ReadProcTable, or a stand-in that counts).
using TableReader = std::function<std::vector<ProcEntry>()>;

// KillProcessTrees, reading every table through `read_table`.
void KillProcessTrees(const std::vector<Process*>& procs, const TableReader& read_table);

}  // namespace internal

}  // namespace kelvor::base
