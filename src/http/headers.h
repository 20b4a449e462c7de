// Request and response header lists: names in canonical form, the checks a
// header must pass before it is sent, and the rule that keeps credentials
// from following a redirect to another host. Pure functions, safe for
// concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvor::http {

// Header names and values in sending (or receiving) order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "content-type" → "Content-Type": the first letter and every letter after a
// hyphen upper case, the rest lower case. A name holding a byte that is not a
// token character comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Sets `name` to `value`, replacing the value of an entry of exactly that
// name, else appending one.
void SetHeader(HeaderList* headers, std::string name, std::string value);

// The first header whose name or value cannot be sent: "invalid header field
// name %q" or "invalid header field value for %q"; no error when all can.
base::Error CheckHeaderList(const HeaderList& headers);

// The value of the first entry named exactly `name`, or nullptr.
const std::string* FindHeader(const HeaderList& headers, std::string_view name);

// Whether `sub` is `parent` or a subdomain of it (host names without port).
bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent);

// The list without the headers that carry credentials (Authorization,
// Www-Authenticate, Cookie, Cookie2), sent on after a redirect to another host.
HeaderList WithoutCredentialHeaders(const HeaderList& headers);

}  // namespace kelvor::http
