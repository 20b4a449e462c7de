// Test support for the Node child of tests/supervisor/fixtures/child.mjs:
// its command line, a reader of the log it keeps of every line it receives,
// and checks that a process is gone. Every wait is bounded.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/procfs.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"

namespace kelvor::testutil {

using namespace std::chrono_literals;

// Bound of every wait for something that should happen.
inline constexpr auto kChildWait = std::chrono::seconds(20);

inline std::string ChildScript() { return std::string(KELVOR_TEST_SRC_DIR) + "/supervisor/fixtures/child.mjs"; }

// The arguments after "node" that start the child with `flags`.
inline std::vector<std::string> ChildArgs(std::vector<std::string> flags) {
  std::vector<std::string> args{ChildScript()};
  args.insert(args.end(), flags.begin(), flags.end());
  return args;
}

// WaitUntil with the child's wait as its default bound.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = kChildWait) {
  return WaitUntil(done, timeout);
}

// The lines of a text file, one entry each.
inline std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the child logged: every line it received, parsed, and its events.
class ChildLog {
 public:
  explicit ChildLog(const TempDir& dir, const std::string& name = "child.log") : path_(dir.Sub(name)) {}
  const std::string& path() const { return path_; }

  std::vector<base::json::Value> Messages() const {
    std::vector<base::json::Value> out;
    for (const std::string& line : FileLines(path_)) {
      auto v = base::json::Parse(line);
      if (v.ok()) out.push_back(*v);
    }
    return out;
  }
  // Messages whose "method" (or "event") is `name`.
  std::vector<base::json::Value> With(const std::string& name) const {
    std::vector<base::json::Value> out;
    for (const base::json::Value& m : Messages()) {
      const base::json::Value* k = m.Find("method");
      if (k == nullptr) k = m.Find("event");
      if (k != nullptr && k->is_string() && k->as_string() == name) out.push_back(m);
    }
    return out;
  }
  // Waits until at least `count` messages named `name` have arrived.
  std::vector<base::json::Value> WaitFor(const std::string& name, size_t count = 1) const {
    std::vector<base::json::Value> got;
    Eventually([&] {
      got = With(name);
      return got.size() >= count;
    });
    return got;
  }

 private:
  std::string path_;
};

// True when no process `pid` runs any more (gone, or a zombie nobody reaped).
inline bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A process that vanishes while /proc is read is gone too.
  auto stat = base::ReadProcStat(pid);
  return !stat.ok() || stat->state == 'Z' || stat->state == 'X';
}

}  // namespace kelvor::testutil
