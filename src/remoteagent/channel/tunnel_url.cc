/*
 * Builds the device's WebSocket tunnel URL and vets URLs the gateway announces. TunnelURL takes
 * the announced endpoint or derives one from the origin, drops any fragment, merges device_id and
 * fast_path=1 into the query, then parses an http(s) copy to get the request URI.
 * UnsafeTunnelURLReason checks the raw text for scheme, host and user information without building
 * anything.
 */
#include "remoteagent/channel/tunnel_url.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "http/escape.h"
#include "http/url.h"
#include "remoteagent/device/origin.h"

namespace kelvor::remoteagent::channel::internal {

namespace {

using base::Error;
using base::Result;

constexpr std::string_view kTunnelPath = "/ws/v1/device";

// Replaces the first occurrence of `from` in `s`; false when there is none.
bool ReplaceFirst(std::string* s, std::string_view from, std::string_view to) {
  size_t at = s->find(from);
  if (at == std::string::npos) return false;
  s->replace(at, from.size(), to);
  return true;
}

}  // namespace

std::string UnsafeTunnelURLReason(std::string_view url) {
  if (url.empty()) return "";
  const std::string scheme = base::LowerASCII(http::RawScheme(url));
  if (scheme != "ws" && scheme != "wss") return fmt::format("scheme {} is neither wss nor ws", base::Quote(scheme));
  std::string host;
  if (!http::RawAuthorityHost(url, &host) || host.empty()) return "it names no host";
  // Skips the scheme and the "://" after it, so the authority runs from offset 0 up to the first
  // /, ? or #.
  std::string_view rest = url.substr(scheme.size() + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return "it carries user information";
  // Plain ws is accepted only toward a local host.
  if (scheme == "ws" && !device::isLocalHost(host)) return fmt::format("plain ws:// to the non-local host {}", host);
  return "";
}

Result<TunnelTarget> TunnelURL(std::string_view ws_endpoint, std::string_view origin, std::string_view device_id) {
  std::string raw(ws_endpoint);
  if (raw.empty()) {
    raw = std::string(origin);
    if (!ReplaceFirst(&raw, "https://", "wss://")) ReplaceFirst(&raw, "http://", "ws://");
    raw += kTunnelPath;
  }
  // Fragments never go on the wire.
  raw = raw.substr(0, raw.find('#'));
  const size_t qmark = raw.find('?');
  // With no '?', the query starts empty; any existing device_id or fast_path values are
  // overwritten below, and other keys are kept.
  http::QueryValues query = http::ParseQuery(qmark == std::string::npos ? "" : std::string_view(raw).substr(qmark + 1));
  query["device_id"] = {std::string(device_id)};
  query["fast_path"] = {"1"};

  TunnelTarget t;
  t.url = raw.substr(0, qmark) + "?" + http::EncodeQuery(query);
  const std::string scheme = base::LowerASCII(http::RawScheme(t.url));
  // Any other scheme is kept as it is, so the parse below rejects it as not http.
  std::string as_http = scheme == "wss" ? "https" : scheme == "ws" ? "http" : scheme;
  t.http_form = as_http + t.url.substr(scheme.size());
  auto parsed = http::ParsedURL::Parse(t.http_form);
  if (!parsed.ok() || !parsed->is_http()) {
    const Error cause = parsed.ok() ? Error::New("unsupported protocol scheme") : parsed.error();
    return Error::Wrap(fmt::format("parse {}", base::Quote(t.url)), cause);
  }
  // The request URI comes from the http form.
  t.request_uri = parsed->RequestURI();
  return t;
}

}  // namespace kelvor::remoteagent::channel::internal
