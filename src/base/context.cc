#include "base/context.h"

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace kelvor::base {

namespace {

// The cancellation half of a context. Value-only contexts share their
// parent's core; the background context has none.
//
// A core keeps its children weakly, so a child whose handles are all gone
// leaves nothing behind in a long-lived parent, and a cancelled or destroyed
// child removes its entry from the parent at once.
struct CancelCore : std::enable_shared_from_this<CancelCore> {
  Mutex mu;
  CondVar done_cv;     // signalled when done becomes true
  CondVar running_cv;  // signalled when a callback returns
  bool done GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);
  std::optional<Clock::time_point> deadline GUARDED_BY(mu);

  uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);  // in registration order
  uint64_t running_id GUARDED_BY(mu) = 0;                              // callback being run, 0 when none
  std::thread::id running_thread GUARDED_BY(mu);
  std::unordered_map<uint64_t, std::weak_ptr<CancelCore>> children GUARDED_BY(mu);

  std::shared_ptr<CancelCore> parent GUARDED_BY(mu);  // set while linked to a parent core
  uint64_t link_id GUARDED_BY(mu) = 0;                // our key in parent->children
  uint64_t timer_id GUARDED_BY(mu) = 0;               // our entry in the deadline timer, 0 when none

  ~CancelCore();
  // Whether this context or a linked ancestor has ended, with the reason.
  // Looking upwards closes the short window in which a parent has ended but
  // is still cancelling its children.
  bool Ended(Error* reason);
  void Cancel(const Error& reason);
  void Unlink();
  void RemoveChild(uint64_t id);
  void Unregister(uint64_t id);
};

// One thread for every deadline in the process. It holds contexts weakly,
// so a forgotten context is freed on time and its entry dropped.
//
// The timer is a function-local static: its destructor at exit stops and
// joins the thread. Contexts destroyed after that (statics destroyed later)
// see timer_gone and skip the removal.
std::atomic<bool> timer_gone{false};

class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  uint64_t Add(Clock::time_point when, std::weak_ptr<CancelCore> core) {
    MutexLock lk(mu_);
    uint64_t id = next_id_++;
    queue_.emplace(when, id);
    entries_.emplace(id, Entry{when, std::move(core)});
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    // Only a deadline before the one the thread sleeps until needs it woken;
    // while it is awake it looks at the queue again before it sleeps.
    if (when < sleeping_until_) cv_.NotifyOne();
    return id;
  }

  void Remove(uint64_t id) {
    MutexLock lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    queue_.erase({it->second.when, id});
    entries_.erase(it);
  }

  ~DeadlineTimer() {
    {
      MutexLock lk(mu_);
      stop_ = true;
    }
    cv_.NotifyOne();
    if (thread_.joinable()) thread_.join();
    timer_gone = true;
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<CancelCore> core;
  };

  DeadlineTimer() = default;

  void Run() {
    MutexLock lk(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        sleeping_until_ = Clock::time_point::max();
        cv_.Wait(lk);
        sleeping_until_ = Clock::time_point::min();
        continue;
      }
      auto first = *queue_.begin();
      if (Clock::now() < first.first) {
        sleeping_until_ = first.first;
        cv_.WaitUntil(lk, first.first);
        sleeping_until_ = Clock::time_point::min();
        continue;
      }
      queue_.erase(queue_.begin());
      auto it = entries_.find(first.second);
      std::weak_ptr<CancelCore> weak = std::move(it->second.core);
      entries_.erase(it);
      lk.Unlock();
      // Callbacks of the context run here; they are expected to be short.
      if (auto core = weak.lock()) core->Cancel(DeadlineExceededError());
      lk.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::set<std::pair<Clock::time_point, uint64_t>> queue_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  bool stop_ GUARDED_BY(mu_) = false;
  // When the thread wakes next by itself: max while the queue was empty,
  // min while it is awake.
  Clock::time_point sleeping_until_ GUARDED_BY(mu_) = Clock::time_point::min();
  std::thread thread_ GUARDED_BY(mu_);
};

