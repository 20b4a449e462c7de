// The frame every tool registration shares: the builders of input schemas
// and annotations, the decoding of a call's raw arguments into the tool's
// arguments record, and the handler builder that runs a call's three steps
// (access check, decoding, operation) in that order for every tool.
//
// The schema, annotation and decoding helpers are pure and safe for
// concurrent use. A built handler holds the engine alive and may run on any
// number of threads at once; it has no state of its own.
//
// Schemas are maps, so they are written with their keys in ascending byte
// order. Argument schemas carry only "type", "description", "enum",
// "default", "items" and "additionalProperties": limits and defaults are
// stated in the descriptions and applied by the tools themselves.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "localtools/engine.h"
#include "mcp/types.h"

namespace kelvor::mcp {
class Server;
}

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
mcp::ToolAnnotations ToolHints(std::string title, bool read_only, bool destructive, bool idempotent, bool open_world);

// What a handler does with an argument that does not decode.
enum class Decoding {
  kStrict,            // the decoding error is the tool's error; nothing runs
  kLenient,           // go on with the fields that decoded
  kStrictIfNonEmpty,  // decode only non-empty arguments, then strictly
  kNone,              // decode nothing
};

namespace internal {
// DecodeArgs of a text or of a raw member.
template <class T, class Text>
base::Error DecodeByMode(const Text& args, T& out, Decoding mode) {
  switch (mode) {
    case Decoding::kNone:
      return {};
    case Decoding::kLenient:
      // A field of the wrong type keeps its zero value; the others fill.
      (void)json::Decode(args, out);
      return {};
    case Decoding::kStrictIfNonEmpty:
      if (args.empty()) return {};
      return json::Decode(args, out);
    case Decoding::kStrict:
      return json::Decode(args, out);
  }
  return {};
}
}  // namespace internal

// Decodes the raw arguments into `out` by the mode's rule: keys match
// exactly, else without regard to case; unknown keys are ignored; absent
// keys and null leave the zero value; a wrong JSON type is an error while the
// other fields still fill. Returns the error the handler must report, or no
// error.
template <class T>
base::Error DecodeArgs(std::string_view args, T& out, Decoding mode) {
  return internal::DecodeByMode(args, out, mode);
}
// The same for a call's arguments: bound from the parse the server made of
// them when the context carries it (mcp::CallArguments), else read.
template <class T>
base::Error DecodeArgs(const base::Context& ctx, const std::string& args, T& out, Decoding mode) {
  if (const json::RawJson* decoded = mcp::CallArguments(ctx, args)) {
    return internal::DecodeByMode(*decoded, out, mode);
  }
  return internal::DecodeByMode(std::string_view(args), out, mode);
}

// Whether a tool's handler asks the guardrails first: kChecked runs
// CheckToolAllowed with the tool's registered name before anything else.
enum class Access { kOpen, kChecked };

// The arguments record of a tool that decodes nothing.
struct NoArgs {
  template <class V>
  void JsonFields(V&) {}
};

// What tools/list shows of a tool: its name, description, input schema (it
// has no output schema) and annotations.
struct ToolEntry {
  std::string name;
  std::string description;
  json::ValueMap input_schema;
  mcp::ToolAnnotations annotations;
};

// One tool as RegisterAll hands it to the server: the catalogue entry, the
// access mark its handler follows and the handler.
struct ToolRegistration {
  ToolEntry entry;
  Access access = Access::kOpen;
  mcp::ToolHandler handler;
};

// The registration of a tool whose handler captures only the engine and runs
// a call in three steps:
//   1. with Access::kChecked, CheckToolAllowed(ctx, entry.name); a refusal is
//      the tool's error, returned before the arguments are looked at;
//   2. the raw arguments decode into a fresh Args by `mode`; a reported
//      decoding error is the tool's error and nothing runs;
//   3. op(engine, ctx, args), whose result and error pass unchanged.
template <class Args, class Op>
ToolRegistration MakeTool(Engine& engine, ToolEntry entry, Access access, Decoding mode, Op op) {
  mcp::ToolHandler handler = [e = engine.shared_from_this(), name = entry.name, access, mode, op = std::move(op)](
                                 const base::Context& ctx,
                                 const std::string& args) -> base::Result<mcp::CallToolResult> {
    if (access == Access::kChecked) {
      if (base::Error err = e->Config().CheckToolAllowed(ctx, name); !err.ok()) return err;
    }
    Args decoded;
    if (base::Error err = DecodeArgs(ctx, args, decoded, mode); !err.ok()) return err;
    return op(*e, ctx, decoded);
  };
  return ToolRegistration{std::move(entry), access, std::move(handler)};
}

// Adds the registration's tool, without output schema, to `server`.
void Register(mcp::Server& server, ToolRegistration registration);

}  // namespace kelvor::localtools
