#include "protocol/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <vector>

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
  // A private key block, up to its end line or, when that is missing (a
  // file cut short), to the end of the text.
  RE2 private_key{R"((-----BEGIN [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----)(?s:.*?)(-----END [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----|\z))"};
  // Credentials in a URL of any scheme (postgresql://, redis://, ...); the
  // user name may be empty.
  RE2 url_credentials{R"(([A-Za-z][A-Za-z0-9+.\-]*://[^/\s:@]*):[^/\s@]+@)"};
  RE2 api_token{std::string(kApiTokenPrefix) + "[A-Za-z0-9_-]{8,}"};
  RE2 secret_key{std::string(kSecretKeyPrefix) + "[A-Za-z0-9_-]{16,}"};
  RE2 access_token{std::string(kAccessTokenPrefix) + "[A-Za-z0-9]{20,}"};
  RE2 bearer{R"((?i)bearer\s+[A-Za-z0-9._\-]{16,})"};
  // A JSON web token: a header and a claims part that both begin as
  // base64url of '{"', then the signature (empty for an unsigned token).
  RE2 web_token{R"(eyJ[A-Za-z0-9_\-]{8,}\.eyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]*)"};
  // curl's user option (-u, --user, --proxy-user, -U, also inside a
  // cluster of short options such as -su): the user kept, the password
  // after the first colon masked.
  RE2 curl_user{
      R"((\bcurl\b[^\n;&|]*?\s(?:-[A-Za-z]*[uU]|--user|--proxy-user)(?:[ \t]+|=)?))"
      R"(('[^':]*:[^']*'|"[^":]*:[^"]*"|[^\s:'"]*:[^\s'"]+))"};
  RE2 secret_pair{
      R"((?i)\b([a-z0-9_]*(?:password|passwd|secret|token|api_key|apikey|private_key)[a-z0-9_]*)=("[^"]*"|'[^']*'|[^\s"';&|]+))"};
  // The same names as keys of JSON, YAML or a header written into text
  // ("password": "x", client_secret: x, \"token\":\"x\" in escaped JSON):
  // the name and its quotes kept, the value masked inside its own quotes.
  RE2 secret_field{
      R"((?i)((?:\\*["'])?[a-z0-9_.\-]*(?:password|passwd|secret|token|api_key|apikey|private_key)[a-z0-9_.\-]*(?:\\*["'])?[ \t]*:[ \t]*))"
      R"((\[REDACTED\]|"(?:[^"\\\n]|\\.)*"|\\+"[^"\n]*?\\+"|'[^'\n]*'|[^\s"',;}\]]+))"};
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

// Whether the run of name bytes that ends at `end` holds a secret word. The
// expressions fold case by Unicode's rules (a long s is an s), so a name
// with any byte from 0x80 counts. `extra` names the punctuation that a name
// may hold besides ASCII letters, digits and '_'.
bool nameBeforeMayHoldSecret(std::string_view s, size_t end, std::string_view extra) {
  static constexpr std::string_view kWords[] = {"passw", "secret", "token", "api_key", "apikey", "private_key"};
  size_t start = end;
  bool wide = false;
  while (start > 0) {
    const unsigned char c = static_cast<unsigned char>(s[start - 1]);
    if (c >= 0x80) {
      wide = true;
    } else if (!isASCIIWordByte(c) && extra.find(static_cast<char>(c)) == std::string_view::npos) {
      break;
    }
    --start;
  }
  if (start == end) return false;
  if (wide) return true;
  std::string name(s.substr(start, end - start));
  for (char& c : name) c = lowerASCII(c);
  for (std::string_view w : kWords) {
    if (name.find(w) != std::string::npos) return true;
  }
  return false;
}

// A name=value pair whose name holds a secret word: a '=' right after a run
// of name characters holding one.
bool mayHoldSecretPair(std::string_view s) {
  for (size_t eq = s.find('='); eq != std::string_view::npos; eq = s.find('=', eq + 1)) {
    if (nameBeforeMayHoldSecret(s, eq, "")) return true;
  }
  return false;
}

// A key holding a secret word before a ':', with blanks, a closing quote and
// the backslashes of escaped JSON between them. Each walk back stops at the
// colon before, so the text is read about twice.
bool mayHoldSecretField(std::string_view s) {
  for (size_t colon = s.find(':'); colon != std::string_view::npos; colon = s.find(':', colon + 1)) {
    size_t end = colon;
    while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
    if (end > 0 && (s[end - 1] == '"' || s[end - 1] == '\'')) --end;
    while (end > 0 && s[end - 1] == '\\') --end;
    if (nameBeforeMayHoldSecret(s, end, ".-")) return true;
  }
  return false;
}

// Replaces every non-overlapping match, leftmost first, with what `replace`
// makes of the match's groups (the whole match first, then each group; an
// unset group is empty); false, with `text` untouched, when nothing matches.
using Replacer = std::function<std::string(std::span<const std::string_view> groups)>;
bool replaceAll(std::string& text, const RE2& re, const Replacer& replace) {
  struct Replacement {
    size_t start, end;
    std::string with;
  };
  std::vector<Replacement> found;
  re2::StringPiece input(text.data(), text.size());
  const int ngroups = 1 + re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  std::vector<std::string_view> views(static_cast<size_t>(ngroups));
  size_t pos = 0;
  size_t size = text.size();
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    for (size_t i = 0; i < groups.size(); ++i) {
      views[i] = groups[i].data() != nullptr ? std::string_view(groups[i].data(), groups[i].size()) : std::string_view();
    }
    found.push_back({start, end, replace(views)});
    size = size - (end - start) + found.back().with.size();
    // None of the rules matches the empty text; step on anyway if one did.
    pos = end > start ? end : end + 1;
  }
  if (found.empty()) return false;
  // Built once at its final size: a long text grown step by step is copied
  // again at each step.
  std::string out;
  out.reserve(size);
  size_t copied = 0;
  for (const Replacement& r : found) {
    out.append(text, copied, r.start - copied);
    out.append(r.with);
    copied = r.end;
  }
  out.append(text, copied, std::string::npos);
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

// The masked value of a key written into text, inside the quotes it had
// (a plain, an escaped or a single quote); JSON's null, true and false and
// an empty quoted value stay, as they hide nothing, and so does a value
// masked already.
std::string maskFieldValue(std::string_view value) {
  if (value == "null" || value == "true" || value == "false" || value == kRedacted) return std::string(value);
  size_t quote = 0;
  while (quote < value.size() && value[quote] == '\\') ++quote;
  if (quote == value.size() || (value[quote] != '"' && value[quote] != '\'')) return std::string(kRedacted);
  const std::string_view opening = value.substr(0, quote + 1);
  if (value.size() == 2 * opening.size()) return std::string(value);  // "" or \"\"
  return std::string(opening) + std::string(kRedacted) + std::string(opening);
}

}  // namespace

