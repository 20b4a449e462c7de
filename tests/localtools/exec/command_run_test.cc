#include "localtools/exec/command_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "localtools/exec/exec_command.h"
#include "testutil/fast_clock.h"

namespace kelvor::localtools::exec {
namespace {

using Output = CommandRun::Output;
using State = CommandRun::State;

class CountingTarget final : public RunTarget {
 public:
  void KillTree() override { tree_kills++; }
  bool KillProcess() override {
    process_kills++;
    return true;
  }
  int tree_kills = 0;
  int process_kills = 0;
};

const char* Name(State s) {
  switch (s) {
    case State::kRunning:
      return "running";
    case State::kKilling:
      return "killing";
    case State::kGrace:
      return "grace";
    case State::kDone:
      return "done";
  }
  return "?";
}

// A run with no process behind it: its output is a pipe whose write end the
// test holds, its input a pipe whose read end the test holds.
class CommandRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(base::MakePipe(out_, O_NONBLOCK), 0);
    ASSERT_EQ(base::MakePipe(in_, O_NONBLOCK), 0);
  }
  CommandRun Make(std::string_view input = "") {
    RunStreams streams;
    streams.out = std::move(out_[0]);
    streams.in = std::move(in_[1]);
    return CommandRun(clock_, target_, std::move(streams), input, out_cap_, err_cap_);
  }

  testutil::FastClock clock_{1};
  CountingTarget target_;
  headTailBuffer out_cap_{4096};
  headTailBuffer err_cap_{4096};
  base::UniqueFd out_[2];
  base::UniqueFd in_[2];
};

