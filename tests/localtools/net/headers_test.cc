/*
 * Tests that request headers built from caller-supplied pairs get canonical names, lose reserved
 * or empty ones and fall back to a default User-Agent, and that too many headers or CR/LF, NUL or
 * space characters are refused.
 */
#include "localtools/net/headers.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kelvor::localtools::net {
namespace {

using http::CheckHeaderList;
using http::FindHeader;
using http::HeaderList;

TEST(HeadersTest, BuildsOverTheDefaultUserAgent) {
  // Lowercase names come back canonicalised; Host (even padded with spaces), Content-Length,
  // Transfer-Encoding and the empty name are dropped without error, and the caller's User-Agent
  // replaces the default.
  auto h = BuildRequestHeaders({{"x-a", "1"},
                                {"user-agent", "mine"},
                                {" Host ", "evil"},
                                {"content-length", "5"},
                                {"Transfer-Encoding", "chunked"},
                                {"", "x"}});
  ASSERT_TRUE(h.ok()) << h.error().text();
  HeaderList want = {{"User-Agent", "mine"}, {"X-A", "1"}};
  EXPECT_EQ(*h, want);
  auto def = BuildRequestHeaders({});
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(*FindHeader(*def, "User-Agent"), "Kelvor-Agent-Harness/1.0");
}

TEST(HeadersTest, RefusesBadHeaders) {
  std::map<std::string, std::string> seventeen;
  // Seventeen custom headers is one over the limit; erasing one leaves exactly sixteen, which
  // passes.
  for (int i = 0; i < 17; i++) seventeen["X-H" + std::to_string(i)] = "v";
  EXPECT_EQ(BuildRequestHeaders(seventeen).error().text(), "too many custom headers (max 16)");
  seventeen.erase("X-H0");
  EXPECT_TRUE(BuildRequestHeaders(seventeen).ok());
  EXPECT_EQ(BuildRequestHeaders({{"X-A", "1\r\nX-Injected: 1"}}).error().text(), "invalid CR/LF character in header");
  EXPECT_EQ(BuildRequestHeaders({{"X-A\n", "1"}}).error().text(), "invalid CR/LF character in header");

  EXPECT_EQ(CheckHeaderList({{"bad name", "v"}}).text(), "invalid header field name \"bad name\"");
  // A NUL byte in a value is refused, while a tab and non-ASCII UTF-8 bytes are accepted.
  EXPECT_EQ(CheckHeaderList({{"X-A", std::string("a\0b", 3)}}).text(), "invalid header field value for \"X-A\"");
  EXPECT_TRUE(CheckHeaderList({{"X-A", "tab\tand utf-8 \xc3\xa9"}}).ok());
}

}  // namespace
}  // namespace kelvor::localtools::net
