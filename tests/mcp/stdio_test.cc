#include "mcp/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mcp/line_reader.h"
#include "testutil/wait.h"

namespace kelvor::mcp {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // bound of every wait for something that should happen

// A pipe whose ends close on destruction.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void CloseWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads lines from a descriptor, each wait bounded.
class LineSource {
 public:
  explicit LineSource(int fd) : fd_(fd) {}
  // The next line without its LF, or nullopt when none comes in time or the
  // stream ends.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Everything left until the stream ends (bounded).
  std::string Rest() {
    std::string out;
    while (auto line = Next()) out += *line + "\n";
    return out + buf_;
  }

 private:
  int fd_;
  std::string buf_;
};

// Lets a test hold a tool call open and see whether its context was cancelled.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int started = 0;
  int cancelled = 0;
  int finished = 0;

  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, pred);
  }
};

struct EchoArgs {
  std::string text;
  template <class V>
  void JsonFields(V& v) {
    v.Field("text", text);
  }
};

class StdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_GE(in_.w, 0);
    ASSERT_GE(out_.w, 0);
    server_ = NewServer("kelvor", "1.0", "");
    auto gate = gate_;
    server_->RegisterTool("slow", "waits for the test", {}, {}, std::nullopt,
                          [gate](const base::Context& ctx, const std::string&) -> base::Result<CallToolResult> {
                            // OnDone may run at once on this thread, so register before locking.
                            auto wake = ctx.OnDone([gate] {
                              std::lock_guard l(gate->mu);
                              gate->cv.notify_all();
                            });
                            std::unique_lock lock(gate->mu);
                            ++gate->started;
                            gate->cv.notify_all();
                            gate->cv.wait_for(lock, kWait, [&] { return gate->open || ctx.Done(); });
                            if (ctx.Done()) ++gate->cancelled;
                            ++gate->finished;
                            gate->cv.notify_all();
                            return TextResult("slow done");
                          });
    server_->RegisterTool("echo", "returns its text argument", {}, {}, std::nullopt,
                          [](const base::Context&, const std::string& args) -> base::Result<CallToolResult> {
                            EchoArgs a;
                            if (base::Error err = json::Decode(args, a); !err.ok()) return err;
                            return TextResult(a.text);
                          });
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  void TearDown() override {
    gate_->Open();
    in_.CloseWrite();
    if (run_.valid() && run_.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "ServeStdio did not return";
      cancel_();
      run_.wait();
    }
  }

  void Start() {
    StdioOptions opts;
    opts.diagnostics = [this](std::string_view text) {
      std::lock_guard lock(diag_mu_);
      diag_.append(text);
    };
    run_ = std::async(std::launch::async, [this, opts] { return ServeStdio(ctx_, server_, in_.r, out_.w, opts); });
  }

  void Send(std::string_view line) { WriteAll(in_.w, std::string(line) + "\n"); }

  // Ends the input and returns ServeStdio's error text ("" for none).
  std::string Finish() {
    in_.CloseWrite();
    if (run_.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "ServeStdio did not return after end of input";
      gate_->Open();
      run_.wait();
    }
    return run_.get().text();
  }

  std::string Diagnostics() {
    std::lock_guard lock(diag_mu_);
    return diag_;
  }

  static std::string Call(int id, const std::string& tool, const std::string& args = "{}") {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":)" + args + "}}";
  }
  static std::string Ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
  static std::string PingAnswer(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
  }

  Pipe in_, out_;
  LineSource output_{out_.r};
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<Server> server_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::future<base::Error> run_;
  std::mutex diag_mu_;
  std::string diag_;
};

TEST_F(StdioTest, SlowRequestDoesNotHoldUpTheNext) {
  Start();
  Send(Call(1, "slow"));
  ASSERT_TRUE(gate_->WaitFor([&] { return gate_->started == 1; }));
  Send(Ping(2));
  EXPECT_EQ(output_.Next(), PingAnswer(2));
  gate_->Open();
  EXPECT_EQ(output_.Next(), R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"slow done"}]}})");
  EXPECT_EQ(Finish(), "");
  EXPECT_EQ(Diagnostics(), "");
}

