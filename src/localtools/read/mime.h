// MIME types by file extension from a built-in table, so that results are
// the same on every machine (no system registry or /etc/mime.types). Pure
// function, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace kelvor::localtools::read {

// The type registered for `ext` (with its leading dot, any letter case), or
// "" when the table has none.
std::string MimeTypeByExtension(std::string_view ext);

// The extension of `path` as the reading tools see it: the text from the last
// dot of the final path element, or "" when that element has no dot.
std::string PathExtension(std::string_view path);

}  // namespace kelvor::localtools::read
