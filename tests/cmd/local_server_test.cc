// The local server, in-process on pipes and as the built executable driven
// through its standard input, output and signals.
#include "cmd/local_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/spawn.h"
#include "mcp/remote_child.h"
#include "protocol/buildinfo.h"
#include "testutil/temp_dir.h"

namespace kelvor::cmd {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

using testutil::TempDir;

// Reads one line (without its line feed) from fd, waiting at most `timeout`.
std::optional<std::string> ReadLine(int fd, std::string* buffer, std::chrono::milliseconds timeout) {
  // Bytes past the first line feed stay in buffer for the next call, so a read that brings two
  // lines loses neither.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (size_t nl = buffer->find('\n'); nl != std::string::npos) {
      std::string line = buffer->substr(0, nl);
      buffer->erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline, any partial line stays in buffer and the result is nullopt.
    if (left <= 0ms) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or is interrupted loops back to the deadline check.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    // End of input or a read error ends the wait, leaving any partial line unreturned.
    if (n <= 0) return std::nullopt;
    buffer->append(chunk, static_cast<size_t>(n));
  }
}

// Everything left on fd until end of input, waiting at most `timeout`.
std::string ReadAll(int fd, std::chrono::milliseconds timeout) {
  // Polls in 50 ms slices so the deadline is checked. It stops early at end of input, so a pipe
  // whose writer stays open costs the whole timeout. Whatever was read is returned either way.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

// write may take only part of s, so the loop resends the rest. The ASSERT ends only this helper on
// failure.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    ASSERT_GT(n, 0);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// A missing key yields a shared default-built value, so chained lookups need no checks between
// steps.
const json::Value& Member(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const json::Value* m = v.Find(key);
  return m ? *m : null;
}

// ---------------------------------------------------------------- in-process

struct Pipe {
  // -1 marks a closed or never-opened end, and the destructor closes only open ends; if pipe2
  // fails, both stay -1.
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps these ends out of any process spawned meanwhile.
    if (pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  // Closing the write end is what gives the reader end of input.
  void CloseWrite() {
    close(w);
    w = -1;
  }
};

TEST(ServeLocalTest, AnswersInitializeWithIdentityAndInstructions) {
  TempDir dir;
  Pipe in, out;
  // Both requests are queued and the input closed before ServeLocal runs, so it answers both, sees
  // end of input and returns.
  WriteAll(in.w,
           "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}\n"
           "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n");
  in.CloseWrite();
  LocalServeOptions opts;
  opts.config_dir = dir.path() + "/conf";
  opts.in_fd = in.r;
  opts.out_fd = out.w;
  base::Error err = ServeLocal(base::Context::Background(), opts);
  EXPECT_TRUE(err.ok()) << err.text();
  // Closing the write end lets ReadAll stop at end of input instead of waiting out its 5 s.
  out.CloseWrite();

  std::string text = ReadAll(out.r, 5000ms);
  std::optional<json::Value> init, list;
  // Answers are matched by id rather than by order; an id is compared by its number literal text.
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    auto v = json::Parse(line);
    ASSERT_TRUE(v.ok()) << line;
    const json::Value& id = Member(*v, "id");
    if (id.is_number() && id.literal() == "1") init = *v;
    if (id.is_number() && id.literal() == "2") list = *v;
  }
  ASSERT_TRUE(init.has_value()) << text;
  const json::Value& result = Member(*init, "result");
  EXPECT_EQ(Member(result, "protocolVersion").as_string(), "2025-06-18");
  EXPECT_EQ(Member(Member(result, "serverInfo"), "name").as_string(), "kelvor");
  EXPECT_EQ(Member(Member(result, "serverInfo"), "version").as_string(), protocol::kBuildVersion);
  EXPECT_EQ(Member(result, "instructions").as_string(), kServerInstructions);
  // The length check fails on any change to the instructions text.
  EXPECT_EQ(kServerInstructions.size(), 245u);
  ASSERT_TRUE(list.has_value()) << text;
  EXPECT_TRUE(Member(Member(*list, "result"), "tools").is_array()) << text;

  // The engine built its configuration directory.
  struct stat st;
  ASSERT_EQ(stat(opts.config_dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(ServeLocalTest, EngineFailureIsReturned) {
  TempDir dir;
  std::string file = dir.path() + "/plain-file";
  std::ofstream(file) << "x";
  Pipe in, out;
  LocalServeOptions opts;
  // config_dir sits under a regular file, so creating it fails.
  opts.config_dir = file + "/conf";
  opts.in_fd = in.r;
  opts.out_fd = out.w;
  base::Error err = ServeLocal(base::Context::Background(), opts);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().rfind("create config directory: ", 0), 0u) << err.text();
}

TEST(ServeLocalTest, EndedContextIsANormalEnd) {
  TempDir dir;
  Pipe in, out;  // the input stays open: only the context ends the run
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  LocalServeOptions opts;
  opts.config_dir = dir.path();
  opts.in_fd = in.r;
  opts.out_fd = out.w;
  // The cancel function is copied into the thread, which ends the run after 100 ms while the input
  // is still open.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  base::Error err = ServeLocal(ctx, opts);
  canceller.join();
  EXPECT_TRUE(err.ok()) << err.text();
  // The reading task outlives the run: end its input and leave its fd open,
  // so it never reads a reused descriptor.
  in.CloseWrite();
  // Clearing r keeps Pipe's destructor from closing the descriptor the reading task still holds.
  in.r = -1;
}

TEST(RemoteDeviceChildTest, OnlyExactTrue) {
  const char* old = getenv("KELVOR_REMOTE_DEVICE");
  // The test process's value is saved here and restored at the end.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  struct Case {
    const char* value;
    bool child;
  };
  // Only the exact lowercase "true" marks a child; any other spelling, a blank prefix or an empty
  // value does not.
  for (Case c : {Case{"true", true}, Case{"TRUE", false}, Case{"True", false}, Case{"1", false}, Case{" true", false},
                 Case{"", false}}) {
    setenv("KELVOR_REMOTE_DEVICE", c.value, 1);
    EXPECT_EQ(mcp::IsRemoteDeviceChild(), c.child) << "\"" << c.value << "\"";
  }
  unsetenv("KELVOR_REMOTE_DEVICE");
  EXPECT_FALSE(mcp::IsRemoteDeviceChild());
  if (saved) setenv("KELVOR_REMOTE_DEVICE", saved->c_str(), 1);
}

// ---------------------------------------------------------------- executable

constexpr char kPing[] = "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n";
// The single-line answer to kPing: the same id 7 and an empty result.
constexpr char kPong[] = "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}";

// The built executable with piped standard streams; killed if a test leaves
// it running.
class Kelvor {
 public:
  // Every KELVOR_ variable of the test's environment is dropped, so the child sees only the
  // overrides. Standard input is piped for Send. If the spawn fails, proc_ stays null and
  // started() is false.
  Kelvor(std::vector<std::string> args, std::vector<std::string> env_overrides) {
    base::SpawnOptions o;
    o.argv = {KELVOR_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (const auto& kv : base::Environ()) {
      if (kv.rfind("KELVOR_", 0) != 0) env.push_back(kv);
    }
    o.env = base::MergeEnv(env, env_overrides);
    o.stdin_mode = base::StdioMode::kPipe;
    auto p = base::Process::Spawn(o);
    if (!p.ok()) {
      ADD_FAILURE() << "spawn: " << p.error().text();
      return;
    }
    proc_ = std::move(p).value();
  }
  // Kills and reaps a child that a test left running, so no process outlives the test.
  ~Kelvor() {
    if (proc_ && !proc_->exited()) {
      (void)proc_->Signal(SIGKILL);
      proc_->Wait();
    }
  }
  bool started() const { return proc_ != nullptr; }
  base::Process& proc() { return *proc_; }
  void Send(std::string_view s) { WriteAll(proc_->stdin_fd(), s); }
  // Shares buffer_ with earlier calls, so bytes read past one line are kept for the next.
  std::optional<std::string> Line(std::chrono::milliseconds timeout = 10s) {
    return ReadLine(proc_->stdout_fd(), &buffer_, timeout);
  }
  // The exit status, waiting at most `timeout`.
  std::optional<base::ExitStatus> WaitExit(std::chrono::milliseconds timeout = 10s) {
    // Polls TryWait every 10 ms until the child exits or the timeout passes.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto s = proc_->TryWait()) return s;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  // Returns early once the child has exited and closed its error stream; otherwise it waits up to
  // 2 s.
  std::string Stderr() { return ReadAll(proc_->stderr_fd(), 2000ms); }
  // The signal mask line ("SigIgn", "SigBlk") of /proc/<pid>/status.
  uint64_t SignalMask(const std::string& field) {
    // These mask fields are hexadecimal bitmaps, hence base 16.
    std::ifstream f("/proc/" + std::to_string(proc_->pid()) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
    ADD_FAILURE() << "no " << field << " in /proc status";
    return 0;
  }

 private:
  std::unique_ptr<base::Process> proc_;
  std::string buffer_;
};

// Signal n is bit n-1 of a mask: SIGINT (2) is 0x2.
uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }

class ExecutableTest : public ::testing::Test {
 protected:
  // Every test's server gets its own configuration directory under dir_.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "KELVOR_CONFIG_DIR=" + dir_.path() + "/conf");
    return extra;
  }
  TempDir dir_;
};

TEST_F(ExecutableTest, ServesUntilEndOfInput) {
  // No arguments, mcp and stdio (even with an extra word) all start the server. Closing standard
  // input ends it with status 0 and nothing on its error stream.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"mcp"}, {"stdio"}, {"stdio", "extra"}}) {
    SCOPED_TRACE("args count " + std::to_string(args.size()));
    Kelvor k(args, Env());
    ASSERT_TRUE(k.started());
    k.Send(kPing);
    EXPECT_EQ(k.Line().value_or("<none>"), kPong);
    k.proc().CloseStdin();
    auto status = k.WaitExit();
    ASSERT_TRUE(status.has_value()) << "still running after end of input";
    EXPECT_EQ(status->String(), "exit status 0");
    EXPECT_EQ(k.Stderr(), "");
  }
}

TEST_F(ExecutableTest, InterruptAndTerminationEndPlainServer) {
  for (int sig : {SIGINT, SIGTERM}) {
    for (std::string device : {"", "TRUE", "1"}) {
      SCOPED_TRACE("signal " + std::to_string(sig) + " KELVOR_REMOTE_DEVICE=" + device);
      // Without the exact marker value, the server is in plain mode, and either signal ends it
      // with status 0.
      Kelvor k({}, Env(device.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{"KELVOR_REMOTE_DEVICE=" + device}));
      ASSERT_TRUE(k.started());
      k.Send(kPing);
      ASSERT_EQ(k.Line().value_or("<none>"), kPong);
      ASSERT_TRUE(k.proc().Signal(sig).ok());
      auto status = k.WaitExit();
      ASSERT_TRUE(status.has_value()) << "signal did not stop the server";
      EXPECT_EQ(status->String(), "exit status 0");
      EXPECT_EQ(k.Stderr(), "");
    }
  }
}

// A status line's number ("VmRSS:  1234 kB" gives 1234), 0 when missing.
uint64_t StatusNumber(int pid, const std::string& field) {
  // stoull skips the leading blanks and stops at " kB". A missing field or unreadable file gives
  // 0.
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// A client that sends thousands of calls (a ping behind each, or not) and
// never reads an answer: once its output is full the server reads no further, so
// it keeps a bounded number of threads and memory and carries out few of the
// writes, and it still ends within a bound on either signal and on the end
// of its input (its answers then dropped).
TEST_F(ExecutableTest, AClientThatStopsReadingCostsBoundedThreadsAndMemoryAndStillEnds) {
  // Call i gets id 10+2i and its ping 11+2i, so ids never collide: i=0 uses 10 and 11, i=1 uses 12
  // and 13.
  constexpr int kWrites = 3000;
  enum End { kTerm, kInterrupt, kEndOfInput };
  struct Case {
    End end;
    bool pings;
  };
  for (const Case& c : {Case{kTerm, true}, Case{kTerm, false}, Case{kInterrupt, true}, Case{kEndOfInput, false}}) {
    const End end = c.end;
    SCOPED_TRACE("end " + std::to_string(end) + (c.pings ? " with pings" : ""));
    // A separate directory per case, so the file count below covers only this case's writes.
    const std::string files = dir_.path() + "/files" + std::to_string(end) + (c.pings ? "p" : "");
    std::filesystem::create_directories(files);
    Kelvor k({}, Env());
    ASSERT_TRUE(k.started());
    const int pid = k.proc().pid();
    k.Send(kPing);
    ASSERT_EQ(k.Line().value_or("<none>"), kPong);
    // Measured after the first answer, so the threads started at startup are in the baseline.
    const uint64_t threads_before = StatusNumber(pid, "Threads");

    std::string flood;
    for (int i = 0; i < kWrites; ++i) {
      flood += R"({"jsonrpc":"2.0","id":)" + std::to_string(10 + 2 * i) +
               R"(,"method":"tools/call","params":{"name":"write_file","arguments":{"path":")" + files + "/f" +
               std::to_string(i) +
               R"(","content":"x"}}})"
               "\n";
      if (c.pings)
        flood += R"({"jsonrpc":"2.0","id":)" + std::to_string(11 + 2 * i) +
                 R"(,"method":"ping"})"
                 "\n";
    }
    const int in = k.proc().stdin_fd();
    // Non-blocking, so a full pipe makes write fail at once instead of hanging the test.
    ASSERT_EQ(fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK), 0);
    std::string_view left = flood;
    uint64_t peak_threads = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Until the server takes no more input for a while.
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
      peak_threads = std::max(peak_threads, StatusNumber(pid, "Threads"));
      const ssize_t n = write(in, left.data(), left.size());
      if (n > 0) {
        left.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      pollfd p{in, POLLOUT, 0};
      // A full second with no room in the pipe is taken to mean the server has stopped reading.
      if (poll(&p, 1, 1000) == 0) break;
    }
    peak_threads = std::max(peak_threads, StatusNumber(pid, "Threads"));
    EXPECT_FALSE(left.empty()) << "the server read every call";
    // The calls and a few of the pool's; never a thread per call.
    EXPECT_LE(peak_threads, threads_before + 64 + 16);
    const uint64_t rss_kb = StatusNumber(pid, "VmRSS");
    // 128u << 10 is 131072 kB, or 128 MiB.
    EXPECT_LT(rss_kb, 128u << 10) << "VmRSS " << rss_kb << " kB";
    size_t written = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(files)) ++written;
    // Fewer than 1500 of the 3000 files may exist, showing the server stopped reading long before
    // the end.
    EXPECT_LT(written, static_cast<size_t>(kWrites / 2));

    switch (end) {
      case kTerm:
        ASSERT_TRUE(k.proc().Signal(SIGTERM).ok());
        break;
      case kInterrupt:
        ASSERT_TRUE(k.proc().Signal(SIGINT).ok());
        break;
      case kEndOfInput:
        k.proc().CloseStdin();
        break;
    }
    // The server must end within 20 s, even though its unread answers fill the output.
    auto status = k.WaitExit(20s);
    ASSERT_TRUE(status.has_value()) << "still running with its output full";
    EXPECT_EQ(status->String(), "exit status 0");
  }
}

