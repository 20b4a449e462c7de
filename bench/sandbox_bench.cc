// Times the path sandbox's checks per call, in process: CheckReadPath (the
// check of read_file) and ValidatePath (that of the other path tools) of a
// file under an allowed directory whose path holds no link, under one reached
// through a link, and under the second of two allowed directories; and
// DefaultWorkingDir for each. The reference is the same call with no allowed
// directories (the path is resolved and nothing is compared), so a figure
// over it is the admission's own cost. Rounds interleave the rows; prints the
// median nanoseconds per call. It reports and never fails on speed.
//
// Usage: sandbox_bench [calls] [rounds]   (defaults: 100000, 7)
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "localtools/guard/config.h"

namespace {

namespace guard = kelvor::localtools::guard;
using Clock = std::chrono::steady_clock;

struct Row {
  std::string name;
  std::vector<std::string> allowed;
  std::vector<double> check, validate, cwd;
};

template <class F>
double NsPerCall(long calls, F&& f) {
  const auto start = Clock::now();
  for (long i = 0; i < calls; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(calls);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (calls < 1 || rounds < 1) return 2;
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvor-sandbox-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string root = std::filesystem::canonical(tmpl).string();
  std::filesystem::create_directories(root + "/work/project/src");
  std::filesystem::create_directories(root + "/other");
  std::filesystem::create_directories(root + "/cfg");
  const std::string file = root + "/work/project/src/main.cc";
  std::ofstream(file) << "int main() {}\n";
  std::filesystem::create_directory_symlink("work/project", root + "/plink");

  auto m = guard::NewConfigManager(root + "/cfg");
  if (!m.ok()) return 1;
  std::vector<Row> rows = {
      {"no allowed directories", {}, {}, {}, {}},
      {"root without links", {root + "/work/project"}, {}, {}, {}},
      {"root behind a link", {root + "/plink"}, {}, {}, {}},
      {"second of two roots", {root + "/other", root + "/work/project"}, {}, {}, {}},
  };
  int status = 0;
  for (int r = 0; r < rounds && status == 0; ++r) {
    for (Row& row : rows) {
      if (!(*m)->SetValue("allowedDirectories", row.allowed).ok() || !(*m)->CheckReadPath(file).ok()) {
        status = 1;
        break;
      }
      row.check.push_back(NsPerCall(calls, [&] { (void)(*m)->CheckReadPath(file); }));
      row.validate.push_back(NsPerCall(calls, [&] { (void)(*m)->ValidatePath(file); }));
      row.cwd.push_back(NsPerCall(calls, [&] { (void)(*m)->DefaultWorkingDir(); }));
    }
  }
  if (status == 0) {
    double load[3] = {};
    const int got = ::getloadavg(load, 3);
    fmt::print("{} calls x {} rounds, median ns per call; load average {:.2f}\n", calls, rounds,
               got > 0 ? load[0] : 0.0);
    fmt::print("{:<24}{:>15}{:>14}{:>19}\n", "", "CheckReadPath", "ValidatePath", "DefaultWorkingDir");
    for (const Row& row : rows) {
      fmt::print("{:<24}{:>15.0f}{:>14.0f}{:>19.0f}\n", row.name, Median(row.check), Median(row.validate),
                 Median(row.cwd));
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status;
}
