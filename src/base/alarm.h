// An alarm for work that is needed only when something lasts: Set(d) makes
// the alarm ring (run its callback on the alarm's own thread) once `d` has
// passed, unless it is set again first, which moves the ring later. Setting
// it is one system call and wakes no thread, so something that ends before
// its delay costs no more than that; only what outlasts it gets the work.
//
// A ring that races a Set may come early or for something already over: the
// callback finds out for itself whether anything is owed. The thread starts
// with the alarm (or not at all, when the system has no timer to spare: then
// Set returns false and the caller does the work at once) and is joined by
// the destructor, which does not wait for a pending ring. Set is safe from
// any thread, never after the destructor has begun; destroy from any thread
// but the alarm's own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/file.h"

namespace kelvor::base {

class Alarm {
 public:
  explicit Alarm(std::function<void()> ring);
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Rings once `delay` (at least a nanosecond) has passed from now, in place
  // of any ring still pending. False, without setting anything, when the
  // alarm could not be made.
  bool Set(std::chrono::nanoseconds delay);

 private:
  void Run();

  const std::function<void()> ring_;
  UniqueFd timer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kelvor::base
