#include "protocol/buildinfo.h"

// The build system passes these as compile definitions of this file alone.
#ifndef KELVOR_VERSION
#define KELVOR_VERSION "dev"
#endif
#ifndef KELVOR_COMMIT
#define KELVOR_COMMIT ""
#endif
#ifndef KELVOR_BUILD_TIME
#define KELVOR_BUILD_TIME ""
#endif

namespace kelvor::protocol {

const char* const kBuildVersion = KELVOR_VERSION;
const char* const kBuildCommit = KELVOR_COMMIT;
const char* const kBuildTime = KELVOR_BUILD_TIME;

}  // namespace kelvor::protocol
