// Hand-offs between the channel's tasks: OneSlot, a queue with room for one
// value whose writer never blocks (the first value stays), and BoundedQueue,
// a first-in first-out queue of fixed capacity. Every wait is bounded by a
// context (and, for OneSlot, a deadline), so a stopped channel never leaves
// a task waiting. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/mutex.h"

namespace kelvor::remoteagent::channel {

template <class T>
class OneSlot {
 public:
  // Stores v unless a value is already waiting; false then (v is dropped).
  bool TryPut(T v) {
    {
      base::MutexLock lock(mu_);
      if (value_) return false;
      value_ = std::move(v);
    }
    cv_.NotifyAll();
    return true;
  }

  // Takes the value, waiting until one comes, the context ends or the
  // deadline passes (nothing then). A value that is there wins.
  std::optional<T> Take(const base::Context& ctx, base::Clock::time_point deadline) { return TakeImpl(ctx, &deadline); }
  // The same without a deadline.
  std::optional<T> Take(const base::Context& ctx) { return TakeImpl(ctx, nullptr); }

 private:
  std::optional<T> TakeImpl(const base::Context& ctx, const base::Clock::time_point* deadline) {
    // Registered before the lock is taken: a context that has already ended
    // runs the callback here, and the callback takes the lock itself.
    base::Context::Registration wake = ctx.OnDone([this] {
      base::MutexLock lock(mu_);
      cv_.NotifyAll();
    });
    base::MutexLock lock(mu_);
    auto ready = [&]() REQUIRES(mu_) { return value_.has_value() || ctx.Done(); };
    if (deadline != nullptr) {
      cv_.WaitUntil(lock, *deadline, ready);
    } else {
      cv_.Wait(lock, ready);
    }
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<T> value_ GUARDED_BY(mu_);
};

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Appends v, waiting while the queue is full; false when the context ends
  // first.
  bool Push(const base::Context& ctx, T v) {
    base::Context::Registration wake = ctx.OnDone([this] { WakeAll(); });
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return items_.size() < capacity_ || ctx.Done(); });
    if (ctx.Done()) return false;
    items_.push_back(std::move(v));
    lock.Unlock();
    cv_.NotifyAll();
    return true;
  }

  // The oldest value, waiting for one; nothing once the context has ended.
  std::optional<T> Pop(const base::Context& ctx) {
    base::Context::Registration wake = ctx.OnDone([this] { WakeAll(); });
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return !items_.empty() || ctx.Done(); });
    if (ctx.Done()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    lock.Unlock();
    cv_.NotifyAll();
    return v;
  }

 private:
  void WakeAll() {
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  }

  const size_t capacity_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
};

}  // namespace kelvor::remoteagent::channel
