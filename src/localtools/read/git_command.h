// The git command line that the server runs on its own (workspace status,
// diff inspection), in one place. Such a git runs none of the programs a
// repository's configuration or attributes can name: a repository that
// arrived as an archive, or that an earlier command wrote to, would
// otherwise run its own code each time the assistant only looks at it. Off
// are the file-system monitor, hooks, the pager, signature checks, text
// conversion and external diff programs, every transport (a partial
// clone's fetch of a missing object runs the remote's ssh command), and
// every clean, smudge and process filter that the repository's own
// configuration defines (filters of the user's global and system
// configuration stay: they are the user's programs, and turning them off
// would change the answers).
//
// Value type; safe to share once made.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/spawn.h"

namespace kelvor::localtools::read {

// The environment settings every git run of ours gets, replacing inherited
// ones of the same names.
std::vector<std::string> GitEnvOverrides();

class SafeGit {
 public:
  // Without filter overrides: for queries that read no working-tree file
  // (rev-parse, log, config).
  explicit SafeGit(std::string dir);

  // For a repository at or above `dir`: learns the filter drivers its own
  // configuration defines (one `git config` run under ctx), so that they
  // are turned off too. Fails when that run fails (other than finding
  // none): a git that would run them is then not run at all.
  static base::Result<SafeGit> WithRepositoryFilters(const base::Context& ctx, std::string dir);

  // `git <the settings above> <args>` in the directory, with the
  // environment of GitEnvOverrides; for diff, log and show, the options
  // that turn off text conversion and external diffs follow the command
  // name.
  base::SpawnOptions Spawn(const std::vector<std::string>& args) const;

  // The "-c" settings given before the command, in order (for tests).
  const std::vector<std::string>& Settings() const { return settings_; }

 private:
  std::string dir_;
  std::vector<std::string> settings_;  // "-c", "k=v", ...
};

namespace internal {

// The filter driver names that `git config --show-scope --null
// --get-regexp ^filter\.` output defines in the repository's own scopes
// (local, worktree), each once, in order of appearance.
std::vector<std::string> RepositoryFilterDrivers(std::string_view config_output);

}  // namespace internal

}  // namespace kelvor::localtools::read
