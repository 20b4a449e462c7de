// The binary-content test: zero bytes and invalid UTF-8 within the sample.
#include "localtools/read/binary.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvor::localtools::read {
namespace {

std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s.size() > 40 ? s.substr(s.size() - 40) : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return (s.size() > 40 ? "..." : "") + out + " (" + std::to_string(s.size()) + " bytes)";
}

// `fill` 'a' bytes followed by `tail`.
std::string Padded(size_t fill, const std::string& tail) { return std::string(fill, 'a') + tail; }

TEST(IsLikelyBinaryTest, Table) {
  struct Case {
    std::string name;
    std::string data;
    bool want;
  };
  const std::string euro = "\xE2\x82\xAC";       // U+20AC, three bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"ascii", "hello\nworld\r\n\t", false},
      {"utf8 text", "gr\xC3\xBC\xC3\x9F " + euro + emoji, false},
      {"zero byte at start", std::string("\0abc", 4), true},
      {"zero byte at index 7999", Padded(7999, std::string(1, '\0')) + "tail", true},
      {"zero byte at index 8000", Padded(8000, std::string(1, '\0')) + "tail", false},
      {"invalid byte at index 7999", Padded(7999, "\xFF") + "tail", true},
      {"invalid byte at index 8000", Padded(8000, "\xFF"), false},
      // The sample ends inside a valid sequence: text.
      {"2-byte char cut at sample end", Padded(7999, "\xC3\xBC"), false},
      {"3-byte char cut after 1 byte", Padded(7999, euro), false},
      {"3-byte char cut after 2 bytes", Padded(7998, euro), false},
      {"4-byte char cut after 3 bytes", Padded(7997, emoji), false},
      {"4-byte char ending exactly at sample end", Padded(7996, emoji) + "x", false},
      // The same lengths, but the bytes cannot begin a valid sequence.
      {"bad continuation before sample end", Padded(7998, "\xE2\x41") + "xx", true},
      {"lone continuation byte at sample end", Padded(7999, "\x80"), true},
      {"overlong lead byte at sample end", Padded(7999, "\xC0\x80"), true},
      {"surrogate start at sample end", Padded(7998, "\xED\xA0\x80"), true},
      {"above U+10FFFF at sample end", Padded(7998, "\xF4\x90\x80\x80"), true},
      {"invalid lead F5 at sample end", Padded(7999, "\xF5"), true},
      // A short input's own end counts as the sample's end.
      {"short input cut inside a char", "abc\xE2\x82", false},
      {"short input with bad sequence", "abc\xE2\x28\xA1", true},
      {"latin-1 text", "caf\xE9 au lait", true},
      {"overlong slash",
       "a\xC0\xAF"
       "b",
       true},
      {"encoded surrogate",
       "a\xED\xA0\x80"
       "b",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLikelyBinary(c.data), c.want) << c.name << ": " << Printable(c.data);
  }
}

}  // namespace
}  // namespace kelvor::localtools::read
