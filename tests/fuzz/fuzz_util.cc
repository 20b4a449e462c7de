#include "fuzz_util.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/gofmt.h"

namespace kelvor::fuzz {

namespace {

bool isKnown(std::string_view tag) {
  const char* env = std::getenv("KELVOR_FUZZ_KNOWN");
  if (env == nullptr) return false;
  std::string_view list(env);
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (list.substr(0, comma) == tag) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::vector<std::string_view> SplitParts(std::string_view input, size_t min_parts) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = input.find(kPartSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + kPartSeparator.size());
  }
  parts.push_back(input);
  while (parts.size() < min_parts) parts.emplace_back();
  return parts;
}

void Violation(std::string_view tag, const std::string& what) {
  if (isKnown(tag)) {
    static std::mutex mu;
    static std::set<std::string, std::less<>> reported;
    const std::string kind = std::string(tag) + ": " + what.substr(0, what.find_first_of("\"'("));
    std::lock_guard lock(mu);
    if (reported.insert(kind).second) {
      std::fprintf(stderr, "fuzz: known fault [%.*s] (reported once, run goes on): %s\n",
                   static_cast<int>(tag.size()), tag.data(), what.c_str());
    }
    return;
  }
  std::fprintf(stderr, "fuzz: property broken [%.*s]: %s\n", static_cast<int>(tag.size()), tag.data(),
               what.c_str());
  std::abort();
}

std::string Show(std::string_view bytes) {
  if (bytes.size() > 300) return base::Quote(bytes.substr(0, 300)) + "...";
  return base::Quote(bytes);
}

}  // namespace kelvor::fuzz
