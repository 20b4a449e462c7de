// The children this process started through Process::Spawn and has not
// reaped yet, kept so that the reaper of adopted orphans (orphans.h) never
// takes an exit status that a Process waits for, and that what we started is
// never taken for an orphan to end (also after its Process gave it up); and
// the sessions whose orphans belong to the user rather than to a tree we may
// end; and when each child that claims its orphans (SpawnOptions::
// claim_orphans) lived, so that an orphan adopted by this process can be
// told to be one of theirs. Process-wide, as the children of a process are.
//
// Thread-safety: safe for concurrent use. lock() is held shared by every
// spawn across posix_spawn and Add, and exclusively by whoever reaps or kills
// children that are not registered, so a child is never seen unregistered
// between its birth and its registration.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/mutex.h"

namespace kelvor::base::internal {

class ChildRegistry {
 public:
  static ChildRegistry& Get();

  SharedMutex& lock() RETURN_CAPABILITY(lock_) { return lock_; }

  // Registers a new child; with `spare_session`, the session it leads is
  // the user's. With `claim_start` (its start, in the clock ticks of
  // ProcStat::start_ticks) it claims the orphans its tree leaves.
  void Add(pid_t pid, bool spare_session, std::optional<uint64_t> claim_start = std::nullopt);
  // Forgets one registration of `pid` after its Process reaped it. A pid
  // may be registered again (reused by a new child) before an earlier
  // registration is forgotten, so each is counted.
  void Remove(pid_t pid);
  // Whether a Process waits for `pid`.
  bool Has(pid_t pid) const;

  // A Process gave up its child unreaped: anyone may reap it now, but it
  // stays ours, never an orphan to end, until Reaped.
  void Abandon(pid_t pid);
  bool Abandoned(pid_t pid) const;
  // `pid`, no longer waited for by anyone, has been reaped.
  void Reaped(pid_t pid);

  // The claiming child that an orphan started at `ticks` is taken to come
  // from: the one started last of those that were running then. Its pid and
  // start; nothing when no claiming child ran then, or when that child has
  // been reaped since (what a finished run left behind is nobody's to end).
  // Since the orphan's ancestors are gone, its start is all that tells.
  struct Claimer {
    pid_t pid = 0;
    uint64_t start = 0;
  };
  std::optional<Claimer> ClaimerAt(uint64_t ticks) const;

  std::set<pid_t> SparedSessions() const;
  // Keeps only the spared sessions that `alive` still holds, or whose
  // leader is still registered.
  void PruneSparedSessions(const std::set<pid_t>& alive);

 private:
  ChildRegistry() = default;

  SharedMutex lock_;
  mutable Mutex mu_;
  std::map<pid_t, int> live_ GUARDED_BY(mu_);
  std::set<pid_t> abandoned_ GUARDED_BY(mu_);
  std::set<pid_t> spared_ GUARDED_BY(mu_);

  // When a claiming child ran; `end` unset while it is registered.
  struct Claim {
    pid_t pid = 0;
    uint64_t start = 0;
    std::optional<uint64_t> end;
  };
  // Ends the claim of `pid`, if it has one, and forgets the ended claims
  // that no longer matter.
  void endClaim(pid_t pid) REQUIRES(mu_);
  std::vector<Claim> claims_ GUARDED_BY(mu_);
};

}  // namespace kelvor::base::internal
