// What the fuzz targets share: the input cut into parts, and the report of
// a broken property.
//
// A target checks properties of the code under test with FUZZ_CHECK; a
// broken one aborts, so that libFuzzer keeps the input as a crash.
// A property whose tag is listed in the environment variable
// KELVOR_FUZZ_KNOWN (comma-separated) is a known fault awaiting its fix: it
// is reported once on standard error and the run goes on, so that a bounded
// run can still find the faults nobody knows of yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor::fuzz {

// The tags of the known faults (see above).
inline constexpr std::string_view kTagRequestJSON = "request-json";  // the request reader's JSON rules
inline constexpr std::string_view kTagCallSummary = "call-summary";  // the one-line call summary
inline constexpr std::string_view kTagErrorReason = "error-reason";  // the one-line reason of a failed call

// The line that separates the parts of an input: "a\n=====\nb" is {"a", "b"}.
inline constexpr std::string_view kPartSeparator = "\n=====\n";

// The input as text.
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The input cut at each kPartSeparator, padded with empty parts to at least
// `min_parts`.
std::vector<std::string_view> SplitParts(std::string_view input, size_t min_parts);

// Reports the broken property `what` under `tag`: aborts, unless the tag is
// a known fault; then each kind of report (its text up to the first quote
// or parenthesis) is printed once and the run goes on.
void Violation(std::string_view tag, const std::string& what);

// Checks a property; the report is built only when it is broken.
#define FUZZ_CHECK(ok, tag, what)                        \
  do {                                                   \
    if (!(ok)) ::kelvor::fuzz::Violation((tag), (what)); \
  } while (0)

// Printable form of bytes for a report: Go-quoted, cut after 300 bytes.
std::string Show(std::string_view bytes);

// `text` with every `from` replaced by `to`, left to right.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// A new directory under the system's temporary directory, named after
// `name`, removed with all it holds when the process exits normally. Aborts
// when it cannot be made.
std::string MakeTempDir(std::string_view name);

// Writes `content` to `path`, replacing the file; aborts on failure (the
// target's own fixture is broken, not the code under test).
void WriteFileOrAbort(const std::string& path, std::string_view content);

}  // namespace kelvor::fuzz
