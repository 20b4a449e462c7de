// Times the background search's content walk over a large real tree against
// ripgrep run as closely matched as it allows: line numbers, no memory maps,
// the same number of threads, hidden and ignored entries included by both.
// rg's own start-up is not charged to it: the median of the same spawn on an
// empty directory, measured in the same run, is subtracted from each of its
// runs. Prints each side's median wall time over several runs and their
// ratio (the target is at most 1.5), and compares nothing when the two
// counts of result lines differ; it reports and never fails on speed.
//
// Usage: search_bench [tree] [runs]   (defaults: /usr/include, 5)
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/cpus.h"
#include "base/spawn.h"
#include "localtools/guard/config.h"
#include "localtools/read/search.h"

namespace {

using kelvor::base::Context;
namespace read = kelvor::localtools::read;
using Clock = std::chrono::steady_clock;

struct Pattern {
  std::string text;
  bool ignore_case;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One ripgrep run; its output is read and counted here, as the search keeps
// its own result lines in memory. Returns the line count, or -1.
long RunRipgrep(const std::string& tree, const Pattern& p, int threads) {
  kelvor::base::SpawnOptions o;
  o.argv = {"rg", "-n", "--no-mmap", "-j", std::to_string(threads), "--hidden", "--no-ignore", "--no-config"};
  if (p.ignore_case) o.argv.push_back("-i");
  o.argv.insert(o.argv.end(), {"-e", p.text, tree});
  o.stderr_mode = kelvor::base::StdioMode::kNull;
  auto proc = kelvor::base::Process::Spawn(o);
  if (!proc.ok()) return -1;
  long lines = 0;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read((*proc)->stdout_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines += std::count(buf, buf + n, '\n');
  }
  kelvor::base::ExitStatus st = (*proc)->Wait();
  return st.code == 0 || st.code == 1 ? lines : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tree = argc > 1 ? argv[1] : "/usr/include";
  int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  int threads = std::clamp(kelvor::base::UsableCPUs(), 1, 8);
  if (access(tree.c_str(), R_OK) != 0) {
    fmt::print(stderr, "search_bench: cannot read {}\n", tree);
    return 2;
  }
  char tmpl[] = "/tmp/kelvor-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 2;
  auto config = kelvor::localtools::guard::NewConfigManager(tmpl);
  if (!config.ok()) {
    fmt::print(stderr, "search_bench: {}\n", config.error().text());
    return 2;
  }

  const std::vector<Pattern> patterns = {
      {"EXPORT", false},
      {"static\\s+inline\\s+\\w+", false},
      {"define\\s+\\w+_MAX\\b", false},
      {"deprecated", true},
  };
  const std::string empty = std::string(tmpl) + "/empty";
  std::filesystem::create_directory(empty);
  std::vector<double> startups;
  for (int i = 0; i < 21; ++i) {
    auto t0 = Clock::now();
    (void)RunRipgrep(empty, patterns[0], threads);  // only its time counts; a missing rg shows below
    startups.push_back(Seconds(Clock::now() - t0));
  }
  const double startup = Median(startups);

  fmt::print("\ncontent search over {} with {} threads, median of {} runs\n", tree, threads, runs);
  fmt::print("rg's start-up ({:.1f} ms, the median of rg on an empty directory) is subtracted from its times\n",
             startup * 1000);
  fmt::print("{:<28} {:>9} {:>9} {:>10} {:>10} {:>7}\n", "pattern", "lines", "rg lines", "search s", "rg s", "ratio");
  bool rg_ok = true;
  for (const Pattern& p : patterns) {
    read::SearchOptions o;
    o.Path = tree;
    o.Pattern = p.text;
    o.SearchType = "content";
    o.IgnoreCase = p.ignore_case;
    o.IncludeHidden = true;
    o.IncludeIgnored = true;
    o.MaxResults = int64_t{1} << 50;
    o.TimeoutMS = 600000;
    std::vector<double> ours, theirs;
    size_t lines = 0;
    long rg_lines = 0;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      read::SearchRun run = read::RunSearchSync(**config, Context::Background(), o, read::SearchTuning{threads, true});
      ours.push_back(Seconds(Clock::now() - t0));
      lines = run.results.size();
      t0 = Clock::now();
      rg_lines = RunRipgrep(tree, p, threads);
      theirs.push_back(std::max(Seconds(Clock::now() - t0) - startup, 1e-6));
      if (rg_lines < 0) rg_ok = false;
    }
    double a = Median(ours), b = Median(theirs);
    std::string label = (p.ignore_case ? "(i) " : "") + p.text;
    if (rg_lines < 0) {
      fmt::print("{:<28} {:>9} {:>9} {:>10.3f} {:>10} {:>7}\n", label, lines, "-", a, "-", "-");
    } else if (static_cast<long>(lines) != rg_lines) {
      fmt::print("{:<28} {:>9} {:>9} {:>10.3f} {:>10.3f} {:>7}  counts differ: not compared\n", label, lines, rg_lines,
                 a, b, "-");
    } else {
      fmt::print("{:<28} {:>9} {:>9} {:>10.3f} {:>10.3f} {:>7.2f}\n", label, lines, rg_lines, a, b, a / b);
    }
  }
  if (!rg_ok) fmt::print("ripgrep (rg) did not run; install it to compare\n");
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