TEST_F(StdioTest, RequestsWithoutWorkAreAnsweredInOrderBesideARunningCall) {
  Start();
  Send(Call(1, "slow"));
  ASSERT_TRUE(gate_->WaitFor([&] { return gate_->started == 1; }));
  // One write, so that every line is waiting when the reader gets to them.
  WriteAll(in_.w, Ping(2) + "\n" +
                      R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                      "\n"
                      R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"
                      "\n"
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                      "\n"
                      R"({"jsonrpc":"2.0","id":5,"method":"no/such/method"})"
                      "\n" +
                      Ping(1) + "\n" + Ping(6) + "\n");
  const std::vector<std::string> prefixes = {
      PingAnswer(2),
      R"({"jsonrpc":"2.0","id":3,"result":{"protocolVersion":"2025-06-18",)",
      R"({"jsonrpc":"2.0","id":4,"result":{"tools":[{"name":"slow",)",
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found: no/such/method"}})",
      PingAnswer(1),
      PingAnswer(6),
  };
  for (const std::string& want : prefixes) {
    std::optional<std::string> got = output_.Next();
    ASSERT_TRUE(got.has_value()) << "no answer starting " << want;
    EXPECT_EQ(got->substr(0, want.size()), want);
  }
  EXPECT_EQ(gate_->finished, 0);
  // The ping that shared the running call's id took nothing from it: the
  // call is still the one that id cancels.
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  ASSERT_TRUE(gate_->WaitFor([&] { return gate_->finished == 1; }));
  EXPECT_EQ(gate_->cancelled, 1);
  EXPECT_EQ(Finish(), "");
  out_.CloseWrite();
  EXPECT_EQ(output_.Rest(), "");
  EXPECT_EQ(Diagnostics(), "");
}

TEST_F(StdioTest, CancelledRequestWritesNothing) {
  Start();
  Send(Call(9, "slow"));
  ASSERT_TRUE(gate_->WaitFor([&] { return gate_->started == 1; }));
  // A string id "9" is another request: nothing happens.
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"9","reason":"x"}})");
  Send(Ping(1));
  EXPECT_EQ(output_.Next(), PingAnswer(1));
  EXPECT_EQ(gate_->cancelled, 0);

  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9,"reason":"user"}})");
  ASSERT_TRUE(gate_->WaitFor([&] { return gate_->finished == 1; }));
  EXPECT_EQ(gate_->cancelled, 1);
  Send(Ping(2));
  EXPECT_EQ(output_.Next(), PingAnswer(2));
  EXPECT_EQ(Finish(), "");
  out_.CloseWrite();
  EXPECT_EQ(output_.Rest(), "");
}

// A call and what follows it in one write: the thread that read the call
// runs it and another takes over the reading, so the ping behind the call is
// answered while the call is still running, and a cancel behind it always
// finds the call (its in-flight entry is made before the next line is read).
TEST_F(StdioTest, LinesBehindARunningCallAreReadAtOnce) {
  Start();
  WriteAll(in_.w, Call(1, "slow") + "\n" + Ping(2) + "\n" +
                      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
                      "\n" +
                      Ping(3) + "\n");
  EXPECT_EQ(output_.Next(), PingAnswer(2));
  EXPECT_EQ(output_.Next(), PingAnswer(3));
  ASSERT_TRUE(gate_->WaitFor([&] { return gate_->finished == 1; }));
  EXPECT_EQ(gate_->cancelled, 1);
  EXPECT_EQ(Finish(), "");
  out_.CloseWrite();
  EXPECT_EQ(output_.Rest(), "");
}

// Calls run side by side, each on its own thread, while reading goes on: a
// second call starts while the first runs, a cancel for the first stops it
// alone, and a ping is answered while both are held.
TEST_F(StdioTest, CallsRunConcurrentlyAndStayCancellable) {
  Start();
  Send(Call(1, "slow"));
  Send(Call(2, "slow"));
  ASSERT_TRUE(gate_->WaitFor([&] { return gate_->started == 2; }));
  Send(Ping(3));
  EXPECT_EQ(output_.Next(), PingAnswer(3));
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  ASSERT_TRUE(gate_->WaitFor([&] { return gate_->finished == 1; }));
  EXPECT_EQ(gate_->cancelled, 1);
  Send(Call(4, "echo", R"({"text":"beside"})"));
  EXPECT_EQ(output_.Next(), R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"beside"}]}})");
  gate_->Open();
  EXPECT_EQ(output_.Next(), R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"slow done"}]}})");
  EXPECT_EQ(Finish(), "");
  out_.CloseWrite();
  EXPECT_EQ(output_.Rest(), "");
}

