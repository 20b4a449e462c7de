// One HTTP exchange: a request sent and its response read, over a fresh
// libcurl handle (no connection, DNS or TLS session cache shared with any
// other exchange, so exchanges may run on any number of threads at once),
// unless the request names a connection pool: then it may start on an idle
// connection of that pool made for the same kind of request, and leaves its
// own there when it ends cleanly (http/pool.h).
// The exchange never follows a redirect: it returns the 3xx or refuses it.
// Only http and https are spoken (HTTP/2 attempted over TLS, TLS 1.2 at
// least); servers are verified against the system's roots, or against
// SSL_CERT_FILE and SSL_CERT_DIR when set, as OpenSSL reads them. The proxy
// is chosen by the environment rules of ProxyConfig, or none at all. A dial
// hook, when set, makes every connection the exchange opens, so a caller
// decides which addresses are reached (the fetch fence vets and pins them
// there; the gateway clients dial IPv4 first). The context's end interrupts
// the exchange at once, in any phase. Response headers and body are bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/dial.h"
#include "http/headers.h"
#include "http/ipaddr.h"
#include "http/pool.h"
#include "http/proxy.h"
#include "http/url.h"

namespace kelvor::http {

// Most bytes of response headers accepted by default (all header blocks of
// the exchange together).
inline constexpr size_t kDefaultMaxResponseHeaderBytes = 1 << 20;
// Most body bytes kept by default.
inline constexpr size_t kDefaultMaxBodyBytes = 8 << 20;
// Default bound of connecting, the TLS handshake included.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10000};

// 301, 302, 303, 307 and 308.
bool IsRedirectStatus(long status);

// The status and headers of the final response (informational answers and a
// proxy's CONNECT answer are not kept).
struct ResponseHead {
  long status = 0;
  HeaderList headers;  // in arrival order, names in canonical form, values trimmed

  // The first value of `name` (compared without regard to case), or nullptr.
  const std::string* Header(std::string_view name) const;
  // The Location of a redirect status, or nullptr when this is no redirect
  // or it names no location.
  const std::string* RedirectLocation() const;
};

struct Response : ResponseHead {
  std::string body;          // at most the cap; empty with a sink and for a returned redirect
  bool body_capped = false;  // reading stopped on reaching the cap
  base::Error body_error;    // the body broke off (or the sink refused it) after the head arrived
};

enum class RedirectPolicy {
  kReturn,  // a redirect is the response; its body is not read
  kRefuse,  // a redirect fails the exchange with Request::redirect_refusal
};

// A host name answered without a lookup.
struct Pin {
  std::string host;
  uint16_t port = 0;
  std::vector<IPAddr> addrs;
};

struct Request {
  std::string method = "GET";
  ParsedURL url;  // http or https
  // Sent in this order, values trimmed; an empty value is sent empty. No
  // Accept or Content-Type is added; gzip is asked for (and undone) only
  // when neither Accept-Encoding nor Range is set.
  HeaderList headers;
  // Sent byte for byte with its Content-Length. POST, PUT and PATCH without
  // one send an empty body.
  std::optional<std::string> body;

  RedirectPolicy redirects = RedirectPolicy::kReturn;
  std::string redirect_refusal = "redirect refused";

  // Makes every connection: to the proxy when there is one, else to the
  // URL's host. Empty: libcurl resolves and connects itself.
  DialFunc dial;
  // The proxy rules; nullptr connects directly.
  const ProxyConfig* proxies = nullptr;
  // Names that libcurl resolves without dialling them (a target behind a
  // SOCKS proxy that resolves locally) are answered from here.
  std::vector<Pin> pins;
  // Idle connections to start on and to leave the connection in. A
  // connection is reused only for the same scheme, host and port, the same
  // proxy, dial hook and TLS trust (SSL_CERT_FILE, SSL_CERT_DIR); a request
  // with pins, or with a dial hook that is not a plain function (whose
  // identity cannot be told), ignores the pool unless it gives
  // pool_identity. A request is never sent twice: when a reused connection
  // closes without a byte of answer, the exchange fails with "Empty reply
  // from server", as on a fresh connection. Null: a fresh connection.
  ConnectionPool* pool = nullptr;
  // With a pool: the caller's name for what its dial hook connects to. With
  // one, a dial hook that is not a plain function, and pins, may use the
  // pool, and a connection is reused only for the same name and the same
  // pins (each name, port and set of addresses) besides the rules above. The
  // caller gives hooks that may connect to different places different names.
  std::string pool_identity;

  // Bounds connecting (the dial hook included) and the TLS handshake.
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  size_t max_header_bytes = kDefaultMaxResponseHeaderBytes;
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  // When set, decides the cap for each response from its head.
  std::function<size_t(const ResponseHead&)> body_cap;
  // Told of the final head before its body is read and before a redirect
  // is refused; runs on the exchange's thread.
  std::function<void(const ResponseHead&)> on_head;
  // When set, receives the body in pieces instead of Response::body (still
  // within the cap); an error stops the exchange and becomes body_error.
  std::function<base::Error(std::string_view)> body_sink;
};

// Sends the request and reads the response. Fails, before a response head
// arrived, with the context's error, an invalid header ("invalid header
// field name %q", ...), "proxyconnect tcp: ..." when the proxy cannot be
// chosen or dialled, the dial hook's error, "server response headers
// exceeded %d bytes; aborted", or the transport's text; and with the
// refusal text for a refused redirect. Failures after the head are the
// response's body_error.
base::Result<Response> Exchange(const base::Context& ctx, const Request& req);

// Go's text for a failed client request: `Get "url": cause`, the method
// written with only its first letter in upper case.
base::Error WrapURLError(std::string_view method, std::string_view url, const base::Error& cause);

}  // namespace kelvor::http
