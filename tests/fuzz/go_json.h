// A second reading of JSON text for the fuzz targets' oracles, written apart
// from the program's parser so that the two can disagree: the members of a
// top-level object with their values as raw text, a string literal decoded
// as Go's decoder decodes it, and raw JSON compacted as Go's encoder writes
// a json.RawMessage. The text must already be valid JSON (checked by the
// syntax check); invalid text gives unspecified, but safe, results.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvor::fuzz::gojson {

// One member of an object: the key as decoded and the value's raw text.
struct Member {
  std::string key;
  std::string_view raw;
};

// The members of the object that `text` holds, in order, duplicates kept;
// false when the text's value is not an object.
bool ObjectMembers(std::string_view text, std::vector<Member>* members);

// A string literal (quotes included) decoded: escapes resolved, a lone
// surrogate escape and each byte that is not UTF-8 as U+FFFD.
std::string DecodeString(std::string_view literal);

// Go's compacting of raw JSON on output: white space between tokens
// dropped and, with `escape_html` (the encoder's default), '<', '>', '&',
// U+2028 and U+2029 in strings escaped as \u003c, \u003e, \u0026, \u2028,
// \u2029; everything else byte for byte.
std::string Compact(std::string_view raw, bool escape_html);

// Whether two keys match as Go's decoder matches a key to a field name here:
// exactly, else equal under ASCII case folding.
bool KeyMatches(std::string_view key, std::string_view field);

}  // namespace kelvor::fuzz::gojson
