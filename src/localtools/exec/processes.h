// The process tools beyond the terminal sessions: list_processes prints the
// system's process table filtered by a keyword and cut to a row limit, and
// kill_process kills one process by id. Safe for concurrent use: each call
// runs its own lister.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/types.h"

namespace kelvor::localtools::exec {

namespace json = base::json;

inline constexpr int64_t kListDefaultLimit = 80;
inline constexpr int64_t kListMaxLimit = 500;
// Process ids a caller may name: 1 is init, and larger values do not fit
// the system's pid type (they could wrap to -1, every process).
inline constexpr int64_t kMinKillablePID = 2;
inline constexpr int64_t kMaxPID = 2147483647;

// The arguments of list_processes.
struct ListProcessesOptions {
  std::string Filter;          // keyword; rows without it (ignoring case) are left out
  int64_t Limit = 0;           // below 1: 80; at most 500
  bool IncludeKernel = false;  // keep kernel-thread rows

  template <class V>
  void JsonFields(V& v) {
    v.Field("filter", Filter, json::kOmitEmpty);
    v.Field("limit", Limit, json::kOmitEmpty);
    v.Field("includeKernel", IncludeKernel, json::kOmitEmpty);
  }
};

// Runs the lister (10 s time-out) and filters its table. Fails with "list
// processes failed: <error> (<output>)".
base::Result<mcp::CallToolResult> ListProcessesEx(const base::Context& ctx, const ListProcessesOptions& opts);

// The lister's output as shown: header rows, then the rows that pass the
// filter (and, off Windows without `include_kernel`, are no kernel threads),
// at most `limit` of them, then a "[Showing N of M matching processes; ...]"
// line when rows were left out.
std::string filterProcessOutput(std::string_view output, std::string_view platform, std::string_view filter,
                                int64_t limit, bool include_kernel);

// Kills the one process `pid` (not its descendants). Ids outside
// 2..2147483647 are refused before anything is signalled, and so is the
// server's own process (its pid or one of its threads' ids): "refusing to
// kill protected PID <pid>".
base::Result<mcp::CallToolResult> KillProcess(int64_t pid);

}  // namespace kelvor::localtools::exec
