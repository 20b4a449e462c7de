#include "localtools/read/git_command.h"

#include <algorithm>
#include <string_view>

#include "base/text.h"

namespace kelvor::localtools::read {

namespace {

// Each setting is given as "-c" "key=value"; command-line settings win over
// every configuration file, the repository's included.
const std::vector<std::string>& FixedSettings() {
  static const std::vector<std::string> kSettings = {
      "core.quotepath=false",
      "core.fsmonitor=false",      // no monitor hook or daemon
      "core.hooksPath=/dev/null",  // no hook (a refreshed index runs post-index-change)
      "log.showSignature=false",   // no signature program on log
      // No transport: a partial clone would fetch a missing object through
      // the repository's remote, and so run its core.sshCommand.
      "protocol.allow=never",
      "protocol.file.allow=never",
      "protocol.git.allow=never",
      "protocol.ssh.allow=never",
      "protocol.http.allow=never",
      "protocol.https.allow=never",
      "protocol.ext.allow=never",
  };
  return kSettings;
}

// Commands that print diffs: they get the options that turn off text
// conversion and external diff drivers named in .gitattributes.
bool PrintsDiffs(std::string_view command) { return command == "diff" || command == "log" || command == "show"; }

}  // namespace

std::vector<std::string> GitEnvOverrides() {
  return {"GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0", "GIT_PAGER=cat"};
}

SafeGit::SafeGit(std::string dir) : dir_(std::move(dir)) {
  for (const std::string& s : FixedSettings()) {
    settings_.emplace_back("-c");
    settings_.push_back(s);
  }
}

base::Result<SafeGit> SafeGit::WithRepositoryFilters(const base::Context& ctx, std::string dir) {
  SafeGit git(std::move(dir));
  base::Result<base::RunOutput> run =
      base::RunCapture(ctx, git.Spawn({"config", "--show-scope", "--null", "--get-regexp", "^filter\\."}));
  if (!run.ok()) return run.error();
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  // Status 1: no such setting anywhere.
  if (!run->status.success() && !(run->status.code == 1 && run->status.signal == 0)) {
    std::string_view said = base::TrimSpace(run->err);
    return base::Error::New(said.empty() ? run->status.String() : std::string(said));
  }
  for (const std::string& name : internal::RepositoryFilterDrivers(run->out)) {
    for (std::string_view key : {"clean=", "smudge=", "process=", "required=false"}) {
      git.settings_.emplace_back("-c");
      git.settings_.push_back("filter." + name + "." + std::string(key));
    }
  }
  return git;
}

base::SpawnOptions SafeGit::Spawn(const std::vector<std::string>& args) const {
  base::SpawnOptions opts;
  opts.argv = {"git", "--no-pager"};
  opts.argv.insert(opts.argv.end(), settings_.begin(), settings_.end());
  // The command name is the first argument that is no "-c" setting of the caller's.
  size_t i = 0;
  while (i + 1 < args.size() && args[i] == "-c") i += 2;
  opts.argv.insert(opts.argv.end(), args.begin(),
                   args.begin() + static_cast<std::ptrdiff_t>(std::min(i + 1, args.size())));
  if (i < args.size() && PrintsDiffs(args[i])) {
    opts.argv.emplace_back("--no-ext-diff");
    opts.argv.emplace_back("--no-textconv");
  }
  if (i + 1 < args.size())
    opts.argv.insert(opts.argv.end(), args.begin() + static_cast<std::ptrdiff_t>(i + 1), args.end());
  opts.dir = dir_;
  opts.env = base::MergeEnv(base::Environ(), GitEnvOverrides());
  opts.new_session = true;  // its own process group, killed as a whole at the deadline
  return opts;
}

namespace internal {

std::vector<std::string> RepositoryFilterDrivers(std::string_view out) {
  // Entries: scope NUL key [LF value] NUL.
  std::vector<std::string> names;
  std::vector<std::string_view> fields;
  while (!out.empty()) {
    const size_t nul = out.find('\0');
    fields.push_back(out.substr(0, nul));
    if (nul == std::string_view::npos) break;
    out.remove_prefix(nul + 1);
  }
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string_view scope = fields[i];
    if (scope != "local" && scope != "worktree") continue;
    std::string_view key = fields[i + 1].substr(0, fields[i + 1].find('\n'));
    // filter.<name>.<variable>: the name may itself hold dots.
    const size_t first = key.find('.');
    const size_t last = key.rfind('.');
    if (first == std::string_view::npos || last <= first + 1) continue;
    std::string name(key.substr(first + 1, last - first - 1));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace internal

}  // namespace kelvor::localtools::read
