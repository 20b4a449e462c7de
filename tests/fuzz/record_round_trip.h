// The round trip that every record target checks: any text bound into a
// record, whatever the binder made of it, must write out, decode without
// error and write out the same text again.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_util.h"

namespace kelvor::fuzz {

template <class T>
void RecordRoundTrip(std::string_view text, std::string_view tag) {
  T first;
  const base::Error err = base::json::Decode(text, first);
  FUZZ_CHECK(err.ok() || !err.text().empty(), tag, "a binding error without text");
  const std::string written = base::json::Encode(first);
  T second;
  const base::Error again = base::json::Decode(written, second);
  FUZZ_CHECK(again.ok(), tag, "a written record does not decode (" + again.text() + "): " + Show(written));
  const std::string rewritten = base::json::Encode(second);
  FUZZ_CHECK(rewritten == written, tag,
             "a record changes in a round trip: " + Show(written) + " -> " + Show(rewritten));
}

}  // namespace kelvor::fuzz
