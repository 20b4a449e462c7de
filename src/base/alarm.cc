#include "base/alarm.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace kelvor::base {

Alarm::Alarm(std::function<void()> ring) : ring_(std::move(ring)) {
  timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer_.ok()) return;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    timer_.reset();  // no thread to be had: Set reports it
  }
}

Alarm::~Alarm() {
  if (!thread_.joinable()) return;
  stop_.store(true);
  // Rings at once, in place of whatever was pending, so the thread sees the
  // stop without waiting out a delay.
  (void)Set(std::chrono::nanoseconds(1));
  thread_.join();
}

bool Alarm::Set(std::chrono::nanoseconds delay) {
  if (!timer_.ok()) return false;
  const int64_t ns = std::max<int64_t>(delay.count(), 1);  // zero would disarm it
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return ::timerfd_settime(timer_.get(), 0, &when, nullptr) == 0;
}

void Alarm::Run() {
  for (;;) {
    pollfd p{timer_.get(), POLLIN, 0};
    if (PollRetry(&p, 1, -1) < 0) return;  // only a broken descriptor: nothing will ring
    uint64_t expirations = 0;
    // A Set between the poll and this read starts the count afresh: the read
    // then finds nothing (EAGAIN) and the poll waits for the new ring.
    const ssize_t n = ::read(timer_.get(), &expirations, sizeof expirations);
    if (stop_.load()) return;
    if (n == static_cast<ssize_t>(sizeof expirations)) ring_();
  }
}

}  // namespace kelvor::base
