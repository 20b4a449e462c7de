// CommandRun: the course of one exec_command run as a small state machine,
// one method per event, kept apart from the poll loop that feeds it
// (exec_command.cc) so that each step can be read, and tested, on its own.
//
//   running --deadline or cancellation--> killing --exit seen--> grace
//   running --exit seen--> grace --output closed or grace over--> done
//   killing --grace over--> (streams closed, process killed) --exit seen--> done
//
// The run feeds the child's input and copies both output streams into the
// captures. When the deadline or a cancellation ends it, the process tree is
// killed, also when the process itself has exited and what it left runs on;
// whether the run timed out or was cancelled is decided there. After that
// end, and also after the process exited by itself, the output streams get
// kStreamGrace, measured on the run's clock, to close; then they are closed
// (a descendant may hold them open for good) and a process still alive is
// killed. The run is done once the process exited and its streams are closed.
//
// Thread-safety: none; one thread drives a run. The target and the captures
// outlive it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/file.h"
#include "base/time_source.h"
#include "localtools/exec/head_tail_buffer.h"

namespace kelvor::localtools::exec {

// What a run does to the process it watches.
class RunTarget {
 public:
  virtual ~RunTarget() = default;
  // Kills the process and all its descendants.
  virtual void KillTree() = 0;
  // Kills the process alone (SIGKILL); false when no signal could be sent.
  virtual bool KillProcess() = 0;
};

// The process's ends of the pipes a run reads and writes; any may be unset.
struct RunStreams {
  base::UniqueFd in;
  base::UniqueFd out;
  base::UniqueFd err;
};

class CommandRun {
 public:
  enum class State { kRunning, kKilling, kGrace, kDone };
  enum class Output { kStdout, kStderr };

  // `input` is written to `streams.in` (closed at once when there is nothing
  // to write or it cannot be made non-blocking); the output streams are
  // copied into `out_cap` and `err_cap`.
  CommandRun(const base::TimeSource& time, RunTarget& target, RunStreams streams, std::string_view input,
             headTailBuffer& out_cap, headTailBuffer& err_cap);

  // The events. Each may come in any state; one that means nothing there
  // changes nothing.
  void OnInputWritable();
  void OnOutputReadable(Output which);
  void OnExitSeen();
  void OnDeadline();
  void OnCancellation();
  void OnGraceOver();
  // Nothing can be watched any more: kills the tree of a process still
  // alive, closes every stream and ends the run.
  void OnWatchLost();

  State state() const { return state_; }
  bool done() const { return state_ == State::kDone; }
  // Whether the process was seen to exit.
  bool exited() const { return state_ == State::kGrace || state_ == State::kDone; }
  bool timed_out() const { return timed_out_; }
  bool cancelled() const { return cancelled_; }
  // Whether the run killed the process or its tree.
  bool killed() const { return killed_; }

  // How much of the grace is left on the run's clock (at most zero once it
  // is over), while output streams wait for it; nothing otherwise.
  std::optional<base::Clock::duration> GraceLeft() const;
  bool GraceOver() const;

  // The descriptors to watch now, -1 for one that is closed: the input for
  // writing, the output streams for reading.
  int input_fd() const { return in_.get(); }
  int output_fd(Output which) const { return output(which).get(); }

 private:
  bool outputOpen() const { return out_.ok() || err_.ok(); }
  base::UniqueFd& output(Output which) { return which == Output::kStdout ? out_ : err_; }
  const base::UniqueFd& output(Output which) const { return which == Output::kStdout ? out_ : err_; }
  // The deadline or a cancellation: the first of them kills the tree.
  void end();
  // Starts the grace unless one that ends sooner runs already.
  void startGrace();
  // The process exited and its output closed: the run is over.
  void finishIfClosed();
  void closeAll();

  const base::TimeSource& time_;
  RunTarget& target_;
  base::UniqueFd in_, out_, err_;
  std::string_view pending_;
  headTailBuffer& out_cap_;
  headTailBuffer& err_cap_;
  std::string buf_;

  State state_ = State::kRunning;
  std::optional<base::Clock::time_point> grace_end_;
  bool ended_ = false;  // the deadline or a cancellation came
  bool timed_out_ = false;
  bool cancelled_ = false;
  bool killed_ = false;
};

}  // namespace kelvor::localtools::exec
