#include "base/unicode_lower.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace kelvor::base {
namespace {

struct RuneCase {
  const char* what;
  char32_t in, want;
};

// A few of each script with case, each kind of table row (runs, every other
// code point, single ones), and what must stay as it is.
const std::vector<RuneCase> kRuneCases = {
    {"ASCII capital", 'Q', 'q'},
    {"ASCII small", 'q', 'q'},
    {"ASCII digit", '7', '7'},
    {"Latin-1 capital", 0x00C4, 0x00E4},           // Ä ä
    {"Latin-1 capital U umlaut", 0x00DC, 0x00FC},  // Ü ü
    {"Latin-1 multiplication sign", 0x00D7, 0x00D7},
    {"Latin-1 sharp s has no capital", 0x00DF, 0x00DF},
    {"Latin Extended-A, every other", 0x0100, 0x0101},
    {"Latin Extended-A, small between", 0x0101, 0x0101},
    {"Y with diaeresis", 0x0178, 0x00FF},
    {"capital I with dot: simple mapping", 0x0130, 'i'},
    {"dotless small i", 0x0131, 0x0131},
    {"DZ with caron", 0x01C4, 0x01C6},
    {"Dz with caron (title case)", 0x01C5, 0x01C6},
    {"capital sharp S", 0x1E9E, 0x00DF},
    {"fullwidth A", 0xFF21, 0xFF41},
    {"Greek capital sigma", 0x03A3, 0x03C3},
    {"Greek final sigma stays", 0x03C2, 0x03C2},
    {"Greek capital alpha with tonos", 0x0386, 0x03AC},
    {"Greek capital omega", 0x03A9, 0x03C9},
    {"Greek capital theta symbol", 0x03F4, 0x03B8},
    {"Cyrillic capital ya", 0x042F, 0x044F},
    {"Cyrillic capital ie with grave", 0x0400, 0x0450},
    {"Cyrillic capital omega, every other", 0x0460, 0x0461},
    {"Armenian", 0x0531, 0x0561},
    {"Georgian Asomtavruli", 0x10A0, 0x2D00},
    {"Georgian Mtavruli", 0x1C90, 0x10D0},
    {"Cherokee", 0x13A0, 0xAB70},
    {"Roman numeral one", 0x2160, 0x2170},
    {"circled A", 0x24B6, 0x24D0},
    {"Deseret (four bytes)", 0x10400, 0x10428},
    {"Vithkuqi", 0x10570, 0x10597},
    {"Adlam", 0x1E900, 0x1E922},
    // Lower case longer in UTF-8 than the capital, and shorter.
    {"A with stroke: 2 bytes to 3", 0x023A, 0x2C65},
    {"T with diagonal stroke: 2 bytes to 3", 0x023E, 0x2C66},
    {"Kelvin sign: 3 bytes to 1", 0x212A, 'k'},
    {"Ohm sign: 3 bytes to 2", 0x2126, 0x03C9},
    {"turned A: 3 bytes to 2", 0x2C6F, 0x0250},
    {"CJK ideograph", 0x4E2D, 0x4E2D},
    {"replacement character", 0xFFFD, 0xFFFD},
    {"last code point", 0x10FFFF, 0x10FFFF},
    {"past the last code point", 0x110000, 0x110000},
};

TEST(UnicodeLowerTest, RunesBySimpleMapping) {
  for (const RuneCase& c : kRuneCases) {
    EXPECT_EQ(static_cast<uint32_t>(ToLowerRune(c.in)), static_cast<uint32_t>(c.want))
        << c.what << fmt::format(": U+{:04X}", static_cast<uint32_t>(c.in));
  }
}

// Lower-casing never changes what is already lower case: the mapping of a
// mapped code point is a fixed point (every lowercase letter maps to itself).
TEST(UnicodeLowerTest, MappedCodePointsAreLowercaseAlready) {
  int mapped = 0;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    const char32_t low = ToLowerRune(r);
    if (low == r) continue;
    ++mapped;
    EXPECT_EQ(static_cast<uint32_t>(ToLowerRune(low)), static_cast<uint32_t>(low))
        << fmt::format("U+{:04X} -> U+{:04X}", static_cast<uint32_t>(r), static_cast<uint32_t>(low));
  }
  EXPECT_GT(mapped, 1400) << "the table covers all of Unicode's simple lowercase mappings";
}

TEST(UnicodeLowerTest, Strings) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Hello, World 42", "hello, world 42"},
      {"Über", "über"},
      {"Ärger.txt", "ärger.txt"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},  // simple mapping: no final-sigma rule
      {"ПРИВЕТ", "привет"},
      {"ȺȾ", "ⱥⱦ"},       // grows from 4 to 6 bytes
      {"\u212AB", "kb"},  // Kelvin sign
      {"İstanbul", "istanbul"},
      {"𐐀", "𐐨"},                    // Deseret, four bytes
      {"a\xFF\x42", "a\uFFFDb"},     // an invalid byte becomes U+FFFD; \x42 is B
      {"\xE2\x82", "\uFFFD\uFFFD"},  // a cut character: each byte
  };
  for (const Case& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelvor::base
