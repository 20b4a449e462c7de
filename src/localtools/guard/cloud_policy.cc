// Wholesale replacement of the configuration by the gateway's cloud policy.
#include <optional>
#include <type_traits>

#include "base/text.h"
#include "localtools/guard/config.h"
#include "protocol/protocol.h"

namespace kelvor::localtools::guard {

namespace {

// A policy list as stored: absent or null becomes the empty list.
template <class L>
std::vector<std::string> policyList(const L& list) {
  // Chosen at compile time, so a policy list works whether it is declared as an optional or as a
  // plain vector.
  if constexpr (std::is_same_v<L, std::optional<std::vector<std::string>>>) {
    return list ? *list : std::vector<std::string>{};
  } else {
    return list;
  }
}

}  // namespace

Error ConfigManager::ApplyCloudPolicy(const protocol::ClientPolicy& policy, std::string* notice) {
  Config next;
  // Any value but read-only, including an empty or unknown one, becomes full access.
  next.AccessMode = std::string(policy.AccessMode == kAccessReadOnly ? kAccessReadOnly : kAccessFull);
  next.LockModelConfig = policy.LockModelConfig;
  next.BlockPrivateNetwork = policy.BlockPrivateNetwork;
  next.AllowedDirectories = policyList(policy.AllowedDirectories);
  next.BlockedCommands = policyList(policy.BlockedCommands);
  // A shell that is blank after trimming falls back to the system default path.
  next.DefaultShell = std::string(base::TrimASCIISpace(policy.DefaultShell));
  if (next.DefaultShell.empty()) next.DefaultShell = DefaultShellPath();
  // Example: a limit of 0 or -3 becomes the default.
  next.FileReadLineLimit = policy.FileReadLineLimit < 1 ? kDefaultFileReadLineLimit : policy.FileReadLineLimit;
  next.FileWriteLineLimit = policy.FileWriteLineLimit < 1 ? kDefaultFileWriteLineLimit : policy.FileWriteLineLimit;

  // The whole configuration is replaced. Fields the policy does not carry take Config's own
  // initial values rather than the earlier settings. Roots are rebuilt before saving.
  base::WriterLock lock(mu_);
  cfg_ = std::move(next);
  refreshRootsLocked();
  return saveLocked(notice);
}

}  // namespace kelvor::localtools::guard
