// URL and address parsing. The input's parts: a URL, a reference to resolve
// against it, the values of HTTP_PROXY, HTTPS_PROXY and NO_PROXY, and a text
// read as an IP address and as "host:port". Nothing opens a connection.
//
// A parsed http(s) URL has a host, holds no NUL (the parser sees
// a C string), parses again from its own text to the same URL, has a
// request target starting with "/" and a redacted form without its
// password; resolving a reference gives the same. A literal IP address is
// what the system's inet_pton reads, prints in a form that parses back to
// it, lies in each of its own prefixes and survives a socket address. A
// joined host and port split back into the two. A proxy chosen for a URL is
// a URL with a host, and never chosen for loopback targets or under NO_PROXY "*".
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "http/hostport.h"
#include "http/ipaddr.h"
#include "http/proxy.h"
#include "http/url.h"

namespace {

namespace http = kelvor::http;
using kelvor::fuzz::Show;

constexpr std::string_view kTag = "url";

size_t countOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  const auto ip = http::IPAddr::Parse(host);
  return ip && (ip->InPrefix(*http::IPAddr::Parse("127.0.0.0"), 96 + 8) || *ip == *http::IPAddr::Parse("::1"));
}

// The properties of a URL that can be requested.
void checkRequestable(const http::ParsedURL& u, std::string_view raw) {
  FUZZ_CHECK(!u.host().empty(), kTag, "a requestable URL without host: " + Show(raw));
  FUZZ_CHECK(raw.find('\0') == std::string_view::npos, kTag, "a URL holding NUL was taken as " + Show(u.text()));
  FUZZ_CHECK(u.RequestURI().starts_with("/"), kTag, "request target " + Show(u.RequestURI()));
  // libcurl decodes "%7f" in a host to a raw DEL, which its parser then
  // refuses in text: such a host never resolves, so only the reading back
  // is skipped.
  const bool raw_del = u.text().find('\x7f') != std::string::npos;
  auto again = http::ParsedURL::Parse(u.text());
  FUZZ_CHECK(again.ok() || raw_del, kTag, "the URL's own text does not parse: " + Show(u.text()));
  if (again.ok()) {
    FUZZ_CHECK(again->text() == u.text() && again->host() == u.host() && again->port() == u.port() &&
                   again->scheme() == u.scheme(),
               kTag, "the URL's own text parses to another URL: " + Show(u.text()) + " -> " + Show(again->text()));
  }
  std::string password;
  if (u.handle() != nullptr) {
    char* raw_password = nullptr;
    if (curl_url_get(u.handle(), CURLUPART_PASSWORD, &raw_password, 0) == CURLUE_OK && raw_password != nullptr) {
      password = raw_password;
      curl_free(raw_password);
    }
  }
  if (password.size() >= 4 && password != "***") {
    FUZZ_CHECK(countOf(u.Redacted(), password) < countOf(u.text(), password), kTag,
               "the redacted URL shows its password: " + Show(u.Redacted()));
  }
}

void checkURL(std::string_view raw, std::string_view ref) {
  auto u = http::ParsedURL::Parse(raw);
  if (!u.ok()) {
    FUZZ_CHECK(!u.error().text().empty(), kTag, "a parse error without text");
    return;
  }
  if (!u->is_http()) return;
  checkRequestable(*u, raw);
  auto r = u->Resolve(ref);
  if (r.ok() && r->is_http() && r->handle() != nullptr) checkRequestable(*r, ref);
}

void checkIP(std::string_view text) {
  const std::string s(text);
  in6_addr v6{};
  in_addr v4{};
  const bool system_v4 = s.find('\0') == std::string::npos && inet_pton(AF_INET, s.c_str(), &v4) == 1;
  const bool system_v6 = s.find('\0') == std::string::npos && inet_pton(AF_INET6, s.c_str(), &v6) == 1;
  const auto ip = http::IPAddr::Parse(text);
  FUZZ_CHECK(ip.has_value() == (system_v4 || system_v6), kTag,
             std::string(ip ? "inet_pton refuses the literal " : "inet_pton reads the literal ") + Show(text));
  if (!ip) return;
  FUZZ_CHECK(ip->valid(), kTag, "a parsed address is not valid");
  const std::string printed = ip->String();
  const auto again = http::IPAddr::Parse(printed);
  FUZZ_CHECK(again && *again == *ip, kTag, Show(text) + " prints as " + Show(printed) + ", which reads otherwise");
  if (system_v4) {
    FUZZ_CHECK(ip->Is4() && std::memcmp(ip->V4Bytes().data(), &v4, 4) == 0, kTag,
               "IPv4 bytes differ for " + Show(text));
  } else {
    FUZZ_CHECK(std::memcmp(ip->bytes().data(), &v6, 16) == 0, kTag, "IPv6 bytes differ for " + Show(text));
  }
  for (int bits : {0, 1, 8, 64, 96, 104, 127, 128}) {
    FUZZ_CHECK(ip->InPrefix(*ip, bits), kTag, Show(printed) + " is outside its own /" + std::to_string(bits));
  }
  http::Endpoint e{*ip, 8080};
  sockaddr_storage ss{};
  const socklen_t len = e.ToSockaddr(&ss);
  const auto back = http::Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  FUZZ_CHECK(back && *back == e, kTag, "the socket address of " + e.String() + " reads otherwise");
}

void checkHostPort(std::string_view text) {
  std::string host, port;
  if (!http::SplitHostPort(text, &host, &port).ok()) return;
  if (host.find_first_of("[]") != std::string::npos || port.find_first_of("[]:") != std::string::npos) return;
  const std::string joined = http::JoinHostPort(host, port);
  std::string host2, port2;
  const kelvor::base::Error err = http::SplitHostPort(joined, &host2, &port2);
  FUZZ_CHECK(err.ok() && host2 == host && port2 == port, kTag,
             Show(host) + " and " + Show(port) + " joined as " + Show(joined) + " do not split back");
}

void checkProxy(std::string_view raw, std::string_view http_proxy, std::string_view https_proxy,
                std::string_view no_proxy) {
  auto u = http::ParsedURL::Parse(raw);
  if (!u.ok() || !u->is_http()) return;
  const auto config = http::ProxyConfig::FromEnvironment([&](const char* name) -> std::string {
    const std::string_view n(name);
    if (n == "HTTP_PROXY") return std::string(http_proxy);
    if (n == "HTTPS_PROXY") return std::string(https_proxy);
    if (n == "NO_PROXY") return std::string(no_proxy);
    return "";
  });
  auto chosen = config.ProxyFor(*u);
  if (!chosen.ok() || !chosen->has_value()) return;
  const http::ProxyURL& p = **chosen;
  FUZZ_CHECK(!p.host.empty() && p.text.find("://") != std::string::npos, kTag, "an incomplete proxy " + Show(p.text));
  FUZZ_CHECK(!isLoopbackHost(u->host()), kTag, "a proxy for the loopback target " + Show(u->text()));
  FUZZ_CHECK(no_proxy != "*", kTag, "a proxy despite NO_PROXY=*");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts = kelvor::fuzz::SplitParts(kelvor::fuzz::AsText(data, size), 6);
  checkURL(parts[0], parts[1]);
  checkProxy(parts[0], parts[2], parts[3], parts[4]);
  checkIP(parts[5]);
  checkHostPort(parts[5]);
  return 0;
}
