/*
 * Runs fn on a new pthread with a kLargeStackSize stack and blocks in pthread_join until it
 * returns. ThreadMain gets fn by address, which stays valid because of that join.
 */
#include "goparse/large_stack.h"

#include <pthread.h>

namespace kelvor::goparse::internal {

namespace {

void* ThreadMain(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

bool RunOnLargeStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, kLargeStackSize) == 0;
  pthread_t thread;
  ok = ok && pthread_create(&thread, &attr, ThreadMain, const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace kelvor::goparse::internal
