/*
 * Dispatches JSON-RPC 2.0 requests for an MCP tool server and keeps the tool table, the call
 * observers and the map of requests in flight. HandleRequest answers ping, initialize and
 * tools/list directly, sends tools/call through CallToolDirect, and turns notifications/cancelled
 * into CancelInflight. The tool table and the observer list sit under mu_, a reader-writer lock,
 * with the observers held as an immutable shared vector replaced on each AddObserver; the
 * in-flight map has its own mutex. Code that runs a request pairs RegisterInflight with
 * UnregisterInflight through the returned token so that a cancel can reach it.
 */
#include "mcp/server.h"

#include <exception>
#include <utility>

#include "mcp/remote_child.h"

namespace kelvor::mcp {

namespace {

// Standard JSON-RPC error codes; a failing tool handler never uses them, because its failure
// becomes an error result instead.
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// The in-flight key of a request id: its raw text without surrounding white
// space, so the string "7" (quotes kept) and the number 7 differ.
std::string inflightKey(const json::RawJson& id) {
  const std::string& s = id.text;
  size_t b = 0, e = s.size();
  // The same six ASCII white space characters that isspace accepts in the C locale, checked by
  // hand.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// An id that is absent (empty text) or JSON null marks a notification, which gets no answer on the
// error paths below.
bool isNotification(const json::RawJson& id) { return id.text.empty() || id.text == "null"; }

Response resultResponse(const json::RawJson& id, ResponseResult result) {
  Response r;
  r.JSONRPC = "2.0";
  r.ID = id;
  r.Result = std::move(result);
  return r;
}

bool supportedVersion(std::string_view v) {
  for (std::string_view s : kSupportedProtocolVersions) {
    if (v == s) return true;
  }
  return false;
}

// The params of notifications/cancelled.
struct cancelledParams {
  json::RawJson RequestID;
  std::string Reason;

  template <class V>
  void JsonFields(V& v) {
    v.Field("requestId", RequestID);
    v.Field("reason", Reason);
  }
};

}  // namespace

Response ErrorResponse(const json::RawJson& id, int code, std::string message) {
  Response r;
  r.JSONRPC = "2.0";
  r.ID = id;
  r.Error = RPCError{code, std::move(message), {}};
  return r;
}

Server::Server(std::string name, std::string version, std::string instructions)
    : info_{std::move(name), "", std::move(version), "", {}}, instructions_(std::move(instructions)) {}

std::shared_ptr<Server> NewServer(std::string name, std::string version, std::string instructions) {
  return std::make_shared<Server>(std::move(name), std::move(version), std::move(instructions));
}

void Server::RegisterTool(std::string name, std::string description, json::ValueMap input_schema,
                          json::ValueMap output_schema, std::optional<ToolAnnotations> annotations,
                          ToolHandler handler) {
  // A tool registered without a schema still advertises an object with no properties.
  if (input_schema.empty()) {
    input_schema["type"] = json::Value("object");
    input_schema["properties"] = json::Value::EmptyObject();
  }
  registeredTool rt{
      Tool{name, std::move(description), std::move(input_schema), std::move(output_schema), std::move(annotations)},
      std::make_shared<const ToolHandler>(std::move(handler))};
  base::WriterLock lock(mu_);
  // Registering a name again replaces its tool and handler but keeps its first place in the
  // listing order.
  auto [it, inserted] = tools_.insert_or_assign(name, std::move(rt));
  if (inserted) order_.push_back(std::move(name));
}

void Server::AddObserver(CallObserver observer) {
  base::WriterLock lock(mu_);
  // Copy on write: a call that already took the old vector keeps using it, so observers can be
  // added while calls are running.
  auto next = std::make_shared<std::vector<CallObserver>>(*observers_);
  next->push_back(std::move(observer));
  observers_ = std::move(next);
}

std::vector<Tool> Server::ListTools() const {
  base::ReaderLock lock(mu_);
  std::vector<Tool> out;
  out.reserve(order_.size());
  for (const std::string& name : order_) out.push_back(tools_.at(name).tool);
  return out;
}

void Server::SetPolicySyncTrusted(bool trusted) { policy_sync_trusted_.store(trusted); }

std::optional<Response> Server::HandleRequest(const base::Context& ctx, const std::string& jsonrpc,
                                              const json::RawJson& id, const std::string& method,
                                              const json::RawJson& params) {
  const bool notification = isNotification(id);
  // An absent jsonrpc field is accepted; only a different value is refused.
  if (!jsonrpc.empty() && jsonrpc != "2.0") {
    if (notification) return std::nullopt;
    return ErrorResponse(id, kInvalidRequest, "invalid jsonrpc version");
  }

  if (method == "ping") return resultResponse(id, json::Value::EmptyObject());
  if (method == "initialize") return handleInitialize(id, params);
  if (method == "tools/list") return resultResponse(id, ListToolsResult{ListTools()});
  if (method == "tools/call") return handleToolsCall(ctx, id, params);
  if (method == "notifications/cancelled") {
    handleCancelled(params);
    return std::nullopt;
  }
  if (method == "notifications/initialized" || method == "notifications/roots/list_changed") {
    return std::nullopt;
  }
  // Unknown methods are ignored when sent as notifications and answered with method not found
  // otherwise.
  if (notification) return std::nullopt;
  return ErrorResponse(id, kMethodNotFound, "method not found: " + method);
}

std::optional<Response> Server::handleInitialize(const json::RawJson& id, const json::RawJson& params) const {
  InitializeParams p;
  if (!params.empty()) {
    // A params record that does not decode leaves the fields empty; the
    // handshake goes on with the fallback version.
    InitializeParams decoded;
    if (json::Decode(params, decoded).ok()) p = std::move(decoded);
  }
  InitializeResult r;
  // A missing protocol version, or one not in kSupportedProtocolVersions, is answered with
  // kFallbackProtocolVersion instead of an error.
  r.ProtocolVersion = supportedVersion(p.ProtocolVersion) ? p.ProtocolVersion : std::string(kFallbackProtocolVersion);
  r.Capabilities.Tools = ToolsCapability{};
  r.ServerInfo = info_;
  r.Instructions = instructions_;
  return resultResponse(id, std::move(r));
}

Response Server::handleToolsCall(const base::Context& ctx, const json::RawJson& id, const json::RawJson& params) {
  CallToolParams p;
  if (base::Error err = json::Decode(params, p); !err.ok()) {
    return ErrorResponse(id, kInvalidParams, "invalid tools/call params: " + err.text());
  }
  CallOutcome out = CallToolDirect(ctx, p.Name, std::move(p.Arguments), p.Meta);
  // Only an unknown tool gets here; a failing handler yields a normal result built by ErrorResult.
  if (out.Error) {
    Response r = ErrorResponse(id, out.Error->Code, out.Error->Message);
    return r;
  }
  return resultResponse(id, std::move(out.Result));
}

void Server::handleCancelled(const json::RawJson& params) {
  if (params.empty()) return;
  cancelledParams p;
  if (!json::Decode(params, p).ok()) return;
  if (p.RequestID.empty()) return;
  CancelInflight(p.RequestID);
}

CallOutcome Server::CallToolDirect(const base::Context& ctx, const std::string& name, json::RawJson args,
                                   const json::ValueMap& meta) {
  std::shared_ptr<const ToolHandler> handler;
  std::shared_ptr<const std::vector<CallObserver>> observers;
  {
    // The handler and the observer list are taken as shared pointers under the reader lock, so the
    // call runs without the lock, and a tool replaced meanwhile finishes with its old handler.
    base::ReaderLock lock(mu_);
    auto it = tools_.find(name);
    if (it == tools_.end()) {
      return CallOutcome{CallToolResult{}, RPCError{kInvalidParams, "unknown tool: " + name, {}}};
    }
    handler = it->second.handler;
    observers = observers_;
  }

  ToolCallContext call;
  call.ToolName = name;
  call.Meta = meta;
  // Unless SetPolicySyncTrusted(true) was called, the cloud policy sync key is removed from the
  // meta before the handler or any observer sees it.
  if (!policy_sync_trusted_.load()) call.Meta.erase(std::string(kMetaCloudPolicySync));
  call.IsRemote = MetaFlag(call.Meta, kMetaRemote);
  // The handler and the observers get the same text, and with it the parse
  // the request line already made of it.
  auto shared_args = std::make_shared<const json::RawJson>(args.empty() ? json::RawJson{"{}"} : std::move(args));
  const std::string& arg_text = shared_args->text;
  const base::Context call_ctx = WithCallArguments(WithToolCallContext(ctx, std::move(call)), shared_args);

  CallToolResult result;
  try {
    base::Result<CallToolResult> r = (*handler)(call_ctx, arg_text);
    // A failed Result becomes an error result carrying the error's text, not an RPC error.
    result = r.ok() ? std::move(r).value() : ErrorResult(r.error().text());
  } catch (const std::exception& e) {
    // A handler is not meant to throw; one that does fails its own call
    // rather than the whole server.
    result = ErrorResult(e.what());
  }

  // Observers run in the order they were added, after the handler, and they see error results too.
  for (const CallObserver& observe : *observers) {
    try {
      observe(call_ctx, name, arg_text, result);
    } catch (const std::exception&) {
      // An observer's failure must not change or lose the call's result.
    }
  }
  return CallOutcome{std::move(result), std::nullopt};
}

InflightToken Server::RegisterInflight(const json::RawJson& id, base::CancelFunc cancel) {
  std::string key = inflightKey(id);
  // Notifications and null ids are not tracked, and their empty token makes UnregisterInflight do
  // nothing.
  if (key.empty() || key == "null") return InflightToken{};
  base::MutexLock lock(inflight_mu_);
  // Each registration gets a new serial. For example, two requests that both have id 7 get serials
  // 1 and 2; the second replaces the first in the map, and the first request's token then no
  // longer matches.
  const uint64_t serial = ++next_serial_;
  inflight_.insert_or_assign(key, inflightEntry{serial, std::move(cancel)});
  return InflightToken{std::move(key), serial};
}

void Server::UnregisterInflight(const InflightToken& token) {
  if (token.Key.empty()) return;
  base::MutexLock lock(inflight_mu_);
  auto it = inflight_.find(token.Key);
  // A later request with the same id may have replaced this task's entry;
  // that entry is still needed to cancel the later request.
  if (it != inflight_.end() && it->second.serial == token.Serial) inflight_.erase(it);
}

bool Server::CancelInflight(const json::RawJson& id) {
  const std::string key = inflightKey(id);
  if (key.empty()) return false;
  base::CancelFunc cancel;
  {
    base::MutexLock lock(inflight_mu_);
    auto it = inflight_.find(key);
    if (it == inflight_.end()) return false;
    // The entry is removed under the lock and cancel runs after the lock is released, so cancel
    // never holds inflight_mu_; a second cancel of the same id returns false.
    cancel = std::move(it->second.cancel);
    inflight_.erase(it);
  }
  if (cancel) cancel();
  return true;
}

}  // namespace kelvor::mcp
