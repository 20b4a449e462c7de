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
