/*
 * Deletes the "<executable>.old" backup that a self-update leaves where it moves the running file
 * aside; the public call finds this executable, and the internal one resolves links and unlinks,
 * ignoring failures.
 */
#include "cmd/update_cleanup.h"

#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "base/paths.h"

namespace kelvor::cmd {

void cleanupOldUpdatedExecutable() {
  if (!kUpdateMovesExecutableAside) return;
  auto exe = base::paths::Executable();
  if (exe.ok()) internal::cleanupOldUpdatedExecutable(*exe, kUpdateMovesExecutableAside);
}

namespace internal {

void cleanupOldUpdatedExecutable(const std::string& exe, bool moves_aside) {
  if (!moves_aside || exe.empty()) return;
  std::string path = exe;
  // The unique_ptr frees realpath's malloc'd buffer; when realpath fails, the path as given is
  // kept.
  if (std::unique_ptr<char, decltype(&::free)> real(::realpath(exe.c_str(), nullptr), &::free); real) path = real.get();
  ::unlink((path + ".old").c_str());
}

}  // namespace internal

}  // namespace kelvor::cmd
