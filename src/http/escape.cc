/*
 * Percent-encodes by walking the bytes and asking ShouldEscape, whose answer depends on the Mode.
 * QueryUnescape reverses the query form, and ParseQuery and EncodeQuery apply these functions to
 * each member.
 */
#include "http/escape.h"

#include <algorithm>

#include "base/encoding.h"

namespace kelvor::http {

namespace {

enum class Mode { kPathSegment, kQueryComponent };

bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // In a path segment, only "/", ";", "," and "?" of this group are escaped; in a query
      // component, the whole group is.
      if (mode == Mode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      // Everything else is escaped, such as space, "%", control bytes and bytes above 0x7F.
      return true;
  }
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      // The high and low nibbles pick the two digits, so byte 0xE9 becomes "%E9".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Two characters must follow the "%". For "%4" at the end, i + 2 equals the size, so the
      // input is rejected.
      if (i + 2 >= s.size()) return std::nullopt;
      std::optional<std::string> byte = base::HexDecode(s.substr(i + 1, 2));
      if (!byte) return std::nullopt;
      out += *byte;
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

QueryValues ParseQuery(std::string_view query) {
  QueryValues out;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // Drops the member and its "&". The last member has no "&", so min stops at the end: "a=1&b"
    // yields a=["1"], then b=[""].
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) continue;
    // A repeated name appends, keeping its values in the order they came.
    out[*key].push_back(*value);
  }
  return out;
}

std::string EncodeQuery(const QueryValues& q) {
  std::string out;
  for (const auto& [name, values] : q) {
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(name) + "=" + QueryEscape(v);
    }
  }
  return out;
}

}  // namespace kelvor::http
