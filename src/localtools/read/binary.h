// The one binary-content test of the tool set: reading, listing, outlines,
// searches and the edit engine all ask it whether bytes look like text.
// Pure function, safe for concurrent use.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvor::localtools::read {

// How many leading bytes isLikelyBinary looks at.
inline constexpr size_t kBinarySampleBytes = 8000;

// True when `data` looks binary: its first kBinarySampleBytes bytes (the
// sample) hold a zero byte or are not valid UTF-8. Empty data is text. A
// multi-byte sequence cut short by the end of the sample (one to three final
// bytes that begin a valid sequence) does not make the sample invalid, so
// callers may pass any prefix of a file.
bool isLikelyBinary(std::string_view data);

}  // namespace kelvor::localtools::read
