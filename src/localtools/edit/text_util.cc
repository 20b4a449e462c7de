#include "localtools/edit/text_util.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/text.h"

namespace kelvor::localtools::edit {

std::string normalizeHashGuard(std::string_view value) {
  return base::LowerASCII(base::TrimSpace(value));
}

bool hashGuardMatches(std::string_view guard, std::string_view full_hex) {
  if (guard.size() < 8 || guard.size() > full_hex.size()) return false;
  return full_hex.substr(0, guard.size()) == guard;
}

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
