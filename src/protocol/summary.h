// One short, human-readable line for a tool call, for the agent's console
// and log: what the call is about when it starts, and why it failed when it
// ends in error. Secrets in the arguments are masked at every depth with the
// call history's rule (MaskSecrets: sensitive keys show "[REDACTED]", free
// text goes through RedactInlineSecrets), keys and values are folded onto one
// line, and the typed input of a terminal session shows only its length,
// since it may be a password. Nothing here fails: every input yields some
// text, possibly empty.
//
// Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mcp/types.h"

namespace kelvor::protocol {

// The most characters (code points) of a call summary and of an error reason.
inline constexpr size_t kMaxSummaryChars = 96;
inline constexpr size_t kMaxErrorReasonChars = 120;

// The summary of a call of `tool` with the raw JSON arguments: a line chosen
// by tool ("$ make test", "src/a.go [L11-15]", "PID 42 <- (7 chars)"), else up
// to three sorted key=value pairs; at most 96 characters. Empty for empty,
// null or non-object arguments, for arguments that do not decode (a number
// beyond a float64's range included) and for an object without members.
std::string SummarizeToolCallArgs(std::string_view tool, std::string_view args);
// The same for arguments already parsed (json::Parse of their text): the
// caller that must parse them anyway parses them once.
std::string SummarizeParsedToolCallArgs(std::string_view tool, const base::json::Value& args);

// The reason of an error result: the first line of its first non-blank text
// block, redacted, on one line, at most 120 characters; "tool returned
// error" when no block has text. Empty when `is_error` is false.
std::string SummarizeToolResultError(const std::vector<mcp::ContentBlock>& content,
                                     const base::json::ValueMap& structured_content, bool is_error);

}  // namespace kelvor::protocol
