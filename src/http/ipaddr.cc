/*
 * Keeps every address as 16 bytes, with IPv4 in the IPv4-mapped form (::ffff:a.b.c.d), so that
 * IPv4 and IPv6 share the same comparison, prefix and sockaddr code. Text is parsed with inet_pton
 * and printed in the short form, with the longest run of zero groups compressed. An invalid
 * address prints as "<nil>".
 */
#include "http/ipaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

namespace kelvor::http {

namespace {

// Ten zero bytes followed by 0xff 0xff: the mapped prefix that Is4 tests for.
constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr ip;
  std::memcpy(ip.bytes_.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size());
  ip.bytes_[12] = a;
  ip.bytes_[13] = b;
  ip.bytes_[14] = c;
  ip.bytes_[15] = d;
  ip.valid_ = true;
  return ip;
}

IPAddr IPAddr::FromBytes16(const std::array<uint8_t, 16>& bytes) {
  IPAddr ip;
  ip.bytes_ = bytes;
  ip.valid_ = true;
  return ip;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  // inet_pton needs a terminated string and must not see a longer input cut short.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // s_addr is in network byte order, so b[0] is the first octet.
    const auto* b = reinterpret_cast<const uint8_t*>(&v4.s_addr);
    return V4(b[0], b[1], b[2], b[3]);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), v6.s6_addr, 16);
    return FromBytes16(bytes);
  }
  return std::nullopt;
}

bool IPAddr::Is4() const {
  return valid_ && std::memcmp(bytes_.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size()) == 0;
}

// Returns the last four bytes without checking Is4.
std::array<uint8_t, 4> IPAddr::V4Bytes() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

bool IPAddr::InPrefix(const IPAddr& prefix, int bits) const {
  if (!valid_ || !prefix.valid_) return false;
  int full = bits / 8;
  if (std::memcmp(bytes_.data(), prefix.bytes_.data(), full) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (bytes_[full] & mask) == (prefix.bytes_[full] & mask);
}

std::string IPAddr::String() const {
  if (!valid_) return "<nil>";
  if (Is4()) return fmt::format("{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  uint16_t groups[8];
  for (int i = 0; i < 8; i++) groups[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  // The longest run of zero groups, the first one on a tie; a single zero
  // group is not compressed.
  int best = -1, best_len = 0;
  // For 2001:db8:0:0:1:0:0:1 there are two zero runs of length 2, at groups 2 and 5; the first is
  // kept, which prints "2001:db8::1:0:0:1".
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) j++;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run; the next group needs no separator because out now ends in ':'.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::optional<Endpoint> Endpoint::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  // The length is checked before copying, and memcpy avoids relying on the caller's alignment; any
  // other family, or a shorter length, gives nullopt.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    const auto* b = reinterpret_cast<const uint8_t*>(&in.sin_addr.s_addr);
    // An AF_INET6 sockaddr holding a mapped address still becomes an Is4 address.
    return Endpoint{IPAddr::V4(b[0], b[1], b[2], b[3]), ntohs(in.sin_port)};
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, 16);
    return Endpoint{IPAddr::FromBytes16(bytes), ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

socklen_t Endpoint::ToSockaddr(sockaddr_storage* out) const {
  std::memset(out, 0, sizeof *out);
  // Each Is4 address is written as AF_INET, including one that came from a mapped AF_INET6
  // sockaddr. The returned length is the size of the family's struct.
  if (addr.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr.s_addr, addr.bytes().data() + 12, 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  std::memcpy(in6->sin6_addr.s6_addr, addr.bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

std::string Endpoint::String() const {
  // Brackets are added only around a valid IPv6 address; an invalid one prints "<nil>:port".
  if (addr.valid() && !addr.Is4()) return fmt::format("[{}]:{}", addr.String(), port);
  return fmt::format("{}:{}", addr.String(), port);
}

}  // namespace kelvor::http
