// Terminal output cleaning on any bytes, the input's first byte choosing
// whether escape sequences are stripped too (odd: yes). What comes out has
// no CR left other than in CRLF; text with no lone CR comes back as it was;
// cleaning without stripping keeps the number of lines and changes nothing
// when run again.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "localtools/exec/output_clean.h"

namespace {

using kelvor::fuzz::Show;
using kelvor::localtools::exec::cleanTerminalStream;

constexpr std::string_view kTag = "output-clean";

bool hasLoneCR(std::string_view s) {
  for (size_t at = s.find('\r'); at != std::string_view::npos; at = s.find('\r', at + 1)) {
    if (at + 1 >= s.size() || s[at + 1] != '\n') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool strip = (data[0] & 1) != 0;
  const std::string_view text = kelvor::fuzz::AsText(data + 1, size - 1);
  const std::string out = cleanTerminalStream(text, strip);
  FUZZ_CHECK(!hasLoneCR(out), kTag, "a lone CR is left: " + Show(out));
  if (strip) return 0;
  if (!hasLoneCR(text)) FUZZ_CHECK(out == text, kTag, "text without redraws changed: " + Show(out));
  FUZZ_CHECK(std::count(out.begin(), out.end(), '\n') == std::count(text.begin(), text.end(), '\n'), kTag,
             "the number of lines changed: " + Show(out));
  FUZZ_CHECK(cleanTerminalStream(out, false) == out, kTag, "cleaning again changes " + Show(out));
  return 0;
}
