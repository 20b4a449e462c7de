/*
 * Checks three header helpers. Header names are canonicalised to capitalised words, and anything
 * that is not a token is left unchanged. IsDomainOrSubdomain decides whether credentials may
 * follow a request to another host. WithoutCredentialHeaders removes the credential headers and
 * keeps the rest in their order.
 */
#include "http/headers.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvor::http {
namespace {

TEST(HeadersTest, CanonicalKeys) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-CUSTOM-thing"), "X-Custom-Thing");
  EXPECT_EQ(CanonicalHeaderKey("www-authenticate"), "Www-Authenticate");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");  // not a token: unchanged
}

TEST(HeadersTest, CredentialsStayWithTheHostAndItsSubdomains) {
  EXPECT_TRUE(IsDomainOrSubdomain("a.test", "a.test"));
  EXPECT_TRUE(IsDomainOrSubdomain("api.a.test", "a.test"));
  // Matching goes by whole labels: "evila.test" ends with the same text but not at a dot, and a
  // parent domain is no subdomain of its child.
  EXPECT_FALSE(IsDomainOrSubdomain("evila.test", "a.test"));
  EXPECT_FALSE(IsDomainOrSubdomain("a.test", "api.a.test"));
  EXPECT_FALSE(IsDomainOrSubdomain("::1%.a.test", "a.test"));
  HeaderList h = {{"User-Agent", "u"}, {"Authorization", "x"},    {"Cookie", "c"},
                  {"Cookie2", "c"},    {"Www-Authenticate", "w"}, {"X-Keep", "k"}};
  HeaderList want = {{"User-Agent", "u"}, {"X-Keep", "k"}};
  EXPECT_EQ(WithoutCredentialHeaders(h), want);
}

}  // namespace
}  // namespace kelvor::http
