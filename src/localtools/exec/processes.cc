/*
 * Lists and kills processes. ListProcessesEx runs the platform lister for at most ten seconds with
 * stderr merged into stdout. A launch failure, a timeout or a failing status becomes an error that
 * carries the output. Otherwise the table goes to filterProcessOutput, which keeps the header
 * rows, drops blank rows, kernel threads and rows that do not match, caps how many rows are shown
 * and adds a count line. KillProcess refuses ids out of range and this server's own ids before
 * sending a single-process kill.
 */
#include "localtools/exec/processes.h"

#include <sys/types.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/spawn.h"
#include "base/text.h"
#include "localtools/exec/proc.h"

namespace kelvor::localtools::exec {

namespace {

constexpr auto kListerTimeout = std::chrono::seconds(10);

// A row of a ps-style table (pid ppid user %cpu %mem args) that shows a
// kernel thread: a child of kthreadd (pid 2), or a bracketed command name.
bool IsKernelThreadRow(std::string_view line) {
  std::vector<std::string_view> f = base::Fields(line);
  // Without a sixth field there is no args column to test, so the row is kept. Fields splits on
  // spaces, so f[5] is only the command's first word, as in "[kworker/0:1]".
  if (f.size() <= 5) return false;
  if (f[1] == "2") return true;
  std::string_view args = f[5];
  return args.size() >= 2 && args.front() == '[' && args.back() == ']';
}

}  // namespace

std::string filterProcessOutput(std::string_view output, std::string_view platform, std::string_view filter,
                                int64_t limit, bool include_kernel) {
  // Trailing line ends are trimmed so no empty last row appears. An empty output still yields one
  // empty line, which is then taken as the header.
  output = base::TrimRight(output, "\r\n");
  std::string text = base::CRLFToLF(output);
  std::vector<std::string_view> lines;
  {
    std::string_view rest = text;
    for (;;) {
      size_t nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  // The match is a case-insensitive substring test against the whole trimmed row, so "PYTHON"
  // matches "python3", and a pid or user name matches too.
  const std::string needle = base::LowerASCII(base::TrimASCIISpace(filter));
  const bool windows = platform == "windows";

  size_t header = 1;
  // A Windows table whose third line is a rule of '=' keeps three header lines.
  if (windows && lines.size() > 2 && base::TrimASCIISpace(lines[2]).starts_with('=')) header = 3;
  header = std::min(header, lines.size());

  std::vector<std::string_view> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(header));
  int64_t matched = 0, added = 0;
  for (size_t i = header; i < lines.size(); i++) {
    std::string_view line = lines[i];
    if (base::TrimASCIISpace(line).empty()) continue;
    if (!windows && !include_kernel && IsKernelThreadRow(line)) continue;
    if (!needle.empty() && base::LowerASCII(base::TrimASCIISpace(line)).find(needle) == std::string::npos) continue;
    // Every passing row is counted, even past the limit: with a limit of 50 and 80 matches, the
    // line reads "Showing 50 of 80".
    matched++;
    if (added < limit) {
      out.push_back(line);
      added++;
    }
  }
  std::string result;
  for (size_t i = 0; i < out.size(); i++) {
    if (i > 0) result += '\n';
    result.append(out[i]);
  }
  if (added < matched) {
    if (!out.empty()) result += '\n';
    result += fmt::format("[Showing {} of {} matching processes; pass filter or increase limit]", added, matched);
  }
  return result;
}

base::Result<mcp::CallToolResult> ListProcessesEx(const base::Context& ctx, const ListProcessesOptions& opts) {
  base::ScopedContext lctx = base::Context::WithTimeout(ctx, kListerTimeout);
  base::SpawnOptions spawn;
  spawn.argv = ProcessListerArgv();
  spawn.env = base::MergeEnv(base::Environ(), ProcessListerEnv());
  spawn.stderr_to_stdout = true;
  base::Result<base::RunOutput> run = base::RunCapture(lctx, spawn);
  base::Error err;
  std::string output;
  if (!run.ok()) {
    err = run.error();
  } else {
    output = run->out + run->err;
    // A lister stopped by the time-out reports the context's error, not its exit status.
    if (lctx.Done()) {
      err = lctx.Err();
    } else if (!run->status.success()) {
      err = base::Error::New(run->status.String());
    }
  }
  lctx.Cancel();
  if (!err.ok())
    return base::Error::Wrap("list processes failed", base::Error::New(fmt::format("{} ({})", err.text(), output)));

  // A limit below 1 takes the default; larger limits are capped at kListMaxLimit.
  int64_t limit = opts.Limit < 1 ? kListDefaultLimit : std::min(opts.Limit, kListMaxLimit);
  return mcp::TextResult(filterProcessOutput(output, PlatformName(), opts.Filter, limit, opts.IncludeKernel));
}

base::Result<mcp::CallToolResult> KillProcess(int64_t pid) {
  // The range checks come before the narrowing cast to pid_t, so the cast only sees ids within the
  // range.
  if (pid < kMinKillablePID) return base::Error::New(fmt::format("refusing to kill protected PID {}", pid));
  if (pid > kMaxPID) return base::Error::New(fmt::format("refusing to kill invalid PID {}", pid));
  // Killing the server would cut the connection in mid-call and lose the answer.
  if (IsOwnProcess(static_cast<pid_t>(pid))) {
    return base::Error::New(fmt::format("refusing to kill protected PID {}", pid));
  }
  if (base::Error err = KillSingleProcess(static_cast<pid_t>(pid)); !err.ok()) {
    return base::Error::Wrap(fmt::format("kill PID {}", pid), err);
  }
  return mcp::TextResult(fmt::format("Successfully killed process {}", pid));
}

}  // namespace kelvor::localtools::exec
