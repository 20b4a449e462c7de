/*
 * Parses http and https URLs through libcurl's URL API and keeps the handle, shared through a
 * shared_ptr with url_cleanup as deleter, for later part lookups; other schemes are kept as raw
 * text with no handle. Raw-text scans check the scheme and host before curl sees the text, and
 * FromHandle copies scheme, host, port and canonical text out of a handle.
 */
#include "http/url.h"
#include "base/ascii.h"
#include "http/curl_lib.h"

#include <cctype>
#include <string>

#include <fmt/format.h>

namespace kelvor::http {

namespace {

struct CurlFree {
  void operator()(char* p) const { Curl().free(p); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

std::shared_ptr<Curl_URL> Wrap(CURLU* h) { return std::shared_ptr<Curl_URL>(h, Curl().url_cleanup); }

// One part of the handle; false when the part is absent.
bool GetPart(CURLU* h, CURLUPart part, std::string* out, unsigned flags = 0) {
  char* raw = nullptr;
  if (Curl().url_get(h, part, &raw, flags) != CURLUE_OK || raw == nullptr) return false;
  // owned frees the curl string when the function returns, after raw has been copied into out.
  CurlString owned(raw);
  *out = raw;
  return true;
}

base::Error ParseError(CURLUcode rc) {
  std::string text = Curl().url_strerror(rc);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Error::New(text);
}

bool IsHTTPScheme(std::string_view s) {
  std::string l = base::LowerASCII(std::string(s));
  return l == "http" || l == "https";
}

// The characters that end an authority.
constexpr std::string_view kAuthorityEnd = "/?#\\";

}  // namespace

std::string RawScheme(std::string_view raw) {
  if (raw.empty() || !std::isalpha(static_cast<unsigned char>(raw[0]))) return "";
  for (size_t i = 1; i < raw.size(); i++) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == ':') return std::string(raw.substr(0, i));
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return "";
}

bool RawAuthorityHost(std::string_view raw, std::string* host) {
  std::string scheme = RawScheme(raw);
  std::string_view rest = raw;
  if (!scheme.empty()) rest.remove_prefix(scheme.size() + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of(kAuthorityEnd));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view h = authority;
  if (h.starts_with("[")) {
    size_t close = h.find(']');
    h = h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    h = h.substr(0, colon);
  }
  *host = std::string(h);
  return true;
}

base::Result<ParsedURL> ParsedURL::Parse(std::string_view raw) {
  std::string written = RawScheme(raw);
  if (written.empty()) return base::Error::New("missing protocol scheme");
  if (!IsHTTPScheme(written)) return NonHTTP(raw, written);
  // The parser reads a C string: what follows a NUL would be dropped unseen.
  if (raw.find('\0') != std::string_view::npos) return ParseError(CURLUE_MALFORMED_INPUT);
  std::string host;
  if (!RawAuthorityHost(raw, &host) || host.empty()) return base::Error::New("missing host");
  CURLU* h = Curl().url();
  if (h == nullptr) {
    // A null handle reports the library's load error when there is one, else out of memory.
    if (base::Error err = CurlLoadError(); !err.ok()) return err;
    return base::Error::New("out of memory");
  }
  auto handle = Wrap(h);
  std::string text(raw);
  // Raw spaces and non-ASCII bytes are percent-encoded rather than refused.
  if (CURLUcode rc = Curl().url_set(h, CURLUPART_URL, text.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      rc != CURLUE_OK) {
    return ParseError(rc);
  }
  return FromHandle(std::move(handle), written);
}

base::Result<ParsedURL> ParsedURL::Resolve(std::string_view ref) const {
  std::string written = RawScheme(ref);
  if (!written.empty() && !IsHTTPScheme(written)) return NonHTTP(ref, written);
  if (ref.find('\0') != std::string_view::npos) return ParseError(CURLUE_MALFORMED_INPUT);
  std::string host;
  // A reference such as "//" has an authority but no host: the result carries only the scheme,
  // inherited from the base when the reference names none, and the text as written, with no
  // handle.
  if (RawAuthorityHost(ref, &host) && host.empty()) {
    // An authority with no host: nothing to request.
    ParsedURL empty;
    empty.scheme_ = written.empty() ? scheme_ : base::LowerASCII(written);
    empty.written_scheme_ = written.empty() ? written_scheme_ : written;
    empty.text_ = std::string(ref);
    return empty;
  }
  if (!handle_) return base::Error::New("no base URL");
  CURLU* h = Curl().url_dup(handle_.get());
  if (h == nullptr) return base::Error::New("out of memory");
  auto handle = Wrap(h);
  std::string text(ref);
  // Location values in the wild carry raw spaces and non-ASCII bytes; encode
  // them rather than refuse.
  CURLUcode rc = Curl().url_set(h, CURLUPART_URL, text.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) return ParseError(rc);
  return FromHandle(std::move(handle), written.empty() ? written_scheme_ : written);
}

base::Result<ParsedURL> ParsedURL::FromHandle(std::shared_ptr<Curl_URL> handle, std::string written_scheme) {
  ParsedURL u;
  CURLU* h = handle.get();
  GetPart(h, CURLUPART_SCHEME, &u.scheme_);
  u.scheme_ = base::LowerASCII(u.scheme_);
  u.written_scheme_ = std::move(written_scheme);
  if (GetPart(h, CURLUPART_HOST, &u.host_) && u.host_.size() >= 2 && u.host_.front() == '[' && u.host_.back() == ']') {
    u.host_ = u.host_.substr(1, u.host_.size() - 2);
  }
  std::string port;
  if (GetPart(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT)) u.port_ = static_cast<uint16_t>(std::stoul(port));
  if (!GetPart(h, CURLUPART_URL, &u.text_)) return base::Error::New("unusable URL");
  u.handle_ = std::move(handle);
  return u;
}

base::Result<ParsedURL> ParsedURL::NonHTTP(std::string_view raw, std::string written_scheme) {
  ParsedURL u;
  u.scheme_ = base::LowerASCII(written_scheme);
  u.written_scheme_ = std::move(written_scheme);
  // No handle is kept, so port_ keeps its default and RequestURI gives "/".
  RawAuthorityHost(raw, &u.host_);
  u.text_ = std::string(raw);
  return u;
}

std::string ParsedURL::RequestURI() const {
  std::string path, query;
  if (!handle_ || !GetPart(handle_.get(), CURLUPART_PATH, &path) || path.empty()) path = "/";
  if (handle_ && GetPart(handle_.get(), CURLUPART_QUERY, &query)) path += "?" + query;
  return path;
}

std::string ParsedURL::Redacted() const {
  std::string password;
  // With a password, it is replaced by "***" on a copy of the handle, leaving this URL's handle
  // unchanged.
  if (!handle_ || !GetPart(handle_.get(), CURLUPART_PASSWORD, &password)) return text_;
  CURLU* h = Curl().url_dup(handle_.get());
  if (h == nullptr) return text_;
  auto copy = Wrap(h);
  std::string out;
  if (Curl().url_set(h, CURLUPART_PASSWORD, "***", 0) != CURLUE_OK || !GetPart(h, CURLUPART_URL, &out)) return text_;
  return out;
}

}  // namespace kelvor::http
