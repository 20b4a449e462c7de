// Defer runs a function when the scope that holds it ends, on every way out
// (return, exception): the one guard for undoing something at scope exit.
//
//   base::Defer close_engine([&] { engine.Close(); });
//
// The function must not throw. Not copyable or movable: it belongs to its
// scope. Not safe for concurrent use (it has nothing to share).
#pragma once

#include <utility>

namespace kelvor::base {

template <class F>
class Defer {
 public:
  // Unnamed, it would run at once: the compiler warns.
  [[nodiscard]] explicit Defer(F fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F fn_;
};

}  // namespace kelvor::base
