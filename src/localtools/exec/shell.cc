/*
 * Chooses the shell for a command and builds its argument vector. Shell names are matched
 * case-insensitively, on the part after the last '/' or '\', and only ResolveShell reads the
 * environment, through a PATH lookup.
 */
#include "localtools/exec/shell.h"

#include <cstdlib>

#include "base/ascii.h"
#include "base/spawn.h"
#include "base/text.h"

namespace kelvor::localtools::exec {

namespace {

// The file name of a path written with either separator.
std::string_view BaseName(std::string_view p) {
  // Both separators count, so "C:\Tools\pwsh.exe" gives "pwsh.exe".
  size_t at = p.find_last_of("/\\");
  return at == std::string_view::npos ? p : p.substr(at + 1);
}

bool IsCmdName(std::string_view lower_base) { return lower_base == "cmd" || lower_base == "cmd.exe"; }

bool IsWindowsOnlyShell(std::string_view shell) {
  std::string base = base::LowerASCII(BaseName(shell));
  return base == "powershell.exe" || base == "pwsh.exe" || IsCmdName(base);
}

bool FoundOnPath(const std::string& shell) {
  const char* path = std::getenv("PATH");
  return base::LookPath(shell, path ? path : "").ok();
}

}  // namespace

std::string ResolveShell(std::string_view requested, std::string_view configured, std::string_view fallback) {
  // Only `requested` is trimmed; `configured` is used exactly as given.
  std::string shell(base::TrimASCIISpace(requested));
  if (shell.empty()) shell = std::string(configured);
  // For example, "cmd.exe" with no such program on PATH yields `fallback`, which is returned even
  // if it is empty.
  if (shell.empty() || (IsWindowsOnlyShell(shell) && !FoundOnPath(shell))) shell = std::string(fallback);
  return shell;
}

std::vector<std::string> ShellArgv(const std::string& shell, const std::string& command) {
  std::string lower = base::LowerASCII(shell);
  // The PowerShell match looks anywhere in the whole lower-cased path, while the cmd match looks
  // only at the file name.
  if (lower.find("powershell") != std::string::npos || lower.find("pwsh") != std::string::npos) {
    return {shell, "-NoProfile", "-Command", command};
  }
  if (IsCmdName(base::LowerASCII(BaseName(shell)))) return {shell, "/C", command};
  return {shell, "-c", command};
}

base::Error RefuseNulByte(std::string_view what, std::string_view text) {
  // An empty text passes.
  if (text.find('\0') == std::string_view::npos) return base::Error();
  return base::Error::New(std::string(what) + " contains NUL byte");
}

}  // namespace kelvor::localtools::exec
