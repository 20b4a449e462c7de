// Text helpers shared by the file change tools: logical line counts, the
// expected_sha256 hash guard rule and Go's %v of a list of numbers. White
// space is base::IsSpace's Unicode set throughout: a line is blank when
// base::IsBlank says so. Pure functions, safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor::localtools::edit {

// The guard value as compared: trimmed of surrounding white space and
// lower-cased. Empty means no guard.
std::string NormalizeHashGuard(std::string_view value);

// The fewest characters a guard must have to be compared at all.
inline constexpr size_t kMinHashGuardLength = 8;

// Whether a normalised, non-empty guard matches the 64-digit lower-case hex
// digest: at least 8 characters and a prefix of it. A value of 1 to 7
// characters, a longer one than 64, or one with a non-hex character never
// matches.
bool HashGuardMatches(std::string_view guard, std::string_view full_hex);

// How a normalised, non-empty guard compares with the file's digest. Every
// tool that takes expected_sha256 applies this one rule; a guard that is too
// short never matches and is refused with HashGuardTooShortMessage, any other
// failure with the tool's own mismatch message.
enum class HashGuardCheck { kMatch, kTooShort, kMismatch };
HashGuardCheck CheckHashGuard(std::string_view guard, std::string_view full_hex);

// The refusal of a guard of 1 to 7 characters on `target`, the same for every
// tool: "[ERR_HASH_CONFLICT] expected_sha256 %q on %s is too short (%d
// characters, at least 8 needed; actual sha256=%s)".
std::string HashGuardTooShortMessage(std::string_view guard, std::string_view target, std::string_view short_digest);

// The refusal of a guarded write whose file changed on disk after it was
// read (touched, or replaced by a file of the same bytes) while what it holds
// still matches the guard, from the file's digest now: "[ERR_HASH_CONFLICT]
// /p changed on disk after it was read (its content still matches
// expected_sha256, sha256=%s); re-read file before overwriting". Empty when
// the digest does not match: the tool's mismatch message tells that case.
std::string ChangedOnDiskMessage(std::string_view target, std::string_view guard, std::string_view full_hex);

// Go's %v of a list of ints: "[1 2 3]", "[]" when empty.
std::string FormatIntList(const std::vector<int>& values);
std::string FormatStringList(const std::vector<std::string>& values);

}  // namespace kelvor::localtools::edit
