// How a start that may have to wait for room (a queue, a running place, a
// child's input) behaves when it cannot start at once.
#pragma once

namespace kelvor::base {

enum class StartMode {
  kWait,     // waits until the work starts (or fails, which its completion is told)
  kOnlyNow,  // starts only without a wait; else leaves the work with the caller
};

}  // namespace kelvor::base