// Calls made one after another, each waiting for the answer of the one
// before: each is answered once, in turn, as the reading moves from thread
// to thread.
TEST_F(StdioTest, SequentialCallsAreEachAnsweredOnce) {
  Start();
  for (int id = 1; id <= 200; ++id) {
    Send(Call(id, "echo", R"({"text":"n)" + std::to_string(id) + R"("})"));
    ASSERT_EQ(output_.Next(), R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                  R"(,"result":{"content":[{"type":"text","text":"n)" + std::to_string(id) +
                                  R"("}]}})");
  }
  EXPECT_EQ(Finish(), "");
  out_.CloseWrite();
  EXPECT_EQ(output_.Rest(), "");
}

TEST_F(StdioTest, EndOfInputWaitsForRunningRequest) {
  Start();
  Send(Call(1, "slow"));
  ASSERT_TRUE(gate_->WaitFor([&] { return gate_->started == 1; }));
  in_.CloseWrite();
  EXPECT_EQ(run_.wait_for(100ms), std::future_status::timeout);
  gate_->Open();
  EXPECT_EQ(Finish(), "");
  // The response was written before ServeStdio returned.
  out_.CloseWrite();
  EXPECT_EQ(output_.Rest(), R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"slow done"}]}})"
                            "\n");
  EXPECT_EQ(gate_->cancelled, 0);
}

// A call that outlasts the follower's delay, then the end of input: the
// alarm that wakes the follower may ring as the serving ends, and whichever
// thread lets go of the serving state last, the end is clean. (Its state
// once ended on the alarm's own thread, whose join of itself aborted.)
TEST(StdioEndTest, AServingThatEndsAsTheFollowerIsWokenEndsCleanly) {
  auto server = NewServer("kelvor", "1.0", "");
  server->RegisterTool("nap", "outlasts the follower's delay", {}, {}, std::nullopt,
                       [](const base::Context&, const std::string&) -> base::Result<CallToolResult> {
                         std::this_thread::sleep_for(1ms);  // the follower's delay
                         return TextResult("awake");
                       });
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    Pipe in, out;
    WriteAll(in.w, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nap"}})"
                   "\n");
    in.CloseWrite();
    StdioOptions opts;
    opts.diagnostics = [](std::string_view) {};
    ASSERT_EQ(ServeStdio(base::Context::Background(), server, in.r, out.w, opts).text(), "");
    out.CloseWrite();
    LineSource answers{out.r};
    EXPECT_EQ(answers.Rest(), R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"awake"}]}})"
                              "\n");
  }
}

// The context's end cancels the running calls and waits for them to
// return, at most the stall limit: a call that returns a moment after its
// cancellation is over when ServeStdio returns; one that keeps running is
// left to finish on its own once the limit has passed.
TEST(StdioEndTest, ContextEndWaitsForTheCancelledCallsWithinTheStallLimit) {
  for (const bool lingers : {false, true}) {
    SCOPED_TRACE(lingers ? "outlasts the limit" : "returns within the limit");
    struct Gate {
      std::mutex mu;
      std::condition_variable cv;
      bool started = false, cancelled = false, open = false, finished = false;
    };
    auto gate = std::make_shared<Gate>();
    auto server = NewServer("kelvor", "1.0", "");
    server->RegisterTool("linger", "returns once cancelled and let go", {}, {}, std::nullopt,
                         [gate](const base::Context& ctx, const std::string&) -> base::Result<CallToolResult> {
                           {
                             std::lock_guard lock(gate->mu);
                             gate->started = true;
                             gate->cv.notify_all();
                           }
                           ctx.Wait();
                           std::unique_lock lock(gate->mu);
                           gate->cancelled = true;
                           gate->cv.notify_all();
                           gate->cv.wait_for(lock, kWait, [&] { return gate->open; });
                           gate->finished = true;
                           gate->cv.notify_all();
                           return TextResult("late");
                         });
    Pipe in, out;
    WriteAll(in.w, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"linger"}})"
                   "\n");
    StdioOptions opts;
    opts.diagnostics = [](std::string_view) {};
    opts.output_stall_limit = lingers ? 100ms : kWait;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto run = std::async(std::launch::async, [&, ctx = ctx] { return ServeStdio(ctx, server, in.r, out.w, opts); });
    {
      std::unique_lock lock(gate->mu);
      ASSERT_TRUE(gate->cv.wait_for(lock, kWait, [&] { return gate->started; }));
    }
    cancel();
    {
      std::unique_lock lock(gate->mu);
      ASSERT_TRUE(gate->cv.wait_for(lock, kWait, [&] { return gate->cancelled; }));
    }
    if (!lingers) {
      EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout) << "the cancelled call was not waited for";
      std::lock_guard lock(gate->mu);
      gate->open = true;
      gate->cv.notify_all();
    }
    ASSERT_EQ(run.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(run.get().text(), "context canceled");
    std::unique_lock lock(gate->mu);
    EXPECT_EQ(gate->finished, !lingers);
    // The call left behind goes before its descriptors do.
    gate->open = true;
    gate->cv.notify_all();
    EXPECT_TRUE(gate->cv.wait_for(lock, kWait, [&] { return gate->finished; }));
  }
}