CancelCore::~CancelCore() {
  if (timer_id != 0 && !timer_gone) DeadlineTimer::Get().Remove(timer_id);
  if (parent) parent->RemoveChild(link_id);
}

bool CancelCore::Ended(Error* reason) {
  std::shared_ptr<CancelCore> up;
  {
    MutexLock lk(mu);
    if (done) {
      if (reason) *reason = err;
      return true;
    }
    up = parent;
  }
  return up && up->Ended(reason);
}

void CancelCore::Cancel(const Error& reason) {
  std::unordered_map<uint64_t, std::weak_ptr<CancelCore>> kids;
  uint64_t timer = 0;
  {
    MutexLock lk(mu);
    if (done) return;
    done = true;
    err = reason;
    kids.swap(children);
    std::swap(timer, timer_id);
  }
  done_cv.NotifyAll();
  if (timer != 0 && !timer_gone) DeadlineTimer::Get().Remove(timer);
  for (auto& [id, weak] : kids) {
    if (auto child = weak.lock()) child->Cancel(reason);
  }
  // Run callbacks one at a time, outside the lock, so that a Registration
  // being reset meanwhile either removes a pending one or waits for the
  // running one.
  MutexLock lk(mu);
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    std::function<void()> fn = std::move(it->second);
    running_id = it->first;
    running_thread = std::this_thread::get_id();
    callbacks.erase(it);
    lk.Unlock();
    fn();
    fn = nullptr;
    lk.Lock();
    running_id = 0;
    running_cv.NotifyAll();
  }
  lk.Unlock();
  Unlink();
}

void CancelCore::Unlink() {
  std::shared_ptr<CancelCore> p;
  uint64_t id;
  {
    MutexLock lk(mu);
    p = std::move(parent);
    parent = nullptr;
    id = link_id;
  }
  if (p) p->RemoveChild(id);
}

void CancelCore::RemoveChild(uint64_t id) {
  MutexLock lk(mu);
  children.erase(id);
}

void CancelCore::Unregister(uint64_t id) {
  MutexLock lk(mu);
  if (callbacks.erase(id) > 0) return;
  // A callback that resets its own registration must not wait for itself.
  if (running_id == id && running_thread == std::this_thread::get_id()) return;
  running_cv.Wait(lk, [&]() REQUIRES(mu) { return running_id != id; });
}

// Makes a new core linked under `parent` (which may be null: never ends).
// Unchecked: the new core's fields are written before any other thread can
// reach it, which it can only through the parent, under the parent's lock.
std::shared_ptr<CancelCore> NewChildCore(const std::shared_ptr<CancelCore>& parent) NO_THREAD_SAFETY_ANALYSIS {
  auto core = std::make_shared<CancelCore>();
  if (!parent) return core;
  Error parent_err;
  {
    MutexLock lk(parent->mu);
    core->deadline = parent->deadline;
    if (parent->done) {
      parent_err = parent->err;
    } else {
      uint64_t id = parent->next_id++;
      parent->children.emplace(id, core);
      core->parent = parent;
      core->link_id = id;
    }
  }
  if (!parent_err.ok()) core->Cancel(parent_err);
  return core;
}

}  // namespace

struct Context::State {
  std::shared_ptr<State> parent;  // for value lookup
  std::optional<std::type_index> key;
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelCore> core;  // null: never ends
};

Error CanceledError() {
  static const Error err = Error::New("context canceled", ErrKind::kCanceled);
  return err;
}

Error DeadlineExceededError() {
  static const Error err = Error::New("context deadline exceeded", ErrKind::kDeadlineExceeded);
  return err;
}

Context::Context() = default;

Context Context::Background() { return Context(); }

