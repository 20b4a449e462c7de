#include "localtools/edit/text_util.h"
#include "base/ascii.h"

#include <algorithm>
#include <cctype>

namespace kelvor::localtools::edit {

namespace {

bool isAsciiSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Length of a white-space character at the start of s (0 when none).
size_t leadingSpaceLen(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (isAsciiSpace(c)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) {
    return 2;
  }
  return 0;
}

size_t trailingSpaceLen(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s.back());
  if (isAsciiSpace(c)) return 1;
  if (s.size() >= 2 && static_cast<unsigned char>(s[s.size() - 2]) == 0xC2 && (c == 0x85 || c == 0xA0)) return 2;
  return 0;
}

}  // namespace

int64_t countLogicalLinesBytes(std::string_view data) {
  if (data.empty()) return 0;
  int64_t n = std::count(data.begin(), data.end(), '\n');
  if (data.back() != '\n') ++n;
  return n;
}

std::string normalizeHashGuard(std::string_view value) {
  return base::LowerASCII(trimSpace(value));
}

bool hashGuardMatches(std::string_view guard, std::string_view full_hex) {
  if (guard.size() < 8 || guard.size() > full_hex.size()) return false;
  return full_hex.substr(0, guard.size()) == guard;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpaceLen(s)) s.remove_prefix(n);
  while (size_t n = trailingSpaceLen(s)) s.remove_suffix(n);
  return s;
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

std::string formatIntList(const std::vector<int>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(values[i]);
  }
  return out + "]";
}

std::string formatStringList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += values[i];
  }
  return out + "]";
}

}  // namespace kelvor::localtools::edit
