#include "remoteagent/device/origin.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/text.h"
#include "http/ipaddr.h"
#include "http/url.h"

namespace kelvor::remoteagent::device {

namespace {

using base::Error;

// What may spell a host name: letters, digits, "-._~" and the bytes of
// internationalised names. Percent escapes, blanks and the URL delimiters
// are refused rather than decoded or guessed at.
bool IsHostNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c >= 0x80;
}

bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Splits an authority without user information into its host (brackets
// removed) and checks both parts; false when it does not hold a usable host.
bool ParseHostPort(std::string_view authority, std::string* host) {
  std::string_view name;
  std::string_view tail;  // ":port" or ""
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    name = authority.substr(1, close - 1);
    tail = authority.substr(close + 1);
    if (name.find(':') == std::string_view::npos || !http::IPAddr::Parse(name)) return false;
  } else {
    const size_t colon = authority.rfind(':');
    name = authority.substr(0, colon);
    if (colon != std::string_view::npos) tail = authority.substr(colon);
    if (name.empty()) return false;
    for (char c : name) {
      if (!IsHostNameByte(static_cast<unsigned char>(c))) return false;
    }
  }
  if (!tail.empty() && (tail[0] != ':' || !ValidPort(tail.substr(1)))) return false;
  *host = std::string(name);
  return true;
}

struct LocalPrefix {
  const char* addr;
  int bits;  // over the sixteen bytes: an IPv4 /8 is 96 + 8
};
constexpr LocalPrefix kLocalPrefixes[] = {
    {"127.0.0.0", 96 + 8},     // loopback
    {"10.0.0.0", 96 + 8},      // private
    {"172.16.0.0", 96 + 12},   // private
    {"192.168.0.0", 96 + 16},  // private
    {"100.64.0.0", 96 + 10},   // shared address space (carrier-grade NAT, overlays)
    {"::1", 128},              // loopback
    {"fc00::", 7},             // unique local
};

}  // namespace

base::Result<std::string> ValidateServerOrigin(std::string_view address) {
  const std::string trimmed(base::TrimSpace(address));
  if (trimmed.empty()) return Error::New("empty server URL");
  const std::string quoted = base::Quote(trimmed);
  const auto invalid = [&] { return Error::New(fmt::format("invalid server URL {}", quoted)); };

  for (char c : trimmed) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return invalid();
  }
  const std::string scheme = http::RawScheme(trimmed);
  std::string_view rest = trimmed;
  if (!scheme.empty()) rest.remove_prefix(scheme.size() + 1);
  if (!rest.starts_with("//")) return invalid();  // no authority, so no host
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  const std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  bool has_user_info = false;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    has_user_info = true;
    authority.remove_prefix(at + 1);
  }
  std::string host;
  if (!ParseHostPort(authority, &host)) return invalid();
  // The transport reads hosts from the raw text the same way; both must agree.
  std::string raw_host;
  if (!http::RawAuthorityHost(trimmed, &raw_host) || raw_host != host) return invalid();

  if (has_user_info || (!after.empty() && after != "/")) {
    return Error::New(
        fmt::format("unsafe server URL {}: must not contain credentials, paths, query, or fragment", quoted));
  }
  const std::string lower = base::LowerASCII(scheme);
  if (lower == "https" || (lower == "http" && isLocalHost(host))) return lower + "://" + std::string(authority);
  return Error::New(fmt::format("unsafe server URL {}: HTTPS required for non-local hosts", quoted));
}

bool isLocalHost(std::string_view host) {
  const std::string h = base::LowerASCII(host);
  if (h == "localhost" || h == "mcp.localhost" || h == "0.0.0.0") return true;
  const auto ip = http::IPAddr::Parse(h);
  if (!ip) return false;
  for (const LocalPrefix& p : kLocalPrefixes) {
    if (ip->InPrefix(*http::IPAddr::Parse(p.addr), p.bits)) return true;
  }
  return false;
}

}  // namespace kelvor::remoteagent::device
