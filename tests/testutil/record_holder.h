// A helper process for tests of agent records: it holds the record lock
// (fcntl) of a file, taken on the file as it is, under a command name of the
// test's choosing (a copy of sleep(1) by that name, at most 60 s), which
// keeps the lock across its exec, as a running agent started by any name
// holds its agent.pid. The destructor kills and reaps it. Test support only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/spawn.h"
#include "testutil/temp_dir.h"

namespace kelvor::testutil {

// Holds the lock of `path`, which must exist, as `name` (a copy of sleep in
// `dir`); locked() tells whether it got the lock.
class RecordHolder {
 public:
  RecordHolder(const TempDir& dir, const std::string& path, const std::string& name) {
    const std::string exe = dir.Sub(name);
    if (!std::filesystem::exists(exe)) {
      std::filesystem::copy_file(base::LookPath("sleep", ::getenv("PATH")).value(), exe);
      std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    }
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const char* argv[] = {exe.c_str(), "60", nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {                                // only async-signal-safe calls from here on
      const int fd = ::open(path.c_str(), O_RDWR);  // kept open across the exec: so is the lock
      struct flock lk {};
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;
      if (fd < 0 || ::fcntl(fd, F_SETLK, &lk) != 0) ::_exit(111);
      const char c = 1;
      if (::write(ready[1], &c, 1) != 1) ::_exit(112);
      ::execv(exe.c_str(), const_cast<char**>(argv));
      ::_exit(113);
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    locked_ = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    // Once it carries its name it has made its exec.
    for (int i = 0; i < 1000 && locked_ && Comm() != name.substr(0, 15); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~RecordHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  RecordHolder(const RecordHolder&) = delete;
  RecordHolder& operator=(const RecordHolder&) = delete;

  pid_t pid() const { return pid_; }
  bool locked() const { return locked_; }
  // Whether it ended within `limit` (it is reaped then).
  bool Ended(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::string Comm() const {
    std::string comm = TempDir::ReadAll("/proc/" + std::to_string(pid_) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
  }
  pid_t pid_ = -1;
  bool locked_ = false;
};

}  // namespace kelvor::testutil
