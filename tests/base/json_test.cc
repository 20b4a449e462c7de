#include "base/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvor::base::json {
namespace {

struct Inner {
  static constexpr const char* kJsonTypeName = "pkg.Inner";
  std::string name;
  int64_t n = 0;
  template <class V>
  void JsonFields(V& v) {
    v.Field("name", name);
    v.Field("n", n, kOmitEmpty);
  }
};

struct Outer {
  static constexpr const char* kJsonTypeName = "pkg.Outer";
  std::string path;
  bool flag = false;
  int count = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::vector<std::string> nil_list;
  std::map<std::string, int64_t> sizes;
  std::optional<bool> hint;
  std::optional<Inner> inner;
  RawJson raw;
  ValueMap meta;
  Value any;
  template <class V>
  void JsonFields(V& v) {
    v.Field("path", path);
    v.Field("flag", flag, kOmitEmpty);
    v.Field("count", count, kOmitEmpty);
    v.Field("ratio", ratio, kOmitEmpty);
    v.Field("tags", tags);
    v.Field("nilList", nil_list, kEmptyAsNull);
    v.Field("sizes", sizes, kOmitEmpty);
    v.Field("hint", hint, kOmitEmpty);
    v.Field("inner", inner, kOmitEmpty);
    v.Field("raw", raw, kOmitEmpty);
    v.Field("meta", meta, kOmitEmpty);
    v.Field("any", any, kOmitEmpty);
  }
};

TEST(JsonWriter, RecordsInDeclarationOrderMapsSortedOmitEmpty) {
  Outer o;
  o.path = "a<b>&c";
  o.tags = {"x"};
  o.sizes = {{"zz", 1}, {"Z", 2}, {"a", 3}};
  o.hint = false;
  EXPECT_EQ(Encode(o),
            R"({"path":"a\u003cb\u003e\u0026c","tags":["x"],"nilList":null,"sizes":{"Z":2,"a":3,"zz":1},"hint":false})");
}

TEST(JsonWriter, IndentMatchesGoMarshalIndent) {
  Outer o;
  o.path = "p";
  o.inner = Inner{"in", 0};
  std::string want =
      "{\n"
      "  \"path\": \"p\",\n"
      "  \"tags\": [],\n"
      "  \"nilList\": null,\n"
      "  \"inner\": {\n"
      "    \"name\": \"in\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(Encode(o, 2), want);
  EXPECT_EQ(Encode(ValueMap{}, 2), "{}");
  EXPECT_EQ(Encode(std::vector<int>{}, 2), "[]");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff!", R"("bad\ufffd!")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(&out, c.in);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

TEST(JsonWriter, FloatsAsGoWritesThem) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},          {3, "3"},           {-2.5, "-2.5"},   {1e20, "100000000000000000000"},
      {1e21, "1e+21"},   {1e-6, "0.000001"}, {1e-7, "1e-7"},   {1.5e-10, "1.5e-10"},
      {0.1, "0.1"},      {123456789.125, "123456789.125"},  {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.in;
}

TEST(JsonWriter, AnyValuesSortKeysAndLaterDuplicateWins) {
  auto v = Parse(R"({"b":1,"a":{"y":true,"x":null},"b":2.50,"n":1e3})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Encode(*v), R"({"a":{"x":null,"y":true},"b":2.5,"n":1000})");
  // Verbatim keeps order, duplicates and number literals.
  std::string out;
  Writer w(&out);
  w.WriteValueVerbatim(*v);
  EXPECT_EQ(out, R"({"b":1,"a":{"y":true,"x":null},"b":2.50,"n":1e3})");
  // Integers built in code are written exactly.
  EXPECT_EQ(Encode(Value(int64_t{9007199254740993})), "9007199254740993");
}

TEST(JsonBinder, GoReadingRules) {
  Outer o;
  Error err = Decode(R"({"PATH":"first","path":"exact","Flag":true,"count":7,"ratio":0.5,
      "tags":["a","b"],"sizes":{"k":1},"hint":true,"inner":{"NAME":"i","n":-3},
      "raw":{"b": [1, 2.0]},"meta":{"z":1,"a":"s"},"any":[1,"x"],"unknown":5})",
                     o);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(o.path, "exact");
  EXPECT_TRUE(o.flag);
  EXPECT_EQ(o.count, 7);
  EXPECT_EQ(o.ratio, 0.5);
  EXPECT_EQ(o.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o.sizes.at("k"), 1);
  ASSERT_TRUE(o.hint.has_value());
  EXPECT_TRUE(*o.hint);
  ASSERT_TRUE(o.inner.has_value());
  EXPECT_EQ(o.inner->name, "i");
  EXPECT_EQ(o.inner->n, -3);
  EXPECT_EQ(o.raw.text, R"({"b":[1,2.0]})");
  EXPECT_EQ(o.meta.size(), 2u);
  EXPECT_TRUE(o.any.is_array());
}

