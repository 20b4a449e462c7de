// Runs a piece of a test as another user: a forked child drops to the given
// uid and gid (no supplementary groups), runs the function and hands its
// text back through a pipe. Only root can do that; AsUser::Run says why not
// otherwise, for a GTEST_SKIP. The wait for the child is bounded; a child
// still running then is killed.
#pragma once

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace kelvor::testutil {

struct AsUserOutcome {
  std::string skip;     // why it could not run; empty when it ran
  std::string out;      // what the function returned
  bool exited = false;  // the child ended by itself, its text complete
};

// The uid and gid of `nobody`, when the system has that user.
inline std::optional<std::pair<uid_t, gid_t>> NobodyIds() {
  struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return std::nullopt;
  return std::make_pair(pw->pw_uid, pw->pw_gid);
}

// A uid, at or above `from`, that has no passwd entry (no home directory).
inline uid_t UnmappedUid(uid_t from = 54321) {
  uid_t uid = from;
  while (::getpwuid(uid) != nullptr) ++uid;
  return uid;
}

inline AsUserOutcome RunAsUser(uid_t uid, gid_t gid, const std::function<std::string()>& fn,
                               std::chrono::seconds limit = std::chrono::seconds(60)) {
  AsUserOutcome outcome;
  if (::geteuid() != 0) {
    outcome.skip = "needs root to run a part of the test as another user";
    return outcome;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    outcome.skip = std::string("pipe: ") + std::strerror(errno);
    return outcome;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    outcome.skip = std::string("fork: ") + std::strerror(errno);
    return outcome;
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(3);
    }
    const std::string text = fn();
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(4);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  bool eof = false;
  while (!eof) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;  // the child let go of its end: it is ending
      break;
    }
    outcome.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (!eof) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) outcome.skip = "could not drop to the other user";
  return outcome;
}

}  // namespace kelvor::testutil
