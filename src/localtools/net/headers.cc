#include "localtools/net/headers.h"

#include <cctype>

#include <fmt/format.h>

#include "base/ascii.h"
#include "localtools/net/fetch.h"

namespace kelvor::localtools::net {

namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<http::HeaderList> BuildRequestHeaders(const std::map<std::string, std::string>& custom) {
  http::HeaderList headers;
  headers.emplace_back("User-Agent", std::string(kFetchUserAgent));
  if (custom.size() > kMaxFetchHeaders) {
    return base::Error::New(fmt::format("too many custom headers (max {})", kMaxFetchHeaders));
  }
  for (const auto& [name, value] : custom) {
    std::string key = base::LowerASCII(TrimSpace(name));
    if (key.empty() || key == "host" || key == "content-length" || key == "transfer-encoding") continue;
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return base::Error::New("invalid CR/LF character in header");
    }
    http::SetHeader(&headers, http::CanonicalHeaderKey(name), value);
  }
  return headers;
}

}  // namespace kelvor::localtools::net
