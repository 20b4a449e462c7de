// Inside the JSON layer (json.cc, json_parse.cc, json_write.cc): the pieces
// that the reader, the writer and the binder share. Not for use elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kelvor::base::json::detail {

// Sets what the parser records on the values it builds.
struct ValueAccess {
  static void Place(Value& v, size_t offset, size_t size) {
    v.off_ = offset;
    v.len_ = size;
  }
  static uint8_t Flags(const Value& v) { return v.flags_; }
  static void AddFlags(Value& v, uint8_t flags) { v.flags_ |= flags; }
  static void ClearFlags(Value& v, uint8_t flags) { v.flags_ &= static_cast<uint8_t>(~flags); }
  static constexpr uint8_t kOutOfRange = Value::kOutOfRange;
  static constexpr uint8_t kSpaceInside = Value::kSpaceInside;
};

// Appends the compact form of one JSON text (no white space between
// tokens): with `escape`, '<' '>' '&' U+2028 U+2029 escaped and invalid
// UTF-8 as \ufffd, as Go writes a json.RawMessage; without, every other byte
// as it is. False, with *out as it was, when the text is not one JSON value.
bool AppendCompact(std::string* out, std::string_view text, bool escape);

}  // namespace kelvor::base::json::detail
