/*
 * Checks the caller's environment variables and builds a child's whole environment from them.
 * validateExecEnv stops at the first bad entry. BuildExecEnvFrom starts from the inherited
 * entries, applies the caller's variables through base::MergeEnv, and then appends each default
 * whose name is still absent. buildExecEnv runs it on this process's own environment. The builder
 * skips entries that validation would refuse instead of failing, so it also accepts maps that were
 * never checked.
 */
#include "localtools/exec/exec_env.h"

#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/spawn.h"
#include "protocol/command_rules.h"

namespace kelvor::localtools::exec {

namespace {

struct DefaultEntry {
  std::string_view name, value;
};

constexpr DefaultEntry kDefaultEnv[] = {
    {"GIT_TERMINAL_PROMPT", "0"},          {"GIT_PAGER", "cat"}, {"PAGER", "cat"},
    {"DEBIAN_FRONTEND", "noninteractive"}, {"CI", "true"},       {"NO_COLOR", "1"},
};

bool ValidName(std::string_view name) {
  // The view's explicit length of 4 keeps the NUL; a plain literal would end at it and search for
  // '=' only.
  return !name.empty() && name.find_first_of(std::string_view("=\0\r\n", 4)) == std::string_view::npos;
}

}  // namespace

base::Error validateExecEnv(const EnvMap& env) {
  // std::map iterates names in sorted order, so the error names the alphabetically first refused
  // entry.
  for (const auto& [name, value] : env) {
    if (!ValidName(name))
      return base::Error::New(fmt::format("invalid environment variable name {}", base::Quote(name)));
    if (value.find('\0') != std::string::npos) {
      return base::Error::New(fmt::format("environment variable {} contains NUL byte", base::Quote(name)));
    }
    if (protocol::IsDangerousExecEnvKey(name)) {
      return base::Error::New(
          fmt::format("environment variable {} is blocked by execution safety guardrail", base::Quote(name)));
    }
  }
  return base::Error();
}

namespace internal {

std::vector<std::string> BuildExecEnvFrom(const std::vector<std::string>& inherited, const EnvMap& env) {
  std::vector<std::string> base_env;
  base_env.reserve(inherited.size());
  for (const std::string& kv : inherited) {
    if (kv.find('=') != std::string::npos) base_env.push_back(kv);
  }
  std::vector<std::string> overrides;
  for (const auto& [name, value] : env) {
    if (!ValidName(name) || value.find('\0') != std::string::npos) continue;
    overrides.push_back(name + "=" + value);
  }
  std::vector<std::string> out = base::MergeEnv(base_env, overrides);

  // Defaults are looked up among the merged names, so a value that is inherited or given keeps its
  // place: an inherited PAGER=less stays and no PAGER=cat is added.
  std::set<std::string, std::less<>> present;
  for (const std::string& kv : out) present.emplace(base::SplitEnvEntry(kv).first);
  for (const DefaultEntry& d : kDefaultEnv) {
    // Defaults go after all other entries, in table order.
    if (present.count(d.name) == 0) out.push_back(fmt::format("{}={}", d.name, d.value));
  }
  return out;
}

}  // namespace internal

std::vector<std::string> buildExecEnv(const EnvMap& env) { return internal::BuildExecEnvFrom(base::Environ(), env); }

}  // namespace kelvor::localtools::exec
