// Code point ranges of the non-ASCII letters and decimal digits that Go
// identifiers may contain, sorted and disjoint. Immutable; safe for concurrent
// use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvor::goparse::internal {

struct CodeRange {
  uint32_t lo;
  uint32_t hi;  // inclusive
};

extern const CodeRange kLetterRanges[];
extern const size_t kLetterRangesSize;
extern const CodeRange kDigitRanges[];
extern const size_t kDigitRangesSize;

}  // namespace kelvor::goparse::internal
