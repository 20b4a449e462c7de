/*
 * Checks the JSON wire form of the MCP protocol types: how responses, tool results, content
 * blocks, tool descriptions and annotations encode, and which empty or unset fields are dropped or
 * kept. Request and response ids travel as raw JSON text, so a quoted id, a bare number and an
 * absent id each behave differently on both encode and decode. Further cases cover error codes
 * across the whole 64-bit range, the result builders, the tool-call record carried in a context,
 * and the boolean meta flag.
 */
#include "mcp/types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelvor::mcp {
namespace {

// Builds a successful response whose ID is raw JSON text used as given: "\"7\"" is written as a
// JSON string, "7" as a number, and an empty text as null, as the first three table rows show.
Response resultOf(std::string id, ResponseResult result) {
  Response r;
  r.JSONRPC = "2.0";
  r.ID = json::RawJson{std::move(id)};
  r.Result = std::move(result);
  return r;
}

// One row of the encoding table; got is already encoded when the row is built, and name labels a
// failing comparison.
struct EncodeCase {
  std::string name;
  std::string got;
  std::string want;
};

TEST(TypesTest, EncodesWireForm) {
  // Hints explicitly set to false must still be written, unlike hints left unset, so every hint is
  // set here and the result is set against ToolAnnotations{}, which encodes as {}.
  ToolAnnotations all_false;
  all_false.ReadOnlyHint = false;
  all_false.DestructiveHint = false;
  all_false.IdempotentHint = false;
  all_false.OpenWorldHint = false;

  // Only Title, ReadOnlyHint and OpenWorldHint are set, so the full-tool row expects exactly those
  // three keys under annotations, in that order, with the other two hints left out.
  ToolAnnotations mixed;
  mixed.Title = "Read";
  mixed.ReadOnlyHint = true;
  mixed.OpenWorldHint = false;

  // The bare tool has an empty description, an empty output schema and no annotations: the
  // description key is still written while the other two are dropped.
  Tool bare{"t", "", {{"type", json::Value("object")}}, {}, std::nullopt};
  Tool full{"t", "d", {{"type", json::Value("object")}}, {{"type", json::Value("object")}}, mixed};

  CallToolResult empty_content;
  CallToolResult empty_text;
  // A text block keeps its text key even when empty, and image and audio blocks keep data and
  // mimeType even when empty, while keys a block's type does not use are left out.
  empty_text.Content.push_back(ContentBlock{"text", "", "", ""});
  CallToolResult image;
  image.Content.push_back(ContentBlock{"image", "", "aGk=", "image/png"});
  CallToolResult empty_image;
  empty_image.Content.push_back(ContentBlock{"image", "", "", "image/png"});
  CallToolResult empty_audio;
  empty_audio.Content.push_back(ContentBlock{"audio", "", "", ""});

  InitializeResult init;
  init.ProtocolVersion = "2025-03-26";
  // An engaged ToolsCapability with no fields still encodes, as "tools":{}.
  init.Capabilities.Tools = ToolsCapability{};
  // Fields left empty in this Implementation are not written, so serverInfo carries only name and
  // version.
  init.ServerInfo = Implementation{"kelvor", "", "1.0", "", {}};

  Response error_resp;
  error_resp.JSONRPC = "2.0";
  error_resp.ID = json::RawJson{"1"};
  // The empty third field is not written, so the error object holds only code and message, and no
  // result key appears beside it.
  error_resp.Error = RPCError{-32601, "method not found: x", {}};

  const std::vector<EncodeCase> cases = {
      {"string id echoed with quotes", json::Encode(resultOf("\"7\"", json::Value::EmptyObject())),
       R"({"jsonrpc":"2.0","id":"7","result":{}})"},
      {"number id echoed bare", json::Encode(resultOf("7", json::Value::EmptyObject())),
       R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"absent id written as null", json::Encode(resultOf("", json::Value::EmptyObject())),
       R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {"absent result left out", json::Encode(resultOf("1", ResponseResult{})), R"({"jsonrpc":"2.0","id":1})"},
      {"error response", json::Encode(error_resp),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: x"}})"},
      {"text result has no isError", json::Encode(TextResult("ok")), R"({"content":[{"type":"text","text":"ok"}]})"},
      {"error result sets isError", json::Encode(ErrorResult("boom")),
       R"({"content":[{"type":"text","text":"boom"}],"isError":true})"},
      {"structured content in sorted order", json::Encode(TextResultWithData("ok", {{"b", 1}, {"a", true}})),
       R"({"content":[{"type":"text","text":"ok"}],"structuredContent":{"a":true,"b":1}})"},
      {"empty structured content left out", json::Encode(TextResultWithData("ok", {})),
       R"({"content":[{"type":"text","text":"ok"}]})"},
      {"result without blocks writes content []", json::Encode(empty_content), R"({"content":[]})"},
      {"response with empty result writes content []", json::Encode(resultOf("2", empty_content)),
       R"({"jsonrpc":"2.0","id":2,"result":{"content":[]}})"},
      {"empty text block keeps its text key", json::Encode(empty_text), R"({"content":[{"type":"text","text":""}]})"},
      {"image block", json::Encode(image), R"({"content":[{"type":"image","data":"aGk=","mimeType":"image/png"}]})"},
      {"image block of no bytes keeps its data key", json::Encode(empty_image),
       R"({"content":[{"type":"image","data":"","mimeType":"image/png"}]})"},
      {"audio block keeps data and mimeType", json::Encode(empty_audio),
       R"({"content":[{"type":"audio","data":"","mimeType":""}]})"},
      {"less-than, greater-than and ampersand escaped", json::Encode(TextResult("a<b>&c")),
       R"({"content":[{"type":"text","text":"a\u003cb\u003e\u0026c"}]})"},
      {"hints set to false are written", json::Encode(all_false),
       R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false})"},
      {"unset hints are left out", json::Encode(ToolAnnotations{}), "{}"},
      {"tool without output schema or annotations", json::Encode(bare),
       R"({"name":"t","description":"","inputSchema":{"type":"object"}})"},
      {"tool with everything", json::Encode(full),
       R"({"name":"t","description":"d","inputSchema":{"type":"object"},"outputSchema":{"type":"object"},)"
       R"("annotations":{"title":"Read","readOnlyHint":true,"openWorldHint":false}})"},
      {"initialize result", json::Encode(init),
       R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{}},"serverInfo":{"name":"kelvor","version":"1.0"}})"},
      {"empty tool list is an array", json::Encode(ListToolsResult{}), R"({"tools":[]})"},
  };
  // Each mismatch is reported with its row name, and a failing row does not stop the rest.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(TypesTest, DecodesRequestIdsAsRawText) {
  // line is one request as read; id is the raw text expected in req.ID.text and notification
  // whether the request counts as one.
  struct Case {
    std::string line;
    std::string id;
    bool notification;
  };
  // An id of 0 is still a request, while an explicit null id is kept as the text null and, like a
  // missing id with empty text, marks a notification.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "7", false},
      {R"({"jsonrpc":"2.0","id":"7","method":"ping"})", "\"7\"", false},
      {R"({"jsonrpc":"2.0","id":0,"method":"ping"})", "0", false},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "null", true},
      {R"({"jsonrpc":"2.0","method":"ping"})", "", true},
  };
  for (const auto& c : cases) {
    Request req;
    // ASSERT ends the test on the first line that fails to decode, since the checks after it would
    // read an unfilled request.
    ASSERT_TRUE(json::Decode(c.line, req).ok()) << c.line;
    EXPECT_EQ(req.ID.text, c.id) << c.line;
    EXPECT_EQ(req.IsNotification(), c.notification) << c.line;
    EXPECT_EQ(req.Method, "ping") << c.line;
  }
}

