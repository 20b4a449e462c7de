/*
 * Stores a tool call's record and decoded arguments in child contexts under file-private key
 * types, reads and writes the ResponseResult variant as a JSON result member, estimates a
 * response's encoded size and builds one-text-block tool results.
 */
#include "mcp/types.h"

#include <utility>

namespace kelvor::mcp {

namespace {

// The context key of the ToolCallContext. Contexts key their values by type,
// and only this file can name this one, so nothing else can read or replace
// the record except through WithToolCallContext and GetToolCallContext.
struct contextKey {
  ToolCallContext record;
};

// The context key of a call's decoded arguments.
struct argumentsKey {
  std::shared_ptr<const json::RawJson> args;
};

// Data and MimeType stay empty; because the type is "text", the text key is still written when the
// text is empty.
CallToolResult OneTextBlock(std::string text) {
  CallToolResult r;
  r.Content.push_back(ContentBlock{"text", std::move(text), "", ""});
  return r;
}

}  // namespace

// An absent id is the empty raw text; a JSON null is the literal text null.
bool Request::IsNotification() const { return ID.text.empty() || ID.text == "null"; }

bool ResponseResult::has_value() const {
  if (std::holds_alternative<std::monostate>(value)) return false;
  // A held null Value counts as absent too, so the kOmitEmpty result member is left out for it.
  if (const auto* v = std::get_if<json::Value>(&value)) return !v->is_null();
  return true;
}

void JsonWrite(json::Writer& w, const ResponseResult& r) {
  std::visit(
      [&w](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else {
          w.Write(held);
        }
      },
      r.value);
}

bool JsonIsEmpty(const ResponseResult& r) { return !r.has_value(); }

void JsonRead(const json::Value& v, ResponseResult& r, json::Binder& b) {
  // Null is stored as monostate, not as a null Value, so get<json::Value> yields nullptr for it.
  if (v.is_null()) {
    r.value = std::monostate{};
    return;
  }
  r.value = v;
}

size_t EncodedSizeHint(const Response& r) {
  // Example: id 7 and one 200-byte text block give 128 + 1 + 48 + 200 = 377, plus 377 / 8 = 47, so
  // 424.
  size_t n = 128 + r.ID.text.size();
  if (const CallToolResult* result = r.Result.get<CallToolResult>()) {
    for (const ContentBlock& b : result->Content) n += 48 + b.Text.size() + b.Data.size() + b.MimeType.size();
  }
  // Room for escapes, which are few in most texts.
  return n + n / 8;
}

base::Context WithToolCallContext(const base::Context& ctx, ToolCallContext record) {
  return ctx.WithValue(contextKey{std::move(record)});
}

std::pair<ToolCallContext, bool> GetToolCallContext(const base::Context& ctx) {
  const contextKey* k = ctx.Value<contextKey>();
  if (k == nullptr) return {ToolCallContext{}, false};
  return {k->record, true};
}

base::Context WithCallArguments(const base::Context& ctx, std::shared_ptr<const json::RawJson> args) {
  return ctx.WithValue(argumentsKey{std::move(args)});
}

const json::RawJson* CallArguments(const base::Context& ctx, const std::string& args) {
  const argumentsKey* k = ctx.Value<argumentsKey>();
  // Addresses are compared, not contents: an equal string held in another object, such as a copy,
  // yields nullptr.
  if (k == nullptr || !k->args || &k->args->text != &args) return nullptr;
  return k->args.get();
}

bool MetaFlag(const json::ValueMap& meta, std::string_view key) {
  auto it = meta.find(std::string(key));
  return it != meta.end() && it->second.is_bool() && it->second.as_bool();
}

CallToolResult TextResult(std::string text) { return OneTextBlock(std::move(text)); }

CallToolResult TextResultWithData(std::string text, json::ValueMap data) {
  CallToolResult r = OneTextBlock(std::move(text));
  r.StructuredContent = std::move(data);
  return r;
}

CallToolResult ErrorResult(std::string text) {
  CallToolResult r = OneTextBlock(std::move(text));
  r.IsError = true;
  return r;
}

}  // namespace kelvor::mcp
