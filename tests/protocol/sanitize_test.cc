#include "protocol/sanitize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvor::protocol {
namespace {

namespace json = base::json;

using namespace std::string_literals;

json::Value Parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.value_or(json::Value());
}

TEST(StripNullStringTest, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"a\0b"s, "ab"},
      {"\0\0\0"s, ""},
      {"\0lead and trail\0"s, "lead and trail"},
      {"caf\xc3\xa9\0"s, "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripNullString(c.in), c.want) << json::Encode(c.in);
}

TEST(StripNullValueTest, CleansEveryDepthAndLeavesOtherKindsAlone) {
  struct Case {
    const char* name;
    std::string in, want;  // JSON texts; the result is written as Go writes an `any`
  };
  const std::vector<Case> cases = {
      {"string", R"("a\u0000b")", R"("ab")"},
      {"list of strings", R"(["\u0000x","y\u0000",""])", R"(["x","y",""])"},
      {"key with a NUL", R"({"k\u0000ey":"v\u0000"})", R"({"key":"v"})"},
      {"nested lists and maps", R"({"a":[{"b\u0000":["c\u0000",{"d":"e\u0000"}]}],"n":1.5,"t":true,"z":null})",
       R"({"a":[{"b":["c",{"d":"e"}]}],"n":1.5,"t":true,"z":null})"},
      {"numbers, booleans and null untouched", R"([12345678901234567890,-0.5,false,null])",
       R"([12345678901234567890,-0.5,false,null])"},
      {"number", "42", "42"},
      {"empty map", "{}", "{}"},
  };
  for (const auto& c : cases) {
    const json::Value in = Parse(c.in);
    const json::Value out = StripNullValue(in);
    EXPECT_EQ(json::Encode(out), json::Encode(Parse(c.want))) << c.name;
    EXPECT_EQ(json::Encode(in), json::Encode(Parse(c.in))) << c.name << ": input changed";
  }
}

TEST(StripNullValueTest, KeysThatDifferOnlyByNulCollapseIntoOne) {
  const json::Value out = StripNullValue(Parse(R"({"ab":1,"a\u0000b":2,"\u0000ab\u0000":3})"));
  ASSERT_TRUE(out.is_object());
  const json::ValueMap map = out.ToMap();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, "ab");
}

TEST(SanitizeCallToolResultTest, CleansEveryBlockFieldAndTheStructuredContent) {
  EXPECT_FALSE(SanitizeCallToolResult(std::nullopt).has_value());

  mcp::CallToolResult result;
  result.IsError = true;
  result.Content.push_back({"te\0xt"s, "a\0b"s, "", "text/\0plain"s});
  result.Content.push_back({"image", "", "iVBORw0KGgo=", "image/png"});
  result.StructuredContent["out\0put"s] = Parse(R"({"lines":["x\u0000","y"],"count":2,"ok":true})");
  result.StructuredContent["plain"] = json::Value("p\0q"s);
  const mcp::CallToolResult before = result;

  auto clean = SanitizeCallToolResult(result);
  ASSERT_TRUE(clean.has_value());
  EXPECT_TRUE(clean->IsError);
  ASSERT_EQ(clean->Content.size(), 2u);
  EXPECT_EQ(clean->Content[0].Type, "text");
  EXPECT_EQ(clean->Content[0].Text, "ab");
  EXPECT_EQ(clean->Content[0].MimeType, "text/plain");
  EXPECT_EQ(clean->Content[1].Data, "iVBORw0KGgo=");  // base64 never holds NUL
  EXPECT_EQ(clean->Content[1].MimeType, "image/png");
  EXPECT_EQ(json::Encode(*clean),
            R"({"content":[{"type":"text","text":"ab","mimeType":"text/plain"},)"
            R"({"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"}],)"
            R"("structuredContent":{"output":{"count":2,"lines":["x","y"],"ok":true},"plain":"pq"},"isError":true})");
  // The input is left as it was.
  EXPECT_EQ(json::Encode(result), json::Encode(before));
  EXPECT_NE(json::Encode(result).find("\\u0000"), std::string::npos);

  mcp::CallToolResult empty;
  auto clean_empty = SanitizeCallToolResult(empty);
  ASSERT_TRUE(clean_empty.has_value());
  EXPECT_EQ(json::Encode(*clean_empty), R"({"content":[]})");
}

// Made in place, the result is what the copying form makes, and a large
// clean text keeps its buffer: it is neither copied nor rebuilt.
TEST(SanitizeCallToolResultTest, InPlaceMatchesTheCopyAndKeepsCleanTextsBuffers) {
  mcp::CallToolResult dirty;
  dirty.Content.push_back({"te\0xt"s, "a\0b"s, "", "text/\0plain"s});
  dirty.StructuredContent["out\0put"s] = Parse(R"({"lines":["x\u0000","y"],"b":{"a\u0000":1,"a":2}})");
  dirty.StructuredContent["clean"] = Parse(R"({"z":[1,"two"],"k":"v","k":"w"})");
  dirty.StructuredContent["plain"] = json::Value("p\0q"s);
  const std::string want = json::Encode(*SanitizeCallToolResult(dirty));
  std::optional<mcp::CallToolResult> moved = dirty;
  EXPECT_EQ(json::Encode(*SanitizeCallToolResult(std::move(moved))), want);

  std::optional<mcp::CallToolResult> big = mcp::CallToolResult{};
  big->Content.push_back({"text", std::string(1 << 20, 'x'), "", ""});
  const char* text = big->Content[0].Text.data();
  const std::optional<mcp::CallToolResult> clean = SanitizeCallToolResult(std::move(big));
  ASSERT_TRUE(clean.has_value());
  EXPECT_EQ(clean->Content[0].Text.data(), text);
  EXPECT_EQ(clean->Content[0].Text.size(), size_t{1} << 20);
}

}  // namespace
}  // namespace kelvor::protocol
