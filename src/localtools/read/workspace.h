// Workspace status: a quick orientation in a project directory. It reports
// which well-known project files sit in the directory and, inside a git
// working tree, the branch, the changed files and the last commits.
//
// Git runs as a child process with standard input from /dev/null, our
// environment with its own settings replacing any inherited entries of the
// same names, none of the repository's programs (git_command.h), and a kill
// of its whole process group when the shared 5-second budget (or the call)
// ends. Safe for concurrent use: each call
// owns its children and results.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "localtools/read/git_command.h"
#include "mcp/types.h"

namespace kelvor::localtools::guard {
class ConfigManager;
}

namespace kelvor::localtools::read {

// Project files looked for directly in the directory, in report order.
inline constexpr std::array<std::string_view, 10> kStackMarkers = {
    "go.mod",         "package.json",     "pnpm-lock.yaml", "yarn.lock",          "Cargo.toml",
    "pyproject.toml", "requirements.txt", "Dockerfile",     "docker-compose.yml", "Makefile"};

// All git queries of one call share this budget.
inline constexpr std::chrono::seconds kGitBudget{5};
// Changed files listed at most.
inline constexpr size_t kMaxListedChanges = 100;

namespace internal {

// Runs `git` with `args` as `git` gives it (see git_command.h) under `ctx`;
// returns its standard output as printed, or the failure (a start failure,
// a non-zero exit with git's standard error lines joined by "; " as its
// text, or the end of `ctx`). `started`, when given, tells whether git ran
// at all. Exposed for tests.
base::Result<std::string> RunGitQuery(const base::Context& ctx, const SafeGit& git,
                                      const std::vector<std::string>& args, bool* started = nullptr);
// The same with the settings that need no look at the repository.
base::Result<std::string> RunGitQuery(const base::Context& ctx, const std::string& dir,
                                      const std::vector<std::string>& args);

// WorkspaceStatus with the git queries' shared budget given, so that tests
// can run into it without waiting the real one out.
base::Result<mcp::CallToolResult> WorkspaceStatusWithin(const guard::ConfigManager& config, const base::Context& ctx,
                                                        std::string_view path, std::chrono::milliseconds budget);

}  // namespace internal

// The workspace_status tool for `path` (blank: the current directory). Fails
// only when the directory is refused by the sandbox, cannot be examined or
// is not a directory. Outside a git working tree the text says "not a git
// repository", or, when git could not be run at all, why. A failed branch or
// log query leaves its part empty; a
// status query that failed or ran out of the budget is reported as "status
// could not be read: <why>" and never as clean.
base::Result<mcp::CallToolResult> WorkspaceStatus(const guard::ConfigManager& config, const base::Context& ctx,
                                                  std::string_view path);

}  // namespace kelvor::localtools::read
