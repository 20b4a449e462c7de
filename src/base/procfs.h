// What Linux's /proc tells about a process: its state, parents and start
// time (from /proc/<pid>/stat), its command name (/proc/<pid>/comm), and the
// wall-clock time of a start given in clock ticks after boot. Plain
// functions, safe for concurrent use; a process that is gone or belongs to
// someone who hides it gives the error of the failed read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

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

// /proc/<pid>/comm without its line feed: the first 15 bytes of the name the
// process was started with, unless it renamed itself.
Result<std::string> ReadProcComm(pid_t pid);

// The wall-clock time of a process start given in clock ticks after boot
// (the boot time of /proc/stat, whole seconds). Fails when that cannot be read.
Result<SysTime> ProcStartTime(uint64_t start_ticks);

// The longest command name /proc keeps.
inline constexpr size_t kProcCommMax = 15;

}  // namespace kelvor::base
