// Every record a gateway sends or is sent, and the times inside them. The
// input's first byte picks what the rest is: 'a', 'b', ... one of the
// gateway records (any JSON), bound and checked for a clean round trip; '0'
// a time text for Timestamp.
//
// Times are judged against a second reading of RFC 3339 written here from
// the RFC's grammar (section 5.6, upper-case T and Z, no leap second, the
// instant by timegm): every strict RFC 3339 text must be read, at the
// instant and offset it names. Whatever is read (Go reads more) must write
// out as strict RFC 3339 again when its year has four digits, and read back
// to the same instant.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "protocol/protocol.h"
#include "protocol/timestamp.h"
#include "record_round_trip.h"

namespace {

namespace protocol = kelvor::protocol;
using kelvor::fuzz::Show;

constexpr std::string_view kTag = "gateway-records";
constexpr std::string_view kTimeTag = "timestamp";

template <class T>
void roundTrip(std::string_view text) {
  kelvor::fuzz::RecordRoundTrip<T>(text, kTag);
}

using RoundTrip = void (*)(std::string_view);

constexpr RoundTrip kRecords[] = {
    roundTrip<protocol::MCPInfoResponse>,
    roundTrip<protocol::DeviceStartRequest>,
    roundTrip<protocol::DeviceStartResponse>,
    roundTrip<protocol::DevicePollRequest>,
    roundTrip<protocol::DeviceTokenResponse>,
    roundTrip<protocol::DeviceRegisterRequest>,
    roundTrip<protocol::DeviceInfo>,
    roundTrip<protocol::DeviceStatusUpdate>,
    roundTrip<protocol::ClientPolicy>,
    roundTrip<protocol::DevicePolicyEnvelope>,
    roundTrip<protocol::DevicePolicyAckRequest>,
    roundTrip<protocol::RemoteCall>,
    roundTrip<protocol::DoorbellPayload>,
    roundTrip<protocol::PendingCallsResponse>,
    roundTrip<protocol::ClaimCallRequest>,
    roundTrip<protocol::ClaimCallResponse>,
    roundTrip<protocol::CompleteCallRequest>,
    roundTrip<protocol::WSFrame>,
    roundTrip<protocol::CancelCallPayload>,
    roundTrip<protocol::CallResultPayload>,
    roundTrip<protocol::CallResultAckPayload>,
    roundTrip<protocol::DeviceRevokeRequest>,
    roundTrip<protocol::DeviceRevokeResponse>,
    roundTrip<protocol::DeviceKeyPair>,
};

// A time read the RFC's way.
struct Strict {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;
  int32_t offset = 0;
};

bool Digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// date-time = full-date "T" full-time (RFC 3339 5.6), with the ranges of
// 5.7 and no leap second.
std::optional<Strict> ReadStrict(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &month) || s[7] != '-' ||
      !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return std::nullopt;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  const int days = month == 2 && leap ? 29 : kDays[month - 1];
  if (day < 1 || day > days || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  Strict t;
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    size_t digits = 0;
    int64_t scale = 100000000;
    for (at++; at < s.size() && s[at] >= '0' && s[at] <= '9'; at++, digits++) {
      if (scale > 0) t.nanos += static_cast<int32_t>((s[at] - '0') * scale);
      scale /= 10;
    }
    if (digits == 0) return std::nullopt;
  }
  if (at < s.size() && s[at] == 'Z') {
    at++;
  } else {
    int oh, om;
    if (at + 6 != s.size() || (s[at] != '+' && s[at] != '-') || !Digits(s, at + 1, 2, &oh) || s[at + 3] != ':' ||
        !Digits(s, at + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    t.offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
    at += 6;
  }
  if (at != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  t.unix_seconds = static_cast<int64_t>(timegm(&tm)) - t.offset;
  return t;
}

void checkTime(std::string_view text) {
  auto parsed = protocol::Timestamp::Parse(text);
  if (std::optional<Strict> strict = ReadStrict(text)) {
    FUZZ_CHECK(parsed.ok(), kTimeTag, "strict RFC 3339 refused (" + parsed.error().text() + "): " + Show(text));
    FUZZ_CHECK(parsed->UnixSeconds() == strict->unix_seconds && parsed->Nanos() == strict->nanos &&
                   parsed->OffsetSeconds() == strict->offset,
               kTimeTag, "strict RFC 3339 read at another instant: " + Show(text) + " -> " + parsed->Format());
  }
  if (!parsed.ok()) {
    FUZZ_CHECK(parsed.error().text().starts_with("parsing time \""), kTimeTag,
               "a refusal without Go's text: " + parsed.error().text());
    return;
  }
  const std::string written = parsed->Format();
  if (written.empty() || written[0] == '-' || written.find('-') != 4) return;  // a year outside 0000..9999
  std::optional<Strict> again = ReadStrict(written);
  FUZZ_CHECK(again.has_value(), kTimeTag, "written as something else than RFC 3339: " + Show(text) + " -> " + written);
  FUZZ_CHECK(again->unix_seconds == parsed->UnixSeconds() && again->nanos == parsed->Nanos(), kTimeTag,
             "written at another instant: " + Show(text) + " -> " + written);
  auto back = protocol::Timestamp::Parse(written);
  FUZZ_CHECK(back.ok() && back->Format() == written, kTimeTag, "written text does not read back: " + written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = kelvor::fuzz::AsText(data + 1, size - 1);
  if (data[0] == '0') {
    checkTime(rest);
    return 0;
  }
  const size_t pick = static_cast<uint8_t>(data[0] - 'a') % std::size(kRecords);
  kRecords[pick](rest);
  return 0;
}
