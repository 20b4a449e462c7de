// Hand-offs between the channel's tasks: OneSlot, a queue with room for one
// value whose writer never blocks (the first value stays), and BoundedQueue,
// a first-in first-out queue of fixed capacity. Every wait is bounded by a
// context (and, for OneSlot, a deadline), so a stopped channel never leaves
// a task waiting. Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace kelvor::remoteagent {

template <class T>
class OneSlot {
 public:
  // Stores v unless a value is already waiting; false then (v is dropped).
  bool TryPut(T v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_) return false;
      value_ = std::move(v);
    }
    cv_.notify_all();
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
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [&] { return value_.has_value() || ctx.Done(); };
    if (deadline != nullptr) {
      cv_.wait_until(lock, *deadline, ready);
    } else {
      cv_.wait(lock, ready);
    }
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Appends v, waiting while the queue is full; false when the context ends
  // first.
  bool Push(const base::Context& ctx, T v) {
    base::Context::Registration wake = ctx.OnDone([this] { WakeAll(); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return items_.size() < capacity_ || ctx.Done(); });
    if (ctx.Done()) return false;
    items_.push_back(std::move(v));
    lock.unlock();
    cv_.notify_all();
    return true;
  }

  // The oldest value, waiting for one; nothing once the context has ended.
  std::optional<T> Pop(const base::Context& ctx) {
    base::Context::Registration wake = ctx.OnDone([this] { WakeAll(); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || ctx.Done(); });
    if (ctx.Done()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return v;
  }

 private:
  void WakeAll() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

}  // namespace kelvor::remoteagent
