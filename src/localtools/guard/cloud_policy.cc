// Wholesale replacement of the configuration by the gateway's cloud policy.
#include <optional>
#include <type_traits>

#include "localtools/guard/config.h"
#include "protocol/protocol.h"

namespace kelvor::localtools::guard {

namespace {

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// A policy list as stored: absent or null becomes the empty list.
template <class L>
std::vector<std::string> policyList(const L& list) {
  if constexpr (std::is_same_v<L, std::optional<std::vector<std::string>>>) {
    return list ? *list : std::vector<std::string>{};
  } else {
    return list;
  }
}

}  // namespace

Error ConfigManager::ApplyCloudPolicy(const protocol::ClientPolicy& policy) {
  Config next;
  next.AccessMode = std::string(policy.AccessMode == kAccessReadOnly ? kAccessReadOnly : kAccessFull);
  next.LockModelConfig = policy.LockModelConfig;
  next.BlockPrivateNetwork = policy.BlockPrivateNetwork;
  next.AllowedDirectories = policyList(policy.AllowedDirectories);
  next.BlockedCommands = policyList(policy.BlockedCommands);
  next.DefaultShell = trimSpace(policy.DefaultShell);
  if (next.DefaultShell.empty()) next.DefaultShell = DefaultShellPath();
  next.FileReadLineLimit = policy.FileReadLineLimit < 1 ? kDefaultFileReadLineLimit : policy.FileReadLineLimit;
  next.FileWriteLineLimit = policy.FileWriteLineLimit < 1 ? kDefaultFileWriteLineLimit : policy.FileWriteLineLimit;

  std::unique_lock lock(mu_);
  cfg_ = std::move(next);
  return saveLocked();
}

}  // namespace kelvor::localtools::guard
