/*
 * Keeps idle curl transfers in one vector, oldest first, keyed by a string: Take pops the newest
 * match, Give appends and enforces both bounds, and a lazily started reaper thread closes expired
 * entries. Every path that drops transfers moves them into a local vector declared before the
 * lock, so they are destroyed, and their connections closed, only after the lock is released.
 */
#include "http/pool.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "http/curl_transfer.h"

namespace kelvor::http {

ConnectionPool::ConnectionPool(ConnectionPoolOptions options) : options_(std::move(options)) {}

// The reaper is moved out and joined outside the lock, since Reap needs mu_ to see stopping_ and
// leave its loop; the moved idle transfers close when the destructor returns.
ConnectionPool::~ConnectionPool() {
  std::thread reaper;
  std::vector<Idle> closing;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    reaper = std::move(reaper_);
    closing = std::move(idle_);
    idle_.clear();
    changed_.NotifyAll();
  }
  if (reaper.joinable()) reaper.join();
}

ConnectionPool& ConnectionPool::Process() {
  static ConnectionPool* const pool = new ConnectionPool();
  return *pool;
}

base::Clock::time_point ConnectionPool::Now() const { return options_.now ? options_.now() : base::Clock::now(); }

ConnectionPoolStats ConnectionPool::Stats() const {
  base::MutexLock lock(mu_);
  return ConnectionPoolStats{exchanges_, connections_, idle_.size()};
}

void ConnectionPool::TakeExpired(base::Clock::time_point now, std::vector<Idle>* closing) {
  // An entry expires at exactly the timeout: with 90 s, one given back at t is taken at t + 90 s.
  // Moving a transfer out leaves it null, which the erase below uses to drop the taken entries.
  auto expired = [&](const Idle& i) { return now - i.since >= options_.idle_timeout; };
  for (Idle& i : idle_) {
    if (expired(i)) closing->push_back(std::move(i));
  }
  std::erase_if(idle_, [](const Idle& i) { return i.transfer == nullptr; });
}

size_t ConnectionPool::CloseExpired() {
  std::vector<Idle> closing;  // closed after the lock is let go
  base::MutexLock lock(mu_);
  TakeExpired(Now(), &closing);
  return closing.size();
}

void ConnectionPool::CloseIdle() {
  std::vector<Idle> closing;
  base::MutexLock lock(mu_);
  closing = std::move(idle_);
  idle_.clear();
}

std::unique_ptr<CurlTransfer> ConnectionPool::Take(const std::string& key) {
  std::vector<Idle> closing;
  base::MutexLock lock(mu_);
  TakeExpired(Now(), &closing);
  // Walking from the back meets the newest entry for the key first; std::next(it).base() is the
  // forward iterator to that same element.
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (it->key != key) continue;
    std::unique_ptr<CurlTransfer> t = std::move(it->transfer);
    idle_.erase(std::next(it).base());
    return t;
  }
  return nullptr;
}

void ConnectionPool::Give(const std::string& key, std::unique_ptr<CurlTransfer> t, long opened) {
  std::vector<Idle> closing;
  base::MutexLock lock(mu_);
  exchanges_++;
  if (opened > 0) connections_ += static_cast<uint64_t>(opened);
  if (t == nullptr) return;
  const base::Clock::time_point now = Now();
  TakeExpired(now, &closing);
  const size_t same =
      static_cast<size_t>(std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; }));
  if (stopping_ || same >= options_.max_idle_per_host) {
    closing.push_back(Idle{key, now, std::move(t)});
    return;
  }
  idle_.push_back(Idle{key, now, std::move(t)});
  if (idle_.size() > options_.max_idle) {
    closing.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
  }
  // With an injected clock no thread starts; otherwise the first kept connection starts the
  // reaper, and the notify makes it recompute its wait.
  if (!options_.now && !reaper_.joinable()) reaper_ = std::thread([this] { Reap(); });
  changed_.NotifyAll();
}

void ConnectionPool::Reap() {
  base::MutexLock lock(mu_);
  while (!stopping_) {
    if (idle_.empty()) {
      changed_.Wait(lock);
      continue;
    }
    // The oldest is the first to expire.
    const base::Clock::time_point now = Now();
    const base::Clock::time_point due = idle_.front().since + options_.idle_timeout;
    if (now < due) {
      changed_.WaitFor(lock, due - now);
      continue;
    }
    std::vector<Idle> closing;
    TakeExpired(now, &closing);
    // The expired transfers close with mu_ released; it is retaken before the loop tests stopping_
    // again.
    lock.Unlock();
    closing.clear();
    lock.Lock();
  }
}

}  // namespace kelvor::http
