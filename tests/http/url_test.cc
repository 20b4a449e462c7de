#include "http/url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gofmt.h"

namespace kelvor::http {
namespace {

TEST(ParsedURLTest, HostAsTheTransferWillDialIt) {
  struct Case {
    std::string in;
    std::string scheme, host;
    int port;
  };
  const std::vector<Case> cases = {
      {"http://2852039166/", "http", "169.254.169.254", 80},
      {"http://0177.0.0.1:8080/x", "http", "127.0.0.1", 8080},
      {"http://0x7f.1/", "http", "127.0.0.1", 80},
      {"http://%31%32%37.0.0.1/", "http", "127.0.0.1", 80},
      {"HTTPS://Example.COM", "https", "Example.COM", 443},
      {"http://[::ffff:169.254.169.254]/", "http", "::ffff:169.254.169.254", 80},
      {"http://[fe80::1%25eth0]:81/", "http", "fe80::1", 81},
      {"http://user:pw@h.test:81/p?q#f", "http", "h.test", 81},
      {"http://Metadata.Google.Internal./", "http", "Metadata.Google.Internal.", 80},
      {"http://h.test/a b", "http", "h.test", 80},
  };
  for (const auto& c : cases) {
    auto u = ParsedURL::Parse(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->scheme(), c.scheme) << c.in;
    EXPECT_EQ(u->host(), c.host) << c.in;
    EXPECT_EQ(u->port(), c.port) << c.in;
  }
}

TEST(ParsedURLTest, RefusesTextWithoutSchemeOrHost) {
  for (std::string in :
       {"example.com", "", "http:///p", "http://", "http:/p", "http://a b/", "//h/x", "http://h:99999/", "http://@/"}) {
    auto u = ParsedURL::Parse(in);
    EXPECT_TRUE(!u.ok() || u->host().empty()) << '"' << in << "\" gave host " << u->host();
  }
}

// The parser reads a C string: a NUL would cut the URL short unseen, so that
// "http://a.test/\0@b" would fetch http://a.test/.
TEST(ParsedURLTest, RefusesTextHoldingNul) {
  using namespace std::string_literals;
  for (std::string in : {"http://a.test/\0x"s, "http://a.test\0.b.test/"s, "https://u:p\0w@a.test/"s}) {
    auto u = ParsedURL::Parse(in);
    ASSERT_FALSE(u.ok()) << base::Quote(in) << " taken as " << u->text();
    EXPECT_EQ(u.error().text(), "malformed input to a URL function") << base::Quote(in);
  }
  auto base = ParsedURL::Parse("http://a.test/x");
  ASSERT_TRUE(base.ok());
  for (std::string ref : {"/p\0q"s, "http://b.test\0/"s, "http://\0/"s}) {
    auto u = base->Resolve(ref);
    EXPECT_FALSE(u.ok()) << base::Quote(ref) << " resolved as " << u->text();
  }
}

TEST(ParsedURLTest, OtherSchemesKeepTheirWrittenSpelling) {
  auto ftp = ParsedURL::Parse("FTP://example.com/x");
  ASSERT_TRUE(ftp.ok());
  EXPECT_FALSE(ftp->is_http());
  EXPECT_EQ(ftp->written_scheme(), "FTP");
  EXPECT_EQ(ftp->host(), "example.com");
  auto file = ParsedURL::Parse("file:///etc/passwd");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->host(), "");
}

TEST(ParsedURLTest, ResolvesRedirectReferences) {
  auto base = ParsedURL::Parse("http://a.test/x/y?z");
  ASSERT_TRUE(base.ok());
  struct Case {
    std::string ref, text, host;
  };
  const std::vector<Case> cases = {
      {"../q", "http://a.test/q", "a.test"},           {"//b.test/p", "http://b.test/p", "b.test"},
      {"/abs", "http://a.test/abs", "a.test"},         {"?n", "http://a.test/x/y?n", "a.test"},
      {"HTTP://C.test", "http://C.test/", "C.test"},   {"http://[::1]:8/", "http://[::1]:8/", "::1"},
      {"/sp ace", "http://a.test/sp%20ace", "a.test"},
  };
  for (const auto& c : cases) {
    auto u = base->Resolve(c.ref);
    ASSERT_TRUE(u.ok()) << c.ref << ": " << u.error().text();
    EXPECT_EQ(u->text(), c.text) << c.ref;
    EXPECT_EQ(u->host(), c.host) << c.ref;
  }
  auto empty_host = base->Resolve("http:///etc");
  ASSERT_TRUE(empty_host.ok());
  EXPECT_EQ(empty_host->host(), "");
  auto file = base->Resolve("file:///etc/passwd");
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file->is_http());
}

TEST(ParsedURLTest, RedactedHidesThePassword) {
  auto u = ParsedURL::Parse("http://user:secret@h.test/p");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Redacted(), "http://user:***@h.test/p");
  EXPECT_EQ(ParsedURL::Parse("http://h.test/p")->Redacted(), "http://h.test/p");
}

}  // namespace
}  // namespace kelvor::http