TEST_F(ExecutableTest, ChildModeConsumesInterrupt) {
  Kelvor k({}, Env({"KELVOR_REMOTE_DEVICE=true"}));
  ASSERT_TRUE(k.started());
  k.Send(kPing);
  ASSERT_EQ(k.Line().value_or("<none>"), kPong);

  // Consumed by the watcher, not ignored: a spawned command must not inherit
  // an ignored SIGINT. SIGPIPE is ignored.
  EXPECT_EQ(k.SignalMask("SigIgn") & Bit(SIGINT), 0u);
  // SIGINT must not be in the ignored set, while SIGPIPE must be.
  EXPECT_NE(k.SignalMask("SigIgn") & Bit(SIGPIPE), 0u);

  ASSERT_TRUE(k.proc().Signal(SIGINT).ok());
  // 300 ms without an exit is taken to mean SIGINT was consumed.
  EXPECT_FALSE(k.WaitExit(300ms).has_value()) << "SIGINT stopped the agent's child";
  k.Send(kPing);
  // A second ping shows the server still answers after the signal.
  EXPECT_EQ(k.Line().value_or("<none>"), kPong) << "the server stopped answering after SIGINT";

  ASSERT_TRUE(k.proc().Signal(SIGTERM).ok());
  auto status = k.WaitExit();
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not stop the agent's child";
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_EQ(k.Stderr(), "");
}

