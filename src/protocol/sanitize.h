// Removal of NUL characters from everything the device reports to the
// gateway about a tool call: result blocks, structured content at every
// depth, error messages. Tool output may hold NULs (binary content read as
// text, process output); none reaches the gateway.
//
// Pure functions; inputs are never modified, except the one given to be
// moved from. Safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "mcp/types.h"

namespace kelvor::protocol {

// The text without its NUL characters.
std::string StripNullString(std::string_view text);

// A copy of a decoded JSON value with NULs removed from every string and
// object key at every depth; numbers, booleans and null are unchanged. Keys
// that differ only by NULs collapse into one.
base::json::Value StripNullValue(const base::json::Value& value);

// A copy of result whose block fields and structured content hold no NUL;
// none for none.
std::optional<mcp::CallToolResult> SanitizeCallToolResult(const std::optional<mcp::CallToolResult>& result);
// The same, made from result in place: only what holds a NUL is changed, so
// a large clean result is neither copied nor rebuilt.
std::optional<mcp::CallToolResult> SanitizeCallToolResult(std::optional<mcp::CallToolResult>&& result);

}  // namespace kelvor::protocol
