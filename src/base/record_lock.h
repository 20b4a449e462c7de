// Record locks (fcntl) over a whole file, for a marker that a process holds
// for its lifetime and that other processes ask about without taking it: the
// kernel ends the lock when its process ends, however it ends; a child made
// by fork does not inherit it; and F_GETLK names the process that holds it.
// Neither the name a process was started by nor the wall clock plays a part.
//
// A record lock belongs to the process, not to the descriptor: closing any
// descriptor of the same file in the holding process ends it. A holder
// therefore never opens the file it holds a second time.
//
// Plain functions, safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <optional>

#include "base/error.h"

namespace kelvor::base {

// Takes a write lock over all of the file open for writing at `fd`, without
// waiting. 0, or the errno value: EAGAIN or EACCES while another process
// holds a lock on it.
int LockWholeFile(int fd);

// The process that holds a lock on any part of the file open at `fd` (any
// mode) that a write lock of this process would meet: none when no other
// process holds one (the caller's own locks never count), 0 when the holder
// lies outside this process's PID namespace. Fails with "fcntl F_GETLK: ...".
Result<std::optional<pid_t>> WholeFileLockHolder(int fd);

}  // namespace kelvor::base
