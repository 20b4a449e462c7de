// Runs a function on a thread of its own with a large stack (256 MiB of
// address space; only the pages used are committed), for the recursive
// parser and printer. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>

namespace kelvor::goparse::internal {

inline constexpr size_t kLargeStackSize = 256u << 20;

// Runs fn on a new thread with a kLargeStackSize stack and waits for it.
// Returns false, without running fn, when no such thread could be started.
bool RunOnLargeStack(const std::function<void()>& fn);

}  // namespace kelvor::goparse::internal
