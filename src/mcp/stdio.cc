#include "mcp/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_pool.h"
#include "mcp/line_reader.h"

namespace kelvor::mcp {

namespace {

// State of one serving run, shared by the reading task, the request tasks and
// ServeStdio itself; request tasks may outlive the call.
struct runState {
  runState(int out, std::function<void(std::string_view)> diag) : out_fd(out), diagnostics(std::move(diag)) {}
  ~runState() {
    if (wake_r >= 0) ::close(wake_r);
    if (wake_w >= 0) ::close(wake_w);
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
    base::WriteAll(out_fd, line);
  }

  void diagnose(std::string_view text) {
    if (diagnostics) {
      diagnostics(text);
    } else {
      base::WriteAll(STDERR_FILENO, text);
    }
  }

  // The count is atomic so that request tasks do not contend for mu; the
  // last one out takes mu to wake the waiting ServeStdio.
  void taskStarted() { tasks.fetch_add(1, std::memory_order_relaxed); }
  void taskDone() {
    if (tasks.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    base::MutexLock lock(mu);
    cv.NotifyAll();
  }

  // Stops the reading task at its next wait for input.
  void stopReader() {
    stopped.store(true);
    if (wake_w >= 0) {
      const char b = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_w, &b, 1);
    }
  }

  const int out_fd;
  const std::function<void(std::string_view)> diagnostics;
  base::Mutex out_mu;  // serialises the writes to out_fd

  int wake_r = -1;
  int wake_w = -1;
  std::atomic<bool> stopped{false};

  std::atomic<int> tasks{0};  // request tasks still running
  base::Mutex mu;
  base::CondVar cv;
  bool reader_done GUARDED_BY(mu) = false;
  bool ctx_done GUARDED_BY(mu) = false;
  base::Error read_err GUARDED_BY(mu);
};

void runRequest(const std::shared_ptr<runState>& state, Server& server, const base::Context& run_ctx,
                const Request& req) {
  base::ScopedContext ctx = base::Context::WithCancel(run_ctx);
  InflightToken token;
  if (!req.IsNotification()) token = server.RegisterInflight(req.ID, ctx.Canceler());
  std::optional<Response> resp = server.HandleRequest(ctx, req);
  // A cancelled request, by notifications/cancelled or by the end of the
  // run, writes nothing even when its handler finished.
  if (resp && !ctx.Done()) state->writeResponse(*resp);
  server.UnregisterInflight(token);
}

void startTask(const std::shared_ptr<runState>& state, const std::shared_ptr<Server>& server, const base::Context& ctx,
               Request req) {
  state->taskStarted();
  auto shared_req = std::make_shared<const Request>(std::move(req));
  auto task = [state, server, ctx, shared_req] {
    try {
      runRequest(state, *server, ctx, *shared_req);
    } catch (const std::exception&) {
      // Out of memory while building a response: the request gets none.
    }
    state->taskDone();
  };
  // A warm worker of the shared pool, or a new thread when all are busy;
  // with no thread to be had, the reading task answers it itself.
  base::SharedPool().Post(std::move(task));
}

// A request that does no work (ping, initialize, tools/list, the
// notifications, notifications/cancelled among them) costs less to answer
// here than to hand to a worker: no wake-up, no context, no in-flight entry.
// Nothing is left to cancel once it is answered, and its answer goes out
// before any later line is read.
void answerAtOnce(runState& state, Server& server, const base::Context& ctx, const Request& req) {
  try {
    std::optional<Response> resp = server.HandleRequest(ctx, req);
    if (resp && !ctx.Done()) state.writeResponse(*resp);
  } catch (const std::exception&) {
    // Out of memory while building a response: the request gets none.
  }
}

void readLoop(const std::shared_ptr<runState>& state, const std::shared_ptr<Server>& server, const base::Context& ctx,
              int in_fd, const std::string& input_name) {
  LineReader reader(in_fd, state->wake_r, input_name, kInitialLineBuffer, kMaxLineBytes);
  std::string_view raw;
  while (!state->stopped.load() && reader.Next(&raw)) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    base::Result<Request> decoded = DecodeRequestLine(line);
    if (!decoded.ok()) {
      state->diagnose("[mcp-stdio] ignoring malformed JSON line: " + decoded.error().text() + "\n");
      continue;
    }
    Request req = std::move(decoded).value();
    if (state->stopped.load()) break;
    if (Server::AnswersAtOnce(req.Method)) {
      answerAtOnce(*state, *server, ctx, req);
      continue;
    }
    startTask(state, server, ctx, std::move(req));
  }
  base::MutexLock lock(state->mu);
  state->read_err = reader.err();
  state->reader_done = true;
  state->cv.NotifyAll();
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
  auto state = std::make_shared<runState>(out_fd, std::move(opts.diagnostics));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return base::Error::Errno("serve stdio: pipe", errno);
  state->wake_r = wake[0];
  state->wake_w = wake[1];

  base::Context::Registration on_done = ctx.OnDone([state] {
    base::MutexLock lock(state->mu);
    state->ctx_done = true;
    state->cv.NotifyAll();
  });

  std::thread reader;
  try {
    reader = std::thread([state, server, ctx, in_fd, name = std::move(opts.input_name)] {
      try {
        readLoop(state, server, ctx, in_fd, name);
      } catch (const std::exception&) {
        base::MutexLock lock(state->mu);
        state->read_err = base::Error::New("serve stdio: out of memory");
        state->reader_done = true;
        state->cv.NotifyAll();
      }
    });
  } catch (const std::system_error& e) {
    return base::Error::New(std::string("serve stdio: start reader: ") + e.what());
  }

  base::MutexLock lock(state->mu);
  state->cv.Wait(lock, [&]() REQUIRES(state->mu) { return state->reader_done || state->ctx_done; });
  if (state->ctx_done) {
    // The caller is about to exit: return at once. Running request tasks see
    // their contexts end and write nothing.
    lock.Unlock();
    state->stopReader();
    reader.join();
    return ctx.Err();
  }
  lock.Unlock();
  reader.join();

  lock.Lock();
  state->cv.Wait(lock, [&]() REQUIRES(state->mu) { return state->tasks.load() == 0 || state->ctx_done; });
  if (state->tasks.load() > 0) return ctx.Err();
  return state->read_err;
}

}  // namespace kelvor::mcp
