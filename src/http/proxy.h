// The proxy of a request, chosen by the common environment rules: HTTP_PROXY
// for http targets and HTTPS_PROXY for https targets (upper case first, then
// lower case), NO_PROXY exceptions ("*", domains and their subdomains, IP
// addresses and CIDR ranges, each with an optional port), and never a proxy
// for "localhost" or a loopback address. A value without a scheme is taken as
// an http proxy; an unusable value means a direct connection. Immutable after
// construction; safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/ipaddr.h"
#include "http/url.h"

namespace kelvor::http {

struct ProxyURL {
  std::string text;    // scheme://[user@]host:port, the port always written
  std::string scheme;  // http, https, socks5 or socks5h
  std::string host;    // without brackets
  uint16_t port = 0;
};

class ProxyConfig {
 public:
  // No proxy for anything.
  ProxyConfig() = default;
  // The configuration of the variables that `getenv` returns ("" for unset).
  static ProxyConfig FromEnvironment(const std::function<std::string(const char*)>& getenv);
  // The process environment, read once on first use.
  static const ProxyConfig& Process();

  // The proxy for a request to `target`, or nullopt to connect directly.
  // Fails only for a proxy whose scheme cannot carry the request.
  base::Result<std::optional<ProxyURL>> ProxyFor(const ParsedURL& target) const;

 private:
  struct IPMatch {
    IPAddr ip;
    int bits = -1;          // a CIDR range when >= 0 (over the 16-byte form)
    bool v4_range = false;  // the range is IPv4 and matches only IPv4
    std::string port;
  };
  struct DomainMatch {
    std::string suffix;  // with its leading dot
    bool match_host = false;
    std::string port;
  };

  bool UseProxy(std::string host, const std::string& port) const;

  std::optional<ProxyURL> http_;
  std::optional<ProxyURL> https_;
  bool no_proxy_all_ = false;
  std::vector<IPMatch> ip_matchers_;
  std::vector<DomainMatch> domain_matchers_;
};

// Whether KELVOR_NO_PROXY, trimmed and lower-cased, is "1", "on", "yes" or
// "true": this program's own switch that turns every proxy off.
bool IsNoProxyEnabled();

}  // namespace kelvor::http
