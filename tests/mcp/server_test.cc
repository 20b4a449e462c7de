/*
 * Exercises the MCP server's JSON-RPC dispatch, tool registry, call observers and in-flight
 * cancellation table through its public methods. The ServerTest fixture registers an echo tool
 * that records each call it handles and a fail tool that returns an error, plus one observer that
 * records every finished call. handle() feeds raw id and params text to HandleRequest and returns
 * the encoded reply, or "none" when the server sends nothing. Handlers and observers append to
 * vectors under mu_, and tests read them once the request that filled them has returned. The
 * InflightTest cases use a bare Server and a Counter cancel function to check how request ids are
 * keyed, cancelled and unregistered.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvor::mcp {
namespace {

// One recorded tool invocation; call and has_call are filled from GetToolCallContext, so has_call
// is false when the context carried no tool call.
struct SeenCall {
  std::string tool;
  std::string args;
  std::string result;  // encoded
  ToolCallContext call;
  bool has_call = false;
};

// A server with a few test tools that record what they receive.
class ServerTest : public ::testing::Test {
 protected:
  // The observer and both tools are set up fresh for each test, so handled_ and observed_ start
  // empty and tools/list lists echo before fail.
  void SetUp() override {
    server_ = NewServer("kelvor", "9.9.9", "use the tools");
    // Observers receive the finished result, including the isError result of a failing handler,
    // and it is stored encoded so tests can compare JSON text; reading the context here shows
    // observers get the same tool-call context as the handler.
    server_->AddObserver([this](const base::Context& ctx, const std::string& tool, const std::string& args,
                                const CallToolResult& result) {
      std::lock_guard lock(mu_);
      SeenCall s{tool, args, json::Encode(result), {}, false};
      std::tie(s.call, s.has_call) = GetToolCallContext(ctx);
      observed_.push_back(std::move(s));
    });
    // The empty schema given here is listed by tools/list as {"properties":{},"type":"object"},
    // while a non-empty schema is kept as given (see ReRegisteringReplacesInPlace).
    server_->RegisterTool("echo", "echoes its arguments", {}, {}, std::nullopt,
                          [this](const base::Context& ctx, const std::string& args) -> base::Result<CallToolResult> {
                            std::lock_guard lock(mu_);
                            SeenCall s{"echo", args, "", {}, false};
                            std::tie(s.call, s.has_call) = GetToolCallContext(ctx);
                            handled_.push_back(std::move(s));
                            // Echoing the raw argument text lets tests see exactly what the server
                            // passed: "{}" when arguments are absent and "null" when they are JSON
                            // null.
                            return TextResult(args);
                          });
    server_->RegisterTool("fail", "always fails", {}, {}, std::nullopt,
                          [](const base::Context&, const std::string&) -> base::Result<CallToolResult> {
                            // This error does not become a JSON-RPC error; its text turns into the
                            // text content of a result marked isError.
                            return base::Error::New("boom");
                          });
  }

  // The encoded response, or "none".
  std::string handle(const std::string& jsonrpc, const std::string& id, const std::string& method,
                     const std::string& params) {
    // An empty id text stands for a request without an id member. RawJson here wraps text only, so
    // handlers reached this way get no parsed arguments from CallArguments.
    std::optional<Response> r =
        server_->HandleRequest(base::Context::Background(), jsonrpc, json::RawJson{id}, method, json::RawJson{params});
    return r ? json::Encode(*r) : "none";
  }

  std::shared_ptr<Server> server_;
  // Guards handled_ and observed_, which the handler and observer lambdas append to.
  std::mutex mu_;
  std::vector<SeenCall> handled_;
  std::vector<SeenCall> observed_;
};

// Table of request shapes against the exact encoded reply. A request without an id, or with a null
// id, is answered with id null, but an error for such a request is not sent; notifications never
// get a reply. An initialize asking for 2025-06-18 gets that version back, and any other ask,
// missing or undecodable params fall back to 2025-03-26.
TEST_F(ServerTest, HandleRequestAnswers) {
  struct Case {
    std::string name, jsonrpc, id, method, params, want;
  };
  // Common end of every initialize result: empty tools capability, the name and version given to
  // NewServer, and its instructions text.
  const std::string init_tail =
      R"(,"capabilities":{"tools":{}},"serverInfo":{"name":"kelvor","version":"9.9.9"},"instructions":"use the tools"}})";
  // The error codes are those of JSON-RPC 2.0: -32600 invalid request, -32601 method not found,
  // -32602 invalid params.
  const std::vector<Case> cases = {
      {"ping", "2.0", "1", "ping", "", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"ping without id", "2.0", "", "ping", "", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {"ping with null id", "2.0", "null", "ping", "", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {"string id kept quoted", "2.0", "\"7\"", "ping", "", R"({"jsonrpc":"2.0","id":"7","result":{}})"},
      {"no jsonrpc member is accepted", "", "2", "ping", "", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {"wrong version", "1.0", "1", "ping", "",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"invalid jsonrpc version"}})"},
      {"wrong version without id", "1.0", "", "ping", "", "none"},
      {"wrong version with null id", "1.0", "null", "ping", "", "none"},
      {"unknown method", "2.0", "3", "foo/bar", "",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: foo/bar"}})"},
      {"method names are case sensitive", "2.0", "3", "PING", "",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: PING"}})"},
      {"unknown method without id", "2.0", "", "foo/bar", "", "none"},
      {"initialized notification", "2.0", "", "notifications/initialized", "", "none"},
      {"roots changed notification", "2.0", "", "notifications/roots/list_changed", "", "none"},
      {"cancelled never answers, even with an id", "2.0", "4", "notifications/cancelled", R"({"requestId":1})", "none"},
      {"initialize asking 2025-06-18", "2.0", "1", "initialize", R"({"protocolVersion":"2025-06-18"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18")" + init_tail},
      {"initialize asking an unknown version", "2.0", "1", "initialize", R"({"protocolVersion":"2099-01-01"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26")" + init_tail},
      {"initialize without params", "2.0", "1", "initialize", "",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26")" + init_tail},
      {"initialize with undecodable params", "2.0", "1", "initialize", R"({"protocolVersion":5})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26")" + init_tail},
      {"initialize without id", "2.0", "", "initialize", "",
       R"({"jsonrpc":"2.0","id":null,"result":{"protocolVersion":"2025-03-26")" + init_tail},
      {"tools/list in registration order", "2.0", "5", "tools/list", "",
       R"({"jsonrpc":"2.0","id":5,"result":{"tools":[)"
       R"({"name":"echo","description":"echoes its arguments","inputSchema":{"properties":{},"type":"object"}},)"
       R"({"name":"fail","description":"always fails","inputSchema":{"properties":{},"type":"object"}}]}})"},
      {"tools/call without params", "2.0", "6", "tools/call", "",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"invalid tools/call params: unexpected end of JSON input"}})"},
      {"tools/call of an unknown tool", "2.0", "7", "tools/call", R"({"name":"nope"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"unknown tool: nope"}})"},
      {"tools/call without arguments gets {}", "2.0", "8", "tools/call", R"({"name":"echo"})",
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"{}"}]}})"},
      {"tools/call with null arguments passes null", "2.0", "8", "tools/call", R"({"name":"echo","arguments":null})",
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"null"}]}})"},
      {"tools/call without id is answered", "2.0", "", "tools/call", R"({"name":"echo","arguments":{"a":1}})",
       R"({"jsonrpc":"2.0","id":null,"result":{"content":[{"type":"text","text":"{\"a\":1}"}]}})"},
      {"handler error becomes an error result", "2.0", "9", "tools/call", R"({"name":"fail"})",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"boom"}],"isError":true}})"},
  };
  // All cases share one server, so the tools/call cases leave entries in handled_ and observed_
  // that this test does not check.
  for (const auto& c : cases) {
    EXPECT_EQ(handle(c.jsonrpc, c.id, c.method, c.params), c.want) << c.name;
  }
}

// Params that fail to decode give -32602 with the decoder's own message appended after the fixed
// prefix; an array gives some decoder text, a numeric name gives the number-unmarshal text.
TEST_F(ServerTest, ToolsCallParamsErrorNamesTheReaderError) {
  const std::string got = handle("2.0", "1", "tools/call", R"([1])");
  EXPECT_NE(got.find(R"("code":-32602,"message":"invalid tools/call params: )"), std::string::npos) << got;
  const std::string wrong_type = handle("2.0", "1", "tools/call", R"({"name":5})");
  EXPECT_NE(wrong_type.find(R"("message":"invalid tools/call params: json: cannot unmarshal number)"),
            std::string::npos)
      << wrong_type;
  // Neither malformed call reached the echo handler.
  EXPECT_TRUE(handled_.empty());
}

// Three calls: echo without arguments, fail with arguments, and an unknown tool. Only echo's
// handler records, while the observer sees both known tools, fail's error result included; the
// unknown tool is rejected before any observer runs.
TEST_F(ServerTest, HandlerAndObserversSeeTheSameCall) {
  handle("2.0", "1", "tools/call", R"({"name":"echo"})");
  handle("2.0", "2", "tools/call", R"({"name":"fail","arguments":{"x":"y"}})");
  handle("2.0", "3", "tools/call", R"({"name":"nope"})");

  ASSERT_EQ(handled_.size(), 1u);
  EXPECT_EQ(handled_[0].args, "{}");
  EXPECT_TRUE(handled_[0].has_call);
  // The handler's context names the tool being run.
  EXPECT_EQ(handled_[0].call.ToolName, "echo");

  // The unknown tool runs no observer.
  ASSERT_EQ(observed_.size(), 2u);
  EXPECT_EQ(observed_[0].tool, "echo");
  EXPECT_EQ(observed_[0].args, "{}");
  EXPECT_EQ(observed_[0].result, R"({"content":[{"type":"text","text":"{}"}]})");
  EXPECT_EQ(observed_[1].tool, "fail");
  EXPECT_EQ(observed_[1].args, R"({"x":"y"})");
  // The handler's error text shows up as isError content, the same shape the JSON-RPC reply
  // carries.
  EXPECT_EQ(observed_[1].result, R"({"content":[{"type":"text","text":"boom"}],"isError":true})");
  EXPECT_TRUE(observed_[1].has_call);
  EXPECT_EQ(observed_[1].call.ToolName, "fail");
}

// Observers added later run in the order they were added; CallToolDirect runs a call, observers
// included, without a JSON-RPC request.
TEST_F(ServerTest, ObserversRunInRegistrationOrder) {
  std::vector<int> order;
  server_->AddObserver(
      [&](const base::Context&, const std::string&, const std::string&, const CallToolResult&) { order.push_back(2); });
  server_->AddObserver(
      [&](const base::Context&, const std::string&, const std::string&, const CallToolResult&) { order.push_back(3); });
  server_->CallToolDirect(base::Context::Background(), "echo", {}, {});
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
  // The fixture's own observer also ran exactly once for this call.
  EXPECT_EQ(observed_.size(), 1u);
}

// Registering a name already present replaces its description, annotations and handler but keeps
// its place in the list; a new name goes to the end.
TEST_F(ServerTest, ReRegisteringReplacesInPlace) {
  // A non-empty schema is passed through as given, without the properties member an empty schema
  // is given.
  server_->RegisterTool(
      "third", "3", {{"type", json::Value("object")}}, {}, std::nullopt,
      [](const base::Context&, const std::string&) -> base::Result<CallToolResult> { return TextResult("third"); });
  server_->RegisterTool("echo", "replaced", {}, {},
                        ToolAnnotations{"Echo", true, std::nullopt, std::nullopt, std::nullopt},
                        [](const base::Context&, const std::string&) -> base::Result<CallToolResult> {
                          return TextResult("new handler");
                        });
  std::vector<Tool> tools = server_->ListTools();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].Name, "echo");
  EXPECT_EQ(tools[0].Description, "replaced");
  ASSERT_TRUE(tools[0].Annotations.has_value());
  EXPECT_EQ(tools[0].Annotations->Title, "Echo");
  EXPECT_EQ(tools[1].Name, "fail");
  EXPECT_EQ(tools[2].Name, "third");
  // A given schema is kept unchanged.
  EXPECT_EQ(json::Encode(tools[2].InputSchema), R"({"type":"object"})");

  // The answer comes from the new handler, so the old echo handler is no longer used.
  CallOutcome out = server_->CallToolDirect(base::Context::Background(), "echo", {}, {});
  EXPECT_FALSE(out.Error.has_value());
  EXPECT_EQ(json::Encode(out.Result), R"({"content":[{"type":"text","text":"new handler"}]})");
}

// The same params are sent with SetPolicySyncTrusted false and then true: cloud_policy_sync stays
// in the context's Meta only in the second pass, while remote and origin_instance pass through
// both times, and the observer sees the same Meta as the handler.
TEST_F(ServerTest, PolicySyncKeyReachesHandlersOnlyWhenTrusted) {
  const std::string params =
      R"({"name":"echo","_meta":{"cloud_policy_sync":true,"remote":true,"origin_instance":"i-1"}})";
  for (bool trusted : {false, true}) {
    // Cleared so each pass counts only its own call.
    handled_.clear();
    observed_.clear();
    server_->SetPolicySyncTrusted(trusted);
    handle("2.0", "1", "tools/call", params);
    ASSERT_EQ(handled_.size(), 1u) << "trusted=" << trusted;
    const ToolCallContext& call = handled_[0].call;
    EXPECT_EQ(call.Meta.count("cloud_policy_sync"), trusted ? 1u : 0u) << "trusted=" << trusted;
    EXPECT_TRUE(call.IsRemote) << "trusted=" << trusted;
    EXPECT_EQ(call.Meta.at("origin_instance"), json::Value("i-1")) << "trusted=" << trusted;
    ASSERT_EQ(observed_.size(), 1u);
    EXPECT_EQ(observed_[0].call.Meta.count("cloud_policy_sync"), trusted ? 1u : 0u) << "trusted=" << trusted;
  }
}

// IsRemote is set only for the JSON boolean true in _meta.remote; the string "true", the number 1,
// false or a missing key all leave it false.
TEST_F(ServerTest, RemoteNeedsTheBooleanTrue) {
  struct Case {
    std::string meta;
    bool remote;
  };
  const std::vector<Case> cases = {
      {R"({"remote":true})", true},
      {R"({"remote":"true"})", false},
      {R"({"remote":1})", false},
      {R"({"remote":false})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    handled_.clear();
    handle("2.0", "1", "tools/call", R"({"name":"echo","_meta":)" + c.meta + "}");
    ASSERT_EQ(handled_.size(), 1u) << c.meta;
    EXPECT_EQ(handled_[0].call.IsRemote, c.remote) << c.meta;
  }
  // Without any _meta member, Meta is empty and IsRemote false.
  handled_.clear();
  handle("2.0", "1", "tools/call", R"({"name":"echo"})");
  ASSERT_EQ(handled_.size(), 1u);
  EXPECT_TRUE(handled_[0].call.Meta.empty());
  EXPECT_FALSE(handled_[0].call.IsRemote);
}

// A request decoded from a parsed line lets the handler and observers fetch the parse of their
// arguments through CallArguments. The lookup is tied to the very string object passed as args, so
// an equal copy finds nothing, and a request built from text alone has no parse to offer.
TEST_F(ServerTest, HandlerAndObserversGetTheRequestParseOfTheirArguments) {
  struct Seen {
    bool found = false, parsed = false, copy_found = true;
    std::string text;
  };
  auto seen = std::make_shared<Seen>();
  auto observed = std::make_shared<Seen>();
  server_->RegisterTool("probe", "", {}, {}, std::nullopt,
                        [seen](const base::Context& ctx, const std::string& args) -> base::Result<CallToolResult> {
                          // The returned pointer may be null; raw->parsed is null when only text
                          // is known.
                          const json::RawJson* raw = CallArguments(ctx, args);
                          seen->found = raw != nullptr;
                          seen->parsed = raw != nullptr && raw->parsed != nullptr;
                          seen->text = raw != nullptr ? raw->text : "";
                          const std::string copy = args;
                          seen->copy_found = CallArguments(ctx, copy) != nullptr;  // only that very text
                          return TextResult("ok");
                        });
  server_->AddObserver(
      [observed](const base::Context& ctx, const std::string&, const std::string& args, const CallToolResult&) {
        const json::RawJson* raw = CallArguments(ctx, args);
        observed->found = raw != nullptr;
        observed->parsed = raw != nullptr && raw->parsed != nullptr;
      });
  // The spaces inside the arguments show that the text handed on is the compact form, {"a":[1,2]}.
  auto line =
      json::ParseShared(R"({"id":1,"method":"tools/call","params":{"name":"probe","arguments":{ "a" : [1, 2] }}})");
  ASSERT_TRUE(line.ok());
  Request req;
  ASSERT_TRUE(json::Decode(*line, req).ok());
  // This overload takes the decoded Request, keeping the parse from ParseShared, unlike handle(),
  // which passes text only.
  ASSERT_TRUE(server_->HandleRequest(base::Context::Background(), req).has_value());
  EXPECT_TRUE(seen->found);
  EXPECT_TRUE(seen->parsed);
  EXPECT_EQ(seen->text, R"({"a":[1,2]})");
  EXPECT_FALSE(seen->copy_found);
  EXPECT_TRUE(observed->found);
  EXPECT_TRUE(observed->parsed);

  // From text alone there is no parse to pass on, and the handler reads the text.
  *seen = Seen{};
  handle("2.0", "2", "tools/call", R"({"name":"probe","arguments":{"b":1}})");
  EXPECT_TRUE(seen->found);
  EXPECT_FALSE(seen->parsed);
  EXPECT_EQ(seen->text, R"({"b":1})");
  // Outside a call, CallArguments finds nothing even for the same text.
  EXPECT_FALSE(CallArguments(base::Context::Background(), seen->text));
}

// An exception thrown by a handler becomes an isError result carrying the exception's message, and
// CallOutcome.Error stays empty.
TEST_F(ServerTest, HandlerExceptionFailsOnlyItsCall) {
  server_->RegisterTool("throws", "", {}, {}, std::nullopt,
                        [](const base::Context&, const std::string&) -> base::Result<CallToolResult> {
                          throw std::runtime_error("bad state");
                        });
  CallOutcome out = server_->CallToolDirect(base::Context::Background(), "throws", {}, {});
  EXPECT_FALSE(out.Error.has_value());
  EXPECT_EQ(json::Encode(out.Result), R"({"content":[{"type":"text","text":"bad state"}],"isError":true})");
}

// A cancel function that counts its calls.
struct Counter {
  // Shared so every function returned by fn() bumps the same count, and the count outlives the
  // Counter if a stored function runs later.
  std::shared_ptr<std::atomic<int>> n = std::make_shared<std::atomic<int>>(0);
  // Each call returns a new cancel function that increments the shared count; the server stores it
  // with the in-flight entry.
  base::CancelFunc fn() const {
    auto c = n;
    return [c] { ++*c; };
  }
  int value() const { return n->load(); }
};

// Keys are the id text as written, so 5 and "5" are separate entries. Spaces around the id are
// ignored when cancelling, so " 5 " cancels only the number entry; an unknown or empty id cancels
// nothing.
TEST(InflightTest, KeysAreTheRawIdText) {
  Server s("kelvor", "1", "");
  Counter number, string;
  EXPECT_EQ(s.RegisterInflight(json::RawJson{"5"}, number.fn()).Key, "5");
  EXPECT_EQ(s.RegisterInflight(json::RawJson{"\"5\""}, string.fn()).Key, "\"5\"");

  EXPECT_FALSE(s.CancelInflight(json::RawJson{"6"}));
  EXPECT_FALSE(s.CancelInflight(json::RawJson{""}));
  EXPECT_TRUE(s.CancelInflight(json::RawJson{" 5 "}));
  EXPECT_EQ(number.value(), 1);
  EXPECT_EQ(string.value(), 0);
  // Cancelling removes the entry.
  EXPECT_FALSE(s.CancelInflight(json::RawJson{"5"}));
  EXPECT_EQ(number.value(), 1);
}

// Empty, null and space-padded null ids all yield an empty key and no entry, so cancelling null
// finds nothing, unregistering an empty token does nothing and the cancel function is never
// called.
TEST(InflightTest, NullAndEmptyIdsAreNotStored) {
  Server s("kelvor", "1", "");
  Counter c;
  for (const std::string id : {"", "null", "  null "}) {
    EXPECT_EQ(s.RegisterInflight(json::RawJson{id}, c.fn()).Key, "") << "id=" << id;
  }
  EXPECT_FALSE(s.CancelInflight(json::RawJson{"null"}));
  s.UnregisterInflight(InflightToken{});
  EXPECT_EQ(c.value(), 0);
}

// Two requests share id 5 and each token refers to its own entry: after the first finishes,
// cancelling id 5 reaches only the second.
TEST(InflightTest, FirstToFinishKeepsTheOthersEntry) {
  Server s("kelvor", "1", "");
  Counter first, second;
  InflightToken a = s.RegisterInflight(json::RawJson{"5"}, first.fn());
  InflightToken b = s.RegisterInflight(json::RawJson{"5"}, second.fn());
  s.UnregisterInflight(a);  // the first request finishes
  EXPECT_TRUE(s.CancelInflight(json::RawJson{"5"}));
  EXPECT_EQ(second.value(), 1);
  EXPECT_EQ(first.value(), 0);

  InflightToken c = s.RegisterInflight(json::RawJson{"5"}, first.fn());
  // b's entry was already removed by the cancel; unregistering b and then c leaves no entry for id
  // 5.
  s.UnregisterInflight(b);  // stale token of an entry already cancelled
  s.UnregisterInflight(c);
  EXPECT_FALSE(s.CancelInflight(json::RawJson{"5"}));
}

// notifications/cancelled cancels the entry whose key matches requestId as written: 5 hits the
// number entry and "5" the quoted one. A missing, null or undecodable request (reason must be a
// string) cancels nothing, no case gets a reply, and the expected counts add up over the cases.
TEST_F(ServerTest, CancelledNotificationCancelsByExactId) {
  Counter number, string;
  server_->RegisterInflight(json::RawJson{"5"}, number.fn());
  server_->RegisterInflight(json::RawJson{"\"5\""}, string.fn());
  struct Case {
    std::string params;
    int number, string;
  };
  const std::vector<Case> cases = {
      {R"({"requestId":6})", 0, 0},             // unknown id changes nothing
      {R"({"requestId":null})", 0, 0},          // null is never in flight
      {R"({"reason":"x"})", 0, 0},              // no id
      {R"({"requestId":5,"reason":7})", 0, 0},  // does not decode
      {"", 0, 0},
      {R"({"requestId":5,"reason":"user"})", 1, 0},
      {R"({"requestId":"5"})", 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handle("2.0", "", "notifications/cancelled", c.params), "none") << c.params;
    EXPECT_EQ(number.value(), c.number) << c.params;
    EXPECT_EQ(string.value(), c.string) << c.params;
  }
}

}  // namespace
}  // namespace kelvor::mcp
