#include "base/task_group.h"

#include <algorithm>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kelvor::base {

struct TaskGroup::State {
  Mutex mu;
  CondVar returned;
  size_t running GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
};

namespace {

// The tasks this thread runs now, innermost first: a task that runs another
// inline (Start with no thread to be had) nests. Wait and Close skip them.
struct Frame {
  const void* group;
  Frame* outer;
};
thread_local Frame* tl_frames = nullptr;

size_t OwnTasks(const void* group) {
  size_t n = 0;
  for (const Frame* f = tl_frames; f != nullptr; f = f->outer) n += f->group == group;
  return n;
}

// Runs fn, then destroys it (and what it holds) while the task still counts
// as this thread's, so that an owner's end run by the destruction skips it.
void RunInFrame(const void* group, std::function<void()>& fn) {
  Frame frame{group, tl_frames};
  tl_frames = &frame;
  try {
    fn();
  } catch (...) {
    // An allocation failure ends only this task.
  }
  fn = nullptr;
  tl_frames = frame.outer;
}

}  // namespace

TaskGroup::TaskGroup() : TaskGroup(SharedPool()) {}

TaskGroup::TaskGroup(ThreadPool& pool) : pool_(pool), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { Close(); }

bool TaskGroup::TryStart(std::function<void()> fn) { return start(std::move(fn), false); }

bool TaskGroup::Start(std::function<void()> fn) { return start(std::move(fn), true); }

bool TaskGroup::start(std::function<void()> fn, bool inline_if_none) {
  {
    MutexLock lock(state_->mu);
    if (state_->closed) return false;
    state_->running++;
  }
  auto done = [](State& s) {
    {
      MutexLock lock(s.mu);
      s.running--;
    }
    s.returned.NotifyAll();
  };
  bool posted = false;
  std::shared_ptr<std::function<void()>> held;
  try {
    // Held apart from the posted task, so that it is still at hand when no
    // thread can be had.
    held = std::make_shared<std::function<void()>>(std::move(fn));
    posted = pool_.TryPost([state = state_, held, done] {
      RunInFrame(state.get(), *held);
      done(*state);
    });
  } catch (...) {
    // No memory for the task: as when no thread can be had.
  }
  if (posted) return true;
  if (inline_if_none) RunInFrame(state_.get(), held ? *held : fn);
  done(*state_);
  return inline_if_none;
}

void TaskGroup::Wait() {
  const size_t own = OwnTasks(state_.get());
  State& s = *state_;
  MutexLock lock(s.mu);
  s.returned.Wait(lock, [&s, own]() REQUIRES(s.mu) { return s.running <= own; });
}

bool TaskGroup::WaitFor(std::chrono::nanoseconds timeout) {
  const size_t own = OwnTasks(state_.get());
  // Cut far from overflow: a year is as good as forever here.
  const auto deadline =
      std::chrono::steady_clock::now() + std::clamp(timeout, std::chrono::nanoseconds(0),
                                                    std::chrono::nanoseconds(std::chrono::hours(24 * 365)));
  State& s = *state_;
  MutexLock lock(s.mu);
  return s.returned.WaitUntil(lock, deadline, [&s, own]() REQUIRES(s.mu) { return s.running <= own; });
}

void TaskGroup::Close() {
  {
    MutexLock lock(state_->mu);
    state_->closed = true;
  }
  Wait();
}

size_t TaskGroup::Running() const {
  MutexLock lock(state_->mu);
  return state_->running;
}

}  // namespace kelvor::base
