// EditEnv: what the file change operations work on, all owned by the tool
// engine and borrowed here by reference: the guardrails (sandbox), the
// checkpoint ring, the path locks and the file-system seam of the atomic
// write. Cheap to copy; the referenced objects are safe for concurrent use,
// so operations may run on any number of threads at once.
#pragma once

#include "localtools/edit/atomic.h"
#include "localtools/edit/checkpoint.h"

namespace kelvor::localtools::guard {
class ConfigManager;
}

namespace kelvor::localtools::edit {

struct EditEnv {
  guard::ConfigManager& config;
  CheckpointStore& checkpoints;
  pathLocker& locks;
  const base::WriteFs& fs = base::PosixWriteFs();

  // The atomic write through this environment's sandbox and file system.
  base::Result<AtomicWriteResult> WriteAtomic(std::string_view path, std::string_view data,
                                              UnchangedSinceRead* unchanged = nullptr) const {
    return writeFilePreservePermAtomic(config, fs, path, data, unchanged);
  }
};

}  // namespace kelvor::localtools::edit
