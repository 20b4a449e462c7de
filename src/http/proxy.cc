/*
 * Turns proxy environment variables into a ProxyConfig: proxy values are parsed and normalised
 * through libcurl's URL API, and NO_PROXY is split into IP, CIDR and domain matchers. ProxyFor
 * picks the proxy by target scheme, then UseProxy tries the loopback rules, the "*" flag, the IP
 * matchers and the domain matchers in turn; any match means a direct connection.
 */
#include "http/proxy.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/text.h"
#include "http/curl_lib.h"
#include "http/hostport.h"

namespace kelvor::http {

namespace {

// The first variable of the two that is set and not empty.
std::string EnvAny(const std::function<std::string(const char*)>& getenv, const char* a, const char* b) {
  // An empty value counts as unset, so an empty upper-case variable falls through to the
  // lower-case one.
  std::string v = getenv(a);
  return v.empty() ? getenv(b) : v;
}

uint16_t DefaultProxyPort(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "socks5" || scheme == "socks5h") return 1080;
  return 80;
}

// A proxy URL with scheme and host; nullopt when the text is not one.
std::optional<ProxyURL> ParseProxyURL(const std::string& text) {
  std::string host;
  if (RawScheme(text).empty() || !RawAuthorityHost(text, &host) || host.empty()) return std::nullopt;
  std::unique_ptr<CURLU, decltype(CurlApi::url_cleanup)> h(Curl().url(), Curl().url_cleanup);
  // CURLU_NON_SUPPORT_SCHEME lets a scheme libcurl has no protocol for still parse.
  if (!h || Curl().url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto get = [&](CURLUPart part, std::string* out) {
    char* raw = nullptr;
    if (Curl().url_get(h.get(), part, &raw, 0) != CURLUE_OK || raw == nullptr) return false;
    *out = raw;
    Curl().free(raw);
    return true;
  };
  ProxyURL p;
  std::string port;
  if (!get(CURLUPART_SCHEME, &p.scheme) || !get(CURLUPART_HOST, &p.host)) return std::nullopt;
  p.scheme = base::LowerASCII(p.scheme);
  if (get(CURLUPART_PORT, &port)) {
    p.port = static_cast<uint16_t>(std::stoul(port));
  } else {
    p.port = DefaultProxyPort(p.scheme);
    Curl().url_set(h.get(), CURLUPART_PORT, std::to_string(p.port).c_str(), 0);
  }
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  std::string rendered;
  if (!get(CURLUPART_URL, &rendered)) return std::nullopt;
  p.text = rendered;
  return p;
}

// A proxy variable's value: as written when it has a scheme and host, else
// as an http proxy.
std::optional<ProxyURL> ParseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  if (auto p = ParseProxyURL(value)) return p;
  // "proxy.example:3128" reads as scheme "proxy.example" with no "//" authority, so the first
  // parse fails and this retry gives an http proxy on port 3128.
  return ParseProxyURL("http://" + value);
}

// "a.b.c.d/n" or "v6/n" as an address and a bit count over the 16-byte form.
bool ParseCIDR(std::string_view s, IPAddr* ip, int* bits, bool* v4_range) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  auto addr = IPAddr::Parse(s.substr(0, slash));
  std::string_view n = s.substr(slash + 1);
  if (!addr || n.empty() || n.size() > 3) return false;
  int v = 0;
  for (char c : n) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  bool v4 = addr->Is4() && s.substr(0, slash).find(':') == std::string_view::npos;
  if (v > (v4 ? 32 : 128)) return false;
  *ip = *addr;
  *bits = v4 ? 96 + v : v;
  *v4_range = v4;
  return true;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment(const std::function<std::string(const char*)>& getenv) {
  ProxyConfig cfg;
  cfg.http_ = ParseProxy(EnvAny(getenv, "HTTP_PROXY", "http_proxy"));
  cfg.https_ = ParseProxy(EnvAny(getenv, "HTTPS_PROXY", "https_proxy"));
  std::string no_proxy = EnvAny(getenv, "NO_PROXY", "no_proxy");
  size_t start = 0;
  // Testing with <= reads the piece after the last comma; an empty NO_PROXY yields one empty
  // piece, which is skipped.
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string p = base::LowerASCII(base::TrimASCIISpace(std::string_view(no_proxy).substr(start, comma - start)));
    start = comma + 1;
    if (p.empty()) continue;
    if (p == "*") {
      cfg.no_proxy_all_ = true;
      break;
    }
    IPMatch cidr;
    if (ParseCIDR(p, &cidr.ip, &cidr.bits, &cidr.v4_range)) {
      cfg.ip_matchers_.push_back(cidr);
      continue;
    }
    std::string phost, pport;
    if (SplitHostPort(p, &phost, &pport).ok()) {
      // A split with an empty host is dropped; a piece that does not split is taken whole as the
      // host.
      if (phost.empty()) continue;
    } else {
      phost = p;
    }
    if (phost.size() >= 2 && phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
    if (auto ip = IPAddr::Parse(phost)) {
      cfg.ip_matchers_.push_back(IPMatch{*ip, -1, false, pport});
      continue;
    }
    if (phost.empty()) continue;
    // "foo.com" matches foo.com and its subdomains; ".foo.com" and
    // "*.foo.com" only the subdomains.
    if (phost.starts_with("*.")) phost.erase(0, 1);
    DomainMatch dm;
    dm.port = pport;
    if (phost.front() != '.') {
      dm.match_host = true;
      phost.insert(0, ".");
    }
    dm.suffix = phost;
    cfg.domain_matchers_.push_back(dm);
  }
  return cfg;
}

const ProxyConfig& ProxyConfig::Process() {
  static const ProxyConfig cfg = FromEnvironment([](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v == nullptr ? "" : v);
  });
  return cfg;
}

