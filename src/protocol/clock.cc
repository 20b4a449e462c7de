/*
 * Tracks the gap between a gateway's Date headers and a local clock: each parsed header sets or
 * clears an atomic offset, and Now adds that offset to local time. A separate atomic flag marks an
 * excursion beyond the threshold. Its change from false to true fires the callback, once per
 * excursion.
 */
#include "protocol/clock.h"

#include <limits>
#include <utility>

#include "base/timeparse.h"

namespace kelvor::protocol {

namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNanos = std::numeric_limits<int64_t>::min();
constexpr int64_t kThresholdNanos = std::chrono::duration_cast<nanoseconds>(kClockSkewThreshold).count();

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMaxNanos : kMinNanos;
  return sum;
}

// parsed - local in nanoseconds, saturated at the range of int64.
int64_t SkewNanos(const HTTPDate& parsed, system_clock::time_point local) {
  auto local_ns = std::chrono::duration_cast<nanoseconds>(local.time_since_epoch()).count();
  int64_t local_s = local_ns / kNanosPerSecond;
  // Division truncates toward zero, so before the epoch the fraction is negative, and the
  // difference stays exact either way. Example: local 1.5 s and a header at 1 s give secs 0 and 0
  // - 500000000, a skew of -0.5 s.
  int64_t local_frac = local_ns % kNanosPerSecond;
  int64_t secs = parsed.unix_seconds - local_s;  // both far inside int64's range
  // Saturating on whole seconds first keeps the multiplication below within int64.
  if (secs > kMaxNanos / kNanosPerSecond - 1) return kMaxNanos;
  if (secs < kMinNanos / kNanosPerSecond + 1) return kMinNanos;
  return secs * kNanosPerSecond + (parsed.nanos - local_frac);
}

}  // namespace

ClockSkewTracker::ClockSkewTracker(SkewCallback on_skew, LocalClock local)
    : onSkew_(std::move(on_skew)), local_(local ? std::move(local) : LocalClock([] { return system_clock::now(); })) {}

void ClockSkewTracker::ObserveDateHeader(std::string_view value) {
  if (value.empty()) return;
  auto parsed = ParseHTTPDate(value);
  if (!parsed) return;
  int64_t skew = SkewNanos(*parsed, local_());
  // The bound is inclusive, so a skew of exactly 300 s counts as agreement; clearing the flag here
  // lets a later excursion call back again.
  if (skew <= kThresholdNanos && skew >= -kThresholdNanos) {
    offsetNanos_.store(0);
    corrected_.store(false);
    return;
  }
  offsetNanos_.store(skew);
  bool expected = false;
  // The offset follows every out-of-range header, but only the thread that flips the flag calls
  // back, with that header's skew.
  if (corrected_.compare_exchange_strong(expected, true) && onSkew_) onSkew_(nanoseconds(skew));
}

system_clock::time_point ClockSkewTracker::Now() const {
  auto local_ns = std::chrono::duration_cast<nanoseconds>(local_().time_since_epoch()).count();
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(nanoseconds(SaturatingAdd(local_ns, offsetNanos_.load()))));
}

nanoseconds ClockSkewTracker::Offset() const { return nanoseconds(offsetNanos_.load()); }

bool ClockSkewTracker::Corrected() const { return corrected_.load(); }

std::shared_ptr<ClockSkewTracker> NewClockSkewTracker(ClockSkewTracker::SkewCallback on_skew,
                                                      ClockSkewTracker::LocalClock local) {
  return std::make_shared<ClockSkewTracker>(std::move(on_skew), std::move(local));
}

std::optional<HTTPDate> ParseHTTPDate(std::string_view value) {
  for (std::string_view layout : {base::kLayoutHTTP, base::kLayoutRFC850, base::kLayoutANSIC}) {
    base::Result<base::ParsedTime> t = base::ParseTime(layout, value);
    if (t.ok()) return HTTPDate{t->unix_seconds, t->nanos};
  }
  return std::nullopt;
}

}  // namespace kelvor::protocol