// More calls than may run at once: the later ones wait their turn in the
// order they were read, while reading goes on, so that a cancel reaches a
// waiting call (which then never runs) as well as a running one (whose turn
// then goes to the next waiting call).
TEST_F(StdioTest, CallsBeyondTheLimitWaitTheirTurnInOrderAndStayCancellable) {
  constexpr int kRunning = static_cast<int>(kMaxRunningCalls);
  Start();
  std::string calls;
  for (int id = 1; id <= kRunning; ++id) calls += Call(id, "slow") + "\n";
  WriteAll(in_.w, calls);
  ASSERT_TRUE(gate_->WaitFor([&] { return gate_->started == kRunning; }));
  WriteAll(in_.w, Call(kRunning + 1, "slow") + "\n" + Call(kRunning + 2, "echo", R"({"text":"after"})") + "\n" +
                      Ping(kRunning + 3) + "\n");
  // The ping behind them is answered: both were read, and neither runs.
  EXPECT_EQ(output_.Next(), PingAnswer(kRunning + 3));
  EXPECT_EQ(gate_->started, kRunning);
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(kRunning + 1) +
       "}}");
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  ASSERT_TRUE(gate_->WaitFor([&] { return gate_->finished == 1; }));
  EXPECT_EQ(gate_->cancelled, 1);
  // The freed turn skips the cancelled call and runs the next one.
  EXPECT_EQ(output_.Next(), R"({"jsonrpc":"2.0","id":)" + std::to_string(kRunning + 2) +
                                R"(,"result":{"content":[{"type":"text","text":"after"}]}})");
  EXPECT_EQ(gate_->started, kRunning);
  gate_->Open();
  std::set<std::string> rest;
  for (int i = 2; i <= kRunning; ++i) {
    std::optional<std::string> line = output_.Next();
    ASSERT_TRUE(line.has_value()) << "answer " << i;
    rest.insert(*line);
  }
  std::set<std::string> want;
  for (int id = 2; id <= kRunning; ++id) {
    want.insert(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                R"(,"result":{"content":[{"type":"text","text":"slow done"}]}})");
  }
  EXPECT_EQ(rest, want);
  EXPECT_EQ(Finish(), "");
  out_.CloseWrite();
  EXPECT_EQ(output_.Rest(), "");
  EXPECT_EQ(gate_->started, kRunning);
}

// A call that finds the waiting queue full is answered at once as busy, and
// the lines behind it are read on: a ping is answered and a cancellation
// reaches a waiting call, whose place then goes to the next call.
TEST_F(StdioTest, ACallBeyondTheWaitingQueueIsAnsweredBusyAndReadingGoesOn) {
  constexpr int kRunning = static_cast<int>(kMaxRunningCalls);
  constexpr int kWaiting = static_cast<int>(kMaxWaitingCalls);
  constexpr int kFirstWaiting = 1001;
  Start();
  std::string lines;
  for (int id = 1; id <= kRunning; ++id) lines += Call(id, "slow") + "\n";
  WriteAll(in_.w, lines);
  ASSERT_TRUE(gate_->WaitFor([&] { return gate_->started == kRunning; }));
  lines.clear();
  for (int id = kFirstWaiting; id < kFirstWaiting + kWaiting; ++id) {
    lines += Call(id, "echo", R"({"text":"waited"})") + "\n";
  }
  lines += Call(5000, "echo", R"({"text":"over"})") + "\n" + Ping(6000) + "\n";
  WriteAll(in_.w, lines);
  EXPECT_EQ(output_.Next(),
            R"({"jsonrpc":"2.0","id":5000,"error":{"code":-32000,"message":"server busy: 1024 calls are waiting for a )"
            R"(turn; try again later"}})");
  EXPECT_EQ(output_.Next(), PingAnswer(6000));

  // A cancelled waiting call gives its place up to the next call.
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(kFirstWaiting) +
       "}}");
  Send(Call(5001, "echo", R"({"text":"in its place"})"));
  Send(Ping(6001));
  EXPECT_EQ(output_.Next(), PingAnswer(6001));

  gate_->Open();
  std::set<int> ids;
  for (int i = 0; i < kRunning + kWaiting; ++i) {
    std::optional<std::string> line = output_.Next();
    ASSERT_TRUE(line.has_value()) << "answer " << i;
    ASSERT_EQ(line->find("\"error\""), std::string::npos) << *line;
    const size_t at = line->find("\"id\":") + 5;
    ids.insert(std::stoi(line->substr(at)));
  }
  std::set<int> want;
  for (int id = 1; id <= kRunning; ++id) want.insert(id);
  for (int id = kFirstWaiting + 1; id < kFirstWaiting + kWaiting; ++id) want.insert(id);
  want.insert(5001);
  EXPECT_EQ(ids, want);
  EXPECT_EQ(Finish(), "");
  out_.CloseWrite();
  EXPECT_EQ(output_.Rest(), "");
}

// Threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A client that sends many calls and never reads an answer: once the output
// is full the server reads no further, so that it runs a bounded number of
// calls on a bounded number of threads, and its end comes within a bound
// whatever the output does, on the context's end and on the end of input
// (the output then given up after the stall limit), over pipes and over
// sockets (as a Node client's child gets them).
TEST(StdioStalledOutputTest, AClientThatStopsReadingCostsBoundedThreadsAndCallsAndEndsInTime) {
  ::signal(SIGPIPE, SIG_IGN);
  constexpr int kCalls = 4000;
  struct Case {
    bool sockets;
    bool pings;       // a ping behind each call, answered by the reader
    bool by_context;  // else by end of input
  };
  std::vector<Case> cases;
  for (bool sockets : {false, true}) {
    for (bool pings : {false, true}) {
      for (bool by_context : {true, false}) cases.push_back({sockets, pings, by_context});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sockets ? "sockets" : "pipes") + (c.pings ? ", calls and pings" : ", calls") +
                 (c.by_context ? ", context end" : ", end of input"));
    int in[2], out[2];  // [0] the server's end
    if (c.sockets) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in), 0);
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out), 0);
      ::shutdown(in[0], SHUT_WR);
    } else {
      int p[2];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      in[0] = p[0], in[1] = p[1];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      out[0] = p[1], out[1] = p[0];
    }
    auto carried = std::make_shared<std::atomic<int>>(0);
    auto server = NewServer("kelvor", "1.0", "");
    server->RegisterTool("work", "counts itself", {}, {}, std::nullopt,
                         [carried](const base::Context&, const std::string&) -> base::Result<CallToolResult> {
                           ++*carried;
                           return TextResult(std::string(16 << 10, 'w'));
                         });
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    StdioOptions opts;
    opts.diagnostics = [](std::string_view) {};
    opts.output_stall_limit = 100ms;
    const size_t threads_before = ThreadCount();
    auto run = std::async(std::launch::async, [&, ctx = ctx] { return ServeStdio(ctx, server, in[0], out[0], opts); });

    // Calls until the output is full and the server reads no further.
    std::string flood;
    for (int id = 1; id <= kCalls; ++id) {
      flood += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"tools/call","params":{"name":"work"}})"
               "\n";
      if (c.pings)
        flood += R"({"jsonrpc":"2.0","id":)" + std::to_string(kCalls + id) +
                 R"(,"method":"ping"})"
                 "\n";
    }
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    std::string_view left = flood;
    int carried_then = -1;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = left.empty() ? 0 : ::write(in[1], left.data(), left.size());
      if (n > 0) {
        left.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      pollfd p{in[1], POLLOUT, 0};
      if (::poll(&p, left.empty() ? 0 : 1, 300) > 0) continue;
      if (left.empty()) std::this_thread::sleep_for(300ms);
      // Settled: the output is full and no call has run for a while.
      int unread = 0;
      const int now = carried->load();
      if (::ioctl(out[1], FIONREAD, &unread) == 0 && unread >= (32 << 10) && now == carried_then) break;
      carried_then = now;
    }
    EXPECT_EQ(carried->load(), carried_then) << "the calls did not settle";
    EXPECT_LT(carried->load(), kCalls / 4);
    // The calls, the reader, a follower, the alarm, and a few the pool
    // starts while others are about to go idle.
    EXPECT_LE(ThreadCount(), threads_before + kMaxRunningCalls + 16);

    if (c.by_context) {
      cancel();
    } else {
      ::close(in[1]);
      in[1] = -1;
    }
    const bool ended = run.wait_for(kWait) == std::future_status::ready;
    EXPECT_TRUE(ended) << "ServeStdio did not return";
    // Anything still writing fails now and lets go.
    ::close(out[1]);
    if (in[1] >= 0) ::close(in[1]);
    cancel();
    const std::string err = run.get().text();
    if (ended) {
      EXPECT_EQ(err, c.by_context ? "context canceled" : "");
    }
    ::close(in[0]);
    ::close(out[0]);
  }
}

