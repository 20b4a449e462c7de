// Masking of secrets in free text: credentials in URLs, API and access
// tokens, bearer tokens and name=value pairs whose name holds a secret word;
// the test for argument keys that name a secret; and the one-line folding of
// text. Used for the agent's call lines, the diagnostics log tail and the
// arguments kept in the call history. The expressions are compiled once.
//
// The masking of secrets in decoded JSON arguments builds on the same rules.
//
// Pure functions, safe for concurrent use. Nothing here fails.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace kelvor::protocol {

// The text with credentials masked, applying in order: the body of a
// private key block ("-----BEGIN RSA PRIVATE KEY-----[REDACTED]-----END RSA
// PRIVATE KEY-----", to the end of the text when its end line is missing), a
// URL's password in any scheme ("postgresql://user:[REDACTED]@host"), kelvor
// API tokens, "sk-" secret keys, "ghp_" personal access tokens, bearer tokens
// ("Bearer [REDACTED]"), JSON web tokens, the password of curl's -u/--user
// ("-u admin:[REDACTED]"), the value of name=value pairs whose name holds
// password, passwd, secret, token, api_key, apikey or private_key
// ("db_password=[REDACTED]"), and the value of such a name written as a key
// of JSON, YAML or a header ("\"password\": \"[REDACTED]\"",
// "client_secret: [REDACTED]"). Linear in the text's length.
std::string RedactInlineSecrets(std::string_view text);

// Whether an argument key names a secret: trimmed and lower-cased, it holds
// password, passwd, secret, token, api_key, apikey, private_key,
// authorization, cookie or credential.
bool isSummarySensitiveKey(std::string_view key);

// The text trimmed, with every run of white space turned into one blank.
std::string collapseSingleLine(std::string_view text);

// A decoded JSON value with its secrets masked, the one rule of the call
// history and the call summaries: in every object at any depth a member whose
// key names a secret holds the string "[REDACTED]", and every other string,
// at any depth, goes through RedactInlineSecrets. Numbers (literals kept),
// booleans, null, member order and duplicates stay as they are.
base::json::Value MaskSecrets(const base::json::Value& v);

}  // namespace kelvor::protocol
