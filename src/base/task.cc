#include "base/task.h"

#include <exception>
#include <memory>
#include <system_error>
#include <thread>

namespace kelvor::base {

void Go(std::function<void()> fn) {
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  auto run = [shared] {
    try {
      (*shared)();
    } catch (const std::exception&) {
      // Out of memory inside the task: nothing sensible is left to do.
    }
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();
  }
}

}  // namespace kelvor::base
