// The gateway origin check and the version comparison, fed what a user, a
// saved file or a gateway's release manifest may hold. Input parts: an
// address, a host, three versions, a commit.
//
// An accepted address is a bare origin ("http" or "https", "://", an
// authority without path, query, fragment or user information) that is
// accepted again as itself, and plain HTTP only to a local host. The host
// part, when it is an IP literal that inet_pton reads, is local exactly
// when it lies in the ranges listed in origin.h (computed here from the
// address bytes). Versions compare as a total order: reflexive,
// antisymmetric, transitive; a build is never newer than itself.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "fuzz_util.h"
#include "protocol/version.h"
#include "remoteagent/device/origin.h"

namespace {

namespace ra = kelvor::remoteagent::device;
namespace protocol = kelvor::protocol;
using kelvor::fuzz::Show;

constexpr std::string_view kOriginTag = "origin";
constexpr std::string_view kVersionTag = "version";

// The host of an authority: brackets and port removed.
std::string HostOf(std::string_view authority) {
  if (authority.starts_with("[")) return std::string(authority.substr(1, authority.find(']') - 1));
  return std::string(authority.substr(0, authority.rfind(':')));
}

bool InPrefix(const uint8_t* addr, const uint8_t* prefix, int bits) {
  for (int i = 0; i < bits; i++) {
    const int byte = i / 8, bit = 7 - i % 8;
    if (((addr[byte] >> bit) & 1) != ((prefix[byte] >> bit) & 1)) return false;
  }
  return true;
}

void checkOrigin(std::string_view address) {
  auto origin = ra::ValidateServerOrigin(address);
  if (!origin.ok()) {
    const std::string& e = origin.error().text();
    FUZZ_CHECK(
        e == "empty server URL" || e.starts_with("invalid server URL \"") || e.starts_with("unsafe server URL \""),
        kOriginTag, "an unlisted refusal: " + e);
    return;
  }
  const std::string& o = *origin;
  const bool https = o.starts_with("https://");
  FUZZ_CHECK(https || o.starts_with("http://"), kOriginTag, "not an http(s) origin: " + Show(o));
  const std::string_view authority = std::string_view(o).substr(https ? 8 : 7);
  FUZZ_CHECK(!authority.empty() && authority.find_first_of("/?#@ \t\r\n") == std::string_view::npos, kOriginTag,
             "an origin with more than an authority: " + Show(o) + " from " + Show(address));
  auto again = ra::ValidateServerOrigin(o);
  FUZZ_CHECK(again.ok() && *again == o, kOriginTag, "an origin is not accepted as itself: " + Show(o));
  if (!https) {
    FUZZ_CHECK(ra::isLocalHost(HostOf(authority)), kOriginTag, "plain HTTP to a host that is not local: " + Show(o));
  }
}

void checkHost(std::string_view host_text) {
  const std::string host(host_text);
  if (host.find('\0') != std::string::npos) return;  // inet_pton would read only up to it
  uint8_t addr[16] = {};
  bool literal = false;
  uint8_t v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) {
    addr[10] = addr[11] = 0xff;  // as an IPv4-mapped address
    std::memcpy(addr + 12, v4, 4);
    literal = true;
  } else if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(addr, kMapped, 12) == 0) return;  // a mapped IPv4 written as IPv6: not judged here
    literal = true;
  }
  const std::string lower = kelvor::base::LowerASCII(host);
  if (lower == "localhost" || lower == "mcp.localhost" || lower == "0.0.0.0") {
    FUZZ_CHECK(ra::isLocalHost(host), kOriginTag, "a local name refused: " + Show(host));
    return;
  }
  if (!literal) return;
  struct Range {
    uint8_t prefix[16];
    int bits;
  };
  static const Range kLocal[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127}, 96 + 8},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10}, 96 + 8},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 172, 16}, 96 + 12},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168}, 96 + 16},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 100, 64}, 96 + 10},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
      {{0xfc}, 7},
  };
  bool want = false;
  for (const Range& r : kLocal) want = want || InPrefix(addr, r.prefix, r.bits);
  FUZZ_CHECK(ra::isLocalHost(host) == want, kOriginTag,
             std::string(want ? "a local address refused: " : "a remote address taken as local: ") + Show(host));
}

void checkVersions(std::string_view a, std::string_view b, std::string_view c, std::string_view commit) {
  const int ab = protocol::CompareSemver(a, b), ba = protocol::CompareSemver(b, a);
  FUZZ_CHECK(ab >= -1 && ab <= 1, kVersionTag, "a comparison outside -1..1");
  FUZZ_CHECK(protocol::CompareSemver(a, a) == 0, kVersionTag, "a version differs from itself: " + Show(a));
  FUZZ_CHECK(ab == -ba, kVersionTag, "comparison not antisymmetric: " + Show(a) + " " + Show(b));
  const int bc = protocol::CompareSemver(b, c), ac = protocol::CompareSemver(a, c);
  if (ab <= 0 && bc <= 0) {
    FUZZ_CHECK(ac <= 0, kVersionTag, "comparison not transitive: " + Show(a) + " " + Show(b) + " " + Show(c));
  }
  for (bool unknown : {false, true}) {
    FUZZ_CHECK(!protocol::IsRemoteBuildNewer(a, commit, a, commit, unknown), kVersionTag,
               "a build newer than itself: " + Show(a) + "+" + Show(commit));
  }
  const std::string shown = protocol::FormatVersionWithCommit(a, commit);
  FUZZ_CHECK(shown.find('\n') == std::string::npos || a.find('\n') != std::string_view::npos ||
                 commit.find('\n') != std::string_view::npos,
             kVersionTag, "a line break made up in the version text: " + Show(shown));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = kelvor::fuzz::SplitParts(kelvor::fuzz::AsText(data, size), 6);
  checkOrigin(parts[0]);
  checkHost(parts[1]);
  checkVersions(parts[2], parts[3], parts[4], parts[5]);
  return 0;
}
