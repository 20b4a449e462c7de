// The text of a tool result, for assertions: the first content block's text,
// "" when there is none, and "error: <text>" for a call that failed.
#pragma once

#include <string>

#include "base/error.h"
#include "mcp/types.h"

namespace kelvor::testutil {

inline std::string ResultText(const mcp::CallToolResult& r) { return r.Content.empty() ? "" : r.Content[0].Text; }

inline std::string ResultText(const base::Result<mcp::CallToolResult>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  return ResultText(*r);
}

}  // namespace kelvor::testutil
