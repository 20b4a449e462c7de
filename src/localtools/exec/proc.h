// The operating-system side of the process tools, kept behind this one
// header so that another platform needs only another proc_<os>.cc: killing
// one process by id, the process lister, and whether an id is our own.
// Killing a child with all its descendants lives in base/proc_tree.h, writes
// to a child's input in base/pipe_write.h. Safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/spawn.h"

namespace kelvor::localtools::exec {

// The platform name the process listing is filtered for ("linux").
std::string_view PlatformName();

// Sends the kill signal to the single process `pid` (no descendants). The
// caller has checked the id's range. Errors: "os: process already finished"
// (no such process), or the system's text ("operation not permitted").
base::Error KillSingleProcess(pid_t pid);

// True when `pid` names this process or one of its threads: a signal sent
// to a thread's id reaches the whole process.
bool IsOwnProcess(pid_t pid);

// The argv and extra environment of the process lister.
std::vector<std::string> ProcessListerArgv();
std::vector<std::string> ProcessListerEnv();

}  // namespace kelvor::localtools::exec
