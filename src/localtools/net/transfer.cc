#include "localtools/net/transfer.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/ascii.h"
#include "localtools/net/blocklist.h"

namespace kelvor::localtools::net {

namespace {

constexpr long kConnectTimeoutMs = 10000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kPollIntervalMs = 1000;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one exchange share. Lives on SendHop's stack and is
// touched only from the thread that runs the transfer.
struct Exchange {
  const base::Context* ctx = nullptr;
  const HopRequest* req = nullptr;
  CURL* easy = nullptr;
  std::vector<Endpoint> allowed;

  size_t header_bytes = 0;
  bool header_overflow = false;
  std::vector<std::pair<std::string, std::string>> block;  // headers of the current response
  bool headers_done = false;
  long status = 0;
  std::string content_type;
  std::optional<std::string> location;

  bool body_started = false;
  bool skip_body = false;
  size_t cap = 0;
  std::string body;
  bool stopped_at_cap = false;

  base::Error dial_refusal;
};

const std::string* FindIn(const std::vector<std::pair<std::string, std::string>>& block, std::string_view name) {
  for (const auto& [n, v] : block) {
    if (n == name) return &v;
  }
  return nullptr;
}

size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t len = size * n;
  x->header_bytes += len;
  if (x->header_bytes > kMaxResponseHeaderBytes) {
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
    curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      x->headers_done = true;
      x->status = code;
      if (const std::string* ct = FindIn(x->block, "content-type")) x->content_type = *ct;
      if (const std::string* loc = FindIn(x->block, "location")) x->location = *loc;
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  x->block.emplace_back(base::LowerASCII(TrimBlanks(line.substr(0, colon))), std::string(TrimBlanks(line.substr(colon + 1))));
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t len = size * n;
  if (!x->body_started) {
    x->body_started = true;
    if (!x->headers_done) {
      curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &x->status);
      x->headers_done = true;
    }
    if (IsRedirectStatus(x->status) && x->location && !x->location->empty()) {
      x->skip_body = true;
    } else {
      x->cap = IsImageMediaType(MediaType(x->content_type)) ? x->req->image_cap : x->req->text_cap;
    }
  }
  if (x->skip_body) return 0;  // a redirect's body is not wanted: end the exchange
  size_t take = std::min(len, x->cap - std::min(x->cap, x->body.size()));
  x->body.append(data, take);
  if (x->body.size() >= x->cap) {
    x->stopped_at_cap = true;
    return 0;
  }
  return len;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(ud)->ctx->Done() ? 1 : 0;
}

curl_socket_t Refuse(Exchange* x, base::Error err) {
  if (!x->dial_refusal) x->dial_refusal = std::move(err);
  return CURL_SOCKET_BAD;
}

// Every socket libcurl opens comes through here: the address it is about to
// connect to is vetted once more and must be one of this exchange's vetted
// endpoints, whatever any resolver said in between.
curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* sa) {
  auto* x = static_cast<Exchange*>(ud);
  if (purpose != CURLSOCKTYPE_IPCXN) return Refuse(x, base::Error::New("refusing an unexpected socket"));
  auto ep = Endpoint::FromSockaddr(&sa->addr, sa->addrlen);
  if (!ep) return Refuse(x, base::Error::New("refusing to dial a non-IP address"));
  if (isBlockedFetchIP(ep->addr, x->req->block_private)) {
    return Refuse(x, base::Error::New(BlockedIPMessage(ep->addr)));
  }
  if (std::find(x->allowed.begin(), x->allowed.end(), *ep) == x->allowed.end()) {
    return Refuse(x, base::Error::New(fmt::format("refusing to dial unvetted address {}", ep->String())));
  }
  if (x->req->dial_override) {
    if (auto to = x->req->dial_override(*ep)) {
      sockaddr_storage ss;
      socklen_t len = to->ToSockaddr(&ss);
      if (ss.ss_family != sa->family) return Refuse(x, base::Error::New("dial override changes the address family"));
      std::memcpy(&sa->addr, &ss, len);
      sa->addrlen = len;
    }
  }
  int fd = socket(sa->family, sa->socktype | SOCK_CLOEXEC, sa->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// "host:port:addr,addr" for CURLOPT_RESOLVE; empty for an IP literal host.
std::string PinEntry(const std::string& host, uint16_t port, const std::vector<IPAddr>& addrs) {
  if (host.empty() || addrs.empty() || IPAddr::Parse(host)) return "";
  std::string entry = fmt::format("{}:{}:", host, port);
  for (size_t i = 0; i < addrs.size(); i++) {
    if (i > 0) entry += ',';
    entry += addrs[i].Is4() ? addrs[i].String() : "[" + addrs[i].String() + "]";
  }
  return entry;
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  bool Append(const std::string& s) {
    curl_slist* next = curl_slist_append(list, s.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool added = false;
  ~Handles() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

}  // namespace

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string MediaType(std::string_view content_type) {
  std::string_view mt = content_type.substr(0, content_type.find(';'));
  while (!mt.empty() && std::isspace(static_cast<unsigned char>(mt.front()))) mt.remove_prefix(1);
  while (!mt.empty() && std::isspace(static_cast<unsigned char>(mt.back()))) mt.remove_suffix(1);
  return std::string(mt);
}

bool IsImageMediaType(std::string_view media_type) { return base::LowerASCII(media_type).starts_with("image/"); }

base::Result<HopResponse> SendHop(const base::Context& ctx, const HopRequest& req) {
  GlobalInit();
  if (ctx.Done()) return ctx.Err();
  if (!req.url.handle()) return base::Error::New("unsupported URL");

  Exchange x;
  x.ctx = &ctx;
  x.req = &req;
  if (req.proxy) {
    for (const IPAddr& a : req.proxy->addrs) x.allowed.push_back(Endpoint{a, req.proxy->url.port});
  } else {
    for (const IPAddr& a : req.target_addrs) x.allowed.push_back(Endpoint{a, req.url.port()});
  }

  Handles h;
  h.multi = curl_multi_init();
  h.easy = curl_easy_init();
  if (h.multi == nullptr || h.easy == nullptr) return base::Error::New("create HTTP transfer: out of memory");
  CURL* e = h.easy;
  x.easy = e;

  Slist pins;
  for (const std::string& entry :
       {PinEntry(req.url.host(), req.url.port(), req.target_addrs),
        req.proxy ? PinEntry(req.proxy->url.host, req.proxy->url.port, req.proxy->addrs) : std::string()}) {
    if (!entry.empty() && !pins.Append(entry)) return base::Error::New("create HTTP transfer: out of memory");
  }

  Slist headers;
  bool has_accept = false, has_accept_encoding = false, has_range = false;
  for (const auto& [name, value] : req.headers) {
    std::string_view v = TrimBlanks(value);
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    std::string line = v.empty() ? name + ";" : fmt::format("{}: {}", name, v);
    if (!headers.Append(line)) return base::Error::New("create HTTP transfer: out of memory");
    has_accept |= name == "Accept";
    has_accept_encoding |= name == "Accept-Encoding";
    has_range |= name == "Range";
  }
  // libcurl would add "Accept: */*" of its own.
  if (!has_accept && !headers.Append("Accept:")) return base::Error::New("create HTTP transfer: out of memory");

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_CURLU, req.url.handle());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  // The proxy is chosen by the caller; "" also stops libcurl from reading the
  // proxy variables itself.
  curl_easy_setopt(e, CURLOPT_PROXY, req.proxy ? req.proxy->url.text.c_str() : "");
  curl_easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_RESOLVE, pins.list);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  // gzip is asked for, and undone, only when the caller did not choose an
  // encoding or a byte range itself.
  if (!has_accept_encoding && !has_range) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");

  if (curl_multi_add_handle(h.multi, e) != CURLM_OK) return base::Error::New("create HTTP transfer: add handle");
  h.added = true;

  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  base::Error multi_err;
  {
    CURLM* multi = h.multi;
    auto wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h.multi, &running);
      if (mc != CURLM_OK) {
        multi_err = base::Error::New(curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
      if (running == 0 || ctx.Done()) break;
      mc = curl_multi_poll(h.multi, nullptr, 0, kPollIntervalMs, nullptr);
      if (mc != CURLM_OK) {
        multi_err = base::Error::New(curl_multi_strerror(mc));
        break;
      }
    }
  }

  HopResponse resp;
  base::Error err;
  bool stopped_on_purpose = result == CURLE_WRITE_ERROR && (x.stopped_at_cap || x.skip_body);
  if (multi_err) {
    err = multi_err;
  } else if (result == CURLE_OK || stopped_on_purpose) {
    // complete, or as much as was wanted
  } else if (ctx.Done()) {
    err = ctx.Err();
  } else if (x.header_overflow) {
    err = base::Error::New(
        fmt::format("server response headers exceeded {} bytes; aborted", kMaxResponseHeaderBytes));
  } else if (x.dial_refusal && !x.headers_done) {
    err = req.proxy ? base::Error::Wrap("proxyconnect tcp", x.dial_refusal) : x.dial_refusal;
  } else {
    err = base::Error::New(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result)));
  }
  if (err && !x.headers_done) return err;

  resp.status = x.status;
  resp.content_type = x.content_type;
  resp.location = x.location;
  if (!x.skip_body) resp.body = std::move(x.body);
  resp.body_error = err;
  if (resp.status == 0) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace kelvor::localtools::net
