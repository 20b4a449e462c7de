// The guard tests' temporary directory: the shared one.
#pragma once

#include "testutil/temp_dir.h"

namespace kelvor::localtools::guard::testing {

using TempDir = kelvor::testutil::TempDir;

}  // namespace kelvor::localtools::guard::testing
