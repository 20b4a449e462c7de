#include "base/child_registry.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "base/procfs.h"

namespace kelvor::base::internal {

namespace {

// The most ended claims kept (see endClaim).
constexpr size_t kMaxEndedClaims = 1024;

std::string RandomHex() {
  std::random_device random;
  return fmt::format("{:08x}{:08x}", random(), random());
}

}  // namespace

ChildRegistry::ChildRegistry() : run_prefix_(RandomHex()) {}

std::string ChildRegistry::NewRunId() const { return run_prefix_ + "-" + RandomHex(); }

ChildRegistry& ChildRegistry::Get() {
  // Never destroyed: children may still be reaped while the process exits.
  static ChildRegistry* registry = new ChildRegistry();
  return *registry;
}

void ChildRegistry::Add(pid_t pid, bool spare_session, std::optional<ClaimStart> claim) {
  MutexLock lock(mu_);
  live_[pid]++;
  if (spare_session) spared_.insert(pid);
  if (claim) claims_.push_back(Claim{pid, claim->start, std::move(claim->run_id), std::nullopt});
}

void ChildRegistry::Remove(pid_t pid) {
  MutexLock lock(mu_);
  auto it = live_.find(pid);
  if (it == live_.end()) return;
  if (--it->second == 0) live_.erase(it);
  endClaim(pid);
}

void ChildRegistry::endClaim(pid_t pid) {
  if (claims_.empty()) return;
  for (Claim& c : claims_) {
    // Rounded up: the child may have lived into the tick it was reaped in.
    if (c.pid == pid && !c.end) c.end = BootTicksNow() + 1;
  }
  // An ended claim matters only to orphans that started while it ran, and
  // only against a claim still running that started no later: once every
  // running claim started after it ended, it can decide nothing.
  std::optional<uint64_t> first_running;
  for (const Claim& c : claims_) {
    if (!c.end && (!first_running || c.start < *first_running)) first_running = c.start;
  }
  std::erase_if(claims_, [&](const Claim& c) { return c.end && (!first_running || *c.end < *first_running); });
  // Under a claim that runs for long, those that ended keep piling up: the
  // earliest go first, the orphans of their runs being the oldest.
  size_t ended = 0;
  for (const Claim& c : claims_) ended += c.end.has_value();
  for (auto it = claims_.begin(); ended > kMaxEndedClaims && it != claims_.end();) {
    if (it->end) {
      it = claims_.erase(it);
      ended--;
    } else {
      ++it;
    }
  }
}

std::optional<pid_t> ChildRegistry::OwnerOf(const OrphanMarks& marks) const {
  MutexLock lock(mu_);
  // Sessions and groups are inherited and never joined from outside, and
  // their ids cannot name another process while they have members: an
  // orphan in a child's session descends from that child.
  for (pid_t id : {marks.session, marks.pgrp}) {
    if (live_.count(id) != 0 || abandoned_.count(id) != 0) return id;
  }
  // The run id survives the loss of parents, session and group.
  const bool ours = marks.run_id && marks.run_id->size() > run_prefix_.size() &&
                    marks.run_id->starts_with(run_prefix_) && (*marks.run_id)[run_prefix_.size()] == '-';
  if (ours) {
    for (const Claim& c : claims_) {
      if (!c.end && c.run_id == *marks.run_id) return c.pid;
    }
    return std::nullopt;  // a finished run's, or one forgotten since
  }
  // Without a run id of ours: still in the session of a claiming child that
  // ended while it ran, it is a finished run's.
  for (const Claim& c : claims_) {
    if (c.end && c.start <= marks.start && (c.pid == marks.session || c.pid == marks.pgrp)) return std::nullopt;
  }
  // The last resort, since the orphan's ancestors are gone: when it started.
  return claimerAt(marks.start);
}

std::optional<pid_t> ChildRegistry::claimerAt(uint64_t ticks) const {
  const Claim* last = nullptr;
  for (const Claim& c : claims_) {
    if (c.start > ticks || (c.end && *c.end < ticks)) continue;
    if (last == nullptr || c.start >= last->start) last = &c;
  }
  if (last == nullptr || last->end) return std::nullopt;
  return last->pid;
}

bool ChildRegistry::GroupOfAnother(pid_t id, pid_t root) const {
  MutexLock lock(mu_);
  return id != root && (live_.count(id) != 0 || abandoned_.count(id) != 0 || spared_.count(id) != 0);
}

bool ChildRegistry::Has(pid_t pid) const {
  MutexLock lock(mu_);
  return live_.count(pid) != 0;
}

void ChildRegistry::Abandon(pid_t pid) {
  MutexLock lock(mu_);
  auto it = live_.find(pid);
  if (it == live_.end()) return;
  if (--it->second == 0) live_.erase(it);
  abandoned_.insert(pid);
  endClaim(pid);
}

bool ChildRegistry::Abandoned(pid_t pid) const {
  MutexLock lock(mu_);
  return abandoned_.count(pid) != 0;
}

void ChildRegistry::Reaped(pid_t pid) {
  MutexLock lock(mu_);
  abandoned_.erase(pid);
}

std::set<pid_t> ChildRegistry::SparedSessions() const {
  MutexLock lock(mu_);
  return spared_;
}

void ChildRegistry::PruneSparedSessions(const std::set<pid_t>& alive) {
  MutexLock lock(mu_);
  std::erase_if(spared_, [&](pid_t sid) REQUIRES(mu_) { return alive.count(sid) == 0 && live_.count(sid) == 0; });
}

}  // namespace kelvor::base::internal
