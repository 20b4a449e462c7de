// The Model Context Protocol records as this system speaks them: JSON-RPC 2.0
// requests and responses, tool descriptions and results, the initialize
// handshake, the handler and observer types through which tools plug into the
// server, and the per-call ToolCallContext carried in a call's context.
//
// Plain value records; safe to copy and to use from any thread as values.
// JSON keys and field order are the wire form: records are written in field
// declaration order, maps with sorted keys.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kelvor::mcp {

namespace json = base::json;

// One JSON-RPC request or notification.
struct Request {
  static constexpr std::string_view kJsonTypeName = "mcp.Request";

  std::string JSONRPC;
  json::RawJson ID;  // as received: a number, a quoted string or null; empty when absent
  std::string Method;
  json::RawJson Params;

  // True when the id is absent or is the JSON null.
  bool IsNotification() const;

  template <class V>
  void JsonFields(V& v) {
    v.Field("jsonrpc", JSONRPC);
    v.Field("id", ID, json::kOmitEmpty);
    v.Field("method", Method);
    v.Field("params", Params, json::kOmitEmpty);
  }
};

// The JSON-RPC error object. Its error text is Message alone. The code is a
// 64-bit integer, as wide as Go's int: a peer's code beyond 32 bits is read.
struct RPCError {
  int64_t Code = 0;
  std::string Message;
  json::Value Data;  // never filled by this system

  // The message text, without the code.
  const std::string& Error() const { return Message; }
  // The same text as an error value.
  base::Error ToError() const { return base::Error::New(Message); }

  template <class V>
  void JsonFields(V& v) {
    v.Field("code", Code);
    v.Field("message", Message);
    v.Field("data", Data, json::kOmitEmpty);
  }
};

// Title and the four behaviour hints of a tool. An unset hint is left out; a
// set one is written as true or false.
struct ToolAnnotations {
  std::string Title;
  std::optional<bool> ReadOnlyHint;
  std::optional<bool> DestructiveHint;
  std::optional<bool> IdempotentHint;
  std::optional<bool> OpenWorldHint;

  template <class V>
  void JsonFields(V& v) {
    v.Field("title", Title, json::kOmitEmpty);
    v.Field("readOnlyHint", ReadOnlyHint, json::kOmitEmpty);
    v.Field("destructiveHint", DestructiveHint, json::kOmitEmpty);
    v.Field("idempotentHint", IdempotentHint, json::kOmitEmpty);
    v.Field("openWorldHint", OpenWorldHint, json::kOmitEmpty);
  }
};

// A tool description as tools/list lists it.
struct Tool {
  std::string Name;
  std::string Description;
  json::ValueMap InputSchema;   // a JSON Schema object
  json::ValueMap OutputSchema;  // left out when empty
  std::optional<ToolAnnotations> Annotations;

  template <class V>
  void JsonFields(V& v) {
    v.Field("name", Name);
    v.Field("description", Description);
    v.Field("inputSchema", InputSchema);
    v.Field("outputSchema", OutputSchema, json::kOmitEmpty);
    v.Field("annotations", Annotations, json::kOmitEmpty);
  }
};

// One item of a tool result: type "text" with Text, or "image" with base64
// Data and MimeType. A block always carries the keys its type requires, empty
// or not ("text" for text; "data" and "mimeType" for image and audio), since
// clients reject a block without them; other keys are left out when empty.
struct ContentBlock {
  std::string Type;
  std::string Text;
  std::string Data;
  std::string MimeType;

  template <class V>
  void JsonFields(V& v) {
    const bool text = Type == "text";
    const bool media = Type == "image" || Type == "audio";
    v.Field("type", Type);
    v.Field("text", Text, text ? json::kNone : json::kOmitEmpty);
    v.Field("data", Data, media ? json::kNone : json::kOmitEmpty);
    v.Field("mimeType", MimeType, media ? json::kNone : json::kOmitEmpty);
  }
};

// The result of one tool call. `content` is always written, as [] when there
// are no blocks, so every result is a valid MCP tool result.
struct CallToolResult {
  std::vector<ContentBlock> Content;
  json::ValueMap StructuredContent;  // left out when empty
  bool IsError = false;

  template <class V>
  void JsonFields(V& v) {
    v.Field("content", Content);
    v.Field("structuredContent", StructuredContent, json::kOmitEmpty);
    v.Field("isError", IsError, json::kOmitEmpty);
  }
};

// Params of tools/call.
struct CallToolParams {
  static constexpr std::string_view kJsonTypeName = "mcp.CallToolParams";

  std::string Name;
  json::RawJson Arguments;
  json::ValueMap Meta;

  template <class V>
  void JsonFields(V& v) {
    v.Field("name", Name);
    v.Field("arguments", Arguments, json::kOmitEmpty);
    v.Field("_meta", Meta, json::kOmitEmpty);
  }
};

struct Icon {
  std::string Src;
  std::string MimeType;
  std::vector<std::string> Sizes;

  template <class V>
  void JsonFields(V& v) {
    v.Field("src", Src);
    v.Field("mimeType", MimeType, json::kOmitEmpty);
    v.Field("sizes", Sizes, json::kOmitEmpty);
  }
};

// A client's or server's name and version.
struct Implementation {
  std::string Name;
  std::string Title;
  std::string Version;
  std::string WebsiteURL;
  std::vector<Icon> Icons;

