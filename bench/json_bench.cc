// Times the serving core's own JSON work, in process and without the request
// threads: a request line decoded as the stdio loop decodes it, answered by
// the server and encoded as the loop writes it. Two loads: 10,000 pipelined
// pings (the budget: the floor server answers one in about 1.5 us, pipe and
// client included) and a write_file line carrying 4 MiB of source-like text,
// bound into the tool's arguments by the tool frame and recorded by the call
// history (the budget: 100 ms of server time for the whole write). Prints
// medians; it reports and never fails on speed.
//
// Usage: json_bench [runs]   (default 9)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "localtools/engine.h"
#include "localtools/register.h"
#include "mcp/server.h"
#include "mcp/stdio.h"

namespace {

namespace json = kelvor::base::json;
namespace mcp = kelvor::mcp;
namespace localtools = kelvor::localtools;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Source-like text of at least `bytes` bytes, as bench/fixtures.mjs makes it:
// quotes, tabs and a little non-ASCII.
std::string SourceText(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    switch (i % 4) {
      case 0:
        out += fmt::format("\tconst value_{} = compute(\"item {}\", {}); // step {}\n", i, i, i % 97, i);
        break;
      case 1:
        out += fmt::format("    if (count > {}) {{ log.warn(\"count over {}: %d\", count); }}\n", i, i);
        break;
      case 2:
        out += fmt::format("// na\xC3\xAFve path: \"{}\" \xE2\x86\x92 retry after {} ms\n", i, i % 13);
        break;
      default:
        out += fmt::format("    return map[key_{}] ?? fallback;\n", i);
    }
  }
  return out;
}

struct WriteArgs {
  std::string path;
  std::string content;
  template <class V>
  void JsonFields(V& v) {
    v.Field("path", path);
    v.Field("content", content);
  }
};

// One line through the core: decoded, answered, encoded. Returns the answer's size.
size_t Serve(mcp::Server& server, const std::string& line) {
  kelvor::base::Result<mcp::Request> req = mcp::DecodeRequestLine(line);
  if (!req.ok()) {
    std::fprintf(stderr, "json_bench: bad line: %s\n", req.error().text().c_str());
    std::exit(1);
  }
  std::optional<mcp::Response> resp = server.HandleRequest(kelvor::base::Context::Background(), *req);
  return resp ? mcp::EncodeResponseLine(*resp).size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("kelvor-json-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);

  auto engine = localtools::NewEngine(dir.string());
  if (!engine.ok()) {
    std::fprintf(stderr, "json_bench: %s\n", engine.error().text().c_str());
    return 1;
  }
  auto server = mcp::NewServer("kelvor", "bench", "");
  server->AddObserver((*engine)->Config().RecordCallObserver());
  size_t bound = 0;
  localtools::Register(*server, localtools::MakeTool<WriteArgs>(
                                    **engine, {"write_file", "binds its arguments", {}, {}}, localtools::Access::kOpen,
                                    localtools::Decoding::kStrict,
                                    [&bound](localtools::Engine&, const kelvor::base::Context&, const WriteArgs& a) {
                                      bound = a.content.size();
                                      return mcp::TextResult("wrote " + a.path);
                                    }));

  constexpr int kPings = 10000;
  std::vector<std::string> pings;
  pings.reserve(kPings);
  for (int i = 0; i < kPings; ++i) pings.push_back(fmt::format(R"({{"method":"ping","jsonrpc":"2.0","id":{}}})", i));

  const std::string content = SourceText(4u << 20);
  json::ValueMap args{{"path", json::Value((dir / "written.txt").string())}, {"content", json::Value(content)}};
  json::ValueMap params{{"name", json::Value("write_file")}, {"arguments", json::Value(args)}};
  const std::string write =
      R"({"method":"tools/call","params":)" + json::Encode(params) + R"(,"jsonrpc":"2.0","id":7})";

  std::vector<double> ping_ms, write_ms;
  size_t answered = 0;
  for (int r = 0; r <= runs; ++r) {
    auto t0 = Clock::now();
    for (const std::string& p : pings) answered += Serve(*server, p);
    auto t1 = Clock::now();
    answered += Serve(*server, write);
    auto t2 = Clock::now();
    if (r == 0) continue;  // warm-up
    ping_ms.push_back(Millis(t1 - t0));
    write_ms.push_back(Millis(t2 - t1));
    std::filesystem::remove(dir / "tool-history.jsonl");
  }
  if (answered == 0 || bound != content.size()) {
    std::fprintf(stderr, "json_bench: the write bound %zu of %zu bytes\n", bound, content.size());
    return 1;
  }
  const double mib = static_cast<double>(write.size()) / (1 << 20);
  std::printf("\nThe serving core's JSON work in process (no request threads), median of %d runs\n", runs);
  std::printf("  %-46s %10s  %s\n", "load", "time", "per unit");
  std::printf("  %-46s %7.2f ms  %.2f us per ping\n", "10,000 pings: decode, answer, encode", Median(ping_ms),
              Median(ping_ms) * 1000 / kPings);
  std::printf("  %-46s %7.2f ms  %.0f MiB/s\n", fmt::format("write_file line of {:.2f} MiB: bind, record", mib).c_str(),
              Median(write_ms), mib / (Median(write_ms) / 1000));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
