// Mutexes that clang's thread-safety analysis understands: Mutex and
// SharedMutex are capabilities, MutexLock, ReaderLock and WriterLock hold
// one for a scope, and CondVar waits with a MutexLock held. Members name
// their mutex with GUARDED_BY (base/thread_annotations.h), and a clang build
// with -Wthread-safety then proves at compile time that every access holds
// it. They are the standard library's mutexes inside, with the same cost.
//
// A predicate given to a CondVar wait runs with the lock held; a lambda that
// reads guarded members says so with REQUIRES:
//
//   base::MutexLock lock(mu_);
//   cv_.Wait(lock, [this]() REQUIRES(mu_) { return done_; });
//
// All types are safe for concurrent use, as their standard counterparts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace kelvor::base {

class CondVar;

// An exclusive mutex (std::mutex).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the mutex (checked by nothing
  // at run time): for code that the analysis cannot follow.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A reader-writer mutex (std::shared_mutex).
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void ReaderLock() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() RELEASE_SHARED() { mu_.unlock_shared(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex from construction to destruction; Unlock and Lock let it go
// and take it again inside the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex exclusively for a scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for a scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.ReaderLock(); }
  ~ReaderLock() RELEASE() { mu_.ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable (std::condition_variable) for a Mutex held through a
// MutexLock. Every wait takes the lock, which must be held, and holds it
// again when the wait returns.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(MutexLock& lock) {
    std::unique_lock<std::mutex> u(lock.mu_.mu_, std::adopt_lock);
    cv_.wait(u);
    u.release();
  }
  // The analysis cannot see that `lock` holds the predicate's mutex: the
  // predicate waits are not checked here, the predicates themselves are.
  template <class Pred>
  void Wait(MutexLock& lock, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) Wait(lock);
  }
  // False when `deadline` passed first.
  template <class Clock, class Duration>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> u(lock.mu_.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(u, deadline) == std::cv_status::no_timeout;
    u.release();
    return woken;
  }
  // pred() at the end: false when `deadline` passed with pred() still false.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                 Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) {
      if (!WaitUntil(lock, deadline)) return pred();
    }
    return true;
  }
  template <class Rep, class Period>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& d) {
    return WaitUntil(lock, std::chrono::steady_clock::now() + d);
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& d, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    return WaitUntil(lock, std::chrono::steady_clock::now() + d, std::move(pred));
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kelvor::base
