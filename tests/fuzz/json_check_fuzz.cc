// The JSON syntax check beside the program's JSON parser, on any bytes. Both
// follow Go's reader, so they must agree on whether a text is valid; the
// check's error lies inside the text. A text that parses is written back
// (members in order, literals kept) into valid JSON that parses to the same
// value, and written the way Go writes an `any` into text that reads back
// to the same text.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_util.h"
#include "localtools/edit/json_check.h"

namespace {

namespace json = kelvor::base::json;
using kelvor::fuzz::Show;

constexpr std::string_view kTag = "json-check";

std::string verbatim(const json::Value& v) {
  std::string out;
  json::Writer w(&out);
  w.WriteValueVerbatim(v);
  return out;
}

std::string goAny(const json::Value& v) {
  std::string out;
  json::Writer w(&out);
  w.WriteValue(v);
  return out;
}

// Whether Go's text of an `any` holds a negative zero ("-0" as a whole
// number), which the parser reads back as +0.
bool holdsNegativeZero(std::string_view text) {
  for (size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
    if (at + 2 == text.size() || text.find_first_of(",]}", at + 2) == at + 2) return true;
  }
  return false;
}

// Whether a parsed number has lost the sign of its literal ("-0" read as 0).
bool signLost(const json::Value& v) {
  if (v.is_number()) return v.literal().starts_with('-') && !std::signbit(v.as_double());
  for (const json::Value& e : v.as_array()) {
    if (signLost(e)) return true;
  }
  for (const auto& m : v.as_object()) {
    if (signLost(m.second)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kelvor::fuzz::AsText(data, size);
  const auto syntax = kelvor::localtools::edit::CheckJsonSyntax(text);
  if (syntax) {
    FUZZ_CHECK(syntax->offset <= size, kTag, "error offset past the end: " + Show(text));
    FUZZ_CHECK(!syntax->message.empty(), kTag, "an error without text");
  }
  auto parsed = json::Parse(text);
  // The parser is the request reader's: where it parts from Go's rules, the
  // syntax check is right.
  FUZZ_CHECK(parsed.ok() == !syntax, kelvor::fuzz::kTagRequestJSON,
             std::string(syntax ? "invalid JSON (" + syntax->message + ") parsed"
                                : "valid JSON refused (" + parsed.error().text() + ")") +
                 ": " + Show(text));
  if (!parsed.ok()) return 0;

  FUZZ_CHECK(!signLost(*parsed), kelvor::fuzz::kTagRequestJSON, "a negative number read as positive: " + Show(text));

  const std::string written = verbatim(*parsed);
  const auto written_syntax = kelvor::localtools::edit::CheckJsonSyntax(written);
  FUZZ_CHECK(
      !written_syntax, kTag,
      "written back as invalid JSON (" + (written_syntax ? written_syntax->message : "") + "): " + Show(written));
  auto again = json::Parse(written);
  FUZZ_CHECK(again.ok(), kTag, "written back text does not parse: " + Show(written));
  if (!again.ok()) return 0;
  FUZZ_CHECK(*again == *parsed, kTag, "written back text parses to another value: " + Show(written));

  const std::string as_any = goAny(*parsed);
  auto any_again = json::Parse(as_any);
  FUZZ_CHECK(any_again.ok(), kTag, "the `any` form does not parse: " + Show(as_any));
  if (any_again.ok()) {
    FUZZ_CHECK(goAny(*any_again) == as_any, holdsNegativeZero(as_any) ? kelvor::fuzz::kTagRequestJSON : kTag,
               "the `any` form changes when read back: " + Show(as_any));
  }
  return 0;
}
