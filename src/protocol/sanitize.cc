#include "protocol/sanitize.h"

#include <algorithm>
#include <cstring>

namespace kelvor::protocol {

namespace json = base::json;

namespace {

json::ValueMap StripNullMap(const json::ValueMap& map) {
  json::ValueMap out;
  for (const auto& [key, value] : map) out.insert_or_assign(StripNullString(key), StripNullValue(value));
  return out;
}

bool HasNull(std::string_view s) { return !s.empty() && std::memchr(s.data(), '\0', s.size()) != nullptr; }

// Whether a value holds a NUL in any string or key, at any depth.
bool HasNullValue(const json::Value& value) {
  switch (value.type()) {
    case json::Value::Type::kString:
      return HasNull(value.as_string());
    case json::Value::Type::kArray:
      return std::any_of(value.as_array().begin(), value.as_array().end(), HasNullValue);
    case json::Value::Type::kObject:
      return std::any_of(value.as_object().begin(), value.as_object().end(),
                         [](const json::Value::Member& m) { return HasNull(m.first) || HasNullValue(m.second); });
    default:
      return false;
  }
}

void StripNullInPlace(std::string& s) {
  if (HasNull(s)) s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
}

// The value without NULs, changed only where it holds one: a clean value
// (the large text of a result, most of all) is neither copied nor rebuilt.
void StripNullValueInPlace(json::Value& value) {
  if (!HasNullValue(value)) return;
  if (value.is_array()) {
    for (json::Value& element : value.as_array()) StripNullValueInPlace(element);
    return;
  }
  value = StripNullValue(value);
}

void StripNullMapInPlace(json::ValueMap& map) {
  const bool keys_clean = std::none_of(map.begin(), map.end(), [](const auto& m) { return HasNull(m.first); });
  if (!keys_clean) {
    map = StripNullMap(map);
    return;
  }
  for (auto& [key, value] : map) StripNullValueInPlace(value);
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

std::optional<mcp::CallToolResult> SanitizeCallToolResult(std::optional<mcp::CallToolResult>&& result) {
  if (!result) return std::nullopt;
  for (mcp::ContentBlock& block : result->Content) {
    StripNullInPlace(block.Type);
    StripNullInPlace(block.Text);
    StripNullInPlace(block.Data);
    StripNullInPlace(block.MimeType);
  }
  StripNullMapInPlace(result->StructuredContent);
  return std::move(result);
}

}  // namespace kelvor::protocol
