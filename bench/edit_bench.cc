// Times edit_block's failure report and measures the peak memory of an edit.
//
// The report: an edit whose quote cannot be placed, so that the call ends in
// the closest-line report, on quotes of 16,000 lines (64 KB and more) against
// files of as many lines: equal lines, distinct lines the file holds, and
// distinct lines it does not hold; each a median of several runs of the whole
// operation (read, match, report), in process.
//
// Peak memory: each edit of a 64 MiB file (one line replaced, LF and CRLF
// files; and a failed edit with its report) runs in a child process of its
// own, which reports its peak resident size (VmHWM) at its end; a child that
// does nothing gives the process's own floor. The figure to watch is the peak
// over the file's size. It reports and never fails on speed or size.
//
// Usage: edit_bench [runs]   (default 5)
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/spawn.h"
#include "localtools/edit/checkpoint.h"
#include "localtools/edit/edit.h"
#include "localtools/edit/edit_env.h"
#include "localtools/guard/config.h"

namespace {

namespace edit = kelvor::localtools::edit;
namespace guard = kelvor::localtools::guard;
using Clock = std::chrono::steady_clock;

constexpr size_t kBigFile = 64u << 20;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// The engine parts an edit works on, with `dir` as the only allowed directory.
struct Engine {
  std::unique_ptr<guard::ConfigManager> config;
  edit::CheckpointStore store;
  edit::pathLocker locks;

