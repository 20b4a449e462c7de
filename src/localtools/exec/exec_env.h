// The environment of the commands and terminal sessions the tools start: the
// check of the caller's variables and the builder of the child's whole
// environment with the non-interactive defaults (no pagers, no prompts, no
// colour). Pure functions over our own environment; safe for concurrent use.
//
// Names compare case-sensitively, as the system's environment does; only the
// dangerous-variable test ignores case, so that no spelling slips through.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelvor::localtools::exec {

using EnvMap = std::map<std::string, std::string>;

// No error, or the first refused entry: "invalid environment variable name
// %q" (empty, or holding '=', NUL, CR or LF), "environment variable %q
// contains NUL byte", "environment variable %q is blocked by execution
// safety guardrail".
base::Error validateExecEnv(const EnvMap& env);

// The child's environment as "name=value" entries: our own environment
// (entries without '=' dropped) with the caller's variables replacing or
// added, then each default (GIT_TERMINAL_PROMPT=0, GIT_PAGER=cat, PAGER=cat,
// DEBIAN_FRONTEND=noninteractive, CI=true, NO_COLOR=1) whose name is not set.
std::vector<std::string> buildExecEnv(const EnvMap& env);
namespace internal {

// buildExecEnv on a given inherited environment (exposed for tests).
std::vector<std::string> BuildExecEnvFrom(const std::vector<std::string>& inherited, const EnvMap& env);

}  // namespace internal

}  // namespace kelvor::localtools::exec
