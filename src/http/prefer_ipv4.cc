/*
 * Wraps one static Dialer in a DialFunc and runs the IPv4-first policy over it; the policy itself
 * sits in internal::DialPreferIPv4, which takes the dial function, timing and IPv6 preference as
 * arguments.
 */
#include "http/prefer_ipv4.h"

#include <cstdlib>

namespace kelvor::http {

namespace {

constexpr std::chrono::milliseconds kDialTimeout{12000};
constexpr std::chrono::seconds kKeepAlive{30};

}  // namespace

base::Result<Conn> DialContextPreferIPv4(const base::Context& ctx, std::string_view network, std::string_view address) {
  static const Dialer dialer{kDialTimeout, kKeepAlive, nullptr};
  DialFunc dial = [](const base::Context& c, std::string_view n, std::string_view a) { return dialer.Dial(c, n, a); };
  return internal::DialPreferIPv4(ctx, network, address, dial, internal::PreferIPv6FromEnv());
}

namespace internal {

base::Result<Conn> DialPreferIPv4(const base::Context& ctx, std::string_view network, std::string_view address,
                                  const DialFunc& dial, bool prefer_ipv6, PreferIPv4Timing timing) {
  if (network == "tcp" && !prefer_ipv6) {
    auto deadline = ctx.Deadline();
    // With a deadline 4 s away the IPv4 attempt runs under the caller's context and may use all 4
    // s; with one 20 s away it gets a 5 s sub-context, leaving time for the fallback.
    bool short_deadline = deadline && *deadline - base::Clock::now() <= timing.short_deadline;
    base::Result<Conn> v4 = base::Error::New("no attempt");
    if (short_deadline) {
      v4 = dial(ctx, "tcp4", address);
    } else {
      base::ScopedContext sub = base::Context::WithTimeout(ctx, timing.first_attempt);
      v4 = dial(sub, "tcp4", address);
    }
    // Once the caller's context has ended, the IPv4 result is returned as is, error included, with
    // no second dial.
    if (v4.ok() || ctx.Done()) return v4;
  }
  return dial(ctx, network, address);
}

bool PreferIPv6FromEnv() {
  const char* v = std::getenv("KELVOR_PREFER_IPV6");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace internal

}  // namespace kelvor::http
