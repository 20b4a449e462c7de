/*
 * Builds a fetch's request headers. The fixed User-Agent goes in first, then each caller entry
 * keyed by its canonical name, so a caller's User-Agent replaces the default.
 */
#include "localtools/net/headers.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/text.h"
#include "localtools/net/fetch.h"

namespace kelvor::localtools::net {

base::Result<http::HeaderList> BuildRequestHeaders(const std::map<std::string, std::string>& custom) {
  http::HeaderList headers;
  headers.emplace_back("User-Agent", std::string(kFetchUserAgent));
  // The count is taken before names are skipped, so even ignored entries count toward the limit.
  if (custom.size() > kMaxFetchHeaders) {
    return base::Error::New(fmt::format("too many custom headers (max {})", kMaxFetchHeaders));
  }
  for (const auto& [name, value] : custom) {
    std::string key = base::LowerASCII(base::TrimASCIISpace(name));
    if (key.empty() || key == "host" || key == "content-length" || key == "transfer-encoding") continue;
    // A CR or LF in a name or value fails the whole call instead of being skipped.
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return base::Error::New("invalid CR/LF character in header");
    }
    http::SetHeader(&headers, http::CanonicalHeaderKey(name), value);
  }
  return headers;
}

}  // namespace kelvor::localtools::net
