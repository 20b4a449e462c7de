// Shared pieces of the command and process tests: a temporary directory
// with a configuration manager on it, and a look into /proc for the
// processes a test started, so each test can prove that none survives.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/context.h"
#include "localtools/guard/config.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"

namespace kelvor::localtools::exec::fixtures {

// A /proc file read with plain system calls: the process may vanish while
// it is read, which streams report by throwing.
inline bool ReadProcFile(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

// The live (not zombie) processes whose command line holds `marker`.
inline std::vector<pid_t> PidsWithMarker(const std::string& marker) {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == getpid()) continue;
    std::string dir = std::string("/proc/") + e->d_name;
    std::string cmdline, line;
    if (!ReadProcFile(dir + "/cmdline", &cmdline) || cmdline.find(marker) == std::string::npos) continue;
    if (!ReadProcFile(dir + "/stat", &line)) continue;
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return pids;
}

// Waits up to `limit` for every process with `marker` to be gone.
inline bool NoneLeft(const std::string& marker, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return testutil::WaitUntil([&] { return PidsWithMarker(marker).empty(); }, limit, std::chrono::milliseconds(20));
}

// A sleep duration text unique to this test run, so that a test finds its
// own processes by their command line: "100.<random digits>".
inline std::string UniqueSleep(int seconds = 100) {
  std::random_device rd;
  std::ostringstream s;
  s << seconds << "." << (rd() % 900000 + 100000) << (rd() % 900000 + 100000);
  return s.str();
}

// A fixture with a configuration directory; it kills whatever process
// carries one of its markers when the test ends.
class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cm = guard::NewConfigManager(dir_.Sub("config"));
    ASSERT_TRUE(cm.ok()) << cm.error().text();
    config_ = std::move(cm).value();
  }
  void TearDown() override {
    for (const std::string& m : markers_) {
      for (pid_t p : PidsWithMarker(m)) kill(p, SIGKILL);
      EXPECT_TRUE(NoneLeft(m)) << "processes with marker " << m << " survived";
    }
  }
  // A new marker that TearDown cleans up after.
  std::string Marker(int seconds = 100) {
    markers_.push_back(UniqueSleep(seconds));
    return markers_.back();
  }

  testutil::TempDir dir_;
  std::unique_ptr<guard::ConfigManager> config_;
  std::vector<std::string> markers_;
};

}  // namespace kelvor::localtools::exec::fixtures
