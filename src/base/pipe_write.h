// Writes to a child's input pipe, whose reader may be slow or gone: a
// non-blocking write that never raises SIGPIPE (the process ignores it, so
// no write changes the signal mask), and whole-buffer writes that
// wait for room only until a deadline, the end of a context, or a wake
// descriptor of the caller's. Used by the process tools and by the client of
// a child MCP server. Safe for concurrent use on distinct descriptors.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "base/context.h"

namespace kelvor::base {

// The outcome of writing to a non-blocking pipe.
enum class WriteStatus { kDone, kTimedOut, kCanceled, kFailed };
struct WriteOutcome {
  WriteStatus status = WriteStatus::kDone;
  size_t written = 0;
  int errnum = 0;  // for kFailed
};

// Writes all of `data` to the non-blocking descriptor `fd`, waiting for room
// until `deadline` or the end of `ctx`. A closed reader gives kFailed with
// EPIPE, never a SIGPIPE. Makes a wake pipe of its own for ctx: a failure to
// make it (EMFILE) is kFailed before anything is written.
WriteOutcome WriteWithDeadline(const Context& ctx, int fd, std::string_view data, Clock::time_point deadline);

// Writes all of `data` to the non-blocking descriptor `fd`, waiting for room
// until `deadline` or until `wake_fd` (or -1) is readable, which gives
// kCanceled. Makes no descriptor.
WriteOutcome WriteUntilWoken(int fd, std::string_view data, int wake_fd, Clock::time_point deadline);

// Whether a failed write's errno is a shortage of a resource of the system
// (memory, buffers, descriptors), not a fault of the descriptor written to.
bool IsResourceShortage(int errnum);

// Makes the process ignore SIGPIPE from now on (the program does so at its
// start anyway); idempotent and cheap after the first call. Spawned children
// start with the default disposition.
void IgnoreSigpipe();

// One write without SIGPIPE (the process ignores it from the first call on):
// bytes written, or -1 with errno (EPIPE for a reader that is gone).
ssize_t WriteNoSigpipe(int fd, const char* data, size_t len);

// Sets O_NONBLOCK on `fd`; false on failure.
bool SetNonBlocking(int fd);

}  // namespace kelvor::base
