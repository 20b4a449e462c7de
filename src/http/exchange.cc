#include "http/exchange.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/text.h"
#include "http/curl_lib.h"
#include "http/curl_transfer.h"
#include "http/hostport.h"

namespace kelvor::http {

namespace {

constexpr long kKeepAliveSeconds = 30;
constexpr long kPollIntervalMs = 1000;
constexpr long kExpectContinueMs = 1000;
// Where a name that the dial hook connects to is "resolved" for libcurl,
// which then opens exactly one socket and leaves the dialling to the hook.
constexpr const char* kDialPlaceholder = "127.0.0.1";

// Header lines and values lose surrounding blanks and line ends.
std::string_view TrimBlanks(std::string_view s) { return base::Trim(s, " \t\r\n"); }

bool SameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::LowerASCII(a) == base::LowerASCII(b);
}

// What the callbacks of one exchange share. Lives on Exchange's stack and is
// touched only from the thread that runs the transfer.
struct Transfer {
  const base::Context* ctx = nullptr;
  const Request* req = nullptr;
  CURL* easy = nullptr;
  std::string dial_host;  // where the dial hook connects: the proxy or the URL's host
  uint16_t dial_port = 0;

  size_t header_bytes = 0;
  bool header_overflow = false;
  HeaderList block;  // headers of the current response
  bool headers_done = false;
  ResponseHead head;
  bool refused = false;

  bool body_started = false;
  bool skip_body = false;
  size_t cap = 0;
  size_t body_bytes = 0;
  std::string body;
  bool stopped_at_cap = false;
  base::Error sink_error;

  base::Error dial_error;
  bool dialled_by_hook = false;

  // A request about to go out a second time (libcurl sends it again on a
  // fresh connection when a reused one ends without a byte of answer) is
  // stopped: whether the first one was acted on cannot be known, and the
  // caller decides what to try again.
  int sends = 0;
  bool replay_refused = false;
};

// The final head is complete: keep it, tell the caller, decide about the body.
void HeadDone(Transfer* x, long code) {
  x->headers_done = true;
  x->head.status = code;
  x->head.headers = std::move(x->block);
  x->block.clear();
  if (x->req->on_head) x->req->on_head(x->head);
  x->refused = x->req->redirects == RedirectPolicy::kRefuse && x->head.RedirectLocation() != nullptr;
}

size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Transfer*>(ud);
  size_t len = size * n;
  x->header_bytes += len;
  if (x->header_bytes > x->req->max_header_bytes) {
    x->header_overflow = true;
    return 0;
  }
  std::string_view line = TrimBlanks(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    x->block.clear();
    x->headers_done = false;
    return len;
  }
  if (x->headers_done) return len;  // trailers
  if (line.empty()) {
    long code = 0;
    Curl().easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      HeadDone(x, code);
      if (x->refused) return 0;  // end the exchange before any body
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  x->block.emplace_back(CanonicalHeaderKey(TrimBlanks(line.substr(0, colon))),
                        std::string(TrimBlanks(line.substr(colon + 1))));
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (!x->body_started) {
    x->body_started = true;
    if (!x->headers_done) {
      long code = 0;
      Curl().easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
      HeadDone(x, code);
      if (x->refused) return 0;
    }
    if (x->head.RedirectLocation() != nullptr) {
      x->skip_body = true;
    } else {
      x->cap = x->req->body_cap ? x->req->body_cap(x->head) : x->req->max_body_bytes;
    }
  }
  if (x->skip_body) return 0;  // a redirect's body is not wanted: end the exchange
  size_t take = std::min(len, x->cap - std::min(x->cap, x->body_bytes));
  if (x->req->body_sink) {
    if (take > 0) {
      if (base::Error err = x->req->body_sink(std::string_view(data, take)); !err.ok()) {
        x->sink_error = err;
        return 0;
      }
    }
  } else {
    x->body.append(data, take);
  }
  x->body_bytes += take;
  if (x->body_bytes >= x->cap) {
    x->stopped_at_cap = true;
    return 0;
  }
  return len;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(ud)->ctx->Done() ? 1 : 0;
}

// With a dial hook, every socket libcurl would open is made by the hook
// instead, already connected; the address libcurl offers is only the
// placeholder (or an IP literal) and is not used.
curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr*) {
  auto* x = static_cast<Transfer*>(ud);
  if (purpose != CURLSOCKTYPE_IPCXN) {
    if (x->dial_error.ok()) x->dial_error = base::Error::New("refusing an unexpected socket");
    return CURL_SOCKET_BAD;
  }
  auto conn = x->req->dial(*x->ctx, "tcp", JoinHostPort(x->dial_host, std::to_string(x->dial_port)));
  if (!conn.ok()) {
    if (x->dial_error.ok()) x->dial_error = conn.error();
    return CURL_SOCKET_BAD;
  }
  x->dialled_by_hook = true;
  return conn->Release();
}

