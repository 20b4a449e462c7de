#include "localtools/register.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvor::localtools {
namespace {

std::string Enc(const json::Value& v) { return json::Encode(v); }
std::string Enc(const json::ValueMap& m) { return json::Encode(m); }

TEST(SchemaTest, BuildersWriteSortedKeys) {
  struct Case {
    std::string name, got, want;
  };
  const std::vector<Case> cases = {
      {"no arguments", Enc(ObjSchema({})), R"({"properties":{},"type":"object"})"},
      {"required",
       Enc(ObjSchema({{"path", StrProp("File path")}, {"limit", IntProp("Max <lines>")}}, {"path"})),
       R"({"properties":{"limit":{"description":"Max \u003clines\u003e","type":"integer"},)"
       R"("path":{"description":"File path","type":"string"}},"required":["path"],"type":"object"})"},
      {"bool", Enc(BoolProp("Flag")), R"({"description":"Flag","type":"boolean"})"},
      {"string array", Enc(StrArrayProp("Paths")),
       R"({"description":"Paths","items":{"type":"string"},"type":"array"})"},
      {"enum without description", Enc(EnumProp({"rewrite", "append"}, "rewrite")),
       R"({"default":"rewrite","enum":["rewrite","append"],"type":"string"})"},
      {"enum with description", Enc(EnumProp({"unstaged", "staged"}, "unstaged", "Diff mode")),
       R"({"default":"unstaged","description":"Diff mode","enum":["unstaged","staged"],"type":"string"})"},
      {"string map", Enc(StrMapProp("Headers")),
       R"({"additionalProperties":{"type":"string"},"description":"Headers","type":"object"})"},
      {"any value", Enc(AnyProp("New value")), R"({"description":"New value"})"},
      {"array of objects", Enc(ObjArrayProp(ObjSchema({{"op", StrProp("Op")}}, {"op"}), "Operations")),
       R"({"description":"Operations","items":{"properties":{"op":{"description":"Op","type":"string"}},)"
       R"("required":["op"],"type":"object"},"type":"array"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SchemaTest, ToolHintsWritesAllFourHints) {
  EXPECT_EQ(json::Encode(ToolHints("Get Configuration", true, false, true, false)),
            R"({"title":"Get Configuration","readOnlyHint":true,"destructiveHint":false,)"
            R"("idempotentHint":true,"openWorldHint":false})");
  EXPECT_EQ(json::Encode(ToolHints("Move File", false, true, false, false)),
            R"({"title":"Move File","readOnlyHint":false,"destructiveHint":true,)"
            R"("idempotentHint":false,"openWorldHint":false})");
}

struct Args {
  std::string path;
  int64_t limit = 0;
  bool recursive = false;
  template <class V>
  void JsonFields(V& v) {
    v.Field("path", path);
    v.Field("limit", limit);
    v.Field("recursive", recursive);
  }
};

TEST(DecodeArgsTest, ModesTreatBadArgumentsAsTheCatalogueSays) {
  struct Case {
    std::string args;
    Decoding mode;
    bool fails;
    std::string path;
    int64_t limit;
  };
  const std::vector<Case> cases = {
      {R"({"path":"a","limit":5})", Decoding::kStrict, false, "a", 5},
      {R"({"PATH":"a","Limit":5,"other":1})", Decoding::kStrict, false, "a", 5},
      {R"({"path":"a","limit":"5"})", Decoding::kStrict, true, "a", 0},
      {R"({"path":"a","limit":"5"})", Decoding::kLenient, false, "a", 0},
      {R"({"path":"a","limit":1.5})", Decoding::kLenient, false, "a", 0},
      {R"([1,2])", Decoding::kStrict, true, "", 0},
      {R"([1,2])", Decoding::kLenient, false, "", 0},
      {R"([1,2])", Decoding::kNone, false, "", 0},
      {R"({"path":"a"})", Decoding::kNone, false, "", 0},
      {"null", Decoding::kStrict, false, "", 0},
      {R"({"path":null,"limit":null})", Decoding::kStrict, false, "", 0},
      {"", Decoding::kStrictIfNonEmpty, false, "", 0},
      {R"({"limit":"x"})", Decoding::kStrictIfNonEmpty, true, "", 0},
      {R"({"limit":7})", Decoding::kStrictIfNonEmpty, false, "", 7},
  };
  for (const auto& c : cases) {
    Args a;
    base::Error err = DecodeArgs(c.args, a, c.mode);
    EXPECT_EQ(!err.ok(), c.fails) << c.args << " mode " << static_cast<int>(c.mode) << ": " << err.text();
    EXPECT_EQ(a.path, c.path) << c.args;
    EXPECT_EQ(a.limit, c.limit) << c.args;
  }
}

}  // namespace
}  // namespace kelvor::localtools
