/*
 * Checks the tool-registration helpers: the JSON schema builders and hint annotations, argument
 * decoding under each Decoding mode, the catalogue an engine builds, and the handler MakeTool
 * produces. Decoding cases fill a small Args struct whose JsonFields lists three fields. Handler
 * cases wrap a Probe that counts runs and keeps the last decoded Args. CatalogueTest builds each
 * engine on a fresh temporary configuration directory, marked read-only when asked. The handler
 * cases pin down the order a handler follows: access check, then decoding, then the operation.
 */
#include "localtools/register.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "localtools/engine.h"
#include "localtools/tools.h"
#include "testutil/temp_dir.h"

namespace kelvor::localtools {
namespace {

// Compact encoding, so the expected strings below are exact byte matches.
std::string Enc(const json::Value& v) { return json::Encode(v); }
std::string Enc(const json::ValueMap& m) { return json::Encode(m); }

TEST(SchemaTest, BuildersWriteSortedKeys) {
  struct Case {
    std::string name, got, want;
  };
  const std::vector<Case> cases = {
      {"no arguments", Enc(ObjSchema({})), R"({"properties":{},"type":"object"})"},
      {"required", Enc(ObjSchema({{"path", StrProp("File path")}, {"limit", IntProp("Max <lines>")}}, {"path"})),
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
  // Unlike the schemas, hint keys keep a fixed order: the title, then the four hints in argument
  // order.
  EXPECT_EQ(json::Encode(ToolHints("Get Configuration", true, false, true, false)),
            R"({"title":"Get Configuration","readOnlyHint":true,"destructiveHint":false,)"
            R"("idempotentHint":true,"openWorldHint":false})");
  EXPECT_EQ(json::Encode(ToolHints("Move File", false, true, false, false)),
            R"({"title":"Move File","readOnlyHint":false,"destructiveHint":true,)"
            R"("idempotentHint":false,"openWorldHint":false})");
}

// Decoding target. A field that is not decoded keeps its default, which lets the cases see what
// each mode applied.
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
  // Keys match without regard to case, and unknown keys are ignored. Strict mode fails on a wrong
  // type or a non-object, yet may already have set path. Lenient mode skips a bad field and goes
  // on. kNone never reads the arguments, and null leaves every field at its default.
  // kStrictIfNonEmpty accepts empty text but is strict otherwise.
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

class CatalogueTest : public ::testing::Test {
 protected:
  // An engine on a fresh configuration directory, read-only when asked.
  std::shared_ptr<Engine> NewTestEngine(bool read_only = false) {
    // config.json must exist before NewEngine, since the engine reads its access mode from the
    // directory when it is built.
    if (read_only) std::ofstream(tmp_.path() + "/config.json") << R"({"accessMode":"read_only"})";
    auto e = NewEngine(tmp_.path());
    EXPECT_TRUE(e.ok()) << e.error().text();
    // Returns null on failure, which callers check with ASSERT_TRUE.
    return e.ok() ? std::move(e).value() : nullptr;
  }
  testutil::TempDir tmp_;
};

TEST_F(CatalogueTest, GuardedToolsAreExactlyTheCheckedRegistrations) {
  auto engine = NewTestEngine();
  ASSERT_TRUE(engine);
  std::set<std::string> names, checked;
  std::vector<std::string> order;
  for (const ToolRegistration& r : ToolCatalogue(*engine)) {
    names.insert(r.entry.name);
    order.push_back(r.entry.name);
    if (r.access == Access::kChecked) checked.insert(r.entry.name);
    EXPECT_TRUE(r.handler) << r.entry.name;
  }
  // 32 registrations in all, and no name may appear twice.
  EXPECT_EQ(order.size(), 32u);
  EXPECT_EQ(names.size(), order.size()) << "a tool name is registered twice";

  std::set<std::string> guarded;
  for (std::string_view t : guard::GuardedTools()) guarded.insert(std::string(t));
  EXPECT_EQ(guarded.size(), 12u);
  // The kChecked set must equal the guard's list of 12 tools, so a guarded tool registered as open
  // fails the check, and so does a checked tool the guard does not list.
  EXPECT_EQ(checked, guarded);
}

// A tool built with MakeTool whose operation records what it was given.
struct Probe {
  int runs = 0;
  Args last;
};

// The handler captures the shared Probe, so the test still sees runs and arguments after the
// registration is copied.
ToolRegistration ProbeTool(Engine& engine, std::shared_ptr<Probe> probe, std::string name, Access access,
                           Decoding mode) {
  return MakeTool<Args>(engine, {std::move(name), "probe", ObjSchema({}), ToolHints("Probe", true, false, true, false)},
                        access, mode, [probe](Engine&, const base::Context&, const Args& a) {
                          probe->runs++;
                          probe->last = a;
                          return mcp::TextResult("ran");
                        });
}

TEST_F(CatalogueTest, HandlerChecksAccessThenDecodesThenRuns) {
  auto engine = NewTestEngine(/*read_only=*/true);
  ASSERT_TRUE(engine);
  // The refusal names the registration's tool, so it depends on the name and access, not on the
  // operation.
  const std::string refusal =
      "blocked by cloud security policy: machine is in Read-Only mode (write_file is not permitted)";
  struct Case {
    std::string what, name;
    Access access;
    Decoding mode;
    std::string args;
    std::string error;  // empty: the operation runs; "*": any error
    std::string path;   // what the operation got
  };
  // The engine is read-only and write_file is guarded. A checked registration is refused even for
  // arguments that would not decode, which shows the check runs first. read_file is unguarded, so
  // its check passes. kNone runs with default Args whatever was sent.
  const std::vector<Case> cases = {
      {"checked guarded tool is refused before decoding", "write_file", Access::kChecked, Decoding::kStrict, "[1]",
       refusal, ""},
      {"refusal also for arguments that would decode", "write_file", Access::kChecked, Decoding::kStrict,
       R"({"path":"a"})", refusal, ""},
      {"open registration skips the check", "write_file", Access::kOpen, Decoding::kStrict, R"({"path":"a"})", "", "a"},
      {"checked unguarded tool passes the check", "read_file", Access::kChecked, Decoding::kStrict, R"({"path":"b"})",
       "", "b"},
      {"strict decoding error stops the call", "read_file", Access::kOpen, Decoding::kStrict,
       R"({"path":"c","limit":"x"})", "*", ""},
      {"lenient decoding goes on", "read_file", Access::kOpen, Decoding::kLenient, R"({"path":"c","limit":"x"})", "",
       "c"},
      {"no decoding ignores the arguments", "read_file", Access::kOpen, Decoding::kNone, R"({"path":"d"})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto probe = std::make_shared<Probe>();
    ToolRegistration r = ProbeTool(*engine, probe, c.name, c.access, c.mode);
    EXPECT_EQ(r.access, c.access);
    base::Result<mcp::CallToolResult> got = r.handler(base::Context::Background(), c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(probe->runs, 1);
      EXPECT_EQ(probe->last.path, c.path);
    } else {
      ASSERT_FALSE(got.ok());
      if (c.error != "*") {
        EXPECT_EQ(got.error().text(), c.error);
      }
      // On any error the operation never runs.
      EXPECT_EQ(probe->runs, 0);
    }
  }
}

}  // namespace
}  // namespace kelvor::localtools