std::string RedactInlineSecrets(std::string_view input) {
  const Rules& r = rules();
  std::string s(input);
  auto has = [&s](std::string_view literal) { return s.find(literal) != std::string::npos; };
  if (has("PRIVATE KEY")) {
    replaceAll(s, r.private_key, [](std::span<const std::string_view> g) {
      return std::string(g[1]) + std::string(kRedacted) + std::string(g[2]);
    });
  }
  if (has("://")) {
    replaceAll(s, r.url_credentials, [](std::span<const std::string_view> g) {
      return std::string(g[1]) + ":" + std::string(kRedacted) + "@";
    });
  }
  auto token = [](std::span<const std::string_view> g) { return maskToken(g[0]); };
  if (has(kApiTokenPrefix)) replaceAll(s, r.api_token, token);
  if (has(kSecretKeyPrefix)) replaceAll(s, r.secret_key, token);
  if (has(kAccessTokenPrefix)) replaceAll(s, r.access_token, token);
  if (containsFolded(s, "bearer")) replaceAll(s, r.bearer, token);
  if (has("eyJ")) {
    replaceAll(s, r.web_token, [](std::span<const std::string_view>) { return std::string(kRedacted); });
  }
  if (has("curl")) {
    replaceAll(s, r.curl_user, [](std::span<const std::string_view> g) {
      // The user and the quotes kept: 'admin:[REDACTED]'.
      const std::string_view creds = g[2];
      const bool quoted = creds.front() == '\'' || creds.front() == '"';
      const std::string_view user = creds.substr(0, creds.find(':'));
      std::string out = std::string(g[1]) + std::string(user) + ":" + std::string(kRedacted);
      if (quoted) out += creds.front();
      return out;
    });
  }
  if (mayHoldSecretPair(s)) {
    replaceAll(s, r.secret_pair, [](std::span<const std::string_view> g) {
      return std::string(g[1]) + "=" + std::string(kRedacted);
    });
  }
  if (mayHoldSecretField(s)) {
    replaceAll(s, r.secret_field,
               [](std::span<const std::string_view> g) { return std::string(g[1]) + maskFieldValue(g[2]); });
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
