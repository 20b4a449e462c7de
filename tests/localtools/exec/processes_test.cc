/*
 * Tests the process tools at three levels. filterProcessOutput is checked as pure text: it keeps
 * the header rows (one on Linux, three on Windows, whose CRLFs become LF), drops blank lines, and
 * drops bracketed kernel threads unless asked for. It also applies a trimmed, case-insensitive
 * filter and adds a note when matches exceed the limit. ListProcessesEx and KillProcess then run
 * against real sleep children that ProcessToolsTest starts with unique marker arguments. This lets
 * listings be matched to those children and lets TearDown prove that none outlives the test.
 */
#include "localtools/exec/processes.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/spawn.h"
#include "exec_fixture.h"

namespace kelvor::localtools::exec {
namespace {

const char kHeader[] = "  PID  PPID USER     %CPU %MEM COMMAND";

// Builds a Linux-style listing of n rows after kHeader. The {:5} field right-aligns each id, so
// row 0 reads " 1000 1 user 0.0 0.1 /usr/bin/word --n 0".
std::string Rows(int n, const std::string& word) {
  std::string out = std::string(kHeader) + "\n";
  for (int i = 0; i < n; i++) out += fmt::format("{:5} 1 user 0.0 0.1 /usr/bin/{} --n {}\n", 1000 + i, word, i);
  return out;
}

TEST(FilterProcessOutputTest, Table) {
  struct Case {
    std::string name;
    std::string output;
    std::string platform;
    std::string filter;
    int64_t limit;
    bool kernel;
    std::string want;
  };
  const std::string kthread = "    3     2 root      0.0  0.0 [kworker/0:0]";
  const std::string kthreadd = "    2     0 root      0.0  0.0 [kthreadd]";
  const std::string user = "  100     1 me        0.0  0.1 /usr/bin/Editor --file x";
  const std::string win = "\r\nImage Name   PID\r\n============ ===\r\nsvchost.exe  4\r\nEditor.exe   8\r\n";
  const Case cases[] = {
      {"header only", std::string(kHeader) + "\n", "linux", "", 80, false, kHeader},
      {"kernel threads dropped", std::string(kHeader) + "\n" + kthreadd + "\n" + kthread + "\n" + user + "\n", "linux",
       "", 80, false, std::string(kHeader) + "\n" + user},
      {"kernel threads kept", std::string(kHeader) + "\n" + kthreadd + "\n" + kthread + "\n", "linux", "", 80, true,
       std::string(kHeader) + "\n" + kthreadd + "\n" + kthread},
      {"blank lines neither shown nor counted", std::string(kHeader) + "\n\n   \n" + user + "\n\n", "linux", "", 1,
       false, std::string(kHeader) + "\n" + user},
      {"filter ignores case and blanks", std::string(kHeader) + "\n" + user + "\n" + kthread + "\n", "linux",
       "  EDITOR ", 80, true, std::string(kHeader) + "\n" + user},
      {"no match leaves the header alone", std::string(kHeader) + "\n" + user + "\n", "linux", "nothing", 80, false,
       kHeader},
      {"windows header of three rows", win, "windows", "editor", 80, false,
       "\nImage Name   PID\n============ ===\nEditor.exe   8"},
      {"limit cut", Rows(3, "w"), "linux", "", 2, false,
       std::string(kHeader) + "\n 1000 1 user 0.0 0.1 /usr/bin/w --n 0\n 1001 1 user 0.0 0.1 /usr/bin/w --n 1\n"
                              "[Showing 2 of 3 matching processes; pass filter or increase limit]"},
      {"empty output", "", "linux", "", 80, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filterProcessOutput(c.output, c.platform, c.filter, c.limit, c.kernel), c.want) << c.name;
  }
}

TEST(FilterProcessOutputTest, HundredTwentyMatchesShowEightyAndTheCount) {
  std::string text = filterProcessOutput(Rows(120, "worker"), "linux", "worker", 80, false);
  // There are 81 newlines: one after the header and one after each of the 80 shown rows. The count
  // note closes the text without a newline.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 81);
  EXPECT_NE(text.find("--n 79\n[Showing 80 of 120 matching processes; pass filter or increase limit]"),
            std::string::npos);
  // Row numbers start at 0, so --n 79 is the last row shown and --n 80 must be cut.
  EXPECT_EQ(text.find("--n 80"), std::string::npos);
}

// Keeps each started child's Process handle, so a test can wait on it and learn how it ended.
class ProcessToolsTest : public fixtures::ExecTest {
 protected:
  // Starts `sleep marker` as our own child; TearDown kills it if still there.
  pid_t StartSleep(const std::string& marker) {
    base::SpawnOptions o;
    o.argv = {"sleep", marker};
    o.stdout_mode = base::StdioMode::kNull;
    o.stderr_mode = base::StdioMode::kNull;
    auto p = base::Process::Spawn(o);
    EXPECT_TRUE(p.ok()) << p.error().text();
    if (!p.ok()) return -1;
    children_.push_back(std::move(p).value());
    return children_.back()->pid();
  }
  // Children are killed and reaped first. They are gone before the base TearDown kills and checks
  // anything that still carries a marker.
  void TearDown() override {
    for (auto& c : children_) {
      (void)c->Signal(SIGKILL);
      c->Wait();
    }
    ExecTest::TearDown();
  }
  std::vector<std::unique_ptr<base::Process>> children_;
};

TEST_F(ProcessToolsTest, ListingFiltersByKeywordAndLimit) {
  const std::string m = Marker();
  pid_t a = StartSleep(m);
  pid_t b = StartSleep(m);
  ListProcessesOptions o;
  o.Filter = m;
  // The marker is the sleep's argument and unique to this run, so only the two children match the
  // filter.
  auto r = ListProcessesEx(base::Context::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::string text = r->Content[0].Text;
  EXPECT_EQ(text.rfind("  PID  PPID USER", 0), 0u) << text;
  // Searches for each id followed by a space, since the listing separates its columns with spaces.
  EXPECT_NE(text.find(fmt::format("{} ", a)), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("{} ", b)), std::string::npos) << text;
  o.Limit = 1;
  r = ListProcessesEx(base::Context::Background(), o);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->Content[0].Text.find("[Showing 1 of 2 matching processes; pass filter or increase limit]"),
            std::string::npos)
      << r->Content[0].Text;
  // Kernel threads only with the flag.
  o = ListProcessesOptions{};
  o.Filter = "kthreadd";
  r = ListProcessesEx(base::Context::Background(), o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Content[0].Text.find("[kthreadd]"), std::string::npos);
  o.IncludeKernel = true;
  r = ListProcessesEx(base::Context::Background(), o);
  EXPECT_NE(r->Content[0].Text.find("[kthreadd]"), std::string::npos) << r->Content[0].Text;
}

TEST_F(ProcessToolsTest, KillRefusesIdsOutsideTheirRangeBeforeNarrowing) {
  struct Case {
    int64_t pid;
    std::string want;
  };
  const Case cases[] = {
      {1, "refusing to kill protected PID 1"},
      {0, "refusing to kill protected PID 0"},
      {-5, "refusing to kill protected PID -5"},
      {-1, "refusing to kill protected PID -1"},
      // These would become kill(-1) and kill(1) if narrowed to 32 bits first.
      {4294967295, "refusing to kill invalid PID 4294967295"},
      {4294967297, "refusing to kill invalid PID 4294967297"},
      {2147483648, "refusing to kill invalid PID 2147483648"},
  };
  // Ids of 1 or less are reported as protected, and ids beyond the 32-bit range as invalid. None
  // of them reaches a real kill; 2147483648 would wrap to the most negative 32-bit value.
  for (const Case& c : cases) {
    auto r = KillProcess(c.pid);
    ASSERT_FALSE(r.ok()) << c.pid;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST_F(ProcessToolsTest, KillRefusesTheServersOwnProcessAndThreads) {
  // A thread's id names its whole process to kill(2), so it is refused too.
  std::promise<pid_t> tid;
  std::promise<void> release;
  std::thread other([&] {
    tid.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
    release.get_future().wait();
  });
  const pid_t other_tid = tid.get_future().get();
  for (int64_t pid : {static_cast<int64_t>(getpid()), static_cast<int64_t>(other_tid)}) {
    auto r = KillProcess(pid);
    ASSERT_FALSE(r.ok()) << pid;
    EXPECT_EQ(r.error().text(), fmt::format("refusing to kill protected PID {}", pid));
  }
  // This must come before join: the thread waits on release, so join would otherwise never return.
  release.set_value();
  other.join();
}

TEST_F(ProcessToolsTest, KillEndsOneProcess) {
  const std::string m = Marker();
  pid_t pid = StartSleep(m);
  auto r = KillProcess(pid);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Content[0].Text, fmt::format("Successfully killed process {}", pid));
  // Wait reaps the child, and its status shows it died by SIGKILL rather than by finishing its
  // sleep.
  base::ExitStatus st = children_.back()->Wait();
  EXPECT_EQ(st.signal, SIGKILL);
  // Now reaped: the id names no process.
  r = KillProcess(pid);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), fmt::format("kill PID {}: os: process already finished", pid));
}

}  // namespace
}  // namespace kelvor::localtools::exec
