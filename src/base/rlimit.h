// The process's limit on open descriptors. A plain function, safe for
// concurrent use (the limit is process-wide).
#pragma once

#include <sys/resource.h>

#include "base/error.h"

namespace kelvor::base {

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard
// limit, for a server that many calls at once may need many descriptors
// for; children inherit the raised limit. Fails with "setrlimit: ..." when
// the system refuses.
Error RaiseOpenFileLimit();

// The current soft and hard limits on open descriptors.
Result<rlimit> OpenFileLimit();

}  // namespace kelvor::base