// The child decision reaches the get_usage_stats tool: remoteDevice is true only for the exact
// value "true".
TEST_F(ExecutableTest, ChildModeDecidedOnceReachesTheUsageStatistics) {
  struct Case {
    std::string device;  // KELVOR_REMOTE_DEVICE, "" for unset
    bool child;
  };
  for (const Case& c : {Case{"true", true}, Case{"TRUE", false}, Case{"", false}}) {
    SCOPED_TRACE("KELVOR_REMOTE_DEVICE=" + c.device);
    Kelvor k({}, Env(c.device.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{"KELVOR_REMOTE_DEVICE=" + c.device}));
    ASSERT_TRUE(k.started());
    k.Send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_usage_stats"}})"
           "\n");
    std::string line = k.Line().value_or("<none>");
    auto response = json::Parse(line);
    ASSERT_TRUE(response.ok()) << line;
    const json::Value& content = Member(Member(*response, "result"), "content");
    ASSERT_TRUE(content.is_array() && !content.as_array().empty()) << line;
    // The tool's first text item is itself JSON, so it is parsed a second time.
    auto stats = json::Parse(Member(content.as_array()[0], "text").as_string());
    ASSERT_TRUE(stats.ok()) << line;
    EXPECT_EQ(Member(*stats, "remoteDevice").is_bool() && Member(*stats, "remoteDevice").as_bool(), c.child) << line;
    k.proc().CloseStdin();
    auto status = k.WaitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->String(), "exit status 0");
  }
}

