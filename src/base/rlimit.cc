/*
 * Reads the limit on open descriptors, and raises its soft value to the hard one.
 */
#include "base/rlimit.h"

#include <cerrno>

namespace kelvor::base {

Result<rlimit> OpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::Errno("getrlimit", errno);
  return lim;
}

Error RaiseOpenFileLimit() {
  Result<rlimit> lim = OpenFileLimit();
  if (!lim.ok()) return lim.error();
  // Already at the hard limit: setrlimit is skipped.
  if (lim->rlim_cur == lim->rlim_max) return {};
  rlimit raised = *lim;
  raised.rlim_cur = raised.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return Error::Errno("setrlimit", errno);
  return {};
}

}  // namespace kelvor::base
