#include "mcp/stdio_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <utility>
#include <variant>

#include "base/file.h"
#include "base/pipe_write.h"
#include "base/settlement.h"
#include "base/text.h"
#include "mcp/line_reader.h"
#include "mcp/stdio.h"

namespace kelvor::mcp {

namespace {

constexpr std::string_view kCancelReason = "caller cancelled request";
// The reader's buffer after an answer larger than this goes back to its
// first size: a client that once carried a large result does not keep
// its memory for the rest of the child's life.
constexpr size_t kKeptLineBuffer = 1u << 20;

std::string ExitReason(const base::ExitStatus& st) {
  if (st.success()) return "child process exited cleanly";
  return "child process exited: " + st.String();
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Copies the child's standard error to the writer until the child and its
// descendants close it, or until `stop` turns readable (the client's end,
// which comes after the child was reaped): what the child wrote is then
// still taken in, and a descendant that holds the pipe open is left to it.
void PumpErrors(int fd, int stop, const std::function<void(std::string_view)>& writer) {
  char buf[8192];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (base::PollRetry(fds, 2, -1) < 0) break;
    if (fds[1].revents != 0 && fds[0].revents == 0) break;
    if (fds[1].revents != 0) base::SetNonBlocking(fd);  // what is there, then no more
    ssize_t n = base::ReadRetry(fd, buf, sizeof buf);
    if (n <= 0) break;
    writer(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
}

// A tools/call answer decoded into its result for `done`.
void CompleteToolCall(base::Result<json::Value> r, const ToolCallCompletion& done) {
  if (!r.ok()) return done(r.error());
  CallToolResult res;
  if (!r->is_null()) {
    if (base::Error err = json::Bind(*r, res); !err.ok()) return done(err);
  }
  done(std::move(res));
}

}  // namespace

// One call under way: its completion, run once by whichever of the answer,
// the end of its context or the close comes first, and the watch on its
// context, dropped when it ends.
struct StdioClient::pendingCall {
  int64_t id = 0;
  std::string key;
  CallCompletion done;  // set before the call is published, then run once
  base::Settlement settlement;
};

base::Result<std::shared_ptr<StdioClient>> NewStdioClient(const base::Context& ctx, StdioClientOptions opts) {
  std::shared_ptr<StdioClient> c(new StdioClient());
  c->kill_grace_ = opts.kill_grace;
  // Short in practice; the bound only matters for a child that closes its
  // output and lives on, or one whose descendants keep the output open.
  c->exit_reason_grace_ = opts.exit_reason_grace;
  c->on_close_ = std::move(opts.on_close);
  c->on_exit_ = std::move(opts.on_exit);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Error::Wrap("start local MCP process", base::Error::Errno("pipe", errno));
  }
  c->wake_r_ = wake[0];
  c->wake_w_ = wake[1];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Error::Wrap("start local MCP process", base::Error::Errno("pipe", errno));
  }
  c->pump_stop_r_ = wake[0];
  c->pump_stop_w_ = wake[1];

  base::SpawnOptions so;
  so.argv.push_back(opts.command);
  so.argv.insert(so.argv.end(), opts.args.begin(), opts.args.end());
  so.dir = opts.dir;
  if (!opts.env.empty()) so.env = opts.env;
  so.stdin_mode = base::StdioMode::kPipe;
  so.stdout_mode = base::StdioMode::kPipe;
  so.stderr_mode = opts.error_writer ? base::StdioMode::kPipe : base::StdioMode::kInherit;
  auto spawned = base::Process::Spawn(so);
  if (!spawned.ok()) return base::Error::Wrap("start local MCP process", spawned.error());
  c->proc_ = std::move(spawned.value());
  c->pid_ = c->proc_->pid();
  {
    base::MutexLock lock(c->write_mu_);  // no thread shares it yet; taken for the analysis
    c->stdin_fd_ = c->proc_->ReleaseStdin();
    base::SetNonBlocking(c->stdin_fd_);
  }
  int out_fd = c->proc_->ReleaseStdout();
  int err_fd = c->proc_->ReleaseStderr();