// The child reads its marker once and takes it out of its environment:
// a command it runs, and whatever that starts, does not inherit the trust.
TEST_F(ExecutableTest, ChildModeCommandsDoNotInheritTheMarker) {
  // KELVOR_TEST_INHERITED is the control: it must reach the command's environment while the marker
  // must not.
  Kelvor k({}, Env({"KELVOR_REMOTE_DEVICE=true", "KELVOR_TEST_INHERITED=yes"}));
  ASSERT_TRUE(k.started());
  k.Send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"exec_command",)"
         R"("arguments":{"command":"env"}}})"
         "\n");
  const std::string line = k.Line().value_or("<none>");
  EXPECT_NE(line.find("KELVOR_TEST_INHERITED=yes"), std::string::npos) << line;
  EXPECT_EQ(line.find("KELVOR_REMOTE_DEVICE"), std::string::npos) << line;
  k.proc().CloseStdin();
  EXPECT_TRUE(k.WaitExit().has_value());
}

// The marker is removed for every value, and only "true" returns true. Once removed, a further
// call returns false.
TEST(RemoteDeviceChildTest, TakingTheMarkerRemovesItWhateverItsValue) {
  for (const char* value : {"true", "TRUE", ""}) {
    setenv("KELVOR_REMOTE_DEVICE", value, 1);
    EXPECT_EQ(mcp::TakeRemoteDeviceMarker(), std::string(value) == "true") << "\"" << value << "\"";
    EXPECT_EQ(getenv("KELVOR_REMOTE_DEVICE"), nullptr);
  }
  EXPECT_FALSE(mcp::TakeRemoteDeviceMarker());
}