  static std::unique_ptr<Engine> Make(const std::string& dir) {
    auto e = std::make_unique<Engine>();
    auto config = guard::NewConfigManager(dir + "/conf");
    if (!config.ok()) return nullptr;
    e->config = std::move(config).value();
    if (!e->config->SetValue("allowedDirectories", std::vector<std::string>{dir + "/work"}).ok()) return nullptr;
    return e;
  }
  edit::EditEnv env() { return edit::EditEnv{*config, store, locks}; }
};

// One edit_block call; true when it did what was expected of it.
bool RunEdit(Engine& e, const std::string& path, const std::string& old_text, const std::string& new_text,
             bool should_fail, size_t* answer_bytes = nullptr) {
  edit::EditBlockOptions opts;
  opts.FilePath = path;
  opts.OldString = old_text;
  opts.NewString = new_text;
  auto r = edit::EditBlockEx(e.env(), opts);
  if (answer_bytes != nullptr) *answer_bytes = r.ok() ? 0 : r.error().text().size();
  return r.ok() != should_fail;
}

struct ReportCase {
  std::string name;
  std::string file;
  std::string quote;
};

std::vector<ReportCase> ReportCases() {
  constexpr int kLines = 16000;
  std::vector<ReportCase> out;
  std::string equal_file, equal_quote;
  for (int i = 0; i < kLines; ++i) equal_file += "abc\n";
  equal_quote = equal_file + "zzz\n";
  out.push_back({"16,000 equal lines", equal_file, equal_quote});

  std::string distinct_file, reversed, absent;
  for (int i = 0; i < kLines; ++i) distinct_file += fmt::format("    total_{} += weight * {};\n", i, i % 97);
  for (int i = kLines; i-- > 0;) reversed += fmt::format("    total_{} += weight * {};\n", i, i % 97);
  for (int i = 0; i < kLines; ++i) absent += fmt::format("other_name_{} = {} * factor_{}\n", i, i % 89, i);
  out.push_back({"16,000 distinct lines, held", distinct_file, reversed});
  out.push_back({"16,000 distinct lines, absent", distinct_file, absent});

  std::string small_file, small_absent;
  for (int i = 0; i < 4000; ++i) small_file += fmt::format("item_{:05d} = {};\n", i, i % 10);
  for (int i = 0; i < 4000; ++i) small_absent += fmt::format("elem_{:05d}: {},\n", i, i % 10);
  out.push_back({"4,000 distinct lines, absent", small_file, small_absent});
  return out;
}

void BenchReports(const std::string& dir, int runs) {
  auto engine = Engine::Make(dir);
  if (!engine) {
    std::fprintf(stderr, "edit_bench: cannot set up the engine\n");
    std::exit(2);
  }
  std::printf("edit_block failure report (median of %d, whole call in process)\n", runs);
  std::printf("  %-32s %10s %10s %12s %10s\n", "case", "file", "quote", "report", "time");
  for (const auto& c : ReportCases()) {
    const std::string path = dir + "/work/report.txt";
    WriteFile(path, c.file);
    std::vector<double> ms;
    size_t report = 0;
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      if (!RunEdit(*engine, path, c.quote, "x", true, &report)) {
        std::printf("  %-32s the edit did not fail as it should\n", c.name.c_str());
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    if (ms.empty()) continue;
    std::printf("  %-32s %8zu B %8zu B %10zu B %7.2f ms\n", c.name.c_str(), c.file.size(), c.quote.size(), report,
                Median(ms));
  }
}

// ---------------------------------------------------------------- peak memory

// The peak resident size of this process so far, in KiB (VmHWM: this
// process image only, not the parent it was started from).
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A child's work: an edit of the big file. Exit status 0 when it went as
// expected.
int ChildMain(const std::string& what, const std::string& dir) {
  auto report_peak = [](bool ok) {
    std::printf("%ld\n", PeakKiB());
    return ok ? 0 : 1;
  };
  if (what == "idle") return report_peak(true);
  auto engine = Engine::Make(dir);
  if (!engine) return 2;
  const std::string path = dir + "/work/" + (what == "crlf" ? "big_crlf.txt" : "big.txt");
  if (what == "lf" || what == "crlf")
    return report_peak(RunEdit(*engine, path, "line 00524288 of the file", "LINE", false));
  if (what == "report") {
    return report_peak(RunEdit(*engine, path, "line 00524288 of the file\nnot in the file", "x", true));
  }
  return 2;
}

// Runs this program as a child doing `what`; its peak resident size in KiB,
// or -1 when it failed.
long ChildPeakKiB(const char* self, const std::string& what, const std::string& dir) {
  kelvor::base::SpawnOptions o;
  o.argv = {self, "--child", what, dir};
  o.stderr_mode = kelvor::base::StdioMode::kInherit;
  auto proc = kelvor::base::Process::Spawn(o);
  if (!proc.ok()) return -1;
  std::string out;
  kelvor::base::ReadAppend((*proc)->stdout_fd(), &out, 4096);
  if (!(*proc)->Wait().success()) return -1;
  return std::atol(out.c_str());
}

// Lines of 64 bytes, numbered, to `size` bytes, with `eol` after each.
std::string BigText(size_t size, const std::string& eol) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; out.size() < size; ++i) {
    std::string line = fmt::format("line {:08d} of the file", i);
    line.resize(64 - eol.size(), '.');
    out += line;
    out += eol;
  }
  return out;
}

void BenchMemory(const char* self, const std::string& dir) {
  std::printf("\npeak memory of edit_block on a 64 MiB file (a child process per row)\n");
  const long floor_kib = ChildPeakKiB(self, "idle", dir);
  std::printf("  %-36s %8.1f MiB\n", "process floor (no edit)", floor_kib / 1024.0);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"lf", "one line replaced, LF file"},
      {"crlf", "one line replaced, CRLF file"},
      {"report", "edit not placed, with its report"},
  };
  for (const auto& [what, label] : rows) {
    // Each row edits the file as made, not as the row before left it.
    WriteFile(dir + "/work/big.txt", BigText(kBigFile, "\n"));
    WriteFile(dir + "/work/big_crlf.txt", BigText(kBigFile, "\r\n"));
    const long kib = ChildPeakKiB(self, what, dir);
    if (kib < 0) {
      std::printf("  %-36s failed\n", label.c_str());
      continue;
    }
    std::printf("  %-36s %8.1f MiB  (%.2fx the file)\n", label.c_str(), kib / 1024.0,
                static_cast<double>(kib) * 1024.0 / static_cast<double>(kBigFile));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return ChildMain(argv[2], argv[3]);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  char tmpl[] = "/tmp/kelvor-edit-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 2;
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/work");
  BenchReports(dir, runs);
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    BenchMemory(self, dir);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
