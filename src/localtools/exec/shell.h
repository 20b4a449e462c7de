// How a command string becomes a process: which shell runs it and with which
// arguments. Pure functions apart from the PATH lookup; safe for concurrent
// use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvor::localtools::exec {

// The shell to run: `requested` (trimmed) when not blank, else
// `configured`. A Windows-only shell name (powershell.exe, pwsh.exe, cmd,
// cmd.exe, in any case) that is not found on PATH becomes `fallback`, so a
// policy written for Windows machines keeps working here.
std::string ResolveShell(std::string_view requested, std::string_view configured, std::string_view fallback);

// [shell, args..., command]: "-NoProfile", "-Command" for a shell whose
// lower-cased name holds "powershell" or "pwsh"; "/C" for the cmd
// interpreter; "-c" for every other shell.
std::vector<std::string> ShellArgv(const std::string& shell, const std::string& command);

// Refuses a text bound for the system as a C string, which would end at its
// first NUL byte: the child would run something other than what was asked.
// Error: "<what> contains NUL byte".
base::Error RefuseNulByte(std::string_view what, std::string_view text);

}  // namespace kelvor::localtools::exec
