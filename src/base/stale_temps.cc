#include "base/stale_temps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "base/file.h"

namespace kelvor::base {

bool IsTempName(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int RemoveStaleTemps(const std::string& dir, std::string_view prefix, std::chrono::seconds min_age) {
  UniqueFd fd(OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return 0;
  return RemoveStaleTempsAt(fd.get(), prefix, min_age);
}

int RemoveStaleTempsAt(int dir_fd, std::string_view prefix, std::chrono::seconds min_age) {
  // Names first, removals after the scan: a directory changed while it is
  // being read may list some entries twice or not at all.
  std::vector<std::string> names;
  ForEachNameAt(dir_fd, [&](std::string_view name) {
    if (IsTempName(name, prefix)) names.emplace_back(name);
  });

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const uid_t self = ::geteuid();
  int removed = 0;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != self) continue;
    if (st.st_mtim.tv_sec > now.tv_sec || now.tv_sec - st.st_mtim.tv_sec < min_age.count()) continue;
    // unlinkat removes the name itself, never what a link points to.
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace kelvor::base
