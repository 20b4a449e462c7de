// Runs the current test again, in a child process that has a network
// namespace of its own with only the loopback interface up, so that a test
// naming a non-loopback address cannot send a packet off the machine even if
// the block list were broken. Needs the right to unshare the network
// namespace (root, as here and in CI); without it the test is skipped.
//
// Use as the first statement of a test body:
//   KELVOR_TEST_IN_OWN_NETNS();
// The parent waits for the child (bounded), reports its outcome and returns;
// the child carries on with the body.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace kelvor::http::testing {

inline constexpr const char* kInNetnsEnv = "KELVOR_NET_TEST_IN_NETNS";

struct NetnsOutcome {
  enum Kind { kInside, kPassed, kFailed, kSkipped } kind = kInside;
  std::string output;
};

inline NetnsOutcome RunCurrentTestInOwnNetns() {
  const char* inside = std::getenv(kInNetnsEnv);
  if (inside != nullptr && std::string(inside) == "1") return {NetnsOutcome::kInside, ""};

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string exe = "/proc/self/exe";
  std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
  std::string marker = std::string(kInNetnsEnv) + "=1";
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; e++) envp.push_back(*e);
  envp.push_back(marker.data());
  envp.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {NetnsOutcome::kFailed, "pipe failed"};
  pid_t pid = fork();
  if (pid < 0) return {NetnsOutcome::kFailed, "fork failed"};
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (unshare(CLONE_NEWNET) != 0) {
      const char msg[] = "unshare(CLONE_NEWNET) is not permitted here";
      (void)!write(2, msg, sizeof msg - 1);
      _exit(77);
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, "lo", 3);
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) _exit(78);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(78);
    close(s);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timed_out) return {NetnsOutcome::kFailed, "the isolated test ran past 120 s:\n" + output};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // A filter that matched nothing would also exit 0.
    if (output.find("[  PASSED  ] 1 test") == std::string::npos) {
      return {NetnsOutcome::kFailed, "the isolated run did not run this test:\n" + output};
    }
    return {NetnsOutcome::kPassed, output};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return {NetnsOutcome::kSkipped, output};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 78) return {NetnsOutcome::kFailed, "bringing lo up failed"};
  return {NetnsOutcome::kFailed, "isolated test failed (status " + std::to_string(status) + "):\n" + output};
}

// Gives the loopback interface of the test's own namespace one more IPv4
// address (as the alias lo:1), to stand for a host off this machine.
inline void AddLoopbackAddress(const char* address) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo:1", IFNAMSIZ - 1);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, address, &sin->sin_addr), 1);
  ASSERT_EQ(::ioctl(s, SIOCSIFADDR, &ifr), 0) << std::strerror(errno);
  ::inet_pton(AF_INET, "255.255.255.255", &sin->sin_addr);
  ASSERT_EQ(::ioctl(s, SIOCSIFNETMASK, &ifr), 0) << std::strerror(errno);
  ::close(s);
}

}  // namespace kelvor::http::testing

#define KELVOR_TEST_IN_OWN_NETNS()                                                              \
  do {                                                                                          \
    auto kelvor_netns_ = ::kelvor::http::testing::RunCurrentTestInOwnNetns();                   \
    using KelvorNetnsKind_ = ::kelvor::http::testing::NetnsOutcome;                             \
    if (kelvor_netns_.kind == KelvorNetnsKind_::kSkipped) GTEST_SKIP() << kelvor_netns_.output; \
    if (kelvor_netns_.kind == KelvorNetnsKind_::kFailed) {                                      \
      ADD_FAILURE() << kelvor_netns_.output;                                                    \
      return;                                                                                   \
    }                                                                                           \
    if (kelvor_netns_.kind == KelvorNetnsKind_::kPassed) return;                                \
  } while (0)
