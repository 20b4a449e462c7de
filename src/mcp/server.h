// Server is the protocol core of the local tool server: the tool registry in
// registration order, the call observers, the answer to one decoded JSON-RPC
// request, the running of a tool call, and the registry of requests in flight
// that a notifications/cancelled message can stop. It knows no transport.
//
// Safe for concurrent use: requests are handled concurrently; no lock is held
// while a handler or observer runs, so those must be safe to run concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "mcp/types.h"

namespace kelvor::mcp {

// What CallToolDirect returns: the call's result, or, for an unknown tool
// only, the protocol error.
struct CallOutcome {
  CallToolResult Result;
  std::optional<RPCError> Error;
};

// Names one entry of the in-flight registry as a request task stored it. An
// empty Key means nothing was stored.
struct InflightToken {
  std::string Key;
  uint64_t Serial = 0;
};

// The protocol versions initialize answers with when a client asks for one
// of them; any other request gets kFallbackProtocolVersion.
inline constexpr std::string_view kSupportedProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                  "2025-11-25"};
inline constexpr std::string_view kFallbackProtocolVersion = "2025-03-26";

class Server {
 public:
  Server(std::string name, std::string version, std::string instructions);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds the tool, or replaces the one of the same name in place (it keeps
  // its position in the listing). An empty input schema becomes
  // {"type":"object","properties":{}}.
  void RegisterTool(std::string name, std::string description, json::ValueMap input_schema,
                    json::ValueMap output_schema, std::optional<ToolAnnotations> annotations, ToolHandler handler);
  // Appends an observer; observers run in registration order.
  void AddObserver(CallObserver observer);
  // Every registered tool, in the order of first registration.
  std::vector<Tool> ListTools() const;
  // Whether the _meta key cloud_policy_sync sent by this server's client is
  // passed on to handlers (only in the remote agent's child). Off by default.
  void SetPolicySyncTrusted(bool trusted);

  // The response to write for one request, or none when nothing is written
  // (notifications, a bad version on a notification, notifications/cancelled).
  std::optional<Response> HandleRequest(const base::Context& ctx, const std::string& jsonrpc, const json::RawJson& id,
                                        const std::string& method, const json::RawJson& params);
  std::optional<Response> HandleRequest(const base::Context& ctx, const Request& req) {
    return HandleRequest(ctx, req.JSONRPC, req.ID, req.Method, req.Params);
  }
  // Whether HandleRequest answers this method without running a tool handler
  // and without waiting on anything but a short lock: the serving loop then
  // answers it on the reading thread, in order, with no task of its own.
  static bool AnswersAtOnce(std::string_view method) { return method != "tools/call"; }

  // Runs one tool call: the handler with a context carrying the call's
  // ToolCallContext and its arguments (CallArguments), then every observer.
  // A handler's error becomes an error result; only an unknown tool gives an
  // RPCError (-32602).
  CallOutcome CallToolDirect(const base::Context& ctx, const std::string& name, json::RawJson args,
                             const json::ValueMap& meta);

  // Stores `cancel` under the request id's trimmed text, replacing an entry of
  // an earlier request with the same id. An empty or null id stores nothing
  // and returns an empty token.
  InflightToken RegisterInflight(const json::RawJson& id, base::CancelFunc cancel);
  // Forgets the entry the token names, unless another request with the same
  // id has replaced it since.
  void UnregisterInflight(const InflightToken& token);
  // Cancels the request in flight under that id; false when none is.
  bool CancelInflight(const json::RawJson& id);

 private:
  struct registeredTool {
    Tool tool;
    // Shared, so that a call takes the handler without copying its captures.
    std::shared_ptr<const ToolHandler> handler;
  };
  struct inflightEntry {
    uint64_t serial;
    base::CancelFunc cancel;
  };

  std::optional<Response> handleInitialize(const json::RawJson& id, const json::RawJson& params) const;
  Response handleToolsCall(const base::Context& ctx, const json::RawJson& id, const json::RawJson& params);
  void handleCancelled(const json::RawJson& params);

  const Implementation info_;
  const std::string instructions_;

  mutable base::SharedMutex mu_;
  std::vector<std::string> order_ GUARDED_BY(mu_);
  std::map<std::string, registeredTool> tools_ GUARDED_BY(mu_);
  // Replaced whole on each AddObserver, so that a call takes the list it
  // runs without copying it.
  std::shared_ptr<const std::vector<CallObserver>> observers_ GUARDED_BY(mu_) =
      std::make_shared<const std::vector<CallObserver>>();

  base::Mutex inflight_mu_;
  std::map<std::string, inflightEntry> inflight_ GUARDED_BY(inflight_mu_);
  uint64_t next_serial_ GUARDED_BY(inflight_mu_) = 0;

  std::atomic<bool> policy_sync_trusted_{false};
};

// A server with that name, version and instructions text, no tools and no
// observers. Shared, because serving tasks keep it alive until they end.
std::shared_ptr<Server> NewServer(std::string name, std::string version, std::string instructions);

// A JSON-RPC error response echoing the request's id.
Response ErrorResponse(const json::RawJson& id, int code, std::string message);

}  // namespace kelvor::mcp
