#include "protocol/sanitize.h"

#include <algorithm>

namespace kelvor::protocol {

namespace json = base::json;

namespace {

json::ValueMap StripNullMap(const json::ValueMap& map) {
  json::ValueMap out;
  for (const auto& [key, value] : map) out.insert_or_assign(StripNullString(key), StripNullValue(value));
  return out;
}

}  // namespace

std::string StripNullString(std::string_view text) {
  std::string out(text);
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

json::Value StripNullValue(const json::Value& value) {
  switch (value.type()) {
    case json::Value::Type::kString:
      return json::Value(StripNullString(value.as_string()));
    case json::Value::Type::kArray: {
      json::Value::Array out;
      out.reserve(value.as_array().size());
      for (const json::Value& element : value.as_array()) out.push_back(StripNullValue(element));
      return json::Value(std::move(out));
    }
    case json::Value::Type::kObject:
      return json::Value(StripNullMap(value.ToMap()));
    default:
      return value;
  }
}

std::optional<mcp::CallToolResult> SanitizeCallToolResult(const std::optional<mcp::CallToolResult>& result) {
  if (!result) return std::nullopt;
  mcp::CallToolResult out;
  out.IsError = result->IsError;
  out.Content.reserve(result->Content.size());
  for (const mcp::ContentBlock& block : result->Content) {
    mcp::ContentBlock clean = block;
    clean.Type = StripNullString(block.Type);
    clean.Text = StripNullString(block.Text);
    clean.Data = StripNullString(block.Data);
    clean.MimeType = StripNullString(block.MimeType);
    out.Content.push_back(std::move(clean));
  }
  if (!result->StructuredContent.empty()) out.StructuredContent = StripNullMap(result->StructuredContent);
  return out;
}

}  // namespace kelvor::protocol