  const base::Error no_thread =
      base::Error::Wrap("start local MCP process", base::Error::New("no thread to watch the child"));
  if (!c->tasks_.TryStart([c, ctx] { c->waitLoop(ctx); })) {
    ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    (void)c->proc_->Signal(SIGKILL);  // fails only for a child already gone
    c->proc_->Wait();
    return no_thread;
  }
  // From here the waiter reaps the child; a client that cannot get its other
  // threads is closed without telling the owner, which never saw it.
  auto abandon = [&c, &no_thread] {
    {
      base::MutexLock lock(c->pend_mu_);
      c->on_close_ = nullptr;
    }
    c->triggerClose(no_thread.text());
    return no_thread;
  };
  if (err_fd >= 0 && !c->error_pump_.TryStart([err_fd, stop = c->pump_stop_r_, writer = std::move(opts.error_writer)] {
        PumpErrors(err_fd, stop, writer);
      })) {
    ::close(err_fd);
    ::close(out_fd);
    return abandon();
  }
  if (!c->tasks_.TryStart([c, out_fd] { c->readLoop(out_fd); })) {
    ::close(out_fd);
    return abandon();
  }
  return c;
}

StdioClient::~StdioClient() {
  // The tasks that held the client have returned, or this is the last of
  // them, which its group lets go; the error pump is told to stop. Both are
  // waited for before what they use goes.
  tasks_.Close();
  if (pump_stop_w_ >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(pump_stop_w_, &b, 1);
  }
  error_pump_.Close();
  CloseFd(&pump_stop_r_);
  CloseFd(&pump_stop_w_);
  CloseFd(&stdin_fd_);
  CloseFd(&wake_r_);
  CloseFd(&wake_w_);
}

void StdioClient::waitLoop(base::Context ctx) {
  // The process is bound to ctx: its end closes the client, on a task of its
  // own so that whoever cancels ctx is not held up.
  base::Context::Registration bound = ctx.OnDone([this, ctx] {
    // Never refused: the group closes only once the client goes, after this.
    (void)tasks_.Start([self = shared_from_this(), reason = ctx.Err().text()] { self->triggerClose(reason); });
  });
  const base::ExitStatus st = proc_->Wait();
  bound.Reset();
  {
    base::MutexLock lock(exit_mu_);
    reaped_ = true;
    exit_cv_.NotifyAll();
  }
  // Before the exit is known anywhere: no call learns of a lost child before
  // what the hook ends is gone.
  if (on_exit_) on_exit_(st);
  base::MutexLock lock(exit_mu_);
  exited_ = st;
  exit_cv_.NotifyAll();
  exit_cv_.WaitFor(lock, exit_reason_grace_, [this]() REQUIRES(exit_mu_) { return reader_done_; });
  lock.Unlock();
  triggerClose(ExitReason(st));
  // A close that came before the exit left its waiting calls for now.
  releaseWaiting();
}

void StdioClient::readLoop(int stdout_fd) {
  LineReader reader(stdout_fd, wake_r_, "child stdout", kInitialLineBuffer, kMaxLineBytes, kKeptLineBuffer);
  std::string_view line;
  while (reader.Next(&line)) handleLine(line);
  ::close(stdout_fd);
  base::MutexLock lock(exit_mu_);
  reader_done_ = true;
  exit_cv_.NotifyAll();
  if (reader.woken()) return;  // closed by someone else
  if (!reader.err().ok()) {
    lock.Unlock();
    triggerClose("stdio read error: " + reader.err().text());
    return;
  }
  // The output ended; the child is most likely exiting, and its exit status
  // tells more than the end of its output: once it is reaped, the waiter
  // closes with it.
  if (exit_cv_.WaitFor(lock, exit_reason_grace_, [this]() REQUIRES(exit_mu_) { return reaped_; })) return;
  lock.Unlock();
  triggerClose("stdio transport closed");
}

void StdioClient::handleLine(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.empty() || line.front() != '{') return;
  base::Result<json::Value> parsed = json::Parse(line);
  // A message with a method is the child's own request or notification,
  // whatever else it carries: never the answer to one of our calls.
  if (!parsed.ok() || parsed->Find("method") != nullptr) return;
  // The result (the last member of that name, as binding reads it) is taken
  // out before the rest is bound, which would copy it: a large tool result
  // is then held once here, not twice.
  json::Value result;
  if (parsed->is_object()) {
    json::Value::Object& members = parsed->as_object();
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      if (it->first != "result") continue;
      result = std::exchange(it->second, json::Value());
      break;
    }
  }
  Response resp;
  if (!json::Bind(*parsed, resp).ok() || resp.ID.empty()) return;
  // Ids match by their JSON text: the string "1" is not the number 1.
  std::shared_ptr<pendingCall> call;
  {
    base::MutexLock lock(pend_mu_);
    auto it = pending_.find(resp.ID.text);
    if (it == pending_.end()) return;  // late, or never asked for
    call = std::move(it->second);
    pending_.erase(it);
  }
  if (resp.Error) {
    finish(*call, base::Error::New(resp.Error->Message));
    return;
  }
  finish(*call, std::move(result));
}

