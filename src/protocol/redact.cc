#include "protocol/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <functional>

#include "base/text.h"
#include "protocol/unicode_text.h"

namespace kelvor::protocol {

namespace {

// Token prefixes: kelvor's own API tokens, secret-key style keys and the
// personal access tokens of the code-hosting service.
constexpr std::string_view kApiTokenPrefix = "kelvor_k_";
constexpr std::string_view kSecretKeyPrefix = "sk-";
constexpr std::string_view kAccessTokenPrefix = "ghp_";

constexpr std::string_view kRedacted = "[REDACTED]";

constexpr std::array<std::string_view, 10> kSensitiveKeyWords = {
    "password", "passwd",      "secret",        "token",  "api_key",
    "apikey",   "private_key", "authorization", "cookie", "credential",
};

struct Rules {
  RE2 url_credentials{R"((https?://[^/\s:@]+):[^/\s@]+@)"};
  RE2 api_token{std::string(kApiTokenPrefix) + "[A-Za-z0-9_-]{8,}"};
  RE2 secret_key{std::string(kSecretKeyPrefix) + "[A-Za-z0-9_-]{16,}"};
  RE2 access_token{std::string(kAccessTokenPrefix) + "[A-Za-z0-9]{20,}"};
  RE2 bearer{R"((?i)bearer\s+[A-Za-z0-9._\-]{16,})"};
  RE2 secret_pair{
      R"((?i)\b([a-z0-9_]*(?:password|passwd|secret|token|api_key|apikey|private_key)[a-z0-9_]*)=("[^"]*"|'[^']*'|[^\s"';&|]+))"};
};

const Rules& rules() {
  static const Rules r;
  return r;
}

// What each rule needs before its expression can match, looked for cheaply,
// so that the expressions run only over the rare text that might hold a
// secret (a 4 MiB file written through a tool is masked on every call).
// Each test is a superset of its rule: it may say yes for nothing, never no
// for a match.

bool isASCIIWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether `s` holds `word` (lower-case ASCII letters) in any letter case.
bool containsFolded(std::string_view s, std::string_view word) {
  const char lo = word[0];
  const char up = static_cast<char>(lo - ('a' - 'A'));
  // The next place of each form of the first letter; only the one used up
  // is looked for again, so the text is read about twice.
  size_t next_lo = s.find(lo), next_up = s.find(up);
  for (;;) {
    const size_t at = std::min(next_lo, next_up);
    if (at == std::string_view::npos || at + word.size() > s.size()) return false;
    size_t k = 1;
    while (k < word.size() && lowerASCII(s[at + k]) == word[k]) ++k;
    if (k == word.size()) return true;
    if (at == next_lo)
      next_lo = s.find(lo, at + 1);
    else
      next_up = s.find(up, at + 1);
  }
}

// A name=value pair whose name holds a secret word: a '=' right after a run
// of name characters holding one. The expression folds case by Unicode's
// rules (a long s is an s), so a name with any byte from 0x80 counts.
bool mayHoldSecretPair(std::string_view s) {
  static constexpr std::string_view kWords[] = {"passw", "secret", "token", "api_key", "apikey", "private_key"};
  for (size_t eq = s.find('='); eq != std::string_view::npos; eq = s.find('=', eq + 1)) {
    size_t start = eq;
    bool wide = false;
    while (start > 0) {
      const unsigned char c = static_cast<unsigned char>(s[start - 1]);
      if (c >= 0x80) {
        wide = true;
      } else if (!isASCIIWordByte(c)) {
        break;
      }
      --start;
    }
    if (start == eq) continue;
    if (wide) return true;
    std::string name(s.substr(start, eq - start));
    for (char& c : name) c = lowerASCII(c);
    for (std::string_view w : kWords) {
      if (name.find(w) != std::string::npos) return true;
    }
  }
  return false;
}

// Replaces every non-overlapping match, leftmost first, with what `replace`
// makes of the match and its first group; false, with `text` untouched, when
// nothing matches.
bool replaceAll(std::string& text, const RE2& re,
                const std::function<std::string(std::string_view match, std::string_view group1)>& replace) {
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  const int ngroups = re.NumberOfCapturingGroups() >= 1 ? 2 : 1;
  size_t pos = 0;
  size_t copied = 0;
  bool matched = false;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, ngroups)) {
    matched = true;
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    out.append(std::string_view(text).substr(copied, start - copied));
    std::string_view g1 = ngroups > 1 && groups[1].data() != nullptr
                              ? std::string_view(groups[1].data(), groups[1].size())
                              : std::string_view();
    out.append(replace(std::string_view(groups[0].data(), groups[0].size()), g1));
    copied = end;
    // None of the rules matches the empty text; step on anyway if one did.
    pos = end > start ? end : end + 1;
  }
  if (!matched) return false;
  out.append(std::string_view(text).substr(copied));
  text = std::move(out);
  return true;
}

// The replacement of a token match: the recognised prefix kept, or the
// bearer word kept, the secret masked.
std::string maskToken(std::string_view match) {
  const std::string lower = text::ToLower(match);
  for (std::string_view prefix : {kApiTokenPrefix, kSecretKeyPrefix, kAccessTokenPrefix}) {
    if (lower.starts_with(prefix)) return std::string(prefix) + std::string(kRedacted);
  }
  if (lower.starts_with("bearer ")) return "Bearer " + std::string(kRedacted);
  return std::string(kRedacted);
}

}  // namespace

std::string RedactInlineSecrets(std::string_view input) {
  const Rules& r = rules();
  std::string s(input);
  auto has = [&s](std::string_view literal) { return s.find(literal) != std::string::npos; };
  if (has("://")) {
    replaceAll(s, r.url_credentials, [](std::string_view, std::string_view scheme_user) {
      return std::string(scheme_user) + ":" + std::string(kRedacted) + "@";
    });
  }
  auto token = [](std::string_view match, std::string_view) { return maskToken(match); };
  if (has(kApiTokenPrefix)) replaceAll(s, r.api_token, token);
  if (has(kSecretKeyPrefix)) replaceAll(s, r.secret_key, token);
  if (has(kAccessTokenPrefix)) replaceAll(s, r.access_token, token);
  if (containsFolded(s, "bearer")) replaceAll(s, r.bearer, token);
  if (mayHoldSecretPair(s)) {
    replaceAll(s, r.secret_pair, [](std::string_view, std::string_view name) {
      return std::string(name) + "=" + std::string(kRedacted);
    });
  }
  return s;
}

bool isSummarySensitiveKey(std::string_view key) {
  const std::string k = text::ToLower(base::TrimSpace(key));
  for (std::string_view word : kSensitiveKeyWords) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string collapseSingleLine(std::string_view s) { return base::CollapseSpace(s); }

base::json::Value MaskSecrets(const base::json::Value& v) {
  namespace json = base::json;
  if (v.is_string()) return json::Value(RedactInlineSecrets(v.as_string()));
  if (v.is_array()) {
    json::Value::Array out;
    out.reserve(v.as_array().size());
    for (const json::Value& e : v.as_array()) out.push_back(MaskSecrets(e));
    return json::Value(std::move(out));
  }
  if (v.is_object()) {
    json::Value::Object out;
    out.reserve(v.as_object().size());
    for (const auto& [key, member] : v.as_object()) {
      out.emplace_back(key, isSummarySensitiveKey(key) ? json::Value(kRedacted) : MaskSecrets(member));
    }
    return json::Value(std::move(out));
  }
  return v;
}

}  // namespace kelvor::protocol
