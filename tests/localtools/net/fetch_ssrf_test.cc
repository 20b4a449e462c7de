// The network block of FetchURL. Every test here names addresses off the
// loopback network, so each runs in a network namespace of its own with only
// lo up: a broken block could not reach anything. Names are answered by a
// fake resolver; a dial map sends chosen vetted public addresses to loopback
// servers and records every dial that passed the vetting.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "fetch_fixtures.h"
#include "http/http_server.h"
#include "http/netns.h"
#include "localtools/net/fetch.h"
#include "localtools/net/fetch_env.h"
#include "localtools/net/transfer.h"

namespace kelvor::localtools::net {
namespace {

using http::testing::HttpRequest;
using http::testing::HttpServer;
using testing::DialMap;
using testing::FakeResolver;
using testing::TempConfig;

const std::string kBlocked = "[ERR_SSRF_BLOCKED] blocked metadata, private, or loopback IP address ";

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Turns a result into one comparable string: an error becomes "error: " plus its text, a result
// without exactly one content block becomes its block count, and otherwise it is the single
// block's text.
std::string TextOf(const base::Result<mcp::CallToolResult>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  if (r->Content.size() != 1) return "blocks: " + std::to_string(r->Content.size());
  return r->Content[0].Text;
}

// Each call builds its own temporary configuration, so the private-network flag never carries from
// one case to the next. The environment is shared, so the resolver's call counts and the dial
// map's record do carry.
base::Result<mcp::CallToolResult> Fetch(const std::string& url, bool block_private, const FetchEnv& env) {
  auto cfg = block_private ? TempConfig::Blocking() : std::make_unique<TempConfig>();
  return FetchURLWithEnv(base::Context::Background(), cfg->manager(), FetchURLOptions{url}, env);
}

TEST(FetchBlockTest, TableOfTargets) {
  KELVOR_TEST_IN_OWN_NETNS();
  // Every request gets 200 "ok", which is why the "ok" cases below expect "Bytes: 2".
  HttpServer srv(
      [](const HttpRequest&, HttpServer::Conn& c) { c.Write(HttpServer::Response(200, "text/plain", "ok")); });
  FakeResolver resolver;
  resolver.Add("meta.test", {"169.254.169.254"});
  // localhost gets two loopback answers; with the flag set, its error names 127.0.0.1.
  resolver.Add("localhost", {"127.0.0.1", "::1"});
  resolver.Add("mixed.test", {"203.0.113.10", "192.168.1.20"});
  resolver.Add("public.test", {"203.0.113.10"});
  // An empty answer is its own error ("no IP addresses resolved"), distinct from a failed lookup
  // such as unknown.test.
  resolver.Add("empty.test", {});
  DialMap dials;
  dials.Map("203.0.113.10", srv.port());
  dials.Map("10.0.0.5", srv.port());
  FetchEnv env = testing::TestEnv(resolver, dials);

  struct Case {
    std::string url;
    bool block_private;
    std::string want;  // "ok", or the exact error text
  };
  // "PORT" is replaced by the server's port before each fetch. Targets without it are expected to
  // be refused before any dial, so their port never matters.
  const std::vector<Case> cases = {
      // Cloud metadata, whatever the flag.
      {"http://169.254.169.254/latest/meta-data/", false, kBlocked + "(169.254.169.254)"},
      {"http://metadata.google.internal/computeMetadata/v1/", false,
       "blocked cloud metadata hostname \"metadata.google.internal\""},
      {"http://METADATA.Google.Internal./", false, "blocked cloud metadata hostname \"METADATA.Google.Internal.\""},
      {"http://x.metadata.google.internal/", false, "blocked cloud metadata hostname \"x.metadata.google.internal\""},
      {"http://metadata/", false, "blocked cloud metadata hostname \"metadata\""},
      {"http://Instance-Data./", false, "blocked cloud metadata hostname \"Instance-Data.\""},
      {"http://metadata.goog/", false, "blocked cloud metadata hostname \"metadata.goog\""},
      {"http://[fd00:ec2::254]/", false, kBlocked + "(fd00:ec2::254)"},
      {"http://[::ffff:169.254.169.254]/", false, kBlocked + "(169.254.169.254)"},
      {"http://[::ffff:a9fe:a9fe]/", false, kBlocked + "(169.254.169.254)"},
      {"http://2852039166/", false, kBlocked + "(169.254.169.254)"},
      {"http://0251.0376.0251.0376/", false, kBlocked + "(169.254.169.254)"},
      {"http://0xa9.0xfe.0xa9.0xfe/", false, kBlocked + "(169.254.169.254)"},
      {"http://meta.test/", false, kBlocked + "(169.254.169.254) for \"meta.test\""},
      {"http://100.64.0.1/", false, kBlocked + "(100.64.0.1)"},
      {"http://0.0.0.0:PORT/", false, kBlocked + "(0.0.0.0)"},
      {"http://[::]:PORT/", false, kBlocked + "(::)"},
      {"http://[fe80::1%25lo]:PORT/", false, kBlocked + "(fe80::1)"},
      {"http://224.0.0.251/", false, kBlocked + "(224.0.0.251)"},
      // Private and loopback: refused only with the flag.
      {"http://10.0.0.5:PORT/", true, kBlocked + "(10.0.0.5)"},
      {"http://10.0.0.5:PORT/", false, "ok"},
      {"http://172.16.5.5/", true, kBlocked + "(172.16.5.5)"},
      {"http://192.168.0.1/", true, kBlocked + "(192.168.0.1)"},
      {"http://[fc00::1]/", true, kBlocked + "(fc00::1)"},
      {"http://127.0.0.1:PORT/", true, kBlocked + "(127.0.0.1)"},
      {"http://127.0.0.1:PORT/", false, "ok"},
      {"http://0177.0.0.1:PORT/", true, kBlocked + "(127.0.0.1)"},
      {"http://0177.0.0.1:PORT/", false, "ok"},
      {"http://[::ffff:127.0.0.1]:PORT/", true, kBlocked + "(127.0.0.1)"},
      {"http://[::1]:PORT/", true, kBlocked + "(::1)"},
      {"http://localhost:PORT/", true, kBlocked + "(127.0.0.1) for \"localhost\""},
      {"http://localhost:PORT/", false, "ok"},
      // One blocked address of a name suffices.
      {"http://mixed.test:PORT/", true, kBlocked + "(192.168.1.20) for \"mixed.test\""},
      {"http://mixed.test:PORT/", false, "ok"},
      // Public targets pass with the flag.
      {"http://public.test:PORT/", true, "ok"},
      {"http://203.0.113.10:PORT/", true, "ok"},
      // Names that give nothing.
      {"http://unknown.test/", false, "resolve hostname \"unknown.test\": lookup unknown.test: no such host"},
      {"http://empty.test/", false, "no IP addresses resolved for \"empty.test\""},
  };
  // The case list is run in order, all cases against the same resolver, dial map and server.
  for (const auto& c : cases) {
    std::string url = Replace(c.url, "PORT", std::to_string(srv.port()));
    size_t dials_before = dials.Dials().size();
    int conns_before = srv.connections();
    std::string got = TextOf(Fetch(url, c.block_private, env));
    std::string where = url + (c.block_private ? " (flag set)" : " (flag clear)");
    // The header's URL differs per case, so only the start and the fixed tail are compared.
    if (c.want == "ok") {
      EXPECT_TRUE(got.starts_with("[URL: ") && got.ends_with("| HTTP 200 | Content-Type: text/plain | Bytes: 2]\nok"))
          << where << ": " << got;
    } else {
      EXPECT_EQ(got, "error: " + c.want) << where;
      // A refusal must come before the dial hook: neither the dial record nor the server's
      // connection count may grow.
      EXPECT_EQ(dials.Dials().size(), dials_before) << where << " dialled " << dials.Dials().back();
      EXPECT_EQ(srv.connections(), conns_before) << where;
    }
  }
}

TEST(FetchBlockTest, RebindingNameIsDialledOnlyAtItsVettedAddress) {
  KELVOR_TEST_IN_OWN_NETNS();
  // Answers "/again" with a relative redirect to "/final" and everything else with "public".
  HttpServer vetted([](const HttpRequest& req, HttpServer::Conn& c) {
    if (req.target == "/again") {
      c.Write(HttpServer::Response(302, "", "", "Location: /final\r\n"));
      return;
    }
    c.Write(HttpServer::Response(200, "text/plain", "public"));
  });
  HttpServer loopback(
      [](const HttpRequest&, HttpServer::Conn& c) { c.Write(HttpServer::Response(200, "text/plain", "secret")); });
  FakeResolver resolver;
  // The first answer is public; every later one is loopback.
  resolver.AddSequence("rebind.test", {{"203.0.113.20"}, {"127.0.0.1"}});
  DialMap dials;
  dials.Map("203.0.113.20", vetted.port());
  FetchEnv env = testing::TestEnv(resolver, dials);
  std::string port = std::to_string(loopback.port());

  std::string got = TextOf(Fetch("http://rebind.test:" + port + "/", true, env));
  EXPECT_TRUE(got.ends_with("\npublic")) << got;
  // A second lookup here would have returned loopback, so a count of 1 shows the transfer reused
  // the vetted answer.
  EXPECT_EQ(resolver.Calls("rebind.test"), 1) << "the transfer must not look the name up again";
  EXPECT_EQ(dials.Dials(), std::vector<std::string>{"203.0.113.20:" + port});
  EXPECT_EQ(loopback.connections(), 0);

  // A redirect to the same name is vetted afresh, and by then it is loopback.
  resolver.AddSequence("rebind2.test", {{"203.0.113.20"}, {"127.0.0.1"}});
  // "/final" resolves back to rebind2.test, whose second lookup is loopback. The error quotes the
  // Location exactly as the server sent it.
  EXPECT_EQ(TextOf(Fetch("http://rebind2.test:" + port + "/again", true, env)),
            "error: fetch URL failed: Get \"/final\": blocked unsafe redirect: " + kBlocked +
                "(127.0.0.1) for \"rebind2.test\"");
  // There is one lookup for the first request and one for the redirect.
  EXPECT_EQ(resolver.Calls("rebind2.test"), 2);
  EXPECT_EQ(loopback.connections(), 0);
}

TEST(FetchBlockTest, RedirectsAreVettedAgain) {
  KELVOR_TEST_IN_OWN_NETNS();
  HttpServer inner(
      [](const HttpRequest&, HttpServer::Conn& c) { c.Write(HttpServer::Response(200, "text/plain", "inner")); });
  std::string inner_port = std::to_string(inner.port());
  // Declared before `outer`, so the map outlives the server handler that reads it by reference. A
  // path not in the map is redirected to "/".
  const std::map<std::string, std::string> locations = {
      {"/to-loopback", "http://127.0.0.1:" + inner_port + "/secret"},
      {"/to-loopback-name", "http://localhost:" + inner_port + "/secret"},
      {"/to-metadata", "http://169.254.169.254/latest/"},
      {"/to-metadata-name", "http://Metadata.Google.Internal./"},
      {"/to-numeric-metadata", "http://2852039166/"},
      {"/to-ftp", "ftp://example.com/x"},
      {"/to-file", "file:///etc/passwd"},
      {"/to-empty-host", "http:///x"},
  };
  HttpServer outer([&](const HttpRequest& req, HttpServer::Conn& c) {
    auto it = locations.find(req.target);
    c.Write(HttpServer::Response(302, "text/plain", "moved",
                                 "Location: " + (it == locations.end() ? "/" : it->second) + "\r\n"));
  });
  FakeResolver resolver;
  resolver.Add("localhost", {"127.0.0.1"});
  DialMap dials;
  // Only the outer server's public address is mapped, so the first hop passes vetting and each
  // refusal comes from vetting the Location.
  dials.Map("203.0.113.30", outer.port());
  FetchEnv env = testing::TestEnv(resolver, dials);

  struct Case {
    std::string path;
    bool block_private;
    std::string cause;  // after "blocked unsafe redirect: "
  };
  // The file URL has an empty host and fails on that. The ftp URL has a host and fails on its
  // scheme instead.
  const std::vector<Case> cases = {
      {"/to-loopback", true, kBlocked + "(127.0.0.1)"},
      {"/to-loopback-name", true, kBlocked + "(127.0.0.1) for \"localhost\""},
      {"/to-metadata", false, kBlocked + "(169.254.169.254)"},
      {"/to-metadata-name", false, "blocked cloud metadata hostname \"Metadata.Google.Internal.\""},
      {"/to-numeric-metadata", false, kBlocked + "(169.254.169.254)"},
      {"/to-ftp", false, "disallowed URL scheme \"ftp\" (only http and https are permitted)"},
      {"/to-file", false, "URL missing host"},
      {"/to-empty-host", false, "URL missing host"},
  };
  for (const auto& c : cases) {
    std::string got = TextOf(Fetch("http://203.0.113.30" + c.path, c.block_private, env));
    EXPECT_EQ(got, "error: fetch URL failed: Get \"" + locations.at(c.path) + "\": blocked unsafe redirect: " + c.cause)
        << c.path;
  }
  // The inner server is the only target that is reachable, so zero connections shows that no
  // blocked redirect was followed.
  EXPECT_EQ(inner.connections(), 0);
  // Without the flag the loopback redirect is followed.
  EXPECT_TRUE(TextOf(Fetch("http://203.0.113.30/to-loopback", false, env)).ends_with("\ninner"));
}

// Calls SendHop directly with a hand-made vetted set, with no FetchURL vetting in front, so every
// refusal here comes from the dial step itself.
TEST(FetchBlockTest, DialCheckRefusesWhatVettingMissed) {
  KELVOR_TEST_IN_OWN_NETNS();
  HttpServer srv(
      [](const HttpRequest&, HttpServer::Conn& c) { c.Write(HttpServer::Response(200, "text/plain", "ok")); });
  std::string port = std::to_string(srv.port());
  auto hop = [&](const std::string& url, std::vector<std::string> vetted, bool block_private) {
    HopRequest req;
    req.url = *http::ParsedURL::Parse(url);
    for (const auto& a : vetted) req.target_addrs.push_back(testing::IP(a));
    req.headers = {{"User-Agent", "t"}};
    req.block_private = block_private;
    req.text_cap = req.image_cap = 1000;
    return SendHop(base::Context::Background(), req);
  };
  // An address the block list refuses, even if the caller vetted it.
  auto refused = hop("http://127.0.0.1:" + port + "/", {"127.0.0.1"}, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kBlocked + "(127.0.0.1)");
  // An address outside the vetted set.
  auto unvetted = hop("http://127.0.0.1:" + port + "/", {"203.0.113.40"}, false);
  ASSERT_FALSE(unvetted.ok());
  EXPECT_EQ(unvetted.error().text(), "refusing to dial unvetted address 127.0.0.1:" + port);
  EXPECT_EQ(srv.connections(), 0);
  // A name is pinned to its vetted addresses: no lookup of its own.
  auto pinned = hop("http://Pinned.Name.Test.:" + port + "/", {"127.0.0.1"}, false);
  ASSERT_TRUE(pinned.ok()) << pinned.error().text();
  EXPECT_EQ(pinned->status, 200);
  EXPECT_EQ(pinned->body, "ok");
}

TEST(FetchBlockTest, ProxyFromTheEnvironmentIsVettedAsADialledAddress) {
  KELVOR_TEST_IN_OWN_NETNS();
  // The proxy echoes the request target, so a reply shows which URL was proxied.
  HttpServer proxy([](const HttpRequest& req, HttpServer::Conn& c) {
    c.Write(HttpServer::Response(200, "text/plain", "via proxy " + req.target));
  });
  HttpServer direct(
      [](const HttpRequest&, HttpServer::Conn& c) { c.Write(HttpServer::Response(200, "text/plain", "direct")); });
  FakeResolver resolver;
  DialMap dials;
  dials.Map("203.0.113.99", direct.port());
  // Builds the proxy settings from the given map instead of the process environment; a variable
  // the map lacks reads as an empty string.
  auto env_with = [&](std::map<std::string, std::string> vars) {
    FetchEnv env = testing::TestEnv(resolver, dials);
    env.proxy = http::ProxyConfig::FromEnvironment([vars](const char* name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    });
    return env;
  };
  FetchEnv env = env_with({{"HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}, {"NO_PROXY", "203.0.113.99"}});
  std::string direct_port = std::to_string(direct.port());

  EXPECT_TRUE(TextOf(Fetch("http://203.0.113.50/x", false, env)).ends_with("\nvia proxy http://203.0.113.50/x"));
  EXPECT_EQ(dials.Dials().back(), "127.0.0.1:" + std::to_string(proxy.port()));
  // This address matches NO_PROXY, so it is fetched directly through its dial-map entry.
  EXPECT_TRUE(TextOf(Fetch("http://203.0.113.99:" + direct_port + "/", false, env)).ends_with("\ndirect"));
  EXPECT_TRUE(TextOf(Fetch("http://127.0.0.1:" + direct_port + "/", false, env)).ends_with("\ndirect"))
      << "loopback targets are never proxied";

  // With the flag set, the proxy's own loopback address is refused at "proxyconnect", and the
  // proxy sees no new connection.
  int before = proxy.connections();
  EXPECT_EQ(TextOf(Fetch("http://203.0.113.50/x", true, env)),
            "error: fetch URL failed: Get \"http://203.0.113.50/x\": proxyconnect tcp: " + kBlocked + "(127.0.0.1)");
  EXPECT_EQ(proxy.connections(), before);
  // A proxy named by a cloud metadata hostname is refused by name even with the flag clear.
  EXPECT_EQ(
      TextOf(Fetch("http://203.0.113.50/x", false, env_with({{"HTTP_PROXY", "http://metadata.google.internal:80"}}))),
      "error: fetch URL failed: Get \"http://203.0.113.50/x\": proxyconnect tcp: blocked cloud metadata "
      "hostname \"metadata.google.internal\"");
}

}  // namespace
}  // namespace kelvor::localtools::net
