// Context carries cancellation, a deadline and request-scoped values across
// calls, like Go's context.Context. A Context is a cheap handle (shared state);
// copies refer to the same context. Safe for concurrent use.
//
// A child ends when its parent ends; its deadline is the earlier of its own
// and its parent's. Err() is "context canceled" or "context deadline exceeded".
//
// WithCancel, WithDeadline and WithTimeout return a ScopedContext: the child
// together with the duty to cancel it, which its destructor carries out, so
// that no way out of a scope leaves a child (and its deadline's timer entry)
// running:
//
//   base::ScopedContext call = base::Context::WithTimeout(ctx, 5s);
//   return Run(call, ...);  // cancelled on return, whichever return
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <typeindex>
#include <utility>

#include "base/error.h"

namespace kelvor::base {

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

class ScopedContext;

class Context {
 public:
  struct State;

  // A context that never ends. Default construction gives the same.
  static Context Background();
  Context();

  // A child that ends when it is cancelled, when its owner goes, or when the
  // parent ends.
  static ScopedContext WithCancel(const Context& parent);
  // A child that also ends at the deadline.
  static ScopedContext WithDeadline(const Context& parent, Clock::time_point deadline);
  static ScopedContext WithTimeout(const Context& parent, Clock::duration timeout);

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
  friend class ScopedContext;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context WithValueErased(std::type_index key, std::shared_ptr<const void> value) const;
  const void* ValueErased(std::type_index key) const;
  std::shared_ptr<State> s_;
};

// A child context that owns its cancellation: it cancels the context when it
// is destroyed or assigned over. It is a Context, so it is passed on as one;
// copying it gives a plain handle (base::Context(owner)) that does not own,
// for code that outlives the scope. Moving it hands over the duty. Not safe
// for concurrent use itself; the context it holds is.
class [[nodiscard]] ScopedContext : public Context {
 public:
  ScopedContext() = default;  // owns nothing: a context that never ends
  ScopedContext(ScopedContext&& other) noexcept;
  ScopedContext& operator=(ScopedContext&& other) noexcept;
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  ~ScopedContext() { Cancel(); }

  // Ends the context now with "context canceled" (nothing when it has ended
  // already). The owner still holds it; its destructor does nothing more.
  void Cancel() const;
  // A function that cancels the context from anywhere, also after the owner
  // has gone, for code that must end it from another thread or callback.
  CancelFunc Canceler() const { return cancel_; }
  // A function that ends the context now with the deadline's error ("context
  // deadline exceeded"), as its deadline would, for a clock of the caller's
  // own that can reach the end before the steady clock does (a test's fast
  // clock). Like Canceler it may outlive the owner; once the context has
  // ended it does nothing.
  CancelFunc Expirer() const;
  // Gives up ownership: the context and the function that cancels it, which
  // the caller must then call itself on every way out.
  std::pair<Context, CancelFunc> Release() &&;

  // Decomposing it (auto [ctx, cancel] = Context::WithTimeout(...)) gives up
  // ownership as Release does, for code that hands the two on separately.
  template <size_t I>
  auto get() && {
    if constexpr (I == 0)
      return Context(*this);
    else
      return std::exchange(cancel_, nullptr);
  }

 private:
  friend class Context;
  ScopedContext(Context ctx, CancelFunc cancel) : Context(std::move(ctx)), cancel_(std::move(cancel)) {}
  CancelFunc cancel_;
};

// The canonical errors of an ended context.
Error CanceledError();
Error DeadlineExceededError();

}  // namespace kelvor::base

template <>
struct std::tuple_size<kelvor::base::ScopedContext> : std::integral_constant<size_t, 2> {};
template <>
struct std::tuple_element<0, kelvor::base::ScopedContext> {
  using type = kelvor::base::Context;
};
template <>
struct std::tuple_element<1, kelvor::base::ScopedContext> {
  using type = kelvor::base::CancelFunc;
};