TEST(TypesTest, NonObjectRequestFailsToDecode) {
  // A top-level array, number or string is refused, and so is an object whose method is a number
  // rather than a string.
  for (const std::string line : {R"([{"method":"ping"}])", "5", R"("ping")", R"({"method":5})"}) {
    Request req;
    EXPECT_FALSE(json::Decode(line, req).ok()) << line;
  }
  Request req;
  // The error text is compared exactly, so a caller matching on it sees this one message for an
  // array line.
  EXPECT_EQ(json::Decode(R"([1,2])", req).text(), "json: cannot unmarshal array into Go value of type mcp.Request");
}

TEST(TypesTest, ResponseReadsBackAnyResult) {
  Response r;
  // A result that is not a known type is kept as a generic json::Value, so the extra key b
  // survives decoding.
  ASSERT_TRUE(json::Decode(R"({"jsonrpc":"2.0","id":3,"result":{"content":[],"b":1}})", r).ok());
  EXPECT_EQ(r.ID.text, "3");
  ASSERT_TRUE(r.Result.has_value());
  const json::Value* v = r.Result.get<json::Value>();
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->is_object());
  // Re-encoding writes the decoded object's keys sorted, so content then b comes back as b then
  // content.
  EXPECT_EQ(json::Encode(r), R"({"jsonrpc":"2.0","id":3,"result":{"b":1,"content":[]}})");

  Response e;
  ASSERT_TRUE(json::Decode(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"unknown tool: x"}})", e).ok());
  EXPECT_FALSE(e.Result.has_value());
  ASSERT_TRUE(e.Error.has_value());
  EXPECT_EQ(e.Error->Code, -32602);
  // Error() and ToError() both give the message alone, without the code.
  EXPECT_EQ(e.Error->Error(), "unknown tool: x");
  EXPECT_EQ(e.Error->ToError().text(), "unknown tool: x");
}

