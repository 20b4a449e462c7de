// The one-line call summary and the secret masking under it. The input's
// parts: a tool name, the call's arguments (JSON) and an error text.
//
// A call summary is one line of at most 96 characters and never shows a
// value held under a secret key, at any depth: whatever of such a value it
// shows must also show when the value is blanked out. An error reason is one
// non-empty line of at most 120 characters. Folded text has no line break,
// no blank at either end and no two blanks in a row.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "fuzz_util.h"
#include "protocol/redact.h"
#include "protocol/summary.h"

namespace {

namespace json = kelvor::base::json;
namespace utf8 = kelvor::base::utf8;
namespace protocol = kelvor::protocol;
using kelvor::fuzz::kTagCallSummary;
using kelvor::fuzz::Show;

constexpr std::string_view kTag = "summary";
// How much of a secret value is looked for, and the least that is.
constexpr size_t kNeedleChars = 8;
constexpr size_t kMinNeedleChars = 6;

// Whether the text breaks a line: LF, VT, FF, CR, NEL, U+2028 or U+2029.
bool breaksLine(std::string_view s) {
  if (s.find_first_of("\n\v\f\r") != std::string_view::npos) return true;
  return s.find("\xC2\x85") != std::string_view::npos || s.find("\xE2\x80\xA8") != std::string_view::npos ||
         s.find("\xE2\x80\xA9") != std::string_view::npos;
}

// Collects the text of every scalar held under a secret key, and blanks
// those scalars in `v`.
void blankSecrets(json::Value& v, bool secret, std::vector<std::string>* found) {
  if (v.is_object()) {
    for (auto& [key, child] : v.as_object()) blankSecrets(child, secret || protocol::isSummarySensitiveKey(key), found);
    return;
  }
  if (v.is_array()) {
    for (json::Value& child : v.as_array()) blankSecrets(child, secret, found);
    return;
  }
  if (!secret || v.is_null()) return;
  found->push_back(kelvor::base::FormatV(v));
  v = json::Value("");
}

std::string verbatim(const json::Value& v) {
  std::string out;
  json::Writer w(&out);
  w.WriteValueVerbatim(v);
  return out;
}

void checkSummary(std::string_view tool, std::string_view args) {
  const std::string summary = protocol::SummarizeToolCallArgs(tool, args);
  FUZZ_CHECK(!breaksLine(summary), kTagCallSummary, "the summary breaks its line: " + Show(summary));
  FUZZ_CHECK(utf8::RuneCount(summary) <= protocol::kMaxSummaryChars, kTag, "a summary too long: " + Show(summary));
  auto parsed = json::Parse(args);
  if (!parsed.ok() || !parsed->is_object()) {
    FUZZ_CHECK(summary.empty(), kTag, "a summary of arguments that are not an object: " + Show(summary));
    return;
  }
  json::Value blanked = *parsed;
  std::vector<std::string> secrets;
  blankSecrets(blanked, false, &secrets);
  if (secrets.empty()) return;
  const std::string without = protocol::SummarizeToolCallArgs(tool, verbatim(blanked));
  for (const std::string& secret : secrets) {
    const std::string folded = kelvor::base::CollapseSpace(secret);
    if (utf8::RuneCount(folded) < kMinNeedleChars) continue;
    const std::string needle = folded.substr(0, utf8::RuneOffset(folded, kNeedleChars));
    FUZZ_CHECK(summary.find(needle) == std::string::npos || without.find(needle) != std::string::npos, kTagCallSummary,
               "the summary shows the secret " + Show(secret) + ": " + Show(summary));
  }
}

void checkErrorReason(std::string_view text) {
  const std::vector<kelvor::mcp::ContentBlock> blocks = {{"text", std::string(text), "", ""}};
  const std::string reason = protocol::SummarizeToolResultError(blocks, {}, true);
  FUZZ_CHECK(!reason.empty(), kelvor::fuzz::kTagErrorReason, "an empty error reason for " + Show(text));
  FUZZ_CHECK(!breaksLine(reason), kTag, "the error reason breaks its line: " + Show(reason));
  FUZZ_CHECK(utf8::RuneCount(reason) <= protocol::kMaxErrorReasonChars, kTag,
             "an error reason too long: " + Show(reason));
}

void checkFolding(std::string_view text) {
  const std::string folded = protocol::collapseSingleLine(text);
  FUZZ_CHECK(!breaksLine(folded) && folded.find("  ") == std::string::npos && !folded.starts_with(' ') &&
                 !folded.ends_with(' '),
             kTag, "badly folded: " + Show(folded));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts = kelvor::fuzz::SplitParts(kelvor::fuzz::AsText(data, size), 3);
  checkSummary(parts[0], parts[1]);
  checkErrorReason(parts[2]);
  checkFolding(parts[2]);
  return 0;
}
