#include "base/child_registry.h"

namespace kelvor::base::internal {

ChildRegistry& ChildRegistry::Get() {
  // Never destroyed: children may still be reaped while the process exits.
  static ChildRegistry* registry = new ChildRegistry();
  return *registry;
}

void ChildRegistry::Add(pid_t pid, bool spare_session) {
  MutexLock lock(mu_);
  live_[pid]++;
  if (spare_session) spared_.insert(pid);
}

void ChildRegistry::Remove(pid_t pid) {
  MutexLock lock(mu_);
  auto it = live_.find(pid);
  if (it == live_.end()) return;
  if (--it->second == 0) live_.erase(it);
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
