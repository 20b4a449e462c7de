// The children this process started through Process::Spawn and has not
// reaped yet, kept so that the reaper of adopted orphans (orphans.h) never
// takes an exit status that a Process waits for, and that what we started is
// never taken for an orphan to end (also after its Process gave it up); and
// the sessions whose orphans belong to the user rather than to a tree we may
// end; and, for each child that claims its orphans (SpawnOptions::
// claim_orphans), when it lived and the run id its tree carries in its
// environment, so that an orphan adopted by this process can be told to be
// one of theirs. Process-wide, as the children of a process are.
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
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace kelvor::base::internal {

// The variable that carries a claiming child's run id into its environment,
// and so into every process of its tree that keeps the environment it
// inherited, whatever its parents, process group or session became.
inline constexpr std::string_view kRunIdVar = "KELVOR_RUN_ID";

// What tells where an adopted orphan comes from.
struct OrphanMarks {
  pid_t pgrp = 0;
  pid_t session = 0;
  uint64_t start = 0;                 // in the clock ticks of ProcStat::start_ticks
  std::optional<std::string> run_id;  // the kRunIdVar it started with; unset when it has none or it cannot be read
};

class ChildRegistry {
 public:
  static ChildRegistry& Get();

  SharedMutex& lock() RETURN_CAPABILITY(lock_) { return lock_; }

  // A run id no other child of this process gets: this process's own
  // random prefix, then a random part of the run's.
  std::string NewRunId() const;

  // How a child that claims its orphans is known: its start (in the clock
  // ticks of ProcStat::start_ticks) and the run id (NewRunId) in its
  // environment.
  struct ClaimStart {
    uint64_t start = 0;
    std::string run_id;
  };
  // Registers a new child; with `spare_session`, the session it leads is
  // the user's. With `claim` it claims the orphans its tree leaves.
  void Add(pid_t pid, bool spare_session, std::optional<ClaimStart> claim = std::nullopt);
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

  // The registered child that an adopted orphan comes from, told by the
  // marks it carries, the exact ones first: a registered child whose session
  // or process group it is still in; else the claiming child whose run id it
  // carries; else none when it is still in the session of a claiming child
  // that has ended; and only for an orphan without a run id of ours (one
  // that cleared its environment) the claiming child started last of those
  // running when it started. Nothing when the child it comes from has been
  // reaped (what a finished run left behind is nobody's to end) or none
  // ran then.
  std::optional<pid_t> OwnerOf(const OrphanMarks& marks) const;

  // Whether process group or session `id` is that of a registered child
  // other than `root`, whose members a kill of `root`'s tree never takes.
  bool GroupOfAnother(pid_t id, pid_t root) const;

  std::set<pid_t> SparedSessions() const;
  // Keeps only the spared sessions that `alive` still holds, or whose
  // leader is still registered.
  void PruneSparedSessions(const std::set<pid_t>& alive);

 private:
  ChildRegistry();

  SharedMutex lock_;
  mutable Mutex mu_;
  std::map<pid_t, int> live_ GUARDED_BY(mu_);
  std::set<pid_t> abandoned_ GUARDED_BY(mu_);
  std::set<pid_t> spared_ GUARDED_BY(mu_);

  // The claiming child started last of those running at `ticks`; see OwnerOf.
  std::optional<pid_t> claimerAt(uint64_t ticks) const REQUIRES(mu_);

  // When a claiming child ran and its run id; `end` unset while it is
  // registered.
  struct Claim {
    pid_t pid = 0;
    uint64_t start = 0;
    std::string run_id;
    std::optional<uint64_t> end;
  };
  const std::string run_prefix_;  // this process's part of every run id
  // Ends the claim of `pid`, if it has one, and forgets the ended claims
  // that no longer matter.
  void endClaim(pid_t pid) REQUIRES(mu_);
  std::vector<Claim> claims_ GUARDED_BY(mu_);
};

}  // namespace kelvor::base::internal
