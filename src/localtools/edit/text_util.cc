/*
 * Implements the expected_sha256 guard rule: normalisation, prefix matching against the hex
 * digest, a three-way verdict and the two refusal texts that tools share, plus Go-style list
 * formatting.
 */
#include "localtools/edit/text_util.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvor::localtools::edit {

std::string NormalizeHashGuard(std::string_view value) { return base::LowerASCII(base::TrimSpace(value)); }

bool HashGuardMatches(std::string_view guard, std::string_view full_hex) {
  // The comparison is byte-wise, so the guard must already be normalised. "abc" fails on length,
  // while any 8 to 64 leading digits of the digest match.
  if (guard.size() < kMinHashGuardLength || guard.size() > full_hex.size()) return false;
  return full_hex.substr(0, guard.size()) == guard;
}

HashGuardCheck CheckHashGuard(std::string_view guard, std::string_view full_hex) {
  if (HashGuardMatches(guard, full_hex)) return HashGuardCheck::kMatch;
  // A short value is refused as such even when it is a prefix of the digest:
  // "mismatch" would send the caller looking for a change that never happened.
  if (guard.size() < kMinHashGuardLength) return HashGuardCheck::kTooShort;
  return HashGuardCheck::kMismatch;
}

std::string HashGuardTooShortMessage(std::string_view guard, std::string_view target, std::string_view short_digest) {
  return fmt::format(
      "[ERR_HASH_CONFLICT] expected_sha256 {} on {} is too short ({} characters, at least {} needed; actual "
      "sha256={})",
      base::Quote(guard), target, base::utf8::RuneCount(guard), kMinHashGuardLength, short_digest);
}

std::string ChangedOnDiskMessage(std::string_view target, std::string_view guard, std::string_view full_hex) {
  // When the guard does not match there is no text, which leaves that case to the tool's mismatch
  // message.
  if (!HashGuardMatches(guard, full_hex)) return std::string();
  return fmt::format(
      "[ERR_HASH_CONFLICT] {} changed on disk after it was read (its content still matches expected_sha256, "
      "sha256={}); re-read file before overwriting",
      target, full_hex.substr(0, 16));
}

// {1, 2, 3} gives "[1 2 3]".
std::string FormatIntList(const std::vector<int>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(values[i]);
  }
  return out + "]";
}

// Elements are not quoted: {"a", "b c"} gives "[a b c]".
std::string FormatStringList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += values[i];
  }
  return out + "]";
}

}  // namespace kelvor::localtools::edit
