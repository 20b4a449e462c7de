#include "protocol/redact.h"

#include <re2/re2.h>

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
    "password", "passwd", "secret", "token", "api_key", "apikey", "private_key",
    "authorization", "cookie", "credential",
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

// Replaces every non-overlapping match, leftmost first, with what `replace`
// makes of the match and its first group.
std::string replaceAll(std::string_view text, const RE2& re,
                       const std::function<std::string(std::string_view match, std::string_view group1)>& replace) {
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  const int ngroups = re.NumberOfCapturingGroups() >= 1 ? 2 : 1;
  size_t pos = 0;
  size_t copied = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, ngroups)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    out.append(text.substr(copied, start - copied));
    std::string_view g1 = ngroups > 1 && groups[1].data() != nullptr
                              ? std::string_view(groups[1].data(), groups[1].size())
                              : std::string_view();
    out.append(replace(std::string_view(groups[0].data(), groups[0].size()), g1));
    copied = end;
    // None of the rules matches the empty text; step on anyway if one did.
    pos = end > start ? end : end + 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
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
  std::string s = replaceAll(input, r.url_credentials, [](std::string_view, std::string_view scheme_user) {
    return std::string(scheme_user) + ":" + std::string(kRedacted) + "@";
  });
  auto token = [](std::string_view match, std::string_view) { return maskToken(match); };
  s = replaceAll(s, r.api_token, token);
  s = replaceAll(s, r.secret_key, token);
  s = replaceAll(s, r.access_token, token);
  s = replaceAll(s, r.bearer, token);
  return replaceAll(s, r.secret_pair, [](std::string_view, std::string_view name) {
    return std::string(name) + "=" + std::string(kRedacted);
  });
}

bool isSummarySensitiveKey(std::string_view key) {
  const std::string k = text::ToLower(base::TrimSpace(key));
  for (std::string_view word : kSensitiveKeyWords) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string collapseSingleLine(std::string_view s) { return base::CollapseSpace(s); }

}  // namespace kelvor::protocol
