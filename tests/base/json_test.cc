/*
 * Tests the JSON layer against Go's encoding/json behaviour: the Writer and Encode output, the
 * binder that fills structs through their JsonFields, the parser's error texts and offsets, and
 * Value. Test structs list their members by calling v.Field in output order, with options such as
 * kOmitEmpty and kEmptyAsNull. kJsonTypeName supplies the struct name used in unmarshal errors.
 * RawJson members keep a member's text without white space, and they can share a ParseShared parse
 * so that nested decodes need not read the text again.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvor::base::json {
namespace {

// The same JsonFields template serves both Encode and Decode. n carries kOmitEmpty, so it is left
// out when zero, as in the indent test.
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

// Holds one field of each kind the writer and binder handle. Fields are written in the order
// JsonFields visits them, not sorted by name.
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
    // kEmptyAsNull writes an empty vector as null, while tags, without it, writes [].
    v.Field("nilList", nil_list, kEmptyAsNull);
    v.Field("sizes", sizes, kOmitEmpty);
    v.Field("hint", hint, kOmitEmpty);
    v.Field("inner", inner, kOmitEmpty);
    v.Field("raw", raw, kOmitEmpty);
    v.Field("meta", meta, kOmitEmpty);
    v.Field("any", any, kOmitEmpty);
  }
};

// No field takes an option, so each kind of target meets an out-of-range number and its error can
// be checked.
struct Num {
  static constexpr const char* kJsonTypeName = "pkg.Num";
  double f = 0;
  int64_t i = 0;
  Value any;
  ValueMap map;
  RawJson raw;
  template <class V>
  void JsonFields(V& v) {
    v.Field("f", f);
    v.Field("i", i);
    v.Field("any", any);
    v.Field("map", map);
    v.Field("raw", raw);
  }
};

// Call and Envelope hold their payloads as RawJson, so one shared parse can be followed down
// through two levels of Decode.
struct Call {
  std::string name;
  RawJson args;
  template <class V>
  void JsonFields(V& v) {
    v.Field("name", name);
    v.Field("args", args);
  }
};
struct Envelope {
  RawJson id;
  RawJson params;
  template <class V>
  void JsonFields(V& v) {
    v.Field("id", id);
    v.Field("params", params);
  }
};

TEST(JsonWriter, RecordsInDeclarationOrderMapsSortedOmitEmpty) {
  Outer o;
  o.path = "a<b>&c";
  o.tags = {"x"};
  o.sizes = {{"zz", 1}, {"Z", 2}, {"a", 3}};
  o.hint = false;
  EXPECT_EQ(
      Encode(o),
      R"({"path":"a\u003cb\u003e\u0026c","tags":["x"],"nilList":null,"sizes":{"Z":2,"a":3,"zz":1},"hint":false})");
}

TEST(JsonWriter, IndentMatchesGoMarshalIndent) {
  Outer o;
  o.path = "p";
  o.inner = Inner{"in", 0};
  // Inner's n is zero and omitted. Empty containers stay on one line even when indenting.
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

// Plain notation is used for magnitudes from 1e-6 up to below 1e21, and exponent form outside that
// range. The exponent has no padding zero, so 1e-7 rather than %g's 1e-07.
TEST(JsonWriter, FloatsAsGoWritesThem) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {3, "3"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.in;
}

// Encoding a parsed Value rebuilds it: keys are sorted, the later "b" replaces the earlier one,
// and numbers are reformatted (2.50 to 2.5, 1e3 to 1000).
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

// A record held as a value is written as a struct is, in member order; the
// objects inside it and the map around it still sort their keys.
TEST(JsonWriter, RecordValuesKeepMemberOrder) {
  const Value record = Value::Record({{"name", Value("n")},
                                      {"kind", Value("k")},
                                      {"start_line", Value(int64_t{3})},
                                      {"extra", Value(ValueMap{{"z", Value(1)}, {"a", Value(2)}})}});
  EXPECT_TRUE(record.is_record());
  EXPECT_EQ(Encode(record), R"({"name":"n","kind":"k","start_line":3,"extra":{"a":2,"z":1}})");
  const ValueMap around{{"symbols", Value(Value::Array{record})}, {"path", Value("/p")}};
  EXPECT_EQ(Encode(around),
            R"({"path":"/p","symbols":[{"name":"n","kind":"k","start_line":3,"extra":{"a":2,"z":1}}]})");
  // A Value made from a plain Object is not a record, so its keys come out sorted.
  const Value plain(Value::Object{{"name", Value("n")}, {"kind", Value("k")}});
  EXPECT_FALSE(plain.is_record());
  EXPECT_EQ(Encode(plain), R"({"kind":"k","name":"n"})");
}

TEST(JsonWriter, StringArraysKeepTheirOrder) {
  EXPECT_EQ(Encode(Value::StringArray({"b:2:1: x", "a", "", "b:2:1: x"})), R"(["b:2:1: x","a","","b:2:1: x"])");
  EXPECT_EQ(Encode(Value::StringArray({})), "[]");
}

TEST(JsonWriter, RawTextIsCompactedAndEscapedAsGoWritesIt) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"7", "7"},
      {"-0", "-0"},
      {R"( "\u0041" )", R"("\u0041")"},
      {R"("\ud800")", R"("\ud800")"},
      {R"("a<b>&c")", R"("a\u003cb\u003e\u0026c")"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"\"bad\xff\"", R"("bad\ufffd")"},
      {"{ \"k\" : [1, 2.50, true] }", R"({"k":[1,2.50,true]})"},
      {"{oops", "null"},
      {"1 2", "null"},
      {"", "null"},
  };
  // Each raw text is followed by another element, which checks that the comma after it still
  // lands. Text that is not exactly one valid value (unclosed, two values, empty) is written as
  // null. Number literals such as 2.50 and -0 keep their form.
  for (const auto& c : cases) {
    std::string out;
    Writer w(&out);
    w.BeginArray();
    w.Raw(c.raw);
    w.Raw("0");
    w.EndArray();
    EXPECT_EQ(out, "[" + c.want + ",0]") << c.raw;
  }
  // Indented, the raw text is re-indented.
  std::string out;
  Writer w(&out, 2);
  w.Raw(R"({"a":[1]})");
  EXPECT_EQ(out, "{\n  \"a\": [\n    1\n  ]\n}");
}

// The size of a text is known without the text: long strings of every
// escape class are counted, the rest is written and measured.
TEST(JsonWriter, EncodedSizeIsTheEncodedTextsSize) {
  const std::string plain(300, 'p');
  const std::string escapes =
      std::string(200, 'e') + "\"\\\n\r\t\b\f<>&" + std::string(1, '\x01') + std::string(80, 'e');
  const std::string unicode = std::string(250, 'u') + "\xe2\x82\xac \xe2\x80\xa8 \xe2\x80\xa9 bad\xff\xfe";
  Outer o;
  o.path = escapes;
  o.tags = {plain, unicode, "short \"one\""};
  o.sizes = {{unicode, 1}};
  o.inner = Inner{plain + "\x7f", 3};
  o.raw = RawJson{"[\"" + plain + "\", 1]"};
  o.meta = {{"k", Value(escapes)}, {"n", Value(int64_t{7})}};
  o.any = Value(Value::Array{Value(unicode), Value(true), Value()});
  EXPECT_EQ(EncodedSize(o), Encode(o).size());
  EXPECT_EQ(EncodedSize(Outer{}), Encode(Outer{}).size());
  for (const std::string& s : {plain, escapes, unicode, std::string()}) {
    EXPECT_EQ(EncodedSize(s), Encode(s).size()) << s;
    EXPECT_EQ(QuotedSize(s), Encode(s).size()) << s;
  }
}

// Keys match fields case-insensitively and a later match wins, so path ends as "exact". Unknown
// members are ignored. The raw member loses its white space but keeps 2.0 as written.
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

// Only the first mismatch is reported, and decoding continues past it. count stays zero, flag is
// set, and the number inside tags leaves an empty string in its slot.
TEST(JsonBinder, WrongTypeIsAnErrorButOtherFieldsFill) {
  Outer o;
  Error err = Decode(R"({"path":5,"count":"x","flag":true,"tags":["a",3,"c"]})", o);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "json: cannot unmarshal number 5 into Go struct field pkg.Outer.path of type string");
  EXPECT_TRUE(o.flag);
  EXPECT_EQ(o.tags, (std::vector<std::string>{"a", "", "c"}));
}

// Only integer literals without a fraction or exponent that fit in int64 bind. One past INT64_MAX
// fails, while null leaves n at zero without error.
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

// null leaves a string unchanged but empties a vector and resets an optional.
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

// White space around the member is trimmed, but escapes inside the string are kept as written.
TEST(JsonBinder, RawFieldKeepsNullAndLiterals) {
  Outer o;
  ASSERT_TRUE(Decode(R"({"raw":null})", o).ok());
  EXPECT_EQ(o.raw.text, "null");
  ASSERT_TRUE(Decode(R"({"raw":  "a\u003cb" })", o).ok());
  EXPECT_EQ(o.raw.text, R"("a\u003cb")");
}

// Only an object or null can fill a struct, and null leaves it unchanged. An empty input is a
// syntax error rather than a type error.
TEST(JsonBinder, TopLevelShapes) {
  Outer o;
  EXPECT_EQ(Decode("[1,2]", o).text(), "json: cannot unmarshal array into Go value of type pkg.Outer");
  EXPECT_EQ(Decode("\"s\"", o).text(), "json: cannot unmarshal string into Go value of type pkg.Outer");
  EXPECT_TRUE(Decode("null", o).ok());
  EXPECT_EQ(Decode("", o).text(), "unexpected end of JSON input");
}

// For "01" the 0 is already a complete value, so the 1 counts as trailing text at offset 1.
TEST(JsonParse, SyntaxErrorsReadLikeGo) {
  // Go's texts, and the offset of the offending byte (the length when the
  // text ended early); CheckSyntax says the same without building anything.
  struct Case {
    std::string in, want;
    int64_t offset;
  } cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"  \n", "unexpected end of JSON input", 3},
      {"{\"a\":", "unexpected end of JSON input", 5},
      {"[1,2", "unexpected end of JSON input", 4},
      {"\"abc", "unexpected end of JSON input", 4},
      {"{\"a\":1}x", "invalid character 'x' after top-level value", 7},
      {"{\"a\":1} {}", "invalid character '{' after top-level value", 8},
      {std::string("{\"a\":1}\0", 8), "invalid character '\\x00' after top-level value", 7},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value", 0},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string", 7},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string", 1},
      {"{\"a\" 1}", "invalid character '1' after object key", 5},
      {"{\"a\":1 2}", "invalid character '2' after object key:value pair", 7},
      {"[1 2]", "invalid character '2' after array element", 3},
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {"01", "invalid character '1' after top-level value", 1},
      {"-x", "invalid character 'x' in numeric literal", 1},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal", 2},
      {"1e+x", "invalid character 'x' in exponent of numeric literal", 3},
      {"nul!", "invalid character '!' in literal null (expecting 'l')", 3},
      {std::string("\"a\x01\"", 4), "invalid character '\\x01' in string literal", 2},
      {"\"\\q\"", "invalid character 'q' in string escape code", 2},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 5},
      {"'a'", "invalid character '\\'' looking for beginning of value", 0},
      // At the end Go's reader feeds one blank to a token that cannot end.
      {"-", "invalid character ' ' in numeric literal", 1},
      {"[1.", "invalid character ' ' after decimal point in numeric literal", 3},
      {"1e", "invalid character ' ' in exponent of numeric literal", 2},
      {"tru", "invalid character ' ' in literal true (expecting 'e')", 3},
      {"\"\\", "invalid character ' ' in string escape code", 2},
      {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape", 5},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
    EXPECT_EQ(r.error().offset(), c.offset) << c.in;
    auto check = CheckSyntax(c.in);
    ASSERT_TRUE(check.has_value()) << c.in;
    EXPECT_EQ(check->message, c.want) << c.in;
    EXPECT_EQ(static_cast<int64_t>(check->offset), c.offset) << c.in;
  }
  // A lone surrogate escape and a number beyond a double's range are still valid syntax.
  for (const char* valid : {"0", " -12.5E+3 ", "[[],{}]", "{\"a\":[true,false,null]}", "\"\\ud800\"", "1e400"}) {
    EXPECT_FALSE(CheckSyntax(valid).has_value()) << valid;
    EXPECT_TRUE(Parse(valid).ok()) << valid;
  }
}

TEST(JsonParse, NumbersBeyondAFloat64AreValidButBindToNoNumber) {
  // 1e400 and -1e999 overflow a double and are flagged, and the flag reaches the array and object
  // holding them. 1e-400 underflows to zero without the flag. The literal is kept for error texts.
  auto v = Parse(R"({"x":1e400,"y":[1,-1e999],"z":1e-400})");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_TRUE(v->has_out_of_range_number());
  EXPECT_TRUE(v->Find("x")->has_out_of_range_number());
  EXPECT_EQ(v->Find("x")->literal(), "1e400");
  EXPECT_TRUE(v->Find("y")->has_out_of_range_number());
  EXPECT_FALSE(v->Find("z")->has_out_of_range_number());  // an underflow reads as zero
  EXPECT_EQ(v->Find("z")->as_double(), 0);

  // An overflowing number fails for every numeric target, including the float64 that a Value or
  // ValueMap would hold. A RawJson member just keeps the text.
  struct Case {
    std::string in, err;
  } cases[] = {
      {R"({"f":1e400})", "json: cannot unmarshal number 1e400 into Go struct field pkg.Num.f of type float64"},
      {R"({"i":1e400})", "json: cannot unmarshal number 1e400 into Go struct field pkg.Num.i of type int64"},
      {R"({"any":{"a":[2,-1e400]}})",
       "json: cannot unmarshal number -1e400 into Go struct field pkg.Num.any of type float64"},
      {R"({"map":{"k":1e400}})",
       "json: cannot unmarshal number 1e400 into Go struct field pkg.Num.map of type float64"},
      {R"({"raw":{"k":1e400}})", ""},
  };
  for (const auto& c : cases) {
    Num n;
    Error err = Decode(c.in, n);
    EXPECT_EQ(err.text(), c.err) << c.in;
  }
  Num n;
  // The failed decode still fills what it can: overflowing numbers inside any become null, and f
  // is set.
  ASSERT_FALSE(Decode(R"({"any":[2,1e400,{"b":1e999}],"f":1.5})", n).ok());
  EXPECT_EQ(Encode(n.any), "[2,null,{\"b\":null}]");  // Go leaves nil in its place
  EXPECT_FALSE(n.any.has_out_of_range_number());
  EXPECT_EQ(n.f, 1.5);
  ASSERT_TRUE(Decode(R"({"raw":[1e400]})", n).ok());
  EXPECT_EQ(n.raw.text, "[1e400]");
  Value any;
  EXPECT_EQ(Decode("1e400", any).text(), "json: cannot unmarshal number 1e400 into Go value of type float64");
}

TEST(JsonParse, ErrorsCarryTheOffendingOffset) {
  Outer o;
  // The offset points at the value that failed to bind: the opening quote of "x" is byte 28.
  Error err = Decode("{\n  \"path\": \"p\",\n  \"count\": \"x\"\n}", o);
  EXPECT_EQ(err.text(), "json: cannot unmarshal string into Go struct field pkg.Outer.count of type int");
  EXPECT_EQ(err.offset(), 28);
  err = Decode("{\n  \"path\": \"p\",\n  \"count\": [1]\n}", o);
  EXPECT_EQ(err.text(), "json: cannot unmarshal array into Go struct field pkg.Outer.count of type int");
  EXPECT_EQ(err.offset(), 28);
  err = Decode("  [1]", o);
  EXPECT_EQ(err.text(), "json: cannot unmarshal array into Go value of type pkg.Outer");
  EXPECT_EQ(err.offset(), 2);
  // Offset 12 is the } standing where a key was expected.
  err = Decode("{\"path\":\"p\",}", o);
  EXPECT_EQ(err.offset(), 12);
  // Built in code, a value has no place.
  EXPECT_EQ(Bind(Value(Value::Array{}), o).offset(), -1);
  // Wrap keeps the offset of the error it wraps.
  Error wrapped = Error::Wrap("read config.json", Decode("{,}", o));
  EXPECT_EQ(wrapped.offset(), 1);
}

TEST(JsonBinder, RawMembersKeepTheExactBytesWithoutWhiteSpace) {
  struct Case {
    std::string member, want;
  } cases[] = {
      {"-0", "-0"},
      {"1E+02", "1E+02"},
      {"1e400", "1e400"},
      {R"("\u0041")", R"("\u0041")"},
      {R"("\ud800")", R"("\ud800")"},
      {R"("a\/b")", R"("a\/b")"},
      {"\"caf\xc3\xa9 \xff\"", "\"caf\xc3\xa9 \xff\""},
      {R"("<&>")", R"("<&>")"},
      {"{ \"a\" : [ 1 , \"x y\" ] ,\n\t\"b\":{ } }", R"({"a":[1,"x y"],"b":{}})"},
      {"null", "null"},
  };
  // Only white space between tokens is removed. Escapes, number spellings and invalid bytes stay
  // exactly as in the input.
  for (const auto& c : cases) {
    Outer o;
    ASSERT_TRUE(Decode("{\"raw\": " + c.member + " }", o).ok()) << c.member;
    EXPECT_EQ(o.raw.text, c.want) << c.member;
    EXPECT_EQ(o.raw.parsed, nullptr) << c.member;  // a plain text keeps no parse
  }
}

TEST(JsonBinder, ParsedTextsPassTheirParseToRawMembers) {
  // ParseShared keeps its parse alive so that RawJson object members can point into it, and every
  // level shares the same source. String scalars such as id keep only their text.
  auto parsed = ParseShared(R"({"id":"\u0037","params":{"name":"t","args":{"path" : "/p","n":[1 ,2]}}})");
  ASSERT_TRUE(parsed.ok());
  Envelope e;
  ASSERT_TRUE(Decode(*parsed, e).ok());
  EXPECT_EQ(e.id.text, R"("\u0037")");
  EXPECT_EQ(e.id.parsed, nullptr);  // scalars are cheaper to read again
  ASSERT_NE(e.params.parsed, nullptr);
  EXPECT_EQ(e.params.parsed->source, parsed->source);

  Call call;
  ASSERT_TRUE(Decode(e.params, call).ok());
  EXPECT_EQ(call.name, "t");
  EXPECT_EQ(call.args.text, R"({"path":"/p","n":[1,2]})");
  ASSERT_NE(call.args.parsed, nullptr);
  EXPECT_EQ(call.args.parsed->source, parsed->source);
  Outer o;
  ASSERT_TRUE(Decode(call.args, o).ok());
  EXPECT_EQ(o.path, "/p");

  // Without a parse the text is read.
  RawJson plain{R"({"path":"/q"})"};
  ASSERT_TRUE(Decode(plain, o).ok());
  EXPECT_EQ(o.path, "/q");
  EXPECT_EQ(RawJson{"1"}, (RawJson{"1", e.params.parsed}));  // equal by text
}

// Each invalid byte and each lone surrogate escape become U+FFFD (EF BF BD). A valid surrogate
// pair combines into one four-byte rune.
TEST(JsonParse, InvalidUtf8AndLoneSurrogatesBecomeReplacement) {
  auto r = Parse(
      "{\"s\":\"a\xff"
      "b\",\"t\":\"\\ud800x\",\"u\":\"\\ud83d\\ude00\"}");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Find("s")->as_string(),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(r->Find("t")->as_string(), "\xEF\xBF\xBDx");
  EXPECT_EQ(r->Find("u")->as_string(), "\xF0\x9F\x98\x80");
}

TEST(JsonParse, NestingDepthIsBounded) {
  // Exactly kMaxDepth nested arrays parse, and one more fails. Only open containers count toward
  // the depth.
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
  // A copy shares data until written, so setting k in b leaves a untouched. Erase returns true
  // when it removed the key.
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