TEST_F(CommandRunTest, EventSequencesDecideStateAndOutcome) {
  struct Case {
    std::string events;  // exit, deadline, cancel, eof (the output closes), wait (half the grace passes), over, lost
    std::string states;  // the state after each event
    bool timed_out, cancelled, killed;
    int tree_kills, process_kills;
  };
  const Case cases[] = {
      {"exit eof", "grace done", false, false, false, 0, 0},
      {"eof exit", "running done", false, false, false, 0, 0},
      {"deadline exit eof", "killing grace done", true, false, true, 1, 0},
      {"cancel exit eof", "killing grace done", false, true, true, 1, 0},
      // The deadline and the exit seen in one round, in the order the loop
      // takes them.
      {"deadline exit", "killing grace", true, false, true, 1, 0},
      // A cancellation during the grace that followed the deadline is
      // reported beside it; the tree is not killed twice.
      {"deadline exit cancel", "killing grace grace", true, true, true, 1, 0},
      {"deadline cancel", "killing killing", true, true, true, 1, 0},
      // After a cancellation the deadline means nothing.
      {"cancel deadline", "killing killing", false, true, true, 1, 0},
      // The process exited, what it left holds the output: the deadline
      // kills that tree.
      {"exit deadline", "grace grace", true, false, true, 1, 0},
      // A daemon holds the output past the grace: the streams are closed,
      // nothing is killed.
      {"exit wait over wait over", "grace grace grace grace done", false, false, false, 0, 0},
      // The process outlives the grace after the kill: it is killed itself,
      // and the run waits for its exit.
      {"deadline wait wait over exit", "killing killing killing killing done", true, false, true, 1, 1},
      {"over", "running", false, false, false, 0, 0},
      {"deadline over", "killing killing", true, false, true, 1, 0},
      // A deadline after the exit does not lengthen the grace.
      {"exit wait deadline wait over", "grace grace grace grace done", true, false, true, 1, 0},
      {"lost", "done", false, false, true, 1, 0},
      {"exit lost", "grace done", false, false, false, 0, 0},
      {"exit eof deadline cancel lost", "grace done done done done", false, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    CommandRun run = Make();
    base::UniqueFd& out_writer = out_[1];
    std::istringstream events(c.events);
    std::string e, states;
    while (events >> e) {
      if (e == "exit") {
        run.OnExitSeen();
      } else if (e == "deadline") {
        run.OnDeadline();
      } else if (e == "cancel") {
        run.OnCancellation();
      } else if (e == "eof") {
        out_writer.reset();
        run.OnOutputReadable(Output::kStdout);
      } else if (e == "wait") {
        clock_.Jump(kStreamGrace / 2);
      } else if (e == "over") {
        run.OnGraceOver();
      } else if (e == "lost") {
        run.OnWatchLost();
      } else {
        FAIL() << "unknown event " << e;
      }
      states += (states.empty() ? "" : " ") + std::string(Name(run.state()));
    }
    EXPECT_EQ(states, c.states) << c.events;
    EXPECT_EQ(run.timed_out(), c.timed_out) << c.events;
    EXPECT_EQ(run.cancelled(), c.cancelled) << c.events;
    EXPECT_EQ(run.killed(), c.killed) << c.events;
    EXPECT_EQ(target_.tree_kills, c.tree_kills) << c.events;
    EXPECT_EQ(target_.process_kills, c.process_kills) << c.events;
    if (run.done()) {
      EXPECT_EQ(run.output_fd(Output::kStdout), -1) << c.events;
    }
    target_ = CountingTarget();
  }
}

TEST_F(CommandRunTest, GraceIsMeasuredOnTheRunsClockAndJumpsEndIt) {
  CommandRun run = Make();
  EXPECT_FALSE(run.GraceLeft().has_value()) << "no grace while the process runs";
  run.OnExitSeen();
  ASSERT_TRUE(run.GraceLeft().has_value());
  EXPECT_GT(*run.GraceLeft(), kStreamGrace - std::chrono::milliseconds(500));
  EXPECT_LE(*run.GraceLeft(), kStreamGrace);
  // The clock leaps past the grace in one step (a machine waking from
  // sleep): the grace is over at once, not a grace later.
  clock_.Jump(std::chrono::hours(1));
  EXPECT_TRUE(run.GraceOver());
  EXPECT_LE(*run.GraceLeft(), -std::chrono::minutes(59));
  run.OnGraceOver();
  EXPECT_TRUE(run.done());
  EXPECT_FALSE(run.GraceLeft().has_value());
}

TEST_F(CommandRunTest, OutputStillFlowingAfterTheExitIsCopiedUntilItCloses) {
  CommandRun run = Make();
  run.OnExitSeen();
  ASSERT_EQ(write(out_[1].get(), "late", 4), 4);
  run.OnOutputReadable(Output::kStdout);
  EXPECT_EQ(run.state(), State::kGrace);
  // Nothing more to read yet: the stream stays open.
  run.OnOutputReadable(Output::kStdout);
  EXPECT_NE(run.output_fd(Output::kStdout), -1);
  out_[1].reset();
  run.OnOutputReadable(Output::kStdout);
  EXPECT_TRUE(run.done());
  EXPECT_EQ(out_cap_.Render().text, "late");
}

TEST_F(CommandRunTest, InputBeyondThePipeWaitsForItsReaderAndEndsWithTheRun) {
  const std::string input(1 << 20, 'x');
  CommandRun run = Make(input);
  ASSERT_NE(run.input_fd(), -1);
  // The reader never reads: the pipe fills, the input stays pending.
  for (int i = 0; i < 64; i++) run.OnInputWritable();
  EXPECT_NE(run.input_fd(), -1) << "input closed with most of it unwritten";
  run.OnDeadline();
  EXPECT_EQ(run.input_fd(), -1) << "the deadline left the input open";
}

TEST_F(CommandRunTest, InputEndsWhenTheReaderIsGoneOrAllIsWritten) {
  {
    CommandRun run = Make("data");
    in_[0].reset();  // the process exited before reading
    run.OnInputWritable();
    EXPECT_EQ(run.input_fd(), -1);
  }
  SetUp();
  {
    CommandRun run = Make("data");
    run.OnInputWritable();
    EXPECT_EQ(run.input_fd(), -1);
    char got[8] = {};
    EXPECT_EQ(read(in_[0].get(), got, sizeof got), 4);
    EXPECT_EQ(std::string(got), "data");
  }
  SetUp();
  {
    CommandRun run = Make("");
    EXPECT_EQ(run.input_fd(), -1) << "empty input is the end of input at once";
  }
}

}  // namespace
}  // namespace kelvor::localtools::exec
