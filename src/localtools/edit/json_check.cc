#include "localtools/edit/json_check.h"

#include "base/json.h"

namespace kelvor::localtools::edit {

static_assert(kJsonMaxNesting == static_cast<size_t>(base::json::kMaxDepth));

std::optional<JsonSyntaxError> CheckJsonSyntax(std::string_view text) {
  std::optional<base::json::SyntaxError> err = base::json::CheckSyntax(text);
  if (!err) return std::nullopt;
  // A text that ends inside a token is reported as cut off, which says more
  // in a syntax warning than the blank Go's reader would name.
  if (err->offset >= text.size()) return JsonSyntaxError{text.size(), "unexpected end of JSON input"};
  return JsonSyntaxError{err->offset, std::move(err->message)};
}

}  // namespace kelvor::localtools::edit
