#include "protocol/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvor::protocol {
namespace {

struct RedactCase {
  std::string name, in, want;
};

TEST(RedactInlineSecretsTest, AppliesEveryRule) {
  const std::vector<RedactCase> cases = {
      {"plain text untouched", "go test ./... -run TestX", "go test ./... -run TestX"},
      {"empty", "", ""},
      // URL credentials: user kept, password masked.
      {"url password", "git clone https://alice:s3cr3t@example.com/r.git",
       "git clone https://alice:[REDACTED]@example.com/r.git"},
      {"http url password", "http://bob:pw@10.0.0.1:8080/x", "http://bob:[REDACTED]@10.0.0.1:8080/x"},
      {"url without password", "https://alice@example.com/", "https://alice@example.com/"},
      {"two urls", "https://a:1@h https://b:2@k", "https://a:[REDACTED]@h https://b:[REDACTED]@k"},
      // Token prefixes keep the prefix.
      {"api token", "key kelvor_k_abcDEF12_-x done", "key kelvor_k_[REDACTED] done"},
      {"api token too short", "kelvor_k_abc1234", "kelvor_k_abc1234"},
      {"secret key", "OPENAI=sk-abcdefghijklmnop1234", "OPENAI=sk-[REDACTED]"},
      {"secret key too short", "sk-abcdefghijklmno", "sk-abcdefghijklmno"},
      {"secret key prefix is case-sensitive", "SK-abcdefghijklmnop1234", "SK-abcdefghijklmnop1234"},
      {"access token", "ghp_abcdefghijABCDEFGHIJ0123", "ghp_[REDACTED]"},
      {"access token stops at underscore", "ghp_abcdefghijABCDEFGHIJ_tail", "ghp_[REDACTED]_tail"},
      {"access token too short", "ghp_abcdefghij", "ghp_abcdefghij"},
      // Bearer tokens, any case.
      {"bearer", "Authorization: Bearer abcdefghijklmnopqrstu", "Authorization: Bearer [REDACTED]"},
      {"bearer lower case", "bearer abcdefghijklmnop.qr-s", "Bearer [REDACTED]"},
      {"bearer upper case", "BEARER abcdefghijklmnopqrstu", "Bearer [REDACTED]"},
      {"bearer after tab", "Bearer\tabcdefghijklmnopqrstu", "[REDACTED]"},
      {"bearer with two blanks", "Bearer  abcdefghijklmnopqrstu", "Bearer [REDACTED]"},
      {"bearer too short", "Bearer abcdefghijklmno", "Bearer abcdefghijklmno"},
      // name=value pairs whose name holds a secret word.
      {"password pair", "mysql -u root password=hunter2 -h db", "mysql -u root password=[REDACTED] -h db"},
      {"name kept", "DB_PASSWORD=abc ./run", "DB_PASSWORD=[REDACTED] ./run"},
      {"double-quoted value", R"(api_key="a b c" next)", "api_key=[REDACTED] next"},
      {"single-quoted value", "secret='x y' next", "secret=[REDACTED] next"},
      {"unquoted stops at separators", "token=abc;echo ok&&x|y", "token=[REDACTED];echo ok&&x|y"},
      {"suffix word", "github_token=zz other", "github_token=[REDACTED] other"},
      {"word in the middle", "my_private_key_file=/k", "my_private_key_file=[REDACTED]"},
      {"passwd", "passwd=x", "passwd=[REDACTED]"},
      {"apikey case-insensitive", "APIKEY=x", "APIKEY=[REDACTED]"},
      {"name with a prefix", "xpassword=1", "xpassword=[REDACTED]"},
      {"no word boundary before name", "-password=1", "-password=[REDACTED]"},
      {"other names untouched", "user=alice mode=fast", "user=alice mode=fast"},
      {"pair with empty quotes", R"(password="" x)", "password=[REDACTED] x"},
      {"bare equals untouched", "password= x", "password= x"},
      {"several pairs", "password=a secret=b", "password=[REDACTED] secret=[REDACTED]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactInlineSecrets(c.in), c.want) << c.name << "\ninput: " << c.in;
  }
}

// Secrets written into the text of an argument in forms other than a
// name=value pair: a private key, a URL of any scheme, curl's user option, a
// web token, and keys of JSON, YAML or a header.
TEST(RedactInlineSecretsTest, MasksSecretsWrittenIntoText) {
  const std::string key_body = "MIIEowIBAAKCAQEAx5Jt0f\nq8mZ1vK3Lh7Qw==\n";
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  const std::vector<RedactCase> cases = {
      {"private key block", "a\n-----BEGIN RSA PRIVATE KEY-----\n" + key_body + "-----END RSA PRIVATE KEY-----\nb",
       "a\n-----BEGIN RSA PRIVATE KEY-----[REDACTED]-----END RSA PRIVATE KEY-----\nb"},
      {"openssh key block", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----",
       "-----BEGIN OPENSSH PRIVATE KEY-----[REDACTED]-----END OPENSSH PRIVATE KEY-----"},
      {"key block without its end", "-----BEGIN PRIVATE KEY-----\n" + key_body + "and more",
       "-----BEGIN PRIVATE KEY-----[REDACTED]"},
      {"two key blocks",
       "-----BEGIN EC PRIVATE KEY-----\nAA\n-----END EC PRIVATE KEY----- mid -----BEGIN EC PRIVATE KEY-----\nBB\n"
       "-----END EC PRIVATE KEY-----",
       "-----BEGIN EC PRIVATE KEY-----[REDACTED]-----END EC PRIVATE KEY----- mid -----BEGIN EC PRIVATE "
       "KEY-----[REDACTED]-----END EC PRIVATE KEY-----"},
      {"public key untouched", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----"},
      {"postgresql url", "psql postgresql://admin:SECRET@db:5432/app", "psql postgresql://admin:[REDACTED]@db:5432/app"},
      {"redis url without user", "redis://:SECRET@cache:6379", "redis://:[REDACTED]@cache:6379"},
      {"ssh url", "git clone ssh://git:pw@host/r", "git clone ssh://git:[REDACTED]@host/r"},
      {"url with port only untouched", "mongodb://db:27017/x", "mongodb://db:27017/x"},
      {"curl -u", "curl -u admin:SECRET https://h/api", "curl -u admin:[REDACTED] https://h/api"},
      {"curl --user=", "curl -s --user=admin:SECRET https://h", "curl -s --user=admin:[REDACTED] https://h"},
      {"curl -u quoted", "curl -fsS -u 'admin:SE CRET' h", "curl -fsS -u 'admin:[REDACTED]' h"},
      {"curl short option cluster", "curl -su admin:SECRET h", "curl -su admin:[REDACTED] h"},
      {"curl -u double-quoted", R"(curl -u "admin:pw" h)", R"(curl -u "admin:[REDACTED]" h)"},
      {"curl proxy user", "curl --proxy-user bob:pw h", "curl --proxy-user bob:[REDACTED] h"},
      {"curl -u without password untouched", "curl -u admin h", "curl -u admin h"},
      {"-u of another command untouched", "docker run -u 1000:1000 img", "docker run -u 1000:1000 img"},
      {"web token", "id=" + jwt + " end", "id=[REDACTED] end"},
      {"unsigned web token", "t eyJhbGciOiJub25lIn0.eyJzdWIiOiIxMjM0In0. x", "t [REDACTED] x"},
      {"json password", R"({"user": "a", "password": "hunter2"})", R"({"user": "a", "password": "[REDACTED]"})"},
      {"json password compact", R"({"db_password":"hu\"nter2","x":1})", R"({"db_password":"[REDACTED]","x":1})"},
      {"escaped json in text", R"(-d "{\"client_secret\":\"abc\"}")", R"(-d "{\"client_secret\":\"[REDACTED]\"}")"},
      {"yaml secret", "client_id: app\nclient_secret: s3cr3t-value\nscope: all",
       "client_id: app\nclient_secret: [REDACTED]\nscope: all"},
      {"yaml single quotes", "api_key: 'abc def'", "api_key: '[REDACTED]'"},
      {"header", "X-Auth-Token: abc123", "X-Auth-Token: [REDACTED]"},
      {"key on a line of its own untouched", "secrets:\n  db: x", "secrets:\n  db: x"},
      {"json null and empty kept", R"({"token": null, "password": ""})", R"({"token": null, "password": ""})"},
      {"other keys untouched", R"({"user": "a", "path": "/p"})", R"({"user": "a", "path": "/p"})"},
      {"bearer header keeps its word", "Authorization: Bearer abcdefghijklmnopqrstu",
       "Authorization: Bearer [REDACTED]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactInlineSecrets(c.in), c.want) << c.name << "\ninput: " << c.in;
  }
}

TEST(RedactInlineSecretsTest, RulesApplyInOrder) {
  // The URL rule runs first; the pair rule then sees the masked password.
  EXPECT_EQ(RedactInlineSecrets("https://u:token=abc@h"), "https://u:[REDACTED]@h");
  // A bearer token that is also a secret key keeps the key prefix: rule 3
  // runs before the bearer rule, which then finds too short a token.
  EXPECT_EQ(RedactInlineSecrets("Bearer sk-abcdefghijklmnop1234"), "Bearer sk-[REDACTED]");
  // A token inside a pair: the token rule first, then the pair as a whole.
  EXPECT_EQ(RedactInlineSecrets("token=ghp_abcdefghijABCDEFGHIJ0123 x"), "token=[REDACTED] x");
}

TEST(RedactInlineSecretsTest, KeepsNonAsciiText) {
  EXPECT_EQ(RedactInlineSecrets("pässwörd ✓ password=ü ok"), "pässwörd ✓ password=[REDACTED] ok");
}

struct KeyCase {
  std::string key;
  bool sensitive;
};

TEST(SensitiveKeyTest, KeyHoldingASecretWordIsSensitive) {
  const std::vector<KeyCase> cases = {
      {"password", true},
      {"passwd", true},
      {"secret", true},
      {"token", true},
      {"api_key", true},
      {"apikey", true},
      {"private_key", true},
      {"authorization", true},
      {"cookie", true},
      {"credential", true},
      {"Authorization", true},
      {"  Cookie ", true},
      {"github_token", true},
      {"clientSecret", true},
      {"AWS_CREDENTIALS", true},
      {"set-cookie", true},
      {"path", false},
      {"url", false},
      {"input", false},
      {"command", false},
      {"key", false},
      {"", false},
      {"pass word", false},
      {"tok", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSummarySensitiveKey(c.key), c.sensitive) << "key: \"" << c.key << "\"";
  }
}

TEST(CollapseSingleLineTest, FoldsWhiteSpaceRuns) {
  EXPECT_EQ(collapseSingleLine("  a\tb\n\n c  "), "a b c");
  EXPECT_EQ(collapseSingleLine("\r\n"), "");
  EXPECT_EQ(collapseSingleLine("one"), "one");
  EXPECT_EQ(collapseSingleLine("a\xC2\xA0"
                               "b"),
            "a b");  // no-break space
}

TEST(RedactInlineSecretsTest, CaseFoldedNamesAndLongTextsAreCaughtAsBefore) {
  const std::vector<RedactCase> cases = {
      // The expression folds case by Unicode's rules: a long s is an s, the
      // Kelvin sign a k.
      {"long s", "pa\xC5\xBF\xC5\xBFword=hunter2", "pa\xC5\xBF\xC5\xBFword=[REDACTED]"},
      {"kelvin sign",
       "to\xE2\x84\xAA"
       "en=abc",
       "to\xE2\x84\xAA"
       "en=[REDACTED]"},
      {"after a letter from 0x80", "x\xC3\xA9token=1", "x\xC3\xA9token=[REDACTED]"},
      {"upper-case name", "MY_API_KEY=z", "MY_API_KEY=[REDACTED]"},
      {"not a name", "\xC3\xA9=1 a = b password = c", "\xC3\xA9=1 a = b password = c"},
      {"upper-case bearer", "BEARER abcdefghijklmnopqrst", "Bearer [REDACTED]"},
      {"a token made by an earlier rule", "token=sk-abcdefghijklmnop1234", "token=[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactInlineSecrets(c.in), c.want) << c.name;

  // A secret at the end of a long text without any other.
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "\tconst value_" + std::to_string(i) + " = compute(\"x\"); // na\xC3\xAFve\n";
  EXPECT_EQ(RedactInlineSecrets(text), text);
  EXPECT_EQ(RedactInlineSecrets(text + "db_password=hunter2"), text + "db_password=[REDACTED]");
  EXPECT_EQ(RedactInlineSecrets(text + "https://u:p@h"), text + "https://u:[REDACTED]@h");
}

TEST(MaskSecretsTest, MasksSensitiveKeysAtEveryDepthAndRedactsEveryString) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"({"password":"x","n":1})", R"({"password":"[REDACTED]","n":1})"},
      {R"({"a":{"b":[{"Secret_Value":{"deep":1}},"https://u:pw@h"]}})",
       R"({"a":{"b":[{"Secret_Value":"[REDACTED]"},"https://u:[REDACTED]@h"]}})"},
      {R"(["token=abc",{"cookie":null},true,null,1.50])",
       R"(["token=[REDACTED]",{"cookie":"[REDACTED]"},true,null,1.50])"},
      // Order, duplicates and number literals stay.
      {R"({"z":1e400,"a":2,"z":-0})", R"({"z":1e400,"a":2,"z":-0})"},
      {R"("plain")", R"("plain")"},
  };
  for (const Case& c : cases) {
    auto v = base::json::Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    std::string out;
    base::json::Writer w(&out);
    w.WriteValueVerbatim(MaskSecrets(*v));
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace kelvor::protocol