ScopedContext Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  state->parent = parent.s_;
  state->core = NewChildCore(parent.s_ ? parent.s_->core : nullptr);
  std::weak_ptr<CancelCore> weak = state->core;
  // The cancel function holds the core weakly: once every handle on the
  // context is gone there is nothing left to cancel.
  CancelFunc cancel = [weak] {
    if (auto core = weak.lock()) core->Cancel(CanceledError());
  };
  return ScopedContext(Context(std::move(state)), std::move(cancel));
}

ScopedContext Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  std::optional<Clock::time_point> parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  ScopedContext ctx = WithCancel(parent);
  const std::shared_ptr<CancelCore>& core = ctx.s_->core;
  {
    MutexLock lk(core->mu);
    core->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    core->Cancel(DeadlineExceededError());
    return ctx;
  }
  if (timer_gone) return ctx;  // process exit under way
  uint64_t id = DeadlineTimer::Get().Add(deadline, core);
  bool already_done;
  {
    MutexLock lk(core->mu);
    already_done = core->done;
    if (!already_done) core->timer_id = id;
  }
  if (already_done) DeadlineTimer::Get().Remove(id);
  return ctx;
}

ScopedContext Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

ScopedContext::ScopedContext(ScopedContext&& other) noexcept
    : Context(std::move(other)), cancel_(std::exchange(other.cancel_, nullptr)) {}

ScopedContext& ScopedContext::operator=(ScopedContext&& other) noexcept {
  if (this != &other) {
    Cancel();
    Context::operator=(std::move(other));
    cancel_ = std::exchange(other.cancel_, nullptr);
  }
  return *this;
}

void ScopedContext::Cancel() const {
  if (cancel_) cancel_();
}

CancelFunc ScopedContext::Expirer() const {
  if (!cancel_ || !s_ || !s_->core) return [] {};  // owns nothing, or a context that never ends
  std::weak_ptr<CancelCore> weak = s_->core;
  return [weak] {
    if (auto core = weak.lock()) core->Cancel(DeadlineExceededError());
  };
}

std::pair<Context, CancelFunc> ScopedContext::Release() && {
  return {Context(std::move(*this)), std::exchange(cancel_, nullptr)};
}

Context Context::WithValueErased(std::type_index key, std::shared_ptr<const void> value) const {
  auto state = std::make_shared<State>();
  state->parent = s_;
  state->key = key;
  state->value = std::move(value);
  state->core = s_ ? s_->core : nullptr;
  return Context(std::move(state));
}

const void* Context::ValueErased(std::type_index key) const {
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    if (s->key && *s->key == key) return s->value.get();
  }
  return nullptr;
}

bool Context::Done() const { return s_ && s_->core && s_->core->Ended(nullptr); }

Error Context::Err() const {
  Error reason;
  if (s_ && s_->core) s_->core->Ended(&reason);
  return reason;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_ || !s_->core) return std::nullopt;
  MutexLock lk(s_->core->mu);
  return s_->core->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

bool Context::WaitUntil(Clock::time_point t) const {
  if (!s_ || !s_->core) {
    std::this_thread::sleep_until(t);
    return false;
  }
  CancelCore& core = *s_->core;
  MutexLock lk(core.mu);
  return core.done_cv.WaitUntil(lk, t, [&]() REQUIRES(core.mu) { return core.done; });
}

void Context::Wait() const {
  if (!s_ || !s_->core) {
    // A context that never ends: block for good, as waiting on it would.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  CancelCore& core = *s_->core;
  MutexLock lk(core.mu);
  core.done_cv.Wait(lk, [&]() REQUIRES(core.mu) { return core.done; });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (!s_ || !s_->core) return reg;  // never ends, so never runs
  CancelCore& core = *s_->core;
  {
    MutexLock lk(core.mu);
    if (!core.done) {
      reg.state_ = s_;
      reg.id_ = core.next_id++;
      core.callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (state_ && state_->core && id_ != 0) state_->core->Unregister(id_);
  state_.reset();
  id_ = 0;
}

}  // namespace kelvor::base
