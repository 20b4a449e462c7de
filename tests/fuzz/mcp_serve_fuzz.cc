// Request lines through the stdio serving loop, with a few of the real
// read-only tools registered on a sandbox of the target's own (the tools
// that could fetch URLs, run commands or change files are left out). Every
// "@W" in the input stands for the sandbox directory, so that seeds can name
// its files.
//
// For an input of one line the target knows what must come out, by reading
// the line apart from the server (the JSON syntax check, then the top level
// as Go's decoder binds it to the request record):
//   - a line that is not valid JSON, or whose jsonrpc or method is not a
//     string, is logged as malformed and gets no answer;
//   - a request with an id (not null) and a method other than the three
//     notifications gets exactly one answer line: valid JSON, "jsonrpc":"2.0",
//     its id echoed as the client sent it (compacted), a result or an error;
//   - so does a message without id (or with a null one) of version "2.0" or
//     none for ping, initialize, tools/list and tools/call, with id null;
//   - anything else gets no answer and no log line.
// An input of several lines only has to give well-formed answers, at most one
// per line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "fuzz_util.h"
#include "go_json.h"
#include "localtools/edit/json_check.h"
#include "localtools/engine.h"
#include "localtools/tools.h"
#include "mcp/server.h"
#include "mcp/stdio.h"

