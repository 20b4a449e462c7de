#include "mcp/stdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/alarm.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_pool.h"
#include "mcp/line_reader.h"

namespace kelvor::mcp {

namespace {

// State of one serving run, shared by ServeStdio and the pool threads that
// read and run calls; those may outlive the call.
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
  runState(std::shared_ptr<Server> srv, const base::Context& run_ctx, int in_fd, int out, int wake_read, int wake_write,
           StdioOptions opts)
      : server(std::move(srv)),
        ctx(run_ctx),
        out_fd(out),
        diagnostics(std::move(opts.diagnostics)),
        wake_r(wake_read),
        wake_w(wake_write),
        reader(in_fd, wake_read, std::move(opts.input_name), kInitialLineBuffer, kMaxLineBytes) {
    reader.SetBeforeWait([this] { writeKeptAnswers(); });
    follower_alarm = std::make_unique<base::Alarm>([this] { postOwedFollower(); });
  }
  ~runState() {
    follower_alarm.reset();  // its thread is joined before anything it uses goes
    ::close(wake_r);
    ::close(wake_w);
  }

  // The locked writer: one compact JSON line per response, in a single write.
  void writeResponse(const Response& resp) {
    std::string line;
    try {
      line = EncodeResponseLine(resp);
    } catch (const std::exception&) {
      return;  // a response that cannot be encoded is dropped
    }
    base::MutexLock lock(out_mu);
    // A failed write loses only this answer; the loop goes on.
    (void)base::WriteAll(out_fd, line);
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
  void writeKeptAnswers() {
    if (kept_answers.empty()) return;
    {
      base::MutexLock lock(out_mu);
      // A failed write loses these answers only; the loop goes on.
      (void)base::WriteAll(out_fd, kept_answers);
    }
    kept_answers.clear();
  }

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
  void postOwedFollower() {
    if (!follower_owed.exchange(false)) return;
    (void)base::SharedPool().TryPost([weak = weak_from_this()] {
      if (std::shared_ptr<runState> self = weak.lock()) readTurn(self);
    });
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
  bool claimReading() {
    bool free = false;
    return reading.compare_exchange_strong(free, true, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void releaseReading() { reading.store(false, std::memory_order_release); }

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
  void taskStarted() { tasks.fetch_add(1, std::memory_order_relaxed); }
  void taskDone() {
    if (tasks.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    base::MutexLock lock(mu);
    if (reader_done || ctx_done) cv.NotifyAll();
  }

  // Stops the reading at its next wait for input.
  void stopReader() {
    stopped.store(true);
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_w, &b, 1);
    // A follower still owed would see the stop only once its call ends.
    postOwedFollower();
  }

  const std::shared_ptr<Server> server;
  const base::Context ctx;
  const int out_fd;
  const std::function<void(std::string_view)> diagnostics;
  base::Mutex out_mu;  // the output: one line per write, never interleaved

  const int wake_r;
  const int wake_w;
  std::atomic<bool> stopped{false};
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
  std::unique_ptr<base::Alarm> follower_alarm;

  std::atomic<int> tasks{0};  // calls still running
  base::Mutex mu;
  base::CondVar cv;
  bool reader_done GUARDED_BY(mu) = false;
  bool ctx_done GUARDED_BY(mu) = false;
  base::Error read_err GUARDED_BY(mu);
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

// Reads lines while this thread holds the reading role, answering at once
// what runs no tool. Returns the first tools/call, the role still held, or
// none once reading has ended (end of input, a read failure, a stop).
std::optional<Request> readUntilCall(runState& s) {
  std::string_view raw;
  while (!s.stopped.load() && s.reader.Next(&raw)) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    base::Result<Request> decoded = DecodeRequestLine(line);
    if (!decoded.ok()) {
      s.diagnose("[mcp-stdio] ignoring malformed JSON line: " + decoded.error().text() + "\n");
      continue;
    }
    if (s.stopped.load()) break;
    if (Server::AnswersAtOnce(decoded->Method)) {
      answerAtOnce(s, *decoded);
      continue;
    }
    s.writeKeptAnswers();
    return std::move(decoded).value();
  }
  s.writeKeptAnswers();
  s.finishReading(s.reader.err());
  return std::nullopt;
}

// Runs one call on this thread, the reading role held on entry and handed
// on before the handler starts.
void runCall(const std::shared_ptr<runState>& s, const Request& req) {
  s->taskStarted();
  bool handed_on = false;
  try {
    auto [ctx, cancel] = base::Context::WithCancel(s->ctx);
    // Registered before any later line is read: a notifications/cancelled
    // that follows the call always finds it.
    InflightToken token;
    if (!req.IsNotification()) token = s->server->RegisterInflight(req.ID, cancel);
    s->handOnReading(s->reader.Buffered());
    handed_on = true;
    try {
      std::optional<Response> resp = s->server->HandleRequest(ctx, req);
      // A cancelled request, by notifications/cancelled or by the end of the
      // run, writes nothing even when its handler finished.
      if (resp && !ctx.Done()) s->writeResponse(*resp);
    } catch (const std::exception&) {
      // Out of memory while building a response: the request gets none.
    }
    s->server->UnregisterInflight(token);
    cancel();
    s->callAnswered();
  } catch (const std::exception&) {
    // Out of memory before the call could start: it gets no answer.
  }
  // The role is given up in any case, so that this thread (or a follower)
  // takes it again and reading goes on.
  if (!handed_on) s->releaseReading();
  s->taskDone();
}

// One thread's share of the reading: it reads while it holds the role and
// runs each call it reads, then takes the role back if it is still free.
void readTurn(const std::shared_ptr<runState>& s) {
  while (s->claimReading()) {
    std::optional<Request> call;
    try {
      call = readUntilCall(*s);
    } catch (const std::exception&) {
      s->finishReading(base::Error::New("serve stdio: out of memory"));
      return;
    }
    if (!call) return;
    runCall(s, *call);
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

  if (!base::SharedPool().TryPost([state] { readTurn(state); })) {
    return base::Error::New("serve stdio: start reader: no thread to be had");
  }

  base::MutexLock lock(state->mu);
  state->cv.Wait(lock, [&]() REQUIRES(state->mu) { return state->reader_done || state->ctx_done; });
  if (state->ctx_done) {
    // The caller is about to exit: return at once, once nobody reads any
    // more. Running calls see their contexts end and write nothing.
    if (!state->reader_done) {
      lock.Unlock();
      state->stopReader();
      lock.Lock();
      state->cv.Wait(lock, [&]() REQUIRES(state->mu) { return state->reader_done; });
    }
    return ctx.Err();
  }
  state->cv.Wait(lock, [&]() REQUIRES(state->mu) { return state->tasks.load() == 0 || state->ctx_done; });
  if (state->tasks.load() > 0) return ctx.Err();
  return state->read_err;
}

}  // namespace kelvor::mcp
