// Context carries cancellation, a deadline and request-scoped values across
// calls, like Go's context.Context. A Context is a cheap handle (shared state);
// copies refer to the same context. Safe for concurrent use.
//
// A child ends when its parent ends; its deadline is the earlier of its own
// and its parent's. Err() is "context canceled" or "context deadline exceeded".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "base/error.h"

namespace kelvor::base {

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

class Context {
 public:
  struct State;

  // A context that never ends. Default construction gives the same.
  static Context Background();
  Context();

  // A child that ends when cancel is called or the parent ends.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends at the deadline.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  // A child carrying `value`, looked up by its type with Value<T>().
  template <class T>
  Context WithValue(T value) const {
    return WithValueErased(std::type_index(typeid(T)), std::make_shared<const T>(std::move(value)));
  }
  // The nearest value of type T on the chain, or nullptr.
  template <class T>
  const T* Value() const {
    return static_cast<const T*>(ValueErased(std::type_index(typeid(T))));
  }

  bool Done() const;
  // No error while running; the reason once ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `timeout` passes; returns Done().
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point t) const;
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it has
  // already ended). The returned handle unregisters it when destroyed or reset;
  // after that returns, `fn` is not running and will not run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context WithValueErased(std::type_index key, std::shared_ptr<const void> value) const;
  const void* ValueErased(std::type_index key) const;
  std::shared_ptr<State> s_;
};

// The canonical errors of an ended context.
Error CanceledError();
Error DeadlineExceededError();

}  // namespace kelvor::base
