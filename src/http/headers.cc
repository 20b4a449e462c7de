/*
 * Helpers for request and response header lists: making names canonical, checking names and values
 * before sending, looking up and replacing entries, matching a host against a domain, and dropping
 * credential headers. Lookup, replacement and the credential check compare names byte for byte, so
 * they only match case-insensitively once names have gone through CanonicalHeaderKey.
 */
#include "http/headers.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/gofmt.h"

namespace kelvor::http {

namespace {

// RFC 7230 token characters.
bool IsTokenByte(unsigned char c) {
  // Letters and digits, plus the punctuation listed in the string below.
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An exact, case-sensitive match, so "authorization" is not treated as a credential and is kept.
bool IsCredentialHeader(std::string_view name) {
  return name == "Authorization" || name == "Www-Authenticate" || name == "Cookie" || name == "Cookie2";
}

}  // namespace

// For example, "x-forwarded-FOR" becomes "X-Forwarded-For", while "bad name" holds a space and
// comes back as given.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    // Only the byte right after a hyphen is raised, so "a--b" becomes "A--B".
    upper = c == '-';
  }
  return out;
}

// Only the first entry with that exact name is replaced; any later entries with the same name keep
// their old values.
void SetHeader(HeaderList* headers, std::string name, std::string value) {
  for (auto& [n, v] : *headers) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  headers->emplace_back(std::move(name), std::move(value));
}

base::Error CheckHeaderList(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    // An empty name is rejected here as well as one with a non-token byte.
    bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(),
                                                [](char c) { return IsTokenByte(static_cast<unsigned char>(c)); });
    if (!name_ok) return base::Error::New(fmt::format("invalid header field name {}", base::Quote(name)));
    for (unsigned char c : value) {
      // Rejects control bytes other than tab, and DEL, so CR and LF cannot split a header; bytes
      // of 0x80 and above pass.
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return base::Error::New(fmt::format("invalid header field value for {}", base::Quote(name)));
      }
    }
  }
  return {};
}

const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  // An IPv6 address (or one with a zone) is never a subdomain of anything.
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  if (!sub.ends_with(parent) || sub.size() == parent.size()) return false;
  // For example, with parent "example.com", "a.example.com" matches because the byte before the
  // suffix is '.', but "badexample.com" does not, because that byte is 'd'.
  return sub[sub.size() - parent.size() - 1] == '.';
}

HeaderList WithoutCredentialHeaders(const HeaderList& headers) {
  HeaderList out;
  // Keeps the order of the entries that remain.
  for (const auto& h : headers) {
    if (!IsCredentialHeader(h.first)) out.push_back(h);
  }
  return out;
}

}  // namespace kelvor::http