TEST_F(StdioTest, ContextEndReturnsAtOnceAndCancelsHandlers) {
  Start();
  Send(Call(1, "slow"));
  ASSERT_TRUE(gate_->WaitFor([&] { return gate_->started == 1; }));
  cancel_();
  ASSERT_EQ(run_.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(run_.get().text(), "context canceled");
  ASSERT_TRUE(gate_->WaitFor([&] { return gate_->finished == 1; }));
  EXPECT_EQ(gate_->cancelled, 1);

  // The request tasks keep the server alive until they end, then let it go.
  std::weak_ptr<Server> weak = server_;
  server_.reset();
  testutil::WaitUntil([&] { return weak.expired(); }, kWait, 1ms);
  EXPECT_TRUE(weak.expired());
  out_.CloseWrite();
  EXPECT_EQ(output_.Rest(), "");
}

TEST_F(StdioTest, MalformedLinesAreReportedAndSkipped) {
  struct Case {
    std::string line;
    std::string diag;
  };
  const std::vector<Case> cases = {
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
       "[mcp-stdio] ignoring malformed JSON line: json: cannot unmarshal array into Go value of type mcp.Request\n"},
      {"{not json", ""},
      {"5",
       "[mcp-stdio] ignoring malformed JSON line: json: cannot unmarshal number into Go value of type mcp.Request\n"},
      {R"("ping")", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", ""},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})", ""},
  };
  Start();
  int id = 100;
  for (const auto& c : cases) {
    {
      std::lock_guard lock(diag_mu_);
      diag_.clear();
    }
    Send(c.line);
    // A ping after the bad line shows the loop went on and wrote nothing for it.
    Send(Ping(++id));
    EXPECT_EQ(output_.Next(), PingAnswer(id)) << c.line;
    const std::string diag = Diagnostics();
    const std::string prefix = "[mcp-stdio] ignoring malformed JSON line: ";
    EXPECT_EQ(diag.rfind(prefix, 0), 0u) << c.line << " -> " << diag;
    EXPECT_EQ(diag.find('\n'), diag.size() - 1) << c.line << " -> " << diag;
    if (!c.diag.empty()) {
      EXPECT_EQ(diag, c.diag) << c.line;
    }
  }
  EXPECT_EQ(Finish(), "");
}

TEST_F(StdioTest, GoJsonRulesOfTheRequestLine) {
  struct Case {
    std::string what, line, answer, diag;  // an empty answer: none, and diag on standard error
  };
  const std::string nul(1, '\0');
  const std::vector<Case> cases = {
      {"a number beyond a float64 in params", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":1e400}})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})", ""},
      {"the same in tool arguments",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"t","n":-1e999}}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"t"}]}})", ""},
      {"bound to a field it is refused",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":1e400}}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"json: cannot unmarshal number 1e400 into Go struct field struct.text of type string"}],"isError":true}})",
       ""},
      {"in _meta, a map of any, it is a params error",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","_meta":{"x":1e400}}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid tools/call params: json: cannot unmarshal number 1e400 into Go struct field mcp.CallToolParams._meta of type float64"}})",
       ""},
      {"id -0", R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", R"({"jsonrpc":"2.0","id":-0,"result":{}})", ""},
      {"id 1e400", R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", R"({"jsonrpc":"2.0","id":1e400,"result":{}})",
       ""},
      {"id with an escape", R"({"jsonrpc":"2.0","id":"\u0041","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"\u0041","result":{}})", ""},
      {"id with a lone surrogate", R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"\ud800","result":{}})", ""},
      {"id with html characters", R"({"jsonrpc":"2.0","id":"<&>","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"\u003c\u0026\u003e","result":{}})", ""},
      {"NUL after the object", R"({"jsonrpc":"2.0","id":5,"method":"ping"})" + nul, "",
       "[mcp-stdio] ignoring malformed JSON line: invalid character '\\x00' after top-level value\n"},
      {"text after the object", R"({"jsonrpc":"2.0","id":5,"method":"ping"} 1)", "",
       "[mcp-stdio] ignoring malformed JSON line: invalid character '1' after top-level value\n"},
      {"a byte order mark",
       "\xEF\xBB\xBF"
       R"({"jsonrpc":"2.0","id":5,"method":"ping"})",
       "", "[mcp-stdio] ignoring malformed JSON line: invalid character '\xC3\xAF' looking for beginning of value\n"},
  };
  Start();
  int id = 100;
  for (const auto& c : cases) {
    {
      std::lock_guard lock(diag_mu_);
      diag_.clear();
    }
    Send(c.line);
    if (!c.answer.empty()) {
      EXPECT_EQ(output_.Next(), c.answer) << c.what;
    }
    // A ping after the line shows that nothing else was written for it.
    Send(Ping(++id));
    EXPECT_EQ(output_.Next(), PingAnswer(id)) << c.what;
    EXPECT_EQ(Diagnostics(), c.diag) << c.what;
  }
  EXPECT_EQ(Finish(), "");
}