namespace {

// Whether `n` more bytes fit into the pipe `fd` without waiting. Writers
// are serialised and the reader only makes room, so the answer holds until
// the write. Pipe buffers are pages: a partly read page at the head and a
// partly written one at the tail may each leave up to a page unused.
bool PipeHasRoom(int fd, size_t n) {
  int unread = 0;
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  if (capacity <= 0 || ::ioctl(fd, FIONREAD, &unread) != 0 || unread < 0) return false;
  constexpr size_t kPageSlack = 2 * 4096;
  return static_cast<size_t>(unread) + n + kPageSlack <= static_cast<size_t>(capacity);
}

}  // namespace

base::Error StdioClient::writeLine(const std::string& line, bool* input_lost, bool only_now, bool* deferred) {
  if (!only_now) {
    base::MutexLock lock(write_mu_);
    return writeLineLocked(line, input_lost, false, deferred);
  }
  // Not even the wait for another writer, which may wait for room itself.
  if (!write_mu_.TryLock()) {
    *input_lost = false;
    *deferred = true;
    return base::Error::New("child stdin is being written");
  }
  base::Error err = writeLineLocked(line, input_lost, true, deferred);
  write_mu_.Unlock();
  return err;
}

base::Error StdioClient::writeLineLocked(const std::string& line, bool* input_lost, bool only_now, bool* deferred) {
  *input_lost = true;
  const base::Error closed = base::Error::New("write child stdin: file already closed");
  if (stdin_fd_ < 0) return closed;
  if (only_now && !PipeHasRoom(stdin_fd_, line.size())) {
    *input_lost = false;
    *deferred = true;
    return base::Error::New("child stdin has no room now");
  }
  // No deadline: a healthy child always drains its input; only the close
  // (through the wake pipe) stops a writer waiting on one that does not.
  const base::WriteOutcome w = base::WriteUntilWoken(stdin_fd_, line, wake_r_, base::Clock::time_point::max());
  switch (w.status) {
    case base::WriteStatus::kDone:
      *input_lost = false;
      return {};
    case base::WriteStatus::kFailed:
      // A line cut short would run into the next one: only a write that
      // never began leaves the input usable.
      *input_lost = w.written > 0 || !base::IsResourceShortage(w.errnum);
      return base::Error::FromErrno("write", "child stdin", w.errnum);
    case base::WriteStatus::kCanceled:
    case base::WriteStatus::kTimedOut:
      break;
  }
  return closed;
}

bool StdioClient::forget(const std::string& key, const std::shared_ptr<pendingCall>& call) {
  base::MutexLock lock(pend_mu_);
  auto it = pending_.find(key);
  if (it == pending_.end() || it->second != call) return false;
  pending_.erase(it);
  return true;
}

void StdioClient::finish(pendingCall& call, base::Result<json::Value> outcome) {
  // Waits for a cancellation running elsewhere, which finds the call
  // finished and returns; from within the cancellation it returns at once.
  if (!call.settlement.Settle()) return;
  CallCompletion done = std::move(call.done);
  done(std::move(outcome));
}

void StdioClient::cancelled(const std::shared_ptr<pendingCall>& call, const base::Context& ctx) {
  // An answer or the close that took the call first finishes it: the child
  // has acted on it, or is gone.
  if (!forget(call->key, call)) return;
  // Whoever ended the context (a deadline's thread, the tunnel's reader) is
  // not held up: the notification waits while the child's input is full, so
  // it and the completion go on a task of their own.
  (void)tasks_.Start([self = shared_from_this(), call, err = ctx.Err()] {
    json::Value cancel(json::ValueMap{{"requestId", json::Value(call->id)}, {"reason", json::Value(kCancelReason)}});
    // The call has ended either way; a write that failed has closed the client.
    (void)self->Notify("notifications/cancelled", json::RawJson{json::Encode(cancel)});
    finish(*call, err);
  });
}

