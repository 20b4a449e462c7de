// Request headers of a fetch: the caller's extra headers checked and put in
// canonical form over the default user agent, and the rule that keeps
// credentials from following a redirect to another host. Pure functions, safe
// for concurrent use.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvor::localtools::net {

inline constexpr std::string_view kFetchUserAgent = "Kelvor-Agent-Harness/1.0";

// Header names and values in sending order; one entry per canonical name.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "content-type" → "Content-Type": the first letter and every letter after a
// hyphen upper case, the rest lower case. A name holding a byte that is not a
// token character comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The default User-Agent overlaid with `custom`. Fails with "too many custom
// headers (max 16)" or "invalid CR/LF character in header"; names that are
// empty, Host, Content-Length or Transfer-Encoding (after trimming, any case)
// are skipped; a later name with the same canonical form replaces an earlier.
base::Result<HeaderList> BuildRequestHeaders(const std::map<std::string, std::string>& custom);

// The first header whose name or value cannot be sent: "invalid header field
// name %q" or "invalid header field value for %q"; no error when all can.
base::Error CheckHeaderList(const HeaderList& headers);

// The value of `name` (canonical) in the list, or nullptr.
const std::string* FindHeader(const HeaderList& headers, std::string_view name);

// Whether `sub` is `parent` or a subdomain of it (host names without port).
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent);

// The list without the headers that carry credentials (Authorization,
// Www-Authenticate, Cookie, Cookie2), sent on after a redirect to another host.
HeaderList WithoutCredentialHeaders(const HeaderList& headers);

}  // namespace kelvor::localtools::net
