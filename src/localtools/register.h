// The frame every tool registration shares: the builders of input schemas
// and annotations, and the decoding of a call's raw arguments into the
// tool's arguments record. Pure functions, safe for concurrent use.
//
// Schemas are maps, so they are written with their keys in ascending byte
// order. Argument schemas carry only "type", "description", "enum",
// "default", "items" and "additionalProperties": limits and defaults are
// stated in the descriptions and applied by the tools themselves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mcp/types.h"

namespace kelvor::localtools {

namespace json = base::json;

// {"type":"object","properties":{...}} with "required" only when at least one
// argument is required.
json::ValueMap ObjSchema(json::ValueMap properties, std::vector<std::string> required = {});
// {"type":"string"|"integer"|"boolean","description":...}.
json::Value StrProp(std::string description);
json::Value IntProp(std::string description);
json::Value BoolProp(std::string description);
// An array of strings.
json::Value StrArrayProp(std::string description);
// An array whose elements are objects of the given schema.
json::Value ObjArrayProp(json::ValueMap item_schema, std::string description);
// A string limited to `values` with its default; the description only when
// not empty.
json::Value EnumProp(std::vector<std::string> values, std::string def, std::string description = "");
// An object of string values (headers, environment).
json::Value StrMapProp(std::string description);
// An argument of any JSON type: a description and no "type".
json::Value AnyProp(std::string description);

// The annotations of a tool with all four hints set explicitly.
mcp::ToolAnnotations ToolHints(std::string title, bool read_only, bool destructive, bool idempotent,
                               bool open_world);

// What a handler does with an argument that does not decode.
enum class Decoding {
  kStrict,            // the decoding error is the tool's error; nothing runs
  kLenient,           // go on with the fields that decoded
  kStrictIfNonEmpty,  // decode only non-empty arguments, then strictly
  kNone,              // decode nothing
};

// Decodes the raw arguments into `out` by the mode's rule: keys match
// exactly, else without regard to case; unknown keys are ignored; absent
// keys and null leave the zero value; a wrong JSON type is an error while the
// other fields still fill. Returns the error the handler must report, or no
// error.
template <class T>
base::Error DecodeArgs(std::string_view args, T& out, Decoding mode) {
  switch (mode) {
    case Decoding::kNone:
      return {};
    case Decoding::kLenient:
      json::Decode(args, out);
      return {};
    case Decoding::kStrictIfNonEmpty:
      if (args.empty()) return {};
      return json::Decode(args, out);
    case Decoding::kStrict:
      return json::Decode(args, out);
  }
  return {};
}

}  // namespace kelvor::localtools
