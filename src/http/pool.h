// Idle HTTP connections kept for reuse by the exchanges that name this pool
// (Request::pool). An exchange takes an idle connection made for exactly
// what it is about to do (the same scheme, host and port, proxy, dial hook
// and TLS trust), uses it alone for its whole run, and gives it back when it
// ended cleanly with the connection still open; every other connection is
// closed. So no connection is ever shared by two exchanges at once, and one
// made under other rules is never reused.
//
// The pool holds at most `max_idle` idle connections in all and
// `max_idle_per_host` for one kind of request; past either bound the
// connection idle the longest goes (past the per-host bound, the one given
// back). A connection idle for `idle_timeout` is closed by the pool's own
// thread, started with the first connection given back and joined by the
// destructor, which also closes every idle connection.
//
// Safe for concurrent use: one lock guards the idle list; connections are
// closed outside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace kelvor::http {

class CurlTransfer;

struct ConnectionPoolOptions {
  size_t max_idle = 64;
  size_t max_idle_per_host = 16;
  std::chrono::milliseconds idle_timeout{90000};
  // The clock that idle times are measured by; empty: the steady clock. A
  // seam for tests: with a clock of its own the pool starts no thread, and
  // expired connections are closed when an exchange takes or gives one back
  // or when the test calls CloseExpired.
  std::function<base::Clock::time_point()> now;
};

struct ConnectionPoolStats {
  uint64_t exchanges = 0;    // exchanges run through the pool
  uint64_t connections = 0;  // connections those exchanges opened
  size_t idle = 0;           // idle connections held now
};

class ConnectionPool {
 public:
  explicit ConnectionPool(ConnectionPoolOptions options = {});
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The pool of this process's gateway clients. It is never destroyed:
  // requests of tasks still running while the process exits may give
  // connections back to it at any time.
  static ConnectionPool& Process();

  ConnectionPoolStats Stats() const;
  // Closes the idle connections that have been idle for the timeout or
  // longer by the pool's clock; returns how many.
  size_t CloseExpired();
  // Closes every idle connection.
  void CloseIdle();

  // For Exchange. The most recently used idle transfer made for `key` that
  // has not expired, or null.
  std::unique_ptr<CurlTransfer> Take(const std::string& key);
  // For Exchange: `t` ran an exchange for `key` that opened `opened` new
  // connections; `t` is null when nothing is left to keep, else it holds
  // one open connection and becomes idle.
  void Give(const std::string& key, std::unique_ptr<CurlTransfer> t, long opened);

 private:
  struct Idle {
    std::string key;
    base::Clock::time_point since;
    std::unique_ptr<CurlTransfer> transfer;
  };

  base::Clock::time_point Now() const;
  // Takes the expired ones out of idle_ into `closing`.
  void TakeExpired(base::Clock::time_point now, std::vector<Idle>* closing) REQUIRES(mu_);
  void Reap();

  const ConnectionPoolOptions options_;
  mutable base::Mutex mu_;
  base::CondVar changed_;
  std::vector<Idle> idle_ GUARDED_BY(mu_);  // oldest first
  uint64_t exchanges_ GUARDED_BY(mu_) = 0;
  uint64_t connections_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread reaper_ GUARDED_BY(mu_);
};

}  // namespace kelvor::http