TEST_F(StdioTest, BlankLinesAndNotificationsWriteNothing) {
  Start();
  WriteAll(in_.w, "\r\n   \n\t \r\n\n");
  Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  Send(R"({"jsonrpc":"2.0","method":"no/such/notification"})");
  Send(R"({"jsonrpc":"1.0","method":"ping"})");
  Send("null");
  // CR LF framing, surrounding blanks, and a last line without LF.
  WriteAll(in_.w, "  " + Ping(1) + " \r\n");
  WriteAll(in_.w, "\xC2\xA0" + Ping(2));
  EXPECT_EQ(Finish(), "");
  out_.CloseWrite();
  // Each message runs on its own task, so the two answers come in either order.
  std::vector<std::string> got;
  while (auto line = output_.Next()) got.push_back(*line);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{PingAnswer(1), PingAnswer(2)}));
  EXPECT_EQ(Diagnostics(), "");
}

TEST_F(StdioTest, EmptyInputEndsWithoutError) {
  Start();
  WriteAll(in_.w, "\r\n");
  EXPECT_EQ(Finish(), "");
  out_.CloseWrite();
  EXPECT_EQ(output_.Rest(), "");
}

TEST_F(StdioTest, ResponsesAreEscapedAndInvalidUtf8Replaced) {
  Start();
  Send(Call(1, "echo", R"({"text":"<b>&"})"));
  EXPECT_EQ(output_.Next(),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"\u003cb\u003e\u0026"}]}})");
  // A client line with invalid UTF-8 inside a string is answered, not dropped.
  Send(Call(2, "echo", "{\"text\":\"a\xff\xfe b\"}"));
  EXPECT_EQ(
      output_.Next(),
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"a\xEF\xBF\xBD\xEF\xBF\xBD "
      "b\"}]}}");
  EXPECT_EQ(Finish(), "");
  EXPECT_EQ(Diagnostics(), "");
}

TEST_F(StdioTest, ManyConcurrentResponsesNeverInterleave) {
  Start();
  constexpr int kN = 200;
  std::string batch;
  for (int i = 0; i < kN; ++i) batch += Call(i, "echo", R"({"text":")" + std::string(1000, 'x') + R"("})") + "\n";
  std::thread writer([&] { WriteAll(in_.w, batch); });
  std::vector<bool> seen(kN, false);
  for (int i = 0; i < kN; ++i) {
    auto line = output_.Next();
    ASSERT_TRUE(line.has_value()) << "response " << i;
    Response r;
    ASSERT_TRUE(json::Decode(*line, r).ok()) << *line;
    int id = std::stoi(r.ID.text);
    ASSERT_TRUE(id >= 0 && id < kN) << *line;
    EXPECT_FALSE(seen[id]) << "twice: " << id;
    seen[id] = true;
  }
  writer.join();
  EXPECT_EQ(Finish(), "");
}

// A line of exactly n bytes holding a ping with the given id.
std::string PaddedPing(int id, size_t n) {
  std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"pad":")";
  std::string tail = R"("}})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST_F(StdioTest, LongestLineFitsTheBufferWithItsLineFeed) {
  Start();
  std::string line = PaddedPing(1, kMaxLineBytes - 1) + "\n" + Ping(2) + "\n";
  std::thread writer([&] { WriteAll(in_.w, line); });
  // Both requests run at once, so their answers may come in either order.
  std::set<std::string> answers;
  for (int i = 0; i < 2; ++i) {
    auto got = output_.Next(60s);
    ASSERT_TRUE(got.has_value()) << "answer " << i << " missing";
    answers.insert(*got);
  }
  EXPECT_EQ(answers, (std::set<std::string>{PingAnswer(1), PingAnswer(2)}));
  writer.join();
  EXPECT_EQ(Finish(), "");
}

