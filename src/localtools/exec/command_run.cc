/*
 * Implements the event handlers of the exec_command run state machine, each checking the state and
 * flags so that a late or repeated event changes nothing. The handlers share the open descriptors,
 * the pending input, the grace end and the outcome flags. end() is the single kill path for both
 * deadline and cancellation, startGrace keeps the earliest grace end, and finishIfClosed moves a
 * run in grace to done once both output streams are closed.
 */
#include "localtools/exec/command_run.h"

#include <cerrno>
#include <utility>

#include "base/pipe_write.h"
#include "localtools/exec/exec_command.h"

namespace kelvor::localtools::exec {

namespace {

// The most a run reads of a stream at once.
constexpr size_t kReadChunk = 65536;

}  // namespace

CommandRun::CommandRun(const base::TimeSource& time, RunTarget& target, RunStreams streams, std::string_view input,
                       headTailBuffer& out_cap, headTailBuffer& err_cap)
    : time_(time),
      target_(target),
      in_(std::move(streams.in)),
      out_(std::move(streams.out)),
      err_(std::move(streams.err)),
      pending_(input),
      out_cap_(out_cap),
      err_cap_(err_cap),
      buf_(kReadChunk, '\0') {
  // Input stays open only when there is something to write and the descriptor became non-blocking,
  // so a write cannot stall the driving thread.
  if (in_.ok() && (pending_.empty() || !base::SetNonBlocking(in_.get()))) in_.reset();
}

void CommandRun::OnInputWritable() {
  if (!in_.ok()) return;
  ssize_t put = base::WriteNoSigpipe(in_.get(), pending_.data(), pending_.size());
  // A partial write keeps the rest for the next writable event: 10 bytes pending with 4 written
  // leaves 6.
  if (put > 0) pending_.remove_prefix(static_cast<size_t>(put));
  // Written in full, or the reader is gone: end of input either way.
  if (pending_.empty() || (put < 0 && errno != EAGAIN)) in_.reset();
}

void CommandRun::OnOutputReadable(Output which) {
  base::UniqueFd& fd = output(which);
  if (!fd.ok()) return;
  // Reads at most kReadChunk bytes per event; EAGAIN leaves the stream open for the next one.
  ssize_t got = base::ReadRetry(fd.get(), buf_.data(), buf_.size());
  if (got > 0) {
    (which == Output::kStdout ? out_cap_ : err_cap_).Write(std::string_view(buf_.data(), static_cast<size_t>(got)));
  } else if (got == 0 || errno != EAGAIN) {
    fd.reset();
    finishIfClosed();
  }
}

void CommandRun::OnExitSeen() {
  // A repeated exit report is ignored.
  if (exited()) return;
  state_ = State::kGrace;
  startGrace();
  finishIfClosed();
}

void CommandRun::OnDeadline() {
  // A deadline after a cancellation does not mark the run as timed out.
  if (done() || timed_out_ || cancelled_) return;
  timed_out_ = true;
  end();
}

void CommandRun::OnCancellation() {
  // A cancellation after the deadline is reported beside it; the tree was
  // killed at the deadline already.
  if (done() || cancelled_) return;
  cancelled_ = true;
  end();
}

void CommandRun::OnGraceOver() {
  // Does nothing while grace time remains or when no grace is running.
  if (!GraceOver()) return;
  closeAll();
  // Streams are closed first, as a descendant may hold them open; then a process still alive is
  // killed alone, and a run already in grace becomes done.
  if (!exited() && target_.KillProcess()) killed_ = true;
  finishIfClosed();
}

void CommandRun::OnWatchLost() {
  if (done()) return;
  if (!exited()) {
    target_.KillTree();
    killed_ = true;
  }
  closeAll();
  // Goes straight to done without waiting to see an exit.
  state_ = State::kDone;
}

std::optional<base::Clock::duration> CommandRun::GraceLeft() const {
  // Nothing once the outputs are closed or the run is done; the value is negative after the grace
  // end has passed.
  if (!grace_end_ || !outputOpen() || done()) return std::nullopt;
  return *grace_end_ - time_.Now();
}

bool CommandRun::GraceOver() const {
  std::optional<base::Clock::duration> left = GraceLeft();
  return left && *left <= base::Clock::duration::zero();
}

void CommandRun::end() {
  // Only the first of deadline and cancellation kills the tree.
  if (ended_) return;
  ended_ = true;
  // The process may have exited already, leaving its tree running.
  target_.KillTree();
  killed_ = true;
  in_.reset();
  // A process already seen to exit stays in grace; only a running one moves to killing.
  if (state_ == State::kRunning) state_ = State::kKilling;
  startGrace();
}

void CommandRun::startGrace() {
  base::Clock::time_point until = time_.Now() + kStreamGrace;
  // An exit at time t starts a grace ending at t plus kStreamGrace; a later deadline's grace would
  // end later and is ignored.
  if (!grace_end_ || until < *grace_end_) grace_end_ = until;
}

void CommandRun::finishIfClosed() {
  if (state_ != State::kGrace || outputOpen()) return;
  in_.reset();
  state_ = State::kDone;
}

void CommandRun::closeAll() {
  out_.reset();
  err_.reset();
  in_.reset();
}

}  // namespace kelvor::localtools::exec
