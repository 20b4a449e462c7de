// Times the path sandbox's admission per call: CheckReadPath (read_file's
// check) and ValidatePath for a file under an allowed directory whose path
// holds no link, under one reached through a link, and under the second of
// two allowed directories. Prints the median nanoseconds per call over
// several runs; it reports and never fails on speed.
//
// Usage: sandbox_bench [calls] [runs]   (defaults: 200000, 5)
#include <fmt/format.h>
#include <unistd.h>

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

struct Case {
  std::string name;
  std::vector<std::string> allowed;
  std::string file;
};

template <class F>
double MedianNsPerCall(long calls, int runs, F&& f) {
  std::vector<double> per_call;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    for (long i = 0; i < calls; ++i) f();
    per_call.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                       static_cast<double>(calls));
  }
  std::sort(per_call.begin(), per_call.end());
  return per_call[per_call.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 200000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvor-sandbox-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string root = std::filesystem::canonical(tmpl).string();
  std::filesystem::create_directories(root + "/work/project/src");
  std::filesystem::create_directories(root + "/other");
  std::filesystem::create_directories(root + "/cfg");
  std::ofstream(root + "/work/project/src/main.cc") << "int main() {}\n";
  std::filesystem::create_directory_symlink("work/project", root + "/plink");

  auto m = guard::NewConfigManager(root + "/cfg");
  if (!m.ok()) return 1;
  const std::vector<Case> cases = {
      {"root without links", {root + "/work/project"}, root + "/work/project/src/main.cc"},
      {"root behind a link", {root + "/plink"}, root + "/work/project/src/main.cc"},
      {"second of two roots", {root + "/other", root + "/work/project"}, root + "/work/project/src/main.cc"},
  };
  fmt::print("{} calls x {} runs, median ns per call\n", calls, runs);
  for (const Case& c : cases) {
    if (!(*m)->SetValue("allowedDirectories", c.allowed).ok()) return 1;
    if (!(*m)->CheckReadPath(c.file).ok()) return 1;
    const double check = MedianNsPerCall(calls, runs, [&] { (void)(*m)->CheckReadPath(c.file); });
    const double validate = MedianNsPerCall(calls, runs, [&] { (void)(*m)->ValidatePath(c.file); });
    const double cwd = MedianNsPerCall(calls, runs, [&] { (void)(*m)->DefaultWorkingDir(); });
    fmt::print("{:<22} CheckReadPath {:>7.0f}  ValidatePath {:>7.0f}  DefaultWorkingDir {:>7.0f}\n", c.name, check,
               validate, cwd);
  }
  std::filesystem::remove_all(root);
  return 0;
}
