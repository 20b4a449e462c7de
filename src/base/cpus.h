// How many CPUs this process may run on. A process started under taskset,
// a container's CPU set or a service's CPU affinity may use fewer CPUs than
// the machine has; thread pools sized by the machine's count would then only
// take turns on the CPUs they have. Safe from any thread.
#pragma once

namespace kelvor::base {

// The number of CPUs in the calling thread's affinity mask, at least 1; the
// machine's count where the mask cannot be read.
int UsableCPUs();

}  // namespace kelvor::base
