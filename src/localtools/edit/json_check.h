// The JSON syntax check of written files: tells whether the text is exactly
// one JSON value with only white space around it and, when not, where the
// first syntax error is (a byte offset) and what it is, in the wording of
// Go's encoding/json (the JSON layer's own check underneath). Iterative, so
// any nesting is safe. Pure function, safe for concurrent use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvor::localtools::edit {

// Deeper nesting is a syntax error, as in Go's reader.
inline constexpr size_t kJsonMaxNesting = 10000;

struct JsonSyntaxError {
  // Bytes before the offending byte; the text's length when it ended early.
  size_t offset = 0;
  std::string message;  // "invalid character 'x' after object key", "unexpected end of JSON input"
};

// No value when `text` is valid JSON; else the first error.
std::optional<JsonSyntaxError> CheckJsonSyntax(std::string_view text);

}  // namespace kelvor::localtools::edit
