#include "localtools/read/workspace.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>

#include "base/paths.h"
#include "base/spawn.h"
#include "base/text.h"
#include "localtools/guard/config.h"
#include "localtools/read/git_command.h"

namespace kelvor::localtools::read {

namespace json = base::json;

namespace {

json::Value StringList(const std::vector<std::string>& items) {
  json::Value::Array arr;
  arr.reserve(items.size());
  for (const std::string& s : items) arr.emplace_back(s);
  return json::Value(std::move(arr));
}

// What a successful query printed; a failed one contributes nothing.
std::string OutputOf(const base::Result<std::string>& r) { return r.ok() ? *r : std::string(); }

// A budget as the time-out note names it: "5s", or "300ms" below whole seconds.
std::string FormatBudget(std::chrono::milliseconds budget) {
  if (budget.count() % 1000 == 0) return fmt::format("{}s", budget.count() / 1000);
  return fmt::format("{}ms", budget.count());
}

// Runs every task on a thread of its own and waits for all; a task whose
// thread cannot be started runs on the calling thread instead.
void RunConcurrently(const std::vector<std::function<void()>>& tasks) {
  std::vector<std::thread> threads;
  for (const auto& task : tasks) {
    try {
      threads.emplace_back(task);
    } catch (const std::system_error&) {
      task();
    }
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace

namespace internal {

base::Result<std::string> RunGitQuery(const base::Context& ctx, const SafeGit& git,
                                      const std::vector<std::string>& args, bool* started) {
  if (started) *started = false;
  base::Result<base::RunOutput> run = base::RunCapture(ctx, git.Spawn(args));
  if (!run.ok()) return run.error();
  if (started) *started = true;
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  if (!run->status.success()) {
    // git says why on standard error; its lines, joined, are the failure's text.
    std::vector<std::string> said;
    for (const std::string& line : base::splitLogicalLines(base::TrimSpace(run->err))) {
      if (!base::IsBlank(line)) said.emplace_back(base::TrimSpace(line));
    }
    return base::Error::New(said.empty() ? run->status.String() : base::Join(said, "; "));
  }
  return std::move(run->out);
}

base::Result<std::string> RunGitQuery(const base::Context& ctx, const std::string& dir,
                                      const std::vector<std::string>& args) {
  return RunGitQuery(ctx, SafeGit(dir), args);
}

}  // namespace internal

base::Result<mcp::CallToolResult> WorkspaceStatus(const guard::ConfigManager& config, const base::Context& ctx,
                                                  std::string_view path) {
  return internal::WorkspaceStatusWithin(config, ctx, path, kGitBudget);
}

namespace internal {

base::Result<mcp::CallToolResult> WorkspaceStatusWithin(const guard::ConfigManager& config, const base::Context& ctx,
                                                        std::string_view path, std::chrono::milliseconds budget) {
  std::string dir(path);
  if (base::TrimSpace(dir).empty()) {
    base::Result<std::string> cwd = base::paths::Getwd();
    if (!cwd.ok()) return cwd.error();
    dir = *cwd;
  }
  base::Result<std::string> resolved = config.ValidatePath(dir);
  if (!resolved.ok()) return resolved.error();
  const std::string& root = *resolved;
  struct stat st {};
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Error::New("workspace path is not an accessible directory: " + root);
  }

  std::vector<std::string> markers;
  for (std::string_view name : kStackMarkers) {
    struct stat mst {};
    if (stat(base::paths::Join({root, name}).c_str(), &mst) == 0) markers.emplace_back(name);
  }

  base::ScopedContext git_ctx = base::Context::WithTimeout(ctx, budget);
  const SafeGit plain_git(root);  // for the queries that read no working-tree file
  bool git_started = false;
  base::Result<std::string> inside =
      internal::RunGitQuery(git_ctx, plain_git, {"rev-parse", "--is-inside-work-tree"}, &git_started);
  bool is_git = inside.ok() && base::TrimSpace(*inside) == "true";
  // A git that never ran says nothing about the directory.
  const std::string not_run = git_started ? std::string() : inside.error().text();

  std::string branch;
  std::vector<std::string> changes, commits;
  std::string status_failure;  // why the status could not be read; empty when it was
  if (is_git) {
    // Each query writes only its own result. A failed branch or log query
    // leaves its part empty; a failed status says why, for a status that
    // could not be read is not a clean one.
    std::string branch_out, log_out;
    base::Result<std::string> status = base::Error::New("not run");
    std::vector<std::function<void()>> queries = {
        [&] {
          branch_out = OutputOf(RunGitQuery(git_ctx, plain_git, {"rev-parse", "--abbrev-ref", "HEAD"}));
        },
        [&] {
          // Status compares working-tree files, through the filters the
          // repository names: those of its own configuration are turned off.
          base::Result<SafeGit> git = SafeGit::WithRepositoryFilters(git_ctx, root);
          status = git.ok() ? RunGitQuery(git_ctx, *git, {"status", "--porcelain=v1"}) : git.error();
        },
        [&] {
          log_out = OutputOf(RunGitQuery(git_ctx, plain_git, {"log", "-n", "5", "--oneline"}));
        },
    };
    RunConcurrently(queries);
    branch = std::string(base::TrimSpace(branch_out));
    if (status.ok()) {
      // Only trailing space goes: the first status line keeps its two columns.
      // Trimmed, neither ends with a line feed that would split off an empty line.
      changes = base::splitLogicalLines(base::TrimRight(*status, base::kASCIISpace));
    } else if (status.error().Is(base::ErrKind::kDeadlineExceeded) && ctx.Err().ok()) {
      status_failure = fmt::format("timed out after {}", FormatBudget(budget));
    } else {
      status_failure = status.error().text();
    }
    commits = base::splitLogicalLines(base::TrimSpace(log_out));
  }
  git_ctx.Cancel();

  size_t changed_count = changes.size();
  bool clean = is_git && status_failure.empty() && changes.empty();
  std::vector<std::string> listed(changes.begin(), changes.begin() + std::min(changed_count, kMaxListedChanges));

  std::string text = fmt::format("Workspace: {}\n", root);
  if (markers.empty()) {
    text += "Project Stack Markers: none detected\n";
  } else {
    text += "Project Stack Markers: ";
    for (size_t i = 0; i < markers.size(); ++i) {
      if (i > 0) text += ", ";
      text += markers[i];
    }
    text += '\n';
  }
  if (is_git) {
    std::string state = !status_failure.empty() ? "status could not be read: " + status_failure
                        : clean                 ? std::string("clean")
                                                : fmt::format("{} modified/untracked file(s)", changed_count);
    text += fmt::format("Git Branch: {} ({})\n", branch, state);
    if (!listed.empty()) {
      text += "Changed Files:\n";
      for (const std::string& line : listed) text += fmt::format("  {}\n", line);
      if (changed_count > kMaxListedChanges) {
        text += fmt::format("  ... (+{} more omitted)\n", changed_count - kMaxListedChanges);
      }
    }
    if (!commits.empty()) {
      text += "Recent Commits:\n";
      for (const std::string& line : commits) text += fmt::format("  {}\n", line);
    }
  } else if (!not_run.empty()) {
    text += fmt::format("Git: git could not be run: {}\n", not_run);
  } else {
    text += "Git: not a git repository\n";
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();

  json::ValueMap data{
      {"path", json::Value(root)},
      {"is_git", json::Value(is_git)},
      {"branch", json::Value(branch)},
      {"clean", json::Value(clean)},
      {"changed_count", json::Value(static_cast<int64_t>(changed_count))},
      {"modified_files", StringList(listed)},
      {"recent_commits", StringList(commits)},
      {"project_markers", StringList(markers)},
  };
  return mcp::TextResultWithData(std::move(text), std::move(data));
}

}  // namespace internal

}  // namespace kelvor::localtools::read