TEST_F(StdioTest, TooLongLineEndsTheLoopAfterRunningRequests) {
  Start();
  Send(Call(1, "slow"));
  ASSERT_TRUE(gate_->WaitFor([&] { return gate_->started == 1; }));
  std::string line = PaddedPing(2, kMaxLineBytes) + "\n" + Ping(3) + "\n";
  std::thread writer([&] { WriteAll(in_.w, line); });
  // The reader has stopped; ServeStdio still waits for the slow request.
  EXPECT_EQ(run_.wait_for(300ms), std::future_status::timeout);
  gate_->Open();
  ASSERT_EQ(run_.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(run_.get().text(), "bufio.Scanner: token too long");
  in_.CloseRead();  // lets the writer finish if the pipe is full
  writer.join();
  out_.CloseWrite();
  EXPECT_EQ(output_.Rest(), R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"slow done"}]}})"
                            "\n");
}

TEST(StdioReadErrorTest, ReadFailureIsReturned) {
  int bad = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(bad, 0);
  Pipe out;
  base::Error err = ServeStdio(base::Context::Background(), NewServer("kelvor", "1", ""), bad, out.w);
  ::close(bad);
  EXPECT_EQ(err.text(), "read /dev/stdin: bad file descriptor");
}

// ---------------------------------------------------------------- framing

struct FramingCase {
  std::string name;
  std::string input;
  size_t initial, max;
  std::vector<std::string> lines;
  std::string err;
};

TEST(LineReaderTest, FramesLines) {
  const std::vector<FramingCase> cases = {
      {"lines and CR LF", "a\nbc\r\n\nd", 4, 64, {"a", "bc", "", "d"}, ""},
      {"CR kept inside a line", "a\rb\n", 4, 64, {"a\rb"}, ""},
      {"CR dropped from a last line", "ab\r", 4, 64, {"ab"}, ""},
      {"empty input", "", 4, 64, {}, ""},
      {"line and LF fill the buffer", "1234567\nx\n", 2, 8, {"1234567", "x"}, ""},
      {"line without LF fills the buffer", "12345678\n", 2, 8, {}, "bufio.Scanner: token too long"},
      {"last line one short of the buffer", "ab\n1234567", 2, 8, {"ab", "1234567"}, ""},
      {"last line as long as the buffer", "ab\n12345678", 2, 8, {"ab"}, "bufio.Scanner: token too long"},
      {"lines after a long one are not read", "a\n123456789\nb\n", 2, 8, {"a"}, "bufio.Scanner: token too long"},
  };
  for (const auto& c : cases) {
    Pipe p;
    WriteAll(p.w, c.input);
    p.CloseWrite();
    LineReader reader(p.r, -1, "/dev/stdin", c.initial, c.max);
    std::vector<std::string> got;
    std::string_view line;
    while (reader.Next(&line)) got.emplace_back(line);
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(reader.err().text(), c.err) << c.name;
  }
}

// A buffer grown for a long line goes back to its first size once the
// line is taken, unless it may keep that size; the lines stay whole.
TEST(LineReaderTest, ABufferGrownForALongLineIsGivenBackUnlessKept) {
  const std::string longline(100, 'x');
  struct Case {
    size_t kept, after;  // the buffer may keep; its size after the long line
  } cases[] = {{16, 4}, {128, 128}, {SIZE_MAX, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    Pipe p;
    WriteAll(p.w, "a\n" + longline + "\nbc");
    LineReader reader(p.r, -1, "/dev/stdin", 4, 1024, c.kept);
    std::string_view line;
    ASSERT_TRUE(reader.Next(&line));
    EXPECT_EQ(line, "a");
    ASSERT_TRUE(reader.Next(&line));
    EXPECT_EQ(line, longline);
    EXPECT_EQ(reader.capacity(), 128u);
    // The next line starts in the buffer and ends later.
    auto next = std::async(std::launch::async, [&] {
      std::string_view l;
      return reader.Next(&l) ? std::string(l) : std::string("(none)");
    });
    WriteAll(p.w, "d\n");
    ASSERT_EQ(next.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(next.get(), "bcd");
    EXPECT_EQ(reader.capacity(), c.after);
  }
}

TEST(LineReaderTest, WakeStopsAWaitingReader) {
  Pipe in, wake;
  LineReader reader(in.r, wake.r, "/dev/stdin", 4, 64);
  auto done = std::async(std::launch::async, [&] {
    std::string_view line;
    return reader.Next(&line);
  });
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  WriteAll(wake.w, "x");
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(reader.woken());
  EXPECT_TRUE(reader.err().ok());
}

}  // namespace
}  // namespace kelvor::mcp
