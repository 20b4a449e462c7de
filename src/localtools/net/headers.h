// Request headers of a fetch: the caller's extra headers checked and put in
// canonical form over the default user agent. Pure functions, safe for
// concurrent use.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/headers.h"

namespace kelvor::localtools::net {

inline constexpr std::string_view kFetchUserAgent = "Kelvor-Agent-Harness/1.0";

// The default User-Agent overlaid with `custom`, one entry per canonical
// name. Fails with "too many custom headers (max 16)" or "invalid CR/LF
// character in header"; names that are empty, Host, Content-Length or
// Transfer-Encoding (after trimming, any case) are skipped; a later name with
// the same canonical form replaces an earlier.
base::Result<http::HeaderList> BuildRequestHeaders(const std::map<std::string, std::string>& custom);

}  // namespace kelvor::localtools::net