namespace {

namespace fs = std::filesystem;
namespace gojson = kelvor::fuzz::gojson;
using kelvor::fuzz::kTagRequestJSON;
using kelvor::fuzz::Show;

constexpr std::string_view kTag = "mcp-serve";
constexpr std::string_view kMalformed = "[mcp-stdio] ignoring malformed JSON line: ";

struct Fixture {
  std::string root;
  std::string work;  // the sandbox the tools may read
  std::shared_ptr<kelvor::mcp::Server> server;
  std::shared_ptr<kelvor::localtools::Engine> engine;
};

Fixture* fixture = nullptr;

void closeEngine() {
  if (fixture != nullptr) fixture->engine->Close();
}

void buildFixture() {
  const std::string tmpl = kelvor::fuzz::MakeTempDir("mcp");
  fixture = new Fixture;
  fixture->root = tmpl;
  fixture->work = tmpl + "/work";
  fs::create_directories(fixture->work + "/sub");
  fs::create_directories(tmpl + "/config");
  kelvor::fuzz::WriteFileOrAbort(fixture->work + "/a.go",
                                 "package a\n\n// Add adds.\nfunc Add(x, y int) int { return x + y }\n");
  kelvor::fuzz::WriteFileOrAbort(fixture->work + "/b.json", "{\"name\": \"b\", \"list\": [1, 2, 3]}\n");
  kelvor::fuzz::WriteFileOrAbort(fixture->work + "/c.txt", "one\ntwo\r\nthree\n");
  kelvor::fuzz::WriteFileOrAbort(fixture->work + "/sub/d.py", "def d():\n    return 1\n");
  kelvor::fuzz::WriteFileOrAbort(fixture->work + "/.gitignore", "*.log\n");
  kelvor::fuzz::WriteFileOrAbort(tmpl + "/config/config.json",
                                 "{\"allowedDirectories\": [\"" + fixture->work + "\"]}\n");

  auto engine = kelvor::localtools::NewEngine(tmpl + "/config");
  if (!engine.ok()) std::abort();
  fixture->engine = *engine;
  namespace lt = kelvor::localtools;
  fixture->server = kelvor::mcp::NewServer("kelvor", "fuzz", "fuzzing");
  lt::Engine& e = *fixture->engine;
  lt::RegisterCallObserver(e, *fixture->server);
  for (lt::ToolRegistration r : {lt::GetConfigTool(e), lt::GetRecentToolCallsTool(e), lt::GetUsageStatsTool(e),
                                 lt::ReadMultipleFilesTool(e), lt::ListDirectoryTool(e), lt::GetFileInfoTool(e),
                                 lt::ReadFileOutlineTool(e), lt::SearchSymbolsTool(e), lt::ListCheckpointsTool(e)}) {
    lt::Register(*fixture->server, std::move(r));
  }
  std::atexit(closeEngine);
}

// An anonymous file holding `content`, read from its start.
kelvor::base::UniqueFd memFile(std::string_view content) {
  kelvor::base::UniqueFd fd(::memfd_create("fuzz", MFD_CLOEXEC));
  if (fd.get() < 0) std::abort();
  if (!content.empty() && kelvor::base::WriteAll(fd.get(), content)) std::abort();
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

std::string readAll(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  std::string out;
  if (kelvor::base::ReadAppend(fd, &out, SIZE_MAX) != 0) std::abort();
  return out;
}

// What must come of one line.
struct Expectation {
  bool malformed = false;  // logged, no answer
  bool answered = false;   // one answer
  std::string id_raw;      // the id the answer echoes, as sent
};

bool isNotificationMethod(std::string_view m) {
  return m == "notifications/cancelled" || m == "notifications/initialized" || m == "notifications/roots/list_changed";
}

// The methods answered even without an id.
bool isAnsweredMethod(std::string_view m) {
  return m == "ping" || m == "initialize" || m == "tools/list" || m == "tools/call";
}

Expectation expect(std::string_view line) {
  Expectation e;
  if (line.empty()) return e;
  if (kelvor::localtools::edit::CheckJsonSyntax(line)) {
    e.malformed = true;
    return e;
  }
  std::vector<gojson::Member> members;
  if (!gojson::ObjectMembers(line, &members)) {
    // Only null binds to a record without an error.
    e.malformed = line != "null";
    return e;
  }
  std::string method, jsonrpc;
  bool has_id = false;
  for (const gojson::Member& m : members) {
    const bool is_string = !m.raw.empty() && m.raw[0] == '"';
    const bool is_null = m.raw == "null";
    for (std::string_view field : {"jsonrpc", "method"}) {
      if (!gojson::KeyMatches(m.key, field)) continue;
      if (!is_string && !is_null) e.malformed = true;
      if (is_string) (field == "method" ? method : jsonrpc) = gojson::DecodeString(m.raw);
    }
    if (gojson::KeyMatches(m.key, "id")) {
      has_id = true;
      e.id_raw = std::string(m.raw);
    }
  }
  if (e.malformed) return e;
  if (has_id && e.id_raw != "null") {
    e.answered = !isNotificationMethod(method);
    return e;
  }
  e.id_raw = "null";
  e.answered = (jsonrpc.empty() || jsonrpc == "2.0") && isAnsweredMethod(method);
  return e;
}

// The writer keeps every answer line UTF-8: a byte that is not UTF-8 in an
// echoed id comes back as the escape of U+FFFD.
std::string invalidAsReplacement(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const kelvor::base::utf8::Rune r = kelvor::base::utf8::Decode(text, i);
    if (r.valid) {
      out.append(text.substr(i, r.size));
    } else {
      out += "\\ufffd";
    }
    i += r.size;
  }
  return out;
}

// The problem with one answer line, or "" when it is well formed. `id_raw`
// is the id it must echo, or empty when any id will do.
std::string answerProblem(std::string_view answer, std::string_view id_raw) {
  if (auto err = kelvor::localtools::edit::CheckJsonSyntax(answer)) return "answer is not JSON: " + err->message;
  std::vector<gojson::Member> members;
  if (!gojson::ObjectMembers(answer, &members)) return "answer is not an object";
  std::string_view jsonrpc, id;
  int outcomes = 0;
  for (const gojson::Member& m : members) {
    if (m.key == "jsonrpc") jsonrpc = m.raw;
    if (m.key == "id") id = m.raw;
    if (m.key == "result" || m.key == "error") ++outcomes;
  }
  if (jsonrpc != "\"2.0\"") return "answer without \"jsonrpc\":\"2.0\"";
  if (outcomes != 1) return "answer without exactly one of result and error";
  if (id.empty()) return "answer without an id";
  if (!id_raw.empty() && id != gojson::Compact(id_raw, true) && id != gojson::Compact(id_raw, false) &&
      id != invalidAsReplacement(gojson::Compact(id_raw, true))) {
    return "id " + Show(id_raw) + " echoed as " + Show(id);
  }
  return "";
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t lf = s.find('\n');
    out.push_back(s.substr(0, lf));
    if (lf == std::string_view::npos) break;
    s.remove_prefix(lf + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  buildFixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = kelvor::fuzz::ReplaceAll(kelvor::fuzz::AsText(data, size), "@W", fixture->work);
  kelvor::base::UniqueFd in = memFile(input + "\n");
  kelvor::base::UniqueFd out = memFile("");
  std::mutex mu;
  std::string diagnostics;
  kelvor::mcp::StdioOptions opts;
  opts.diagnostics = [&](std::string_view text) {
    std::lock_guard lock(mu);
    diagnostics.append(text);
  };
  kelvor::base::Error err =
      kelvor::mcp::ServeStdio(kelvor::base::Context::Background(), fixture->server, in.get(), out.get(), opts);
  FUZZ_CHECK(err.ok() || input.size() + 1 > kelvor::mcp::kMaxLineBytes, kTag, "serving failed: " + err.text());
  const std::string answers = readAll(out.get());
  FUZZ_CHECK(answers.empty() || answers.back() == '\n', kTag, "an answer without its line feed");
  const std::vector<std::string_view> answer_lines = lines(answers);

  if (input.find('\n') != std::string::npos) {
    FUZZ_CHECK(answer_lines.size() <= lines(input).size(), kTag, "more answers than lines");
    for (std::string_view a : answer_lines) {
      const std::string problem = answerProblem(a, "");
      FUZZ_CHECK(problem.empty(), kTag, problem + ": " + Show(a));
    }
    return 0;
  }

  const std::string_view line = kelvor::base::TrimSpace(input);
  const Expectation want = expect(line);
  const bool logged = diagnostics.starts_with(kMalformed);
  FUZZ_CHECK(diagnostics.empty() || logged, kTag, "unexpected diagnostics: " + Show(diagnostics));
  if (want.malformed) {
    FUZZ_CHECK(answer_lines.empty(), kTagRequestJSON, "a malformed line was answered: " + Show(line));
    FUZZ_CHECK(logged, kTagRequestJSON, "a malformed line was not logged: " + Show(line));
    return 0;
  }
  FUZZ_CHECK(!logged, kTagRequestJSON,
             "a valid line was logged as malformed: " + Show(line) + ": " + Show(diagnostics));
  if (logged) return 0;
  if (!want.answered) {
    FUZZ_CHECK(answer_lines.empty(), kTag, "a notification was answered: " + Show(line));
    return 0;
  }
  FUZZ_CHECK(answer_lines.size() == 1, kTag,
             "a request with an id got " + std::to_string(answer_lines.size()) + " answers: " + Show(line));
  if (answer_lines.size() != 1) return 0;
  std::string problem = answerProblem(answer_lines[0], "");
  FUZZ_CHECK(problem.empty(), kTag, problem + ": " + Show(answer_lines[0]));
  problem = answerProblem(answer_lines[0], want.id_raw);
  FUZZ_CHECK(problem.empty(), kTagRequestJSON, problem + " for " + Show(line));
  return 0;
}
