/*
 * Checks CommandRegistry through real ExecCommand runs. While each run blocks on its own thread,
 * the registry holds one entry per running command. CloseAll kills every tree, makes each blocked
 * call return exit code -1 and leaves the registry empty. After CloseAll, the registry refuses new
 * launches before they spawn. A run that finishes normally is removed from the registry by the
 * time ExecCommand returns.
 */
#include "localtools/exec/command_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "exec_fixture.h"
#include "localtools/exec/exec_command.h"
#include "testutil/result_text.h"
#include "testutil/wait.h"

namespace kelvor::localtools::exec {
namespace {

using std::chrono::milliseconds;

class CommandRegistryTest : public fixtures::ExecTest {
 protected:
  // Builds options for a shell-string command; the argv form is set field by field where it is
  // needed.
  static ExecCommandOptions Cmd(std::string command) {
    ExecCommandOptions o;
    o.Command = std::move(command);
    return o;
  }
  CommandRegistry commands_;
};

TEST_F(CommandRegistryTest, CloseAllKillsEveryRunningTreeAndRefusesLaterStarts) {
  const std::string m = Marker();
  ExecCommandOptions argv;
  // The argv form runs sleep directly, with no shell between it and the registry.
  argv.Argv = {"sleep", m};
  // Each form keeps a process that killing the shell alone would leave.
  const std::vector<ExecCommandOptions> forms = {
      Cmd("sleep " + m),
      Cmd("sleep " + m + " & wait"),
      Cmd("setsid sleep " + m + " & wait"),
      Cmd("trap '' TERM; sleep " + m + "; :"),
      argv,
  };
  // Each thread writes only its own slot, and the vector is never resized while they run. An empty
  // optional afterwards means that thread never returned a result.
  std::vector<std::optional<base::Result<mcp::CallToolResult>>> results(forms.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < forms.size(); i++) {
    // i is captured by value so each thread keeps its own index. Each call blocks until its
    // command ends, which here is only through CloseAll.
    runs.emplace_back([&, i] { results[i] = ExecCommand(base::Context::Background(), *config_, commands_, forms[i]); });
  }
  // The shells' command lines hold the marker too: count the sleeps.
  auto sleeps = [&] {
    size_t n = 0;
    for (pid_t p : fixtures::PidsWithMarker(m)) {
      std::string cmdline;
      if (fixtures::ReadProcFile("/proc/" + std::to_string(p) + "/cmdline", &cmdline) &&
          cmdline.rfind(std::string("sleep\0", 6), 0) == 0) {
        n++;
      }
    }
    return n;
  };
  // A command is registered just after its spawn returns, so its sleep may
  // run a moment before it is counted: wait for both.
  const bool all_running = testutil::WaitUntil(
      [&] { return sleeps() == forms.size() && commands_.size() == forms.size(); }, milliseconds(5000));
  EXPECT_TRUE(all_running) << sleeps() << " of " << forms.size() << " sleeps running";
  EXPECT_EQ(commands_.size(), forms.size());

  // All five forms are running and registered here; each must die, whatever it did to escape a
  // kill of its shell.
  commands_.CloseAll();
  EXPECT_TRUE(fixtures::NoneLeft(m, milliseconds(2000)));
  // The threads are joined only after CloseAll, because their calls return only once their
  // commands have ended.
  for (std::thread& t : runs) t.join();
  for (size_t i = 0; i < forms.size(); i++) {
    ASSERT_TRUE(results[i].has_value() && results[i]->ok()) << i;
    const mcp::CallToolResult& r = results[i]->value();
    // -1 is the exit code reported for a run ended by the registry rather than by its own exit.
    EXPECT_EQ(testutil::ResultText(r).rfind("Exit Code: -1 | ", 0), 0u) << i << ": " << testutil::ResultText(r);
  }
  EXPECT_EQ(commands_.size(), 0u) << "finished runs stay registered";

  const std::string ran = dir_.Sub("ran");
  // touch would create the file if the command were spawned, so its absence shows the refusal
  // comes before the launch.
  auto late = ExecCommand(base::Context::Background(), *config_, commands_, Cmd("touch " + ran));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "exec_command failed to launch: server is shutting down");
  EXPECT_FALSE(std::filesystem::exists(ran));
  commands_.CloseAll();  // again: nothing left to do
}

TEST_F(CommandRegistryTest, AFinishedRunIsNoLongerRegistered) {
  // true exits at once; ExecCommand returns only after the run ends, by which time the entry is
  // gone.
  auto r = ExecCommand(base::Context::Background(), *config_, commands_, Cmd("true"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(commands_.size(), 0u);
}

}  // namespace
}  // namespace kelvor::localtools::exec