bool StdioClient::Start(const base::Context& ctx, std::string_view method, const json::RawJson& params,
                        base::StartMode mode, CallCompletion* done) {
  const bool only_now = mode == base::StartMode::kOnlyNow;
  // A caller that has already given up starts nothing: a cancellation sent
  // right behind its request could reach the child before the request task
  // does, and the tool would run anyway.
  if (base::Error err = ctx.Err(); !err.ok()) {
    CallCompletion failed = std::move(*done);
    failed(err);
    return true;
  }
  auto call = std::make_shared<pendingCall>();
  call->id = ++next_id_;
  call->key = std::to_string(call->id);
  call->done = std::move(*done);
  {
    base::MutexLock lock(pend_mu_);
    if (closed_) {
      lock.Unlock();
      finish(*call, base::Error::New("stdio MCP client is not connected"));
      return true;
    }
    pending_[call->key] = call;
  }
  std::string line = json::Encode(Request{"2.0", json::RawJson{call->key}, std::string(method), params});
  line.push_back('\n');
  bool input_lost = false, deferred = false;
  if (base::Error err = writeLine(line, &input_lost, only_now, &deferred); !err.ok()) {
    const bool mine = forget(call->key, call);
    if (deferred) {
      // Nothing was written, so no answer can come: the completion goes
      // back to the caller, unless a close has just run it.
      if (!mine) return true;
      *done = std::move(call->done);
      return false;
    }
    if (input_lost) triggerClose("stdin write failed: " + err.text());
    finish(*call, base::Error::Wrap("write stdio request", err));
    return true;
  }
  // Watched only now: a cancellation never overtakes its request on the
  // child's input. The watch holds the client weakly and is dropped when the
  // call finishes, so neither keeps the other.
  std::weak_ptr<StdioClient> weak = weak_from_this();
  // Finished meanwhile (answered, or cancelled within OnDone), the watch
  // goes at once.
  call->settlement.Watch(ctx.OnDone([weak, call, ctx] {
    if (auto self = weak.lock()) self->cancelled(call, ctx);
  }));
  return true;
}

base::Error StdioClient::Call(const base::Context& ctx, std::string_view method, const json::RawJson& params,
                              json::Value* result) {
  struct Waiter {
    base::Mutex mu;
    base::CondVar cv;
    std::optional<base::Result<json::Value>> out GUARDED_BY(mu);
  };
  auto w = std::make_shared<Waiter>();
  CallCompletion done = [w](base::Result<json::Value> r) {
    base::MutexLock lock(w->mu);
    w->out = std::move(r);
    w->cv.NotifyAll();
  };
  (void)Start(ctx, method, params, base::StartMode::kWait, &done);  // always started
  base::MutexLock lock(w->mu);
  w->cv.Wait(lock, [&]() REQUIRES(w->mu) { return w->out.has_value(); });
  if (!w->out->ok()) return w->out->error();
  if (result != nullptr && !(*w->out)->is_null()) *result = std::move(**w->out);
  return {};
}

base::Error StdioClient::Notify(std::string_view method, const json::RawJson& params) {
  std::string line = json::Encode(Request{"2.0", json::RawJson{}, std::string(method), params});
  line.push_back('\n');
  bool input_lost = false;
  base::Error err = writeLine(line, &input_lost);
  // A failed write closes the client as for a request: a line cut short
  // would run into the next one.
  if (input_lost && !err.ok()) triggerClose("stdin write failed: " + err.text());
  return err;
}

base::Result<InitializeResult> StdioClient::Initialize(const base::Context& ctx, const std::string& name,
                                                       const std::string& version) {
  InitializeParams params;
  params.ProtocolVersion = std::string(kFallbackProtocolVersion);
  params.ClientInfo.Name = name;
  params.ClientInfo.Version = version;
  InitializeResult res;
  if (base::Error err = CallInto(ctx, "initialize", json::RawJson{json::Encode(params)}, &res); !err.ok()) return err;
  // The child has answered: the handshake stands. A write that failed has
  // closed the client, so the next call says so.
  (void)Notify("notifications/initialized", json::RawJson{"{}"});
  return res;
}

base::Result<std::vector<Tool>> StdioClient::ListTools(const base::Context& ctx) {
  ListToolsResult res;
  if (base::Error err = CallInto(ctx, "tools/list", json::RawJson{"{}"}, &res); !err.ok()) return err;
  return std::move(res.Tools);
}