  template <class V>
  void JsonFields(V& v) {
    v.Field("name", Name);
    v.Field("title", Title, json::kOmitEmpty);
    v.Field("version", Version);
    v.Field("websiteUrl", WebsiteURL, json::kOmitEmpty);
    v.Field("icons", Icons, json::kOmitEmpty);
  }
};

struct InitializeParams {
  static constexpr std::string_view kJsonTypeName = "mcp.InitializeParams";

  std::string ProtocolVersion;
  json::ValueMap Capabilities;
  Implementation ClientInfo;

  template <class V>
  void JsonFields(V& v) {
    v.Field("protocolVersion", ProtocolVersion);
    v.Field("capabilities", Capabilities, json::kOmitEmpty);
    v.Field("clientInfo", ClientInfo);
  }
};

struct ToolsCapability {
  bool ListChanged = false;

  template <class V>
  void JsonFields(V& v) {
    v.Field("listChanged", ListChanged, json::kOmitEmpty);
  }
};

struct ServerCapabilities {
  std::optional<ToolsCapability> Tools;

  template <class V>
  void JsonFields(V& v) {
    v.Field("tools", Tools, json::kOmitEmpty);
  }
};

struct InitializeResult {
  std::string ProtocolVersion;
  ServerCapabilities Capabilities;
  Implementation ServerInfo;
  std::string Instructions;

  template <class V>
  void JsonFields(V& v) {
    v.Field("protocolVersion", ProtocolVersion);
    v.Field("capabilities", Capabilities);
    v.Field("serverInfo", ServerInfo);
    v.Field("instructions", Instructions, json::kOmitEmpty);
  }
};

struct ListToolsResult {
  std::vector<Tool> Tools;

  template <class V>
  void JsonFields(V& v) {
    v.Field("tools", Tools);
  }
};

// The `result` member of a response: absent, one of the records the server
// answers with, or any decoded JSON value (what a client reads back).
struct ResponseResult {
  std::variant<std::monostate, json::Value, InitializeResult, ListToolsResult, CallToolResult> value;

  ResponseResult() = default;
  ResponseResult(json::Value v) : value(std::move(v)) {}       // NOLINT
  ResponseResult(InitializeResult r) : value(std::move(r)) {}  // NOLINT
  ResponseResult(ListToolsResult r) : value(std::move(r)) {}   // NOLINT
  ResponseResult(CallToolResult r) : value(std::move(r)) {}    // NOLINT

  // False when absent (a null value counts as absent).
  bool has_value() const;
  // The held record of type T, or nullptr.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};
void JsonWrite(json::Writer& w, const ResponseResult& r);
bool JsonIsEmpty(const ResponseResult& r);
void JsonRead(const json::Value& v, ResponseResult& r, json::Binder& b);

struct Response {
  std::string JSONRPC;
  json::RawJson ID;  // the request's id echoed unchanged; written as null when empty
  ResponseResult Result;
  std::optional<RPCError> Error;

  template <class V>
  void JsonFields(V& v) {
    v.Field("jsonrpc", JSONRPC);
    v.Field("id", ID);
    v.Field("result", Result, json::kOmitEmpty);
    v.Field("error", Error, json::kOmitEmpty);
  }
};

// A size to reserve for the compact encoding of a response: enough for the
// usual answer, whose bulk is the text of its content blocks.
size_t EncodedSizeHint(const Response& r);

// A tool's handler: given the call's context and the raw JSON arguments, the
// result, or an error that the server turns into an error result.
using ToolHandler = std::function<base::Result<CallToolResult>(const base::Context& ctx, const std::string& args)>;

// Runs after every tool call with the call's context, the tool name, the
// arguments as the handler got them and the final result.
using CallObserver = std::function<void(const base::Context& ctx, const std::string& tool_name, const std::string& args,
                                        const CallToolResult& result)>;

// What the server knows of the tool call a context belongs to. Not serialised.
struct ToolCallContext {
  std::string ToolName;
  bool IsRemote = false;  // _meta holds "remote" as the JSON boolean true
  json::ValueMap Meta;    // the request's _meta as the server passes it on
};

// A child context carrying `record`.
base::Context WithToolCallContext(const base::Context& ctx, ToolCallContext record);

// A child context carrying the arguments of a tool call as the server
// decoded them (the raw member of the request, with its parse).
base::Context WithCallArguments(const base::Context& ctx, std::shared_ptr<const json::RawJson> args);
// Those arguments when `args` is the very text the server handed to the
// handler and the observers along with `ctx`, else nullptr: handlers and
// observers then bind them without parsing them again.
const json::RawJson* CallArguments(const base::Context& ctx, const std::string& args);
// The carried record and true, or an empty record and false when the context
// never passed through a tool call.
std::pair<ToolCallContext, bool> GetToolCallContext(const base::Context& ctx);

// True when `meta` holds `key` as the JSON boolean true (the string "true" or
// the number 1 do not count).
bool MetaFlag(const json::ValueMap& meta, std::string_view key);

// A result with one text block.
CallToolResult TextResult(std::string text);
// A result with one text block and the given structured content.
CallToolResult TextResultWithData(std::string text, json::ValueMap data);
// A failed result: one text block holding the failure's text, isError set.
CallToolResult ErrorResult(std::string text);

}  // namespace kelvor::mcp
