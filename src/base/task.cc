#include "base/task.h"

#include <exception>
#include <memory>
#include <system_error>
#include <thread>

namespace kelvor::base {

namespace {

// fn wrapped so that an exception thrown inside it ends only the task.
std::function<void()> Guarded(std::function<void()> fn) {
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  return [shared] {
    try {
      (*shared)();
    } catch (const std::exception&) {
      // Out of memory inside the task: nothing sensible is left to do.
    }
  };
}

}  // namespace

void Go(std::function<void()> fn) {
  std::function<void()> run = Guarded(std::move(fn));
  if (!TryGo(run)) run();
}

bool TryGo(std::function<void()> fn) {
  try {
    std::thread(Guarded(std::move(fn))).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace kelvor::base