TEST_F(ExecutableTest, RaisesItsOpenFileLimitToTheHardOne) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Lowering the soft limit to 256 needs a hard limit above that.
  if (lim.rlim_max <= 256) GTEST_SKIP() << "no room above a soft limit of 256";
  rlimit low = lim;
  low.rlim_cur = 256;
  // Lowered in the test process so the spawned child inherits 256, then restored right after the
  // spawn.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Kelvor k({}, Env());  // starts with the lowered soft limit
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_TRUE(k.started());
  k.Send(kPing);
  ASSERT_EQ(k.Line().value_or("<none>"), kPong);
  std::ifstream limits("/proc/" + std::to_string(k.proc().pid()) + "/limits");
  std::string row;
  // Skips rows until the one that starts with "Max open files".
  while (std::getline(limits, row) && row.rfind("Max open files", 0) != 0) {
  }
  // After the label come the soft and hard limits, in that order.
  std::istringstream fields(row.substr(std::string("Max open files").size()));
  unsigned long long soft = 0, hard = 0;
  fields >> soft >> hard;
  EXPECT_EQ(soft, lim.rlim_max) << row;
  EXPECT_EQ(hard, lim.rlim_max) << row;
  k.proc().CloseStdin();
  EXPECT_TRUE(k.WaitExit().has_value());
}

TEST_F(ExecutableTest, ConfigDirectoryFailureIsFatal) {
  std::string file = dir_.path() + "/plain-file";
  std::ofstream(file) << "x";
  // Env() is bypassed so the unusable directory is the only configuration given.
  Kelvor k({}, {"KELVOR_CONFIG_DIR=" + file + "/conf"});
  ASSERT_TRUE(k.started());
  auto status = k.WaitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->String(), "exit status 1");
  // The fatal line must start the error stream, and the exit status is 1.
  EXPECT_EQ(k.Stderr().rfind("[kelvor] fatal error: create config directory: ", 0), 0u);
}

TEST_F(ExecutableTest, VersionAndUnknownWord) {
  {
    Kelvor k({"--version"}, Env());
    ASSERT_TRUE(k.started());
    auto line = k.Line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->rfind("kelvor version ", 0), 0u) << *line;
    auto status = k.WaitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->String(), "exit status 0");
  }
  {
    // Command words are matched by case, so "STATUS" is unknown. It exits with status 2 and a
    // two-line hint on the error stream.
    Kelvor k({"STATUS"}, Env());
    ASSERT_TRUE(k.started());
    auto status = k.WaitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->String(), "exit status 2");
    EXPECT_EQ(k.Stderr(), "kelvor: unknown command \"STATUS\"\nRun 'kelvor --help' for usage.\n");
  }
}

}  // namespace
}  // namespace kelvor::cmd