int OnSockOpt(void* ud, curl_socket_t, curlsocktype) {
  return static_cast<Transfer*>(ud)->dialled_by_hook ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

// Called each time the request is about to be sent on a connection.
int OnPrereq(void* ud, char*, char*, int, int) {
  auto* x = static_cast<Transfer*>(ud);
  if (++x->sends > 1) {
    x->replay_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// "host:port:addr,addr" for CURLOPT_RESOLVE; empty for an IP literal host.
std::string PinEntry(const std::string& host, uint16_t port, const std::vector<std::string>& addrs) {
  if (host.empty() || addrs.empty() || IPAddr::Parse(host)) return "";
  std::string entry = fmt::format("{}:{}:", host, port);
  for (size_t i = 0; i < addrs.size(); i++) {
    if (i > 0) entry += ',';
    entry += addrs[i];
  }
  return entry;
}

std::vector<std::string> AddrTexts(const std::vector<IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const IPAddr& a : addrs) out.push_back(a.Is4() ? a.String() : fmt::format("[{}]", a.String()));
  return out;
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { Curl().slist_free_all(list); }
  bool Append(const std::string& s) {
    curl_slist* next = Curl().slist_append(list, s.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// A field of a pool key, written so that no two lists of fields give the
// same text.
void AppendKeyField(std::string* key, std::string_view field) {
  fmt::format_to(std::back_inserter(*key), "{}:{};", field.size(), field);
}

using DialFunction = base::Result<Conn> (*)(const base::Context&, std::string_view, std::string_view);

// What a pooled connection must have been made for to serve `req`: every
// setting of the exchange that shapes a connection (the TLS version and
// HTTP/2 are the same for all). Empty when `req` may not use a pool: without
// the caller's identity, its pins answer names for libcurl alone, and a dial
// hook that is not a plain function (a closure, say, that vets what it
// dials) cannot be told apart from another one.
std::string PoolKey(const Request& req, const std::optional<ProxyURL>& proxy, const char* ca_file, const char* ca_dir) {
  std::string dial = "-";
  if (!req.pool_identity.empty()) {
    dial = "identity " + req.pool_identity;
  } else if (!req.pins.empty()) {
    return "";
  } else if (req.dial) {
    const DialFunction* fn = req.dial.target<DialFunction>();
    if (fn == nullptr) return "";
    dial = fmt::format("{}", reinterpret_cast<const void*>(*fn));
  }
  std::string key;
  AppendKeyField(&key, base::LowerASCII(req.url.scheme()));
  AppendKeyField(&key, base::LowerASCII(req.url.host()));
  AppendKeyField(&key, std::to_string(req.url.port()));
  AppendKeyField(&key, proxy ? proxy->text : "");
  AppendKeyField(&key, dial);
  AppendKeyField(&key, ca_file);
  AppendKeyField(&key, ca_dir);
  // A pinned name reaches one of its addresses, whichever order they come in.
  for (const Pin& p : req.pins) {
    std::vector<std::string> addrs;
    for (const IPAddr& a : p.addrs) addrs.push_back(a.String());
    std::sort(addrs.begin(), addrs.end());
    addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
    AppendKeyField(&key, base::LowerASCII(p.host));
    AppendKeyField(&key, std::to_string(p.port));
    AppendKeyField(&key, base::Join(addrs, ","));
  }
  return key;
}

// SSL_CERT_FILE or SSL_CERT_DIR, "" when unset.
const char* TrustVariable(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The end of a transfer: a pooled one goes back to its pool with its
// connection when `clean` and libcurl kept it open, without one otherwise
// (so that the pool counts the exchange); any other is closed.
void ReleaseTransfer(const Request& req, const std::string& pool_key, std::unique_ptr<CurlTransfer> t, bool clean) {
  if (pool_key.empty()) return;
  CURL* e = t->easy();
  long opened = 0;
  Curl().easy_getinfo(e, CURLINFO_NUM_CONNECTS, &opened);
  curl_socket_t kept = CURL_SOCKET_BAD;
  if (clean) Curl().easy_getinfo(e, CURLINFO_ACTIVESOCKET, &kept);
  t->Detach();
  if (kept == CURL_SOCKET_BAD) {
    req.pool->Give(pool_key, nullptr, opened);
    return;
  }
  // Nothing of this exchange (its callbacks, buffers and lists) stays set.
  Curl().easy_reset(e);
  req.pool->Give(pool_key, std::move(t), opened);
}

void SetMethodAndBody(CURL* e, const Request& req) {
  const std::string& m = req.method;
  bool send_body = req.body.has_value() || m == "POST" || m == "PUT" || m == "PATCH";
  if (send_body) {
    // libcurl reads the bytes from the request itself while it sends them.
    curl_off_t size = req.body ? static_cast<curl_off_t>(req.body->size()) : 0;
    Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
    Curl().easy_setopt(e, CURLOPT_POSTFIELDS, req.body ? req.body->data() : "");
    if (m != "POST") Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET" || m.empty()) {
    Curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    Curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    Curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

}  // namespace

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const std::string* ResponseHead::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameHeaderName(n, name)) return &v;
  }
  return nullptr;
}

const std::string* ResponseHead::RedirectLocation() const {
  if (!IsRedirectStatus(status)) return nullptr;
  const std::string* loc = Header("Location");
  return loc == nullptr || loc->empty() ? nullptr : loc;
}

base::Error WrapURLError(std::string_view method, std::string_view url, const base::Error& cause) {
  std::string op = method.empty() ? std::string("get") : base::LowerASCII(method);
  if (op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return base::Error::Wrap(fmt::format("{} {}", op, base::Quote(url)), cause);
}

base::Result<Response> Exchange(const base::Context& ctx, const Request& req) {
  if (base::Error err = CurlLoadError(); !err.ok()) return err;
  if (ctx.Done()) return ctx.Err();
  if (!req.url.handle()) return base::Error::New("unsupported URL");
  if (base::Error bad = CheckHeaderList(req.headers); !bad.ok()) return bad;

  std::optional<ProxyURL> proxy;
  if (req.proxies != nullptr) {
    auto chosen = req.proxies->ProxyFor(req.url);
    if (!chosen.ok()) return base::Error::Wrap("proxyconnect tcp", chosen.error());
    proxy = std::move(chosen).value();
  }

  Transfer x;
  x.ctx = &ctx;
  x.req = &req;
  x.dial_host = proxy ? proxy->host : req.url.host();
  x.dial_port = proxy ? proxy->port : req.url.port();

  // Trust what OpenSSL's default paths trust (the tunnel's TLS reads them):
  // SSL_CERT_FILE and SSL_CERT_DIR, when set, replace the built-in bundle
  // and directory.
  const char* ca_file = TrustVariable("SSL_CERT_FILE");
  const char* ca_dir = TrustVariable("SSL_CERT_DIR");
  const std::string pool_key = req.pool != nullptr ? PoolKey(req, proxy, ca_file, ca_dir) : "";
  std::unique_ptr<CurlTransfer> t;
  if (!pool_key.empty()) t = req.pool->Take(pool_key);
  if (t == nullptr) t = CurlTransfer::New();
  if (t == nullptr) return base::Error::New("create HTTP transfer: out of memory");
  CURL* e = t->easy();
  x.easy = e;

  Slist pins;
  auto pin = [&](const std::string& entry) { return entry.empty() || pins.Append(entry); };
  if (req.dial && !pin(PinEntry(x.dial_host, x.dial_port, {kDialPlaceholder}))) {
    return base::Error::New("create HTTP transfer: out of memory");
  }
  for (const Pin& p : req.pins) {
    if (req.dial && p.host == x.dial_host && p.port == x.dial_port) continue;  // the hook dials that one
    if (!pin(PinEntry(p.host, p.port, AddrTexts(p.addrs))))
      return base::Error::New("create HTTP transfer: out of memory");
  }

  Slist headers;
  bool has_accept = false, has_accept_encoding = false, has_range = false, has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    std::string_view v = TrimBlanks(value);
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    std::string line = v.empty() ? name + ";" : fmt::format("{}: {}", name, v);
    if (!headers.Append(line)) return base::Error::New("create HTTP transfer: out of memory");
    has_accept |= SameHeaderName(name, "Accept");
    has_accept_encoding |= SameHeaderName(name, "Accept-Encoding");
    has_range |= SameHeaderName(name, "Range");
    has_content_type |= SameHeaderName(name, "Content-Type");
  }
  // libcurl would add "Accept: */*", and a form Content-Type to a body, of its own.
  if (!has_accept && !headers.Append("Accept:")) return base::Error::New("create HTTP transfer: out of memory");
  if (!has_content_type && !headers.Append("Content-Type:")) {
    return base::Error::New("create HTTP transfer: out of memory");
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  Curl().easy_setopt(e, CURLOPT_CURLU, req.url.handle());
  Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  SetMethodAndBody(e, req);
  Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  Curl().easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (*ca_file != '\0') Curl().easy_setopt(e, CURLOPT_CAINFO, ca_file);
  if (*ca_dir != '\0') Curl().easy_setopt(e, CURLOPT_CAPATH, ca_dir);
  Curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  Curl().easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
  Curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  Curl().easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  Curl().easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  // The proxy is chosen here; "" also stops libcurl from reading the proxy
  // variables itself.
  Curl().easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->text.c_str() : "");
  Curl().easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  Curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Curl().easy_setopt(e, CURLOPT_RESOLVE, pins.list);
  if (req.dial) {
    Curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    Curl().easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
    Curl().easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, OnSockOpt);
    Curl().easy_setopt(e, CURLOPT_SOCKOPTDATA, &x);
  }
  if (!pool_key.empty()) {
    // Only a pooled connection can be found closed after the request went
    // out on it.
    Curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
    Curl().easy_setopt(e, CURLOPT_PREREQDATA, &x);
  }
  Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  Curl().easy_setopt(e, CURLOPT_HEADERDATA, &x);
  Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  Curl().easy_setopt(e, CURLOPT_WRITEDATA, &x);
  Curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  Curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  Curl().easy_setopt(e, CURLOPT_XFERINFODATA, &x);
  Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  Curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  // gzip is asked for, and undone, only when the caller did not choose an
  // encoding or a byte range itself.
  if (!has_accept_encoding && !has_range) Curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");

  if (!t->Attach()) return base::Error::New("create HTTP transfer: add handle");

  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  base::Error multi_err;
  {
    CURLM* multi = t->multi();
    auto wake = ctx.OnDone([multi] { Curl().multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = Curl().multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        multi_err = base::Error::New(Curl().multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = Curl().multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
      if (running == 0 || ctx.Done()) break;
      mc = Curl().multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr);
      if (mc != CURLM_OK) {
        multi_err = base::Error::New(Curl().multi_strerror(mc));
        break;
      }
    }
  }

  long final_status = 0;
  Curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &final_status);
  ReleaseTransfer(req, pool_key, std::move(t), result == CURLE_OK && multi_err.ok());
  e = x.easy = nullptr;  // closed, or another exchange's by now

  base::Error err;
  bool stopped_on_purpose = result == CURLE_WRITE_ERROR && (x.stopped_at_cap || x.skip_body);
  if (!multi_err.ok()) {
    err = multi_err;
  } else if (x.refused) {
    return base::Error::New(req.redirect_refusal);
  } else if (result == CURLE_OK || stopped_on_purpose) {
    // complete, or as much as was wanted
  } else if (ctx.Done()) {
    err = ctx.Err();
  } else if (x.replay_refused) {
    // What a fresh connection that ended so reports.
    err = base::Error::New("Empty reply from server");
  } else if (x.header_overflow) {
    err = base::Error::New(fmt::format("server response headers exceeded {} bytes; aborted", req.max_header_bytes));
  } else if (!x.sink_error.ok()) {
    err = x.sink_error;
  } else if (!x.dial_error.ok() && !x.headers_done) {
    err = proxy ? base::Error::Wrap("proxyconnect tcp", x.dial_error) : x.dial_error;
  } else {
    err = base::Error::New(errbuf[0] != '\0' ? std::string(errbuf) : std::string(Curl().easy_strerror(result)));
  }
  if (!err.ok() && !x.headers_done) return err;

  Response resp;
  static_cast<ResponseHead&>(resp) = std::move(x.head);
  if (!x.skip_body) resp.body = std::move(x.body);
  resp.body_capped = x.stopped_at_cap;
  resp.body_error = err;
  if (resp.status == 0) resp.status = final_status;
  return resp;
}

}  // namespace kelvor::http
