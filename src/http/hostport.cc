/*
 * Splits and joins "host:port" text, bracketing IPv6 hosts. The port is not checked: "host:" gives
 * an empty port, and so does "host:abc" give "abc". Every error message quotes the whole address.
 */
#include "http/hostport.h"

#include <fmt/format.h>

namespace kelvor::http {

namespace {

base::Error AddrError(std::string_view address, std::string_view why) {
  return base::Error::New(fmt::format("address {}: {}", address, why));
}

}  // namespace

base::Error SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  // The last colon is taken as the port separator; in "[::1]:80" that is the one before 80.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return AddrError(address, "missing port in address");
  std::string_view h;
  if (address.starts_with("[")) {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return AddrError(address, "missing ']' in address");
    if (close + 1 == address.size()) return AddrError(address, "missing port in address");
    // For "[::1]x:80" the byte after ']' is 'x', so the port is missing; for "[::1]:8:80" it is
    // ':', so there are too many colons.
    if (close + 1 != colon) {
      return AddrError(address, address[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    h = address.substr(1, close - 1);
  } else {
    h = address.substr(0, colon);
    // An unbracketed host that holds a colon, such as the "::1" in "::1:80", is refused.
    if (h.find(':') != std::string_view::npos) return AddrError(address, "too many colons in address");
  }
  *host = std::string(h);
  *port = std::string(address.substr(colon + 1));
  return {};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // ("::1", "80") gives "[::1]:80", and ("a", "80") gives "a:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace kelvor::http
