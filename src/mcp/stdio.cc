#include "mcp/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/alarm.h"
#include "base/eintr.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/task_group.h"
#include "mcp/line_reader.h"

namespace kelvor::mcp {

namespace {

// The output of one serving run: answers go out in the order they are
// given, each whole, never interleaved. Whoever gives an answer while no one
// writes writes it at once on its own thread (no thread is woken for it) and
// then whatever was queued behind it meanwhile; others queue theirs and go
// on. Writes never block: the output is made non-blocking on a description
// of its own (a pipe is opened anew through /proc, a socket is sent to with
// MSG_DONTWAIT), and a writer that finds it full waits for room, for the
// run's stop (the wake descriptor) or, once the input has ended, for the
// stall limit, after which the output is given up. Only a descriptor that
// offers neither way (a terminal, a file) is written as it is.
//
// Held() tells the reader and the calls waiting for a turn to wait
// (WaitFree) while answers cannot be written: the writer waits for room, or
// kMaxPendingAnswerBytes are queued.
class answerOutput {
 public:
  answerOutput(int out_fd, int in_fd, int wake_fd, std::chrono::nanoseconds stall_limit)
      : in_fd_(in_fd), wake_fd_(wake_fd), stall_limit_(stall_limit) {
    struct stat st {};
    if (::fstat(out_fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
      socket_ = true;
    } else if (S_ISFIFO(st.st_mode)) {
      // The pipe once more, on a description whose flags are this run's own:
      // the one we were given may be shared, and must stay as it is.
      const std::string path = "/proc/self/fd/" + std::to_string(out_fd);
      base::UniqueFd again(base::OpenRetry(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      struct stat st2 {};
      if (again.ok() && ::fstat(again.get(), &st2) == 0 && st2.st_dev == st.st_dev && st2.st_ino == st.st_ino) {
        own_ = std::move(again);
      }
    }
    fd_ = own_.ok() ? own_.get() : out_fd;
  }

  answerOutput(const answerOutput&) = delete;
  answerOutput& operator=(const answerOutput&) = delete;

  // Writes *line (whole lines) after those given before, or queues it behind
  // the thread writing now; *line is left empty. Returns once this thread
  // has nothing more to write. Dropped once the output is stopped.
  void Send(std::string* line) {
    if (line->empty()) return;
    {
      base::MutexLock lock(mu_);
      if (stopped_) {
        line->clear();
        return;
      }
      pending_bytes_ += line->size();
      if (writing_) {
        queue_.push_back(std::move(*line));
        line->clear();
        updateHeld();
        return;
      }
      writing_ = true;
    }
    size_t done = writeLines(line, 1);
    line->clear();
    std::vector<std::string> batch;
    for (;;) {
      base::MutexLock lock(mu_);
      pending_bytes_ -= std::min(pending_bytes_, done);
      if (stopped_ || queue_.empty()) {
        writing_ = false;
        updateHeld();
        return;
      }
      batch.swap(queue_);
      updateHeld();
      lock.Unlock();
      done = writeLines(batch.data(), batch.size());
      batch.clear();
    }
  }

  // Whether answers cannot be written now (see the class comment).
  bool Held() const { return held_.load(std::memory_order_acquire); }

  // Waits while Held(); false once the output has been stopped.
  bool WaitFree() {
    base::MutexLock lock(mu_);
    free_.Wait(lock, [this]() REQUIRES(mu_) { return stopped_ || !held_.load(std::memory_order_relaxed); });
    return !stopped_;
  }

  // The input has been read to its end: a full output is waited for no
  // longer than the stall limit from now on.
  void InputEnded() { input_ended_.store(true); }

  // Drops what waits and every later answer, and lets every wait go.
  void Stop() {
    base::MutexLock lock(mu_);
    stopSelf();
  }
  bool Stopped() const { return stopped_flag_.load(std::memory_order_acquire); }

 private:
  void stopSelf() REQUIRES(mu_) {
    stopped_ = true;
    stopped_flag_.store(true, std::memory_order_release);
    queue_.clear();
    pending_bytes_ = 0;
    updateHeld();
    free_.NotifyAll();
  }

  // Stopped, or free again: the waiters of WaitFree learn of it.
  void updateHeld() REQUIRES(mu_) {
    const bool held = !stopped_ && (blocked_ || pending_bytes_ >= kMaxPendingAnswerBytes);
    if (held_.exchange(held, std::memory_order_acq_rel) && !held) free_.NotifyAll();
  }

  void setBlocked(bool blocked) {
    base::MutexLock lock(mu_);
    blocked_ = blocked;
    updateHeld();
  }

  // Writes the lines in order, waiting for room as needed. A line whose
  // write fails is lost, the next ones are still tried; everything left is
  // dropped once the output is stopped. Returns the bytes of the lines it
  // was given (all of them, written or not).
  size_t writeLines(const std::string* lines, size_t count) {
    size_t total = 0;
    for (size_t j = 0; j < count; ++j) total += lines[j].size();
    size_t i = 0, off = 0;
    auto last_progress = std::chrono::steady_clock::now();
    while (i < count) {
      iovec iov[64];
      int n = 0;
      for (size_t j = i; j < count && n < 64; ++j, ++n) {
        const size_t from = j == i ? off : 0;
        iov[n].iov_base = const_cast<char*>(lines[j].data() + from);
        iov[n].iov_len = lines[j].size() - from;
      }
      const ssize_t got = base::RetryOnEintr([&] { return writeSome(iov, n); });
      if (got > 0) {
        size_t left = static_cast<size_t>(got);
        while (left > 0) {
          const size_t rest = lines[i].size() - off;
          if (left < rest) {
            off += left;
            break;
          }
          left -= rest;
          ++i;
          off = 0;
        }
        last_progress = std::chrono::steady_clock::now();
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitForRoom(last_progress)) return total;
        continue;
      }
      // A failed write loses this answer only; the next is still tried.
      ++i;
      off = 0;
    }
    return total;
  }

  ssize_t writeSome(const iovec* iov, int n) {
    if (!socket_) return ::writev(fd_, iov, n);
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(n);
    return ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  // The output is full: waits until it takes bytes again (true), or for the
  // run's stop, or, once the input has ended, until nothing has been taken
  // for the stall limit, which stops the output (false).
  bool waitForRoom(std::chrono::steady_clock::time_point last_progress) {
    setBlocked(true);
    const bool room = pollForRoom(last_progress);
    if (room) {
      setBlocked(false);
    } else {
      Stop();
    }
    return room;
  }

  bool pollForRoom(std::chrono::steady_clock::time_point last_progress) {
    const auto stall = std::chrono::duration_cast<std::chrono::milliseconds>(stall_limit_);
    for (;;) {
      if (Stopped()) return false;
      // The input's writer going away is its end too, even unread.
      pollfd fds[3] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}, {in_fd_, POLLRDHUP, 0}};
      const nfds_t n = input_ended_.load() ? 2 : 3;
      // Looked at again after a stall limit at most: the reader may learn of
      // the input's end meanwhile.
      int timeout = static_cast<int>(std::clamp<int64_t>(stall.count(), 1, 60'000));
      if (input_ended_.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_progress + stall -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
      }
      if (base::PollRetry(fds, n, timeout) < 0) return false;
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;  // room, or a failure the write reports
      if (n == 3 && fds[2].revents != 0) InputEnded();
    }
  }

  const int in_fd_;
  const int wake_fd_;
  const std::chrono::nanoseconds stall_limit_;
  base::UniqueFd own_;
  int fd_ = -1;
  bool socket_ = false;
  std::atomic<bool> input_ended_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> stopped_flag_{false};

  base::Mutex mu_;
  base::CondVar free_;
  std::vector<std::string> queue_ GUARDED_BY(mu_);
  size_t pending_bytes_ GUARDED_BY(mu_) = 0;  // queued or being written
  bool writing_ GUARDED_BY(mu_) = false;
  bool blocked_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

// A call read and admitted: its context and in-flight entry are made at
// once, so that a cancel that follows it finds it even while it waits.
struct admittedCall {
  Request req;
  base::Context ctx;
  base::CancelFunc cancel;
  InflightToken token;
  size_t bytes = 0;  // its request line's
};

// The turns of the calls: at most kMaxRunningCalls run; the others wait in
// the order they were read.
class callTurns {
 public:
  // True when the call may run now, on the caller's thread (a turn is
  // taken); otherwise it is moved to the end of the queue.
  bool Admit(admittedCall& call) {
    base::MutexLock lock(mu_);
    if (running_ < kMaxRunningCalls && waiting_.empty()) {
      ++running_;
      return true;
    }
    waiting_bytes_ += call.bytes;
    waiting_.push_back(std::move(call));
    return false;
  }

  // By a thread whose call has ended: the next waiting call, the turn kept,
  // or none, the turn given back.
  std::optional<admittedCall> Next() {
    base::MutexLock lock(mu_);
    if (waiting_.empty()) {
      --running_;
      return std::nullopt;
    }
    admittedCall call = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_bytes_ -= call.bytes;
    return call;
  }

  bool AnyWaiting() {
    base::MutexLock lock(mu_);
    return !waiting_.empty();
  }

  // The calls waiting now when the queue has no room for another, else
  // none. Only the reader adds calls, so room found here is still there
  // when it admits the next one.
  std::optional<size_t> Full() {
    base::MutexLock lock(mu_);
    if (running_ < kMaxRunningCalls && waiting_.empty()) return std::nullopt;
    if (waiting_.size() < kMaxWaitingCalls && waiting_bytes_ < kMaxWaitingCallBytes) return std::nullopt;
    return waiting_.size();
  }

  // Takes the waiting calls that were cancelled meanwhile out of the queue:
  // they would only be dropped once their turn came.
  std::vector<admittedCall> TakeCancelled() {
    std::vector<admittedCall> gone;
    base::MutexLock lock(mu_);
    std::deque<admittedCall> kept;
    for (admittedCall& call : waiting_) {
      if (call.ctx.Done()) {
        waiting_bytes_ -= call.bytes;
        gone.push_back(std::move(call));
      } else {
        kept.push_back(std::move(call));
      }
    }
    waiting_.swap(kept);
    return gone;
  }

 private:
  base::Mutex mu_;
  size_t running_ GUARDED_BY(mu_) = 0;
  std::deque<admittedCall> waiting_ GUARDED_BY(mu_);
  size_t waiting_bytes_ GUARDED_BY(mu_) = 0;
};

// State of one serving run, shared by ServeStdio and the tasks that read and
// run calls (on the pool's warm threads, counted by the run's task group).
// ServeStdio waits for them before it returns, for cancelled calls at most
// the stall limit: those that take longer keep the state until they end.
//
// Reading is a role that moves between threads (leader/followers): the
// thread that holds it reads lines and answers at once what runs no tool.
// On a tools/call it registers the call's in-flight entry, hands the role
// on and runs the call itself, so the answer is written by the thread that
// read the request and no wake-up lies between reading a call and running
// it. Once the call is answered, the thread takes the role back when no
// follower has taken it yet, so reading resumes on whichever thread is free
// first; a follower that comes too late finds the role taken and goes back
// to the pool.
//
// The follower is posted to the pool at once only when more input is
// already waiting. Otherwise it is owed, and posted when the call outlasts
// kFollowerDelay (an alarm): most calls end sooner, and their thread then
// reads on with no other thread woken. A line that arrives meanwhile waits
// at most that long to be read.
//
// Answers given at once are kept and written together when the reader has
// no complete line left (before it waits for input) or reads a call, so a
// burst of pipelined requests costs one write, not one per answer.
constexpr auto kFollowerDelay = std::chrono::milliseconds(1);
constexpr size_t kKeptAnswersBytes = 64 << 10;  // written at once beyond this

struct runState;
void readTurn(const std::shared_ptr<runState>& s);

struct runState : std::enable_shared_from_this<runState> {
  runState(std::shared_ptr<Server> srv, const base::Context& run_ctx, int in_fd, int out_fd, int wake_read,
           int wake_write, StdioOptions opts)
      : server(std::move(srv)),
        ctx(run_ctx),
        diagnostics(std::move(opts.diagnostics)),
        end_wait(opts.output_stall_limit),
        wake_r(wake_read),
        wake_w(wake_write),
        output(out_fd, in_fd, wake_read, opts.output_stall_limit),
        reader(in_fd, wake_read, std::move(opts.input_name), kInitialLineBuffer, kMaxLineBytes) {
    reader.SetBeforeWait([this] { writeKeptAnswers(); });
    follower_alarm = std::make_unique<base::Alarm>([this] { postOwedFollower(); });
  }
  ~runState() {
    follower_alarm.reset();  // its thread is joined before anything it uses goes
    ::close(wake_r);
    ::close(wake_w);
  }

  // One compact JSON line per response, written whole after those before.
  void writeResponse(const Response& resp) {
    std::string line;
    try {
      line = EncodeResponseLine(resp);
    } catch (const std::exception&) {
      return;  // a response that cannot be encoded is dropped
    }
    output.Send(&line);
  }

  // An answer given at once, kept by the reading role to go out with those
  // of the requests read after it (see writeKeptAnswers).
  void keepAnswer(const Response& resp) {
    try {
      kept_answers += EncodeResponseLine(resp);
    } catch (const std::exception&) {
      return;  // an answer that cannot be encoded (or kept) is dropped
    }
    if (kept_answers.size() >= kKeptAnswersBytes) writeKeptAnswers();
  }

  // Writes the kept answers in one write; by the reading role only.
  void writeKeptAnswers() { output.Send(&kept_answers); }

  // Reading goes on: not stopped, and the output not given up.
  bool readingGoesOn() const { return !stopped.load() && !output.Stopped(); }

  // Hands the reading role on for a call about to run on this thread (which
  // holds the role). `waiting`: more input was read already.
  void handOnReading(bool waiting) {
    // Owed before the role goes and the alarm is set, so that a ring or a
    // stop always finds it.
    follower_owed.store(true);
    releaseReading();
    if (waiting || !follower_alarm->Set(kFollowerDelay)) postOwedFollower();
  }

  // The call that handed the role on has been answered: its thread takes the
  // role back if it is free (readTurn), so no follower is owed any more.
  void callAnswered() { follower_owed.store(false); }

  // Posts the owed follower, if one still is. With no thread to be had,
  // nobody reads until a running call is answered. The follower takes hold
  // of the state only once it runs: the alarm's thread, which calls this,
  // must never be the one to let go of it last, since the state's end joins
  // that thread.
  //
  // A follower already on its way (posted, not yet running) serves as the
  // owed one: it tries to take the role only once it runs, so it finds the
  // role free or somebody reading. Without that, a reader that reads calls
  // faster than threads start would post one new thread per call.
  void postOwedFollower() {
    if (!follower_owed.exchange(false)) return;
    if (follower_on_its_way.exchange(true)) return;
    if (!tasks.TryStart([weak = weak_from_this()] {
          if (std::shared_ptr<runState> self = weak.lock()) {
            self->follower_on_its_way.store(false);
            readTurn(self);
          }
        })) {
      follower_on_its_way.store(false);
    }
  }

  void diagnose(std::string_view text) {
    if (diagnostics) {
      diagnostics(text);
    } else {
      (void)base::WriteAll(STDERR_FILENO, text);  // nowhere else to report it
    }
  }

  // Takes the reading role; false when another thread holds it (or reading
  // has ended, which keeps it taken for good).
  // Sequentially consistent, as the flags around them: a thread that clears
  // follower_owed or follower_on_its_way and then claims the role sees a
  // release that came before the flag was last looked at.
  bool claimReading() {
    bool free = false;
    return reading.compare_exchange_strong(free, true);
  }
  void releaseReading() { reading.store(false); }

  // Reading has ended for good: the role stays taken, ServeStdio learns why.
  void finishReading(base::Error err) {
    base::MutexLock lock(mu);
    read_err = std::move(err);
    reader_done = true;
    cv.NotifyAll();
  }

  // The count is atomic so that calls do not contend for mu on the way in;
  // the last one out wakes ServeStdio only once it waits for the calls to
  // end (never while reading goes on, which would wake it for nothing).
  void taskStarted() { calls.fetch_add(1, std::memory_order_relaxed); }
  void taskDone() {
    if (calls.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    base::MutexLock lock(mu);
    if (reader_done || ctx_done) cv.NotifyAll();
  }

  // Stops the reading at its next wait (for input or for room in the
  // output), drops the answers not yet written and every later one.
  void stop() {
    stopped.store(true);
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_w, &b, 1);
    output.Stop();
    // A follower still owed would see the stop only once its call ends.
    postOwedFollower();
  }

  const std::shared_ptr<Server> server;
  const base::Context ctx;
  const std::function<void(std::string_view)> diagnostics;
  // How long the run's end waits for calls that were cancelled.
  const std::chrono::nanoseconds end_wait;

  const int wake_r;
  const int wake_w;
  std::atomic<bool> stopped{false};
  answerOutput output;
  callTurns turns;
  // The reading role; whoever takes it (claimReading) is the only user of
  // `reader` until it hands the role on (releaseReading).
  std::atomic<bool> reading{false};
  LineReader reader;
  std::string kept_answers;  // by the reading role only

  // A follower is owed: the reading role was handed on for a call and no
  // thread is on its way to take it yet. Whoever clears the flag sees that
  // somebody reads: the call's own thread going back to the role, or a
  // follower it posts.
  std::atomic<bool> follower_owed{false};
  std::atomic<bool> follower_on_its_way{false};  // posted, not yet running
  std::unique_ptr<base::Alarm> follower_alarm;

  std::atomic<int> calls{0};  // calls admitted and not yet answered
  base::Mutex mu;
  base::CondVar cv;
  bool reader_done GUARDED_BY(mu) = false;
  bool ctx_done GUARDED_BY(mu) = false;
  base::Error read_err GUARDED_BY(mu);

  // The reader, the followers and so every call, which runs on the thread
  // that read it. Last, so that it goes first: the state's end on one of
  // its tasks (the last to let go) waits for the others, not for itself.
  base::TaskGroup tasks;
};

// A request that does no work (ping, initialize, tools/list, the
// notifications, notifications/cancelled among them) costs less to answer
// here than to hand to a worker: no context, no in-flight entry. Nothing is
// left to cancel once it is answered, and its answer goes out before the
// reader waits for more input and before any later call runs.
void answerAtOnce(runState& s, const Request& req) {
  try {
    std::optional<Response> resp = s.server->HandleRequest(s.ctx, req);
    if (resp && !s.ctx.Done()) s.keepAnswer(*resp);
  } catch (const std::exception&) {
    // Out of memory while building a response: the request gets none.
  }
}

// A call's end, answered or not: its in-flight entry goes, its context
// ends, and the run counts it done.
void endCall(runState& s, const admittedCall& call) {
  s.server->UnregisterInflight(call.token);
  call.cancel();
  s.taskDone();
}

// The answer to a call that found the waiting queue full: an error saying
// how many calls wait, given at once like a ping's. A notification gets no
// answer and is dropped.
void answerBusy(runState& s, const Request& req, size_t waiting) {
  if (req.IsNotification()) return;
  try {
    s.keepAnswer(
        ErrorResponse(req.ID, kServerBusy,
                      "server busy: " + std::to_string(waiting) + " calls are waiting for a turn; try again later"));
  } catch (const std::exception&) {
    // Out of memory while building it: the request gets none.
  }
}

// Runs an admitted call on this thread and answers it, unless it was
// cancelled (by notifications/cancelled or the run's end): it then writes
// nothing even when its handler finished. A call that waited for its turn
// does not start at all once cancelled, or once the output was given up.
void runAdmitted(runState& s, const admittedCall& call, bool waited) {
  try {
    if (!waited || (!call.ctx.Done() && !s.output.Stopped())) {
      std::optional<Response> resp = s.server->HandleRequest(call.ctx, call.req);
      if (resp && !call.ctx.Done()) s.writeResponse(*resp);
    }
  } catch (const std::exception&) {
    // Out of memory while building a response: the request gets none.
  }
  endCall(s, call);
}

// A call's turn has ended on this thread: it runs the calls waiting for a
// turn, each once answers can be written again, until none waits and the
// turn is given back.
void runWaitingCalls(runState& s) {
  for (;;) {
    // Returns false once the output is stopped: the waiting calls are then
    // taken only to be dropped (runAdmitted).
    if (s.output.Held() && s.turns.AnyWaiting()) (void)s.output.WaitFree();
    std::optional<admittedCall> next = s.turns.Next();
    if (!next) return;
    runAdmitted(s, *next, /*waited=*/true);
  }
}

// Makes the call's context and in-flight entry. Registered before any later
// line is read: a notifications/cancelled that follows the call always
// finds it, whether it runs or waits for a turn.
admittedCall admit(runState& s, Request req, size_t bytes) {
  admittedCall call;
  auto [ctx, cancel] = base::Context::WithCancel(s.ctx);
  call.ctx = ctx;
  call.cancel = cancel;
  if (!req.IsNotification()) call.token = s.server->RegisterInflight(req.ID, cancel);
  call.req = std::move(req);
  call.bytes = bytes;
  return call;
}

// Reads lines while this thread holds the reading role, answering at once
// what runs no tool and queueing the calls that must wait for a turn.
// Returns the first call that may run now (its turn taken), the role still
// held, or none once reading has ended (end of input, a read failure, a
// stop, an output given up). While answers cannot be written, it reads no
// further until they can.
std::optional<admittedCall> readUntilCall(runState& s) {
  std::string_view raw;
  for (;;) {
    if (s.output.Held()) {
      s.writeKeptAnswers();
      if (!s.output.WaitFree()) break;
    }
    if (!s.readingGoesOn() || !s.reader.Next(&raw)) break;
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    base::Result<Request> decoded = DecodeRequestLine(line);
    if (!decoded.ok()) {
      s.diagnose("[mcp-stdio] ignoring malformed JSON line: " + decoded.error().text() + "\n");
      continue;
    }
    if (!s.readingGoesOn()) break;
    if (Server::AnswersAtOnce(decoded->Method)) {
      answerAtOnce(s, *decoded);
      continue;
    }
    // A call that finds no room to wait is answered at once, so that the
    // reading goes on (cancellations and pings behind it are still read) and
    // memory stays bounded.
    if (std::optional<size_t> waiting = s.turns.Full()) {
      for (const admittedCall& gone : s.turns.TakeCancelled()) endCall(s, gone);
      if ((waiting = s.turns.Full())) {
        answerBusy(s, *decoded, *waiting);
        continue;
      }
    }
    s.writeKeptAnswers();
    s.taskStarted();
    admittedCall call;
    try {
      call = admit(s, std::move(decoded).value(), line.size());
    } catch (const std::exception&) {
      s.taskDone();  // out of memory before the call could start: no answer
      continue;
    }
    if (s.turns.Admit(call)) return call;
    // Queued: reading goes on, so that a cancel reaches it.
  }
  s.output.InputEnded();  // for good: an output that stalls now is given up
  s.writeKeptAnswers();
  s.finishReading(s.reader.err());
  return std::nullopt;
}

// Runs one call on this thread, the reading role held on entry and handed
// on before the handler starts, then the calls waiting for a turn.
void runCall(runState& s, const admittedCall& call) {
  s.handOnReading(s.reader.Buffered());
  runAdmitted(s, call, /*waited=*/false);
  runWaitingCalls(s);
  s.callAnswered();
}

// One thread's share of the reading: it reads while it holds the role and
// runs each call it reads, then takes the role back if it is still free.
void readTurn(const std::shared_ptr<runState>& s) {
  while (s->claimReading()) {
    std::optional<admittedCall> call;
    try {
      call = readUntilCall(*s);
    } catch (const std::exception&) {
      s->finishReading(base::Error::New("serve stdio: out of memory"));
      return;
    }
    if (!call) return;
    runCall(*s, *call);
  }
}

}  // namespace

base::Result<Request> DecodeRequestLine(std::string_view line) {
  // A copy that the parse keeps: the reader reuses its buffer.
  base::Result<json::Parsed> parsed = json::ParseShared(std::string(line));
  if (!parsed.ok()) return parsed.error();
  Request req;
  if (base::Error err = json::Decode(*parsed, req); !err.ok()) return err;
  return req;
}

std::string EncodeResponseLine(const Response& resp) {
  std::string line;
  line.reserve(EncodedSizeHint(resp));
  json::Writer w(&line);
  w.Write(resp);
  line.push_back('\n');
  return line;
}

base::Error ServeStdio(const base::Context& ctx, std::shared_ptr<Server> server, int in_fd, int out_fd,
                       StdioOptions opts) {
  if (!server) return base::Error::New("serve stdio: no server");
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return base::Error::Errno("serve stdio: pipe", errno);
  auto state = std::make_shared<runState>(std::move(server), ctx, in_fd, out_fd, wake[0], wake[1], std::move(opts));

  base::Context::Registration on_done = ctx.OnDone([state] {
    base::MutexLock lock(state->mu);
    state->ctx_done = true;
    state->cv.NotifyAll();
  });

  if (!state->tasks.TryStart([state] { readTurn(state); })) {
    return base::Error::New("serve stdio: start reader: no thread to be had");
  }

  base::MutexLock lock(state->mu);
  state->cv.Wait(lock, [&]() REQUIRES(state->mu) { return state->reader_done || state->ctx_done; });
  if (state->ctx_done) {
    // The caller is about to exit: return once nobody reads any more (no
    // wait of the reader's outlasts the stop) and the running calls, which
    // see their contexts end and write nothing, have returned, or the
    // stall limit has passed.
    lock.Unlock();
    state->stop();
    lock.Lock();
    state->cv.Wait(lock, [&]() REQUIRES(state->mu) { return state->reader_done; });
    lock.Unlock();
    (void)state->tasks.WaitFor(state->end_wait);
    return ctx.Err();
  }
  // Each call's answer is written (or given up with a stalled output)
  // before its task is done.
  state->cv.Wait(lock, [&]() REQUIRES(state->mu) { return state->calls.load() == 0 || state->ctx_done; });
  const bool calls_left = state->calls.load() > 0;
  lock.Unlock();
  // Stopped with calls left, they are waited for as above; otherwise the
  // tasks have answered their calls and are about to return.
  if (calls_left) state->stop();
  (void)state->tasks.WaitFor(state->end_wait);
  if (calls_left) return ctx.Err();
  base::MutexLock again(state->mu);
  return state->read_err;
}

}  // namespace kelvor::mcp
