// IPAddr is an IP address as address rules see it: sixteen bytes,
// with IPv4 held in its IPv4-mapped form, so that a.b.c.d and ::ffff:a.b.c.d
// are one and the same address (vetted, compared and printed as IPv4).
// Endpoint adds a port. Plain values, safe to copy across threads.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvor::http {

class IPAddr {
 public:
  // No address (what a failed parse yields; the block list refuses it).
  IPAddr() = default;

  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr FromBytes16(const std::array<uint8_t, 16>& bytes);
  // Strict literal forms only: dotted decimal IPv4 without leading zeros, or
  // IPv6 text (an embedded IPv4 tail allowed, no zone). Anything else, such as
  // 2852039166 or 0177.0.0.1, is not a literal and is left to the resolver.
  static std::optional<IPAddr> Parse(std::string_view text);

  bool valid() const { return valid_; }
  // IPv4, or IPv6 in the IPv4-mapped range ::ffff:0:0/96.
  bool Is4() const;
  // The four IPv4 bytes; meaningful only when Is4().
  std::array<uint8_t, 4> V4Bytes() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  // Whether the address lies in `prefix`/`bits`, counted over the sixteen
  // bytes (an IPv4 /8 is bits 96 + 8 of its mapped form).
  bool InPrefix(const IPAddr& prefix, int bits) const;

  // Canonical text: dotted decimal for IPv4 (mapped included), RFC 5952 for
  // IPv6 (lower case, the longest run of two or more zero groups as "::").
  // "<nil>" for no address.
  std::string String() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  bool valid_ = false;
};

struct Endpoint {
  IPAddr addr;
  uint16_t port = 0;

  // A socket address (AF_INET or AF_INET6) as an endpoint; nullopt for other
  // families or a short length.
  static std::optional<Endpoint> FromSockaddr(const sockaddr* sa, socklen_t len);
  // Writes the socket address into `out`: AF_INET for IPv4, else AF_INET6.
  // Returns its length.
  socklen_t ToSockaddr(sockaddr_storage* out) const;
  // "1.2.3.4:80" or "[::1]:80".
  std::string String() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

}  // namespace kelvor::http
