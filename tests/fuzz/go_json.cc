/*
 * Reads JSON text a second way for the fuzz oracles, with plain index scans rather than a full
 * parser. ObjectMembers walks the top-level object with the skip helpers and decodes each key
 * through DecodeString. Each value is kept as a view into the caller's text, so that text must
 * outlive the members. Compact and KeyMatches stand alone: one rewrites raw value text, the other
 * compares a key with a field name.
 */
#include "go_json.h"

#include <cstdint>
#include <optional>

#include "base/encoding.h"
#include "base/utf8.h"

namespace kelvor::fuzz::gojson {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// The end of the string literal that starts at s[i] (its opening quote).
size_t skipString(std::string_view s, size_t i) {
  // A backslash skips the next character, so an escaped quote never ends the literal; an
  // unterminated literal runs to the end of the text.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value that starts at s[i].
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  // Depth counts both bracket kinds alike, and strings are skipped whole so that brackets inside
  // them are not counted.
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// The code unit of the \uXXXX escape at s[i] (its backslash), or -1.
int unit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  const std::optional<std::string> bytes = base::HexDecode(s.substr(i + 2, 4));
  if (!bytes) return -1;
  return static_cast<uint8_t>((*bytes)[0]) << 8 | static_cast<uint8_t>((*bytes)[1]);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool ObjectMembers(std::string_view text, std::vector<Member>* members) {
  members->clear();
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return false;
  i = skipSpace(text, i + 1);
  // The loop stops at the first character that is not a key's quote, such as the closing brace; a
  // missing colon or comma is passed over.
  while (i < text.size() && text[i] == '"') {
    const size_t key_end = skipString(text, i);
    Member m;
    m.key = DecodeString(text.substr(i, key_end - i));
    i = skipSpace(text, key_end);
    if (i < text.size() && text[i] == ':') ++i;
    i = skipSpace(text, i);
    const size_t value_end = skipValue(text, i);
    m.raw = text.substr(i, value_end - i);
    members->push_back(std::move(m));
    i = skipSpace(text, value_end);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return true;
}

std::string DecodeString(std::string_view lit) {
  if (lit.size() >= 2 && lit.front() == '"' && lit.back() == '"') lit = lit.substr(1, lit.size() - 2);
  std::string out;
  for (size_t i = 0; i < lit.size();) {
    const char c = lit[i];
    if (c != '\\') {
      const base::utf8::Rune r = base::utf8::Decode(lit, i);
      if (r.valid) {
        out.append(lit.substr(i, r.size));
      } else {
        out.append(base::utf8::kReplacement);
      }
      i += r.size;
      continue;
    }
    // A lone backslash at the end stops decoding.
    if (i + 1 >= lit.size()) break;
    const char e = lit[i + 1];
    if (e != 'u') {
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          out += e;
          break;  // '"', '\\', '/'
      }
      i += 2;
      continue;
    }
    const int u = unit(lit, i);
    if (u < 0) break;
    i += 6;
    if (u >= 0xD800 && u <= 0xDBFF) {
      const int lo = unit(lit, i);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        base::utf8::AppendRune(
            out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00));
        i += 6;
        continue;
      }
      // A high surrogate without a low one becomes U+FFFD; only its own escape is consumed, so the
      // next escape is decoded on its own.
      out.append(base::utf8::kReplacement);
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      out.append(base::utf8::kReplacement);
      continue;
    }
    base::utf8::AppendRune(out, static_cast<char32_t>(u));
  }
  return out;
}

std::string Compact(std::string_view raw, bool escape_html) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!in_string) {
      // Outside strings only white space is dropped; every other byte is copied.
      if (isSpace(c)) continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    // An escape pair is copied unchanged, so an escaped quote does not end the string.
    if (c == '\\' && i + 1 < raw.size()) {
      out += c;
      out += raw[++i];
      continue;
    }
    if (c == '"') in_string = false;
    if (!escape_html) {
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (raw.substr(i, 3) == "\xE2\x80\xA8") {
      out += "\\u2028";
      // Skips the two further bytes of the three-byte sequence just escaped.
      i += 2;
    } else if (raw.substr(i, 3) == "\xE2\x80\xA9") {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool KeyMatches(std::string_view key, std::string_view field) {
  // Lengths must be equal; only ASCII A–Z are folded, so "ID" matches "id" but non-ASCII bytes
  // must match exactly.
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (lower(key[i]) != lower(field[i])) return false;
  }
  return true;
}

}  // namespace kelvor::fuzz::gojson
