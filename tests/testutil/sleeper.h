// A helper process for tests of process bookkeeping: it sleeps (at most
// 60 s) until it is killed, under a command name of the test's choosing (a
// copy of sleep(1) by that name), so that it passes, or fails, a check of
// what a PID names. The destructor kills and reaps it. Test support only.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/spawn.h"
#include "testutil/temp_dir.h"

namespace kelvor::testutil {

class Sleeper {
 public:
  // Named `name` (a copy of sleep in `dir`) when given, else plain sleep;
  // with `ignore_sigterm` only SIGKILL and the like end it.
  explicit Sleeper(const TempDir& dir, const std::string& name = "", bool ignore_sigterm = false) {
    std::string exe = "sleep";
    if (!name.empty()) {
      exe = dir.Sub(name);
      if (!std::filesystem::exists(exe)) {
        std::filesystem::copy_file(base::LookPath("sleep", ::getenv("PATH")).value(), exe);
        std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
      }
    }
    base::SpawnOptions so;
    so.argv = {exe, "60"};
    // An ignored signal stays ignored across exec.
    if (ignore_sigterm) so.argv = {"/bin/sh", "-c", "trap '' TERM; exec \"$0\" 60", exe};
    so.stdout_mode = base::StdioMode::kNull;
    so.stderr_mode = base::StdioMode::kNull;
    proc_ = base::Process::Spawn(so).value();
  }
  ~Sleeper() {
    (void)proc_->Signal(SIGKILL);
    proc_->Wait();
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  pid_t pid() const { return proc_->pid(); }

  // Whether the process ended within `limit` (it is reaped then).
  bool Ended(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!proc_->TryWait().has_value()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::unique_ptr<base::Process> proc_;
};

}  // namespace kelvor::testutil