// Go's int is 64 bits wide: a JSON-RPC error code beyond 32 bits is read
// (a refused one would drop the whole answer), one beyond 64 bits or not an
// integer literal is refused as Go's decoder refuses it.
TEST(TypesTest, ErrorCodesAreAsWideAsGoInt) {
  // code is spliced into the line as raw text, so the last row makes the code a JSON string; want
  // is read only when ok is true.
  struct Case {
    std::string code;
    bool ok;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"-32602", true, -32602},
      {"2147483648", true, 2147483648LL},
      {"-2147483649", true, -2147483649LL},
      {"1099511627776", true, 1099511627776LL},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"1e3", false, 0},
      {"1.0", false, 0},
      {"\"7\"", false, 0},
  };
  for (const Case& c : cases) {
    const std::string line = R"({"jsonrpc":"2.0","id":4,"error":{"code":)" + c.code + R"(,"message":"m"}})";
    Response r;
    base::Error err = json::Decode(line, r);
    if (!c.ok) {
      EXPECT_FALSE(err.ok()) << line;
      continue;
    }
    ASSERT_TRUE(err.ok()) << line << ": " << err.text();
    ASSERT_TRUE(r.Error.has_value());
    EXPECT_EQ(r.Error->Code, c.want) << line;
    // Accepted codes round-trip: encoding gives back the exact input line, INT64_MIN and INT64_MAX
    // included.
    EXPECT_EQ(json::Encode(r), line);
  }
}

TEST(TypesTest, ResultBuildersAlwaysHoldOneTextBlock) {
  const CallToolResult text = TextResult("hello");
  ASSERT_EQ(text.Content.size(), 1u);
  EXPECT_EQ(text.Content[0].Type, "text");
  EXPECT_EQ(text.Content[0].Text, "hello");
  EXPECT_FALSE(text.IsError);
  EXPECT_TRUE(text.StructuredContent.empty());

  // Empty text still yields one text block, and the map argument lands in StructuredContent.
  const CallToolResult with_data = TextResultWithData("", {{"k", "v"}});
  ASSERT_EQ(with_data.Content.size(), 1u);
  EXPECT_EQ(with_data.Content[0].Text, "");
  EXPECT_EQ(with_data.StructuredContent.at("k"), json::Value("v"));

  // An empty message still gives one block, with IsError set and no structured content.
  const CallToolResult err = ErrorResult("");
  ASSERT_EQ(err.Content.size(), 1u);
  EXPECT_TRUE(err.IsError);
  EXPECT_TRUE(err.StructuredContent.empty());
}

TEST(TypesTest, ToolCallContextTravelsOnlyThroughItsAccessors) {
  // Background carries no record, so the lookup reports false and returns a default record: empty
  // name, IsRemote false, empty Meta.
  auto [none, found] = GetToolCallContext(base::Context::Background());
  EXPECT_FALSE(found);
  EXPECT_EQ(none.ToolName, "");
  EXPECT_FALSE(none.IsRemote);
  EXPECT_TRUE(none.Meta.empty());

  ToolCallContext rec{"read_file", true, {{"remote", true}, {"origin_instance", "abc"}}};
  base::Context ctx = WithToolCallContext(base::Context::Background(), rec);
  // A child context still carries it; a record of another type does not hide it.
  base::Context child = ctx.WithValue(ToolCallContext{"other", false, {}});
  // The record found is the one from WithToolCallContext, not the one stored through the generic
  // WithValue, so only the accessor pair reaches this value.
  auto [got, ok] = GetToolCallContext(child);
  ASSERT_TRUE(ok);
  EXPECT_EQ(got.ToolName, "read_file");
  EXPECT_TRUE(got.IsRemote);
  EXPECT_EQ(got.Meta.at("origin_instance"), json::Value("abc"));
}

TEST(TypesTest, MetaFlagNeedsTheBooleanTrue) {
  struct Case {
    json::Value value;
    bool want;
  };
  // Only the JSON boolean true counts: false, the string "true", the number 1 and null are all
  // refused, as is a missing key below.
  const std::vector<Case> cases = {
      {json::Value(true), true}, {json::Value(false), false}, {json::Value("true"), false},
      {json::Value(1), false},   {json::Value(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MetaFlag({{"remote", c.value}}, "remote"), c.want) << json::Encode(c.value);
  }
  EXPECT_FALSE(MetaFlag({}, "remote"));
}

}  // namespace
}  // namespace kelvor::mcp