bool ProxyConfig::UseProxy(std::string host, const std::string& port) const {
  host = base::LowerASCII(base::TrimASCIISpace(host));
  if (host == "localhost") return false;
  auto ip = IPAddr::Parse(host);
  if (ip && (ip->InPrefix(IPAddr::V4(127, 0, 0, 0), 96 + 8) ||
             *ip == IPAddr::FromBytes16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}))) {
    return false;
  }
  if (no_proxy_all_) return false;
  if (ip) {
    for (const IPMatch& m : ip_matchers_) {
      if (m.bits >= 0) {
        if (m.v4_range == ip->Is4() && ip->InPrefix(m.ip, m.bits)) return false;
      } else if (m.ip == *ip && (m.port.empty() || m.port == port)) {
        return false;
      }
    }
  }
  for (const DomainMatch& m : domain_matchers_) {
    // With suffix ".foo.com", "a.foo.com" matches by suffix and "foo.com" only with match_host;
    // ports compare as strings, against the target's decimal port.
    bool host_matches = host.ends_with(m.suffix) || (m.match_host && host == std::string_view(m.suffix).substr(1));
    if (host_matches && (m.port.empty() || m.port == port)) return false;
  }
  return true;
}

base::Result<std::optional<ProxyURL>> ProxyConfig::ProxyFor(const ParsedURL& target) const {
  // Every target scheme other than https uses the HTTP proxy; an empty scheme gets none.
  const std::optional<ProxyURL>& proxy = target.scheme() == "https" ? https_ : http_;
  if (!proxy || target.scheme().empty()) return std::optional<ProxyURL>();
  if (!UseProxy(target.host(), std::to_string(target.port()))) return std::optional<ProxyURL>();
  const std::string& s = proxy->scheme;
  // Checked after the NO_PROXY decision, so an unsupported proxy scheme fails only requests that
  // would have used it.
  if (s != "http" && s != "https" && s != "socks5" && s != "socks5h") {
    return base::Error::New(fmt::format("unsupported proxy scheme {}", base::Quote(s)));
  }
  return proxy;
}

bool IsNoProxyEnabled() {
  const char* v = std::getenv("KELVOR_NO_PROXY");
  if (v == nullptr) return false;
  std::string word = base::LowerASCII(base::TrimSpace(v));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

}  // namespace kelvor::http