base::Result<CallToolResult> StdioClient::CallTool(const base::Context& ctx, const std::string& name,
                                                   const json::RawJson& args, const json::ValueMap& meta) {
  CallToolParams params{name, args, meta};
  CallToolResult res;
  if (base::Error err = CallInto(ctx, "tools/call", json::RawJson{json::Encode(params)}, &res); !err.ok()) return err;
  return res;
}

bool StdioClient::CallToolAsync(const base::Context& ctx, const std::string& name, const json::RawJson& args,
                                const json::ValueMap& meta, base::StartMode mode, ToolCallCompletion* done) {
  CallToolParams params{name, args, meta};
  if (mode == base::StartMode::kWait) {
    CallCompletion decode = [done = std::move(*done)](base::Result<json::Value> r) {
      CompleteToolCall(std::move(r), done);
    };
    return Start(ctx, "tools/call", json::RawJson{json::Encode(params)}, mode, &decode);  // always started
  }
  // Held apart, so that it can go back to the caller when nothing starts.
  auto held = std::make_shared<ToolCallCompletion>(std::move(*done));
  CallCompletion decode = [held](base::Result<json::Value> r) { CompleteToolCall(std::move(r), *held); };
  if (Start(ctx, "tools/call", json::RawJson{json::Encode(params)}, mode, &decode)) return true;
  *done = std::move(*held);
  return false;
}

bool StdioClient::IsClosed() const {
  base::MutexLock lock(pend_mu_);
  return closed_;
}

void StdioClient::Close() { triggerClose("client closed"); }

bool StdioClient::WaitExited(base::Clock::duration timeout) {
  const base::Clock::time_point start = base::Clock::now();
  {
    base::MutexLock lock(exit_mu_);
    if (!exit_cv_.WaitFor(lock, timeout, [this]() REQUIRES(exit_mu_) { return exited_.has_value(); })) return false;
  }
  // The client's tasks end right behind the exit (the waiter closes, the
  // reader takes in the last output, a close's wait for the exit returns):
  // they are waited for too, within what is left of the time.
  (void)tasks_.WaitFor(timeout - (base::Clock::now() - start));
  return true;
}

void StdioClient::triggerClose(const std::string& reason) {
  if (close_started_.exchange(true)) return;
  StdioCloseCallback on_close;
  {
    base::MutexLock lock(pend_mu_);
    closed_ = true;
    on_close = on_close_;
  }

  // Standard input first: end of input alone lets the child shut down
  // cleanly. A writer waiting for room is woken before the descriptor goes.
  {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_w_, &b, 1);
  }
  {
    base::MutexLock lock(write_mu_);
    CloseFd(&stdin_fd_);
  }
  // Then SIGTERM to the child alone: its commands and terminal sessions live
  // in process groups of their own and are ended by its clean shutdown.
  (void)proc_->Signal(SIGTERM);  // fails only for a child already gone
  bool exited;
  {
    base::MutexLock lock(exit_mu_);
    exited = exited_.has_value();
  }
  if (exited) {
    releaseWaiting();
  } else {
    // The waiting calls are told once the child has exited (the waiter
    // releases them then), at the latest a grace after the SIGKILL.
    (void)tasks_.Start([self = shared_from_this()] {
      base::MutexLock lock(self->exit_mu_);
      auto gone = [&]() REQUIRES(self->exit_mu_) { return self->exited_.has_value(); };
      if (!self->exit_cv_.WaitFor(lock, self->kill_grace_, gone)) {
        lock.Unlock();
        (void)self->proc_->Signal(SIGKILL);  // fails only for a child already gone
        lock.Lock();
        self->exit_cv_.WaitFor(lock, self->kill_grace_, gone);
      }
      lock.Unlock();
      self->releaseWaiting();
    });
  }
  if (on_close) on_close(this, reason);
}

void StdioClient::releaseWaiting() {
  std::map<std::string, std::shared_ptr<pendingCall>> waiting;
  {
    base::MutexLock lock(pend_mu_);
    if (!closed_) return;
    waiting.swap(pending_);
  }
  for (auto& [key, call] : waiting) finish(*call, base::Error::New("connection closed while awaiting MCP response"));
}

}  // namespace kelvor::mcp
