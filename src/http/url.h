// ParsedURL is one absolute URL of an exchange, parsed by libcurl's own URL
// parser, so that the host a caller vets or signs for is exactly the host
// that the transfer dials (no second parser to disagree with). Numeric host forms such
// as 2852039166 or 0177.0.0.1 come out in dotted decimal. Immutable after
// parsing; copies share the parsed handle. Safe to read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct Curl_URL;

namespace kelvor::http {

class ParsedURL {
 public:
  // Parses an absolute URL. Fails with the parser's reason ("bad hostname",
  // "malformed input to a URL function" for text holding a NUL byte).
  // Schemes other than http and https are parsed only far enough to give
  // their scheme and host (they are never requested).
  static base::Result<ParsedURL> Parse(std::string_view raw);
  // Resolves a reference (a redirect's Location) against this URL; a
  // reference holding a NUL byte is refused like one given to Parse.
  base::Result<ParsedURL> Resolve(std::string_view ref) const;

  // Lower-cased scheme, and the scheme as the text spelled it.
  const std::string& scheme() const { return scheme_; }
  const std::string& written_scheme() const { return written_scheme_; }
  bool is_http() const { return scheme_ == "http" || scheme_ == "https"; }
  // The host without port and without IPv6 brackets; empty when the URL has
  // none. Case and a trailing dot are kept as written.
  const std::string& host() const { return host_; }
  // The port, the scheme's default when none is written.
  uint16_t port() const { return port_; }
  // The full URL as it is requested.
  const std::string& text() const { return text_; }
  // The request target as it goes on the request line of a direct request:
  // the path as encoded, then "?" and the query when there is one. What a
  // request signature must cover.
  std::string RequestURI() const;
  // The same with any password replaced by "***", for error texts.
  std::string Redacted() const;
  // The parsed handle for the transfer (http and https only).
  Curl_URL* handle() const { return handle_.get(); }

 private:
  static base::Result<ParsedURL> FromHandle(std::shared_ptr<Curl_URL> handle, std::string written_scheme);
  static base::Result<ParsedURL> NonHTTP(std::string_view raw, std::string written_scheme);

  std::shared_ptr<Curl_URL> handle_;
  std::string scheme_;
  std::string written_scheme_;
  std::string host_;
  uint16_t port_ = 0;
  std::string text_;
};

// The host of the authority in raw URL text that starts with "scheme://" or
// "//", without user information, port or brackets; false when the text has
// no authority part. Lets empty hosts ("http:///x") be refused even where
// the parser would be lenient.
bool RawAuthorityHost(std::string_view raw, std::string* host);

// The scheme that raw text starts with (letters, digits, "+-." after a
// letter, then ":"), or "" when it starts with none.
std::string RawScheme(std::string_view raw);

}  // namespace kelvor::http
