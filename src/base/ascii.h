// ASCII case folding for protocol words, file extensions, header names and
// hex digests, where only ASCII letters may change: bytes outside A-Z
// (UTF-8 included) pass through unchanged. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kelvor::base {

inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace kelvor::base