TEST(JsonBinder, LaterMemberWinsEvenWhenCaseDiffers) {
  Outer o;
  ASSERT_TRUE(Decode(R"({"path":"a","Path":"b"})", o).ok());
  EXPECT_EQ(o.path, "b");
}

TEST(JsonBinder, WrongTypeIsAnErrorButOtherFieldsFill) {
  Outer o;
  Error err = Decode(R"({"path":5,"count":"x","flag":true,"tags":["a",3,"c"]})", o);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "json: cannot unmarshal number 5 into Go struct field pkg.Outer.path of type string");
  EXPECT_TRUE(o.flag);
  EXPECT_EQ(o.tags, (std::vector<std::string>{"a", "", "c"}));
}

TEST(JsonBinder, IntegersOnlyFromPlainLiteralsInRange) {
  struct Case {
    const char* json;
    bool ok;
    int64_t want;
  } cases[] = {
      {R"({"n":42})", true, 42},
      {R"({"n":-9223372036854775808})", true, INT64_MIN},
      {R"({"n":9223372036854775808})", false, 0},
      {R"({"n":1.0})", false, 0},
      {R"({"n":1e2})", false, 0},
      {R"({"n":null})", true, 0},
      {R"({"n":"4"})", false, 0},
  };
  for (const auto& c : cases) {
    Inner in;
    Error err = Decode(c.json, in);
    EXPECT_EQ(err.ok(), c.ok) << c.json << ": " << err.text();
    EXPECT_EQ(in.n, c.want) << c.json;
  }
  Inner in;
  EXPECT_EQ(Decode(R"({"n":1.5})", in).text(),
            "json: cannot unmarshal number 1.5 into Go struct field pkg.Inner.n of type int64");
}

TEST(JsonBinder, NullLeavesScalarsAndClearsListsAndPointers) {
  Outer o;
  o.path = "keep";
  o.tags = {"x"};
  o.hint = true;
  ASSERT_TRUE(Decode(R"({"path":null,"tags":null,"hint":null})", o).ok());
  EXPECT_EQ(o.path, "keep");
  EXPECT_TRUE(o.tags.empty());
  EXPECT_FALSE(o.hint.has_value());
}

TEST(JsonBinder, RawFieldKeepsNullAndLiterals) {
  Outer o;
  ASSERT_TRUE(Decode(R"({"raw":null})", o).ok());
  EXPECT_EQ(o.raw.text, "null");
  ASSERT_TRUE(Decode(R"({"raw":  "a\u003cb" })", o).ok());
  EXPECT_EQ(o.raw.text, R"("a\u003cb")");
}

TEST(JsonBinder, TopLevelShapes) {
  Outer o;
  EXPECT_EQ(Decode("[1,2]", o).text(), "json: cannot unmarshal array into Go value of type pkg.Outer");
  EXPECT_EQ(Decode("\"s\"", o).text(), "json: cannot unmarshal string into Go value of type pkg.Outer");
  EXPECT_TRUE(Decode("null", o).ok());
  EXPECT_EQ(Decode("", o).text(), "unexpected end of JSON input");
}

TEST(JsonParse, SyntaxErrorsReadLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"{\"a\":1}x", "invalid character 'x' after top-level value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of value"},
      {"{a:1}", "invalid character 'a' looking for beginning of value"},
      {std::string("\"a\x01\"", 4), "invalid character '\\x01' in string literal"},
      {"\"\\q\"", "invalid character 'q' in string escape code"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
  }
}

TEST(JsonParse, InvalidUtf8AndLoneSurrogatesBecomeReplacement) {
  auto r = Parse("{\"s\":\"a\xff" "b\",\"t\":\"\\ud800x\",\"u\":\"\\ud83d\\ude00\"}");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Find("s")->as_string(), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(r->Find("t")->as_string(), "\xEF\xBF\xBDx");
  EXPECT_EQ(r->Find("u")->as_string(), "\xF0\x9F\x98\x80");
}

TEST(JsonParse, NestingDepthIsBounded) {
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok).ok());
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  auto r = Parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "exceeded max depth");
  // Brackets inside strings do not count.
  std::string in_string = "\"" + std::string(kMaxDepth + 5, '[') + "\"";
  EXPECT_TRUE(Parse(in_string).ok());
}

TEST(JsonValue, SetFindEraseAndCopyOnWrite) {
  Value a = Value::EmptyObject();
  a.Set("k", Value(1));
  Value b = a;
  b.Set("k", Value("two"));
  EXPECT_EQ(a.Find("k")->as_double(), 1);
  EXPECT_EQ(b.Find("k")->as_string(), "two");
  EXPECT_TRUE(b.Erase("k"));
  EXPECT_EQ(b.Find("k"), nullptr);
  EXPECT_NE(a.Find("k"), nullptr);
}

}  // namespace
}  // namespace kelvor::base::json
