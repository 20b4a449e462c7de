// What Linux's /proc tells about a process: its state, parents and start
// time (from /proc/<pid>/stat), the states of its threads, its command name
// (/proc/<pid>/comm), one variable of the environment it was started with
// (/proc/<pid>/environ), the wall-clock time of a start given in clock
// ticks after boot, the table of every process and the children of this
// one. Plain functions, safe for concurrent use; a process that is gone or
// belongs to someone who hides it gives the error of the failed read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"

namespace kelvor::base {

struct ProcStat {
  char state = '?';  // R, S, D, Z (zombie), X (dead), ...
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  uint64_t start_ticks = 0;  // clock ticks after boot
};

// /proc/<pid>/stat. Fails with the read error ("open /proc/7/stat: no such
// file or directory") or "parse /proc/<pid>/stat: malformed".
Result<ProcStat> ReadProcStat(pid_t pid);

// One process of the table /proc lists.
struct ProcEntry {
  pid_t pid = 0;
  ProcStat stat;
};

// Every process /proc lists now; one that ends while the table is read is
// left out.
std::vector<ProcEntry> ReadProcTable();

// The state (ProcStat::state) of every thread of `pid`, one letter each,
// from /proc/<pid>/task/*/stat; a thread that ends meanwhile is left out.
// Fails when the list of threads cannot be read: the process is gone.
Result<std::string> ReadProcThreadStates(pid_t pid);

// The children of this process (its own and those adopted by any of its
// threads), from /proc/self/task/*/children; from the whole table when the
// kernel keeps no such list. A snapshot: children born or reaped meanwhile
// may be missed.
std::vector<pid_t> ReadOwnChildren();

// /proc/<pid>/comm without its line feed: the first 15 bytes of the name the
// process was started with, unless it renamed itself.
Result<std::string> ReadProcComm(pid_t pid);

// The value of `name` in the environment that `pid` was started with, as
// its exec left it (the first entry of that name); nothing when it has none.
// Fails when the file cannot be read: the process is gone, or it is another
// user's (or a set-user-id program's), whose environment /proc keeps from us.
Result<std::optional<std::string>> ReadProcEnvVar(pid_t pid, std::string_view name);

// The wall-clock time of a process start given in clock ticks after boot
// (the boot time of /proc/stat, whole seconds). Fails when that cannot be read.
Result<SysTime> ProcStartTime(uint64_t start_ticks);

// Now, in the clock ticks after boot that ProcStat::start_ticks counts in.
uint64_t BootTicksNow();

// The longest command name /proc keeps.
inline constexpr size_t kProcCommMax = 15;

}  // namespace kelvor::base
