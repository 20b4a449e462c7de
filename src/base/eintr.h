// System calls that a signal interrupted, made again. A call that fails with
// EINTR has done nothing (a read or write that moved some bytes returns their
// count instead), so it is simply made again; any other outcome, with its
// errno, is the call's own. The program retries interrupted calls here and
// nowhere else; the calls the file layer wraps (OpenRetry, ReadRetry, ... in
// file.h) are built on it. Plain functions, safe anywhere.
#pragma once

#include <cerrno>
#include <type_traits>

namespace kelvor::base {

// Whether a call that returned `rc` (negative on failure, errno set) failed
// because a signal interrupted it. For a wait that must look at its deadline
// or its context before it waits again, where RetryOnEintr would not.
template <class R>
bool InterruptedBySignal(R rc) {
  static_assert(std::is_integral_v<R> && std::is_signed_v<R>, "a system call's signed result");
  return rc < 0 && errno == EINTR;
}

// Calls fn() until it returns anything but a failure with EINTR, and returns
// that, errno untouched. fn runs whole on each try, so a wait with a deadline
// computes its time left inside fn. Not for close(2): the descriptor is gone
// even when close fails with EINTR, and a second close could end one that
// another thread has just been given.
template <class Fn>
[[nodiscard]] auto RetryOnEintr(Fn&& fn) -> decltype(fn()) {
  for (;;) {
    auto rc = fn();
    if (!InterruptedBySignal(rc)) return rc;
  }
}

}  // namespace kelvor::base
