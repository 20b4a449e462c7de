// The stdio client reading a child server's output. The child is a shell
// whose standard output is a FIFO that this target writes: each input is a
// run of lines the child "prints" while a call waits, followed by the
// answer to that call. Whatever the lines hold (broken JSON, requests and
// notifications of the child's own, answers to other ids, ids written as
// strings, errors with odd codes), the client must stay open and give the
// waiting call its answer: the one in the input when it answers that very
// id (the number written as the client writes it), else the one that
// follows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/paths.h"
#include "fuzz_util.h"
#include "mcp/stdio_client.h"

namespace {

namespace mcp = kelvor::mcp;
namespace base = kelvor::base;
using kelvor::fuzz::Show;

constexpr std::string_view kTag = "stdio-client";
constexpr auto kCallBound = std::chrono::seconds(8);

struct Child {
  std::shared_ptr<mcp::StdioClient> client;
  int out = -1;         // the write end of the child's standard output
  int requests = -1;    // the read end of what the child reads
  std::string pending;  // requests read and not yet looked at
  int64_t next = 1;     // the id of the next call
};

Child& TheChild() {
  static Child* child = [] {
    auto* c = new Child;
    const std::string dir = kelvor::fuzz::MakeTempDir("stdio-client");
    const std::string out = base::paths::Join({dir, "out"}), requests = base::paths::Join({dir, "requests"});
    if (::mkfifo(out.c_str(), 0600) != 0 || ::mkfifo(requests.c_str(), 0600) != 0) std::abort();
    mcp::StdioClientOptions opts;
    opts.command = "/bin/sh";
    // One FIFO is the child's output, the other receives its input.
    opts.args = {"-c", "cat \"$0\" & exec cat >\"$1\"", out, requests};
    opts.error_writer = [](std::string_view) {};
    auto client = mcp::NewStdioClient(base::Context::Background(), opts);
    if (!client.ok()) std::abort();
    c->client = *client;
    // Each open waits for the child's end of the FIFO.
    c->out = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
    c->requests = ::open(requests.c_str(), O_RDONLY | O_CLOEXEC);
    if (c->out < 0 || c->requests < 0) std::abort();
    return c;
  }();
  return *child;
}

// Reads the child's input until the request with `id` has come: from then
// on the client waits for its answer.
void AwaitRequest(Child& child, int64_t id) {
  const std::string mark = "\"id\":" + std::to_string(id) + ",";
  for (;;) {
    for (size_t nl; (nl = child.pending.find('\n')) != std::string::npos;) {
      const bool found = child.pending.substr(0, nl).find(mark) != std::string::npos;
      child.pending.erase(0, nl + 1);
      if (found) return;
    }
    char buf[4096];
    const ssize_t n = ::read(child.requests, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer
    FUZZ_CHECK(n > 0, kTag,
               "the child's input ended: the client closed it (" +
                   std::string(child.client->IsClosed() ? "closed" : "open") + ")");
    if (n <= 0) std::abort();
    child.pending.append(buf, static_cast<size_t>(n));
  }
}

void WriteAllOrAbort(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Child& child = TheChild();
  std::string lines(kelvor::fuzz::AsText(data, size));
  if (!lines.empty() && lines.back() != '\n') lines.push_back('\n');
  const int64_t id = child.next++;
  const std::string answer =
      R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"sync":)" + std::to_string(id) + "}}\n";

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kCallBound);
  base::json::Value result;
  std::future<base::Error> call = std::async(std::launch::async, [&, ctx = ctx] {
    return child.client->Call(ctx, "fuzz/ping", base::json::RawJson{"{}"}, &result);
  });
  AwaitRequest(child, id);
  WriteAllOrAbort(child.out, lines);
  WriteAllOrAbort(child.out, answer);
  const base::Error err = call.get();
  const bool timed_out = ctx.Done();
  cancel();
  FUZZ_CHECK(!child.client->IsClosed(), kTag, "the client closed on the lines " + Show(lines));
  // Another answer to the same id may come first: its result, or its error message.
  FUZZ_CHECK(!timed_out, kTag,
             "call " + std::to_string(id) + " got no answer (" + err.text() + ") after the lines " + Show(lines));
  const bool ours = err.ok() && result.is_object() && result.Find("sync") != nullptr;
  if (ours) {
    FUZZ_CHECK(result.Find("sync")->is_number() && result.Find("sync")->as_double() == static_cast<double>(id), kTag,
               "call " + std::to_string(id) + " got the answer of another call");
  }
  return 0;
}
