#include "base/encoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/sha256.h"
#include "base/task.h"

namespace kelvor::base {
namespace {

struct B64Case {
  std::string data, std_text, url_text;
};

// RFC 4648 section 10, plus bytes that differ between the two alphabets.
const B64Case kB64Cases[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {std::string("\0\0", 2), "AAA=", "AAA"},
};

TEST(Base64Test, EncodesAndDecodesBothForms) {
  for (const auto& c : kB64Cases) {
    EXPECT_EQ(Base64StdEncode(c.data), c.std_text) << c.data;
    EXPECT_EQ(Base64URLEncode(c.data), c.url_text) << c.data;
    EXPECT_EQ(Base64StdDecode(c.std_text), c.data) << c.std_text;
    EXPECT_EQ(Base64URLDecode(c.url_text), c.data) << c.url_text;
  }
}

TEST(Base64Test, RefusesMalformedText) {
  const char* kBadStd[] = {"Zg", "Zg=", "Z===", "Zm9v!", "-_-_", "Zh==", "Zm9=x"};
  for (const char* t : kBadStd) EXPECT_FALSE(Base64StdDecode(t).has_value()) << t;
  const char* kBadURL[] = {"Z", "Zg==", "+/+/", "Zm9 v", "Zm9vY", "Zm9v\tYg", "Zg=", "Z\r\n", "Zm9vY\n"};
  for (const char* t : kBadURL) EXPECT_FALSE(Base64URLDecode(t).has_value()) << t;
}

// The URL-safe form is read as Go's base64.RawURLEncoding reads it (not its
// Strict mode): "New line characters (\r and \n) are ignored", and the
// unused bits of the last character need not be zero, so a peer whose
// encoder is not canonical is understood.
TEST(Base64Test, URLDecodingFollowsGoRawURLEncoding) {
  struct Case {
    std::string text, data;
  };
  const Case cases[] = {
      {"Zh", "f"},           // trailing bits 0001
      {"Zm9", "fo"},         // canonical: "Zm8"
      {"Zm9vYmF", "fooba"},  // canonical: "Zm9vYmE"
      {"Zm9v\r\nYmFy", "foobar"},
      {"Zm\n9v\nYg", "foob"},
      {"\r\n\r\n", ""},
      {"Zg\n", "f"},
      {"_-_-", "\xff\xef\xfe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64URLDecode(c.text), c.data) << c.text;
  }
}

// The simplest base64 there is, six bits at a time, as the reference for the
// table-driven code, whose steps take several bytes at once: every length
// around those steps must come out the same.
std::string SimpleEncode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out.push_back(alphabet[(acc >> (bits -= 6)) & 63]);
  }
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
  while (pad && out.size() % 4 != 0) out.push_back('=');
  return out;
}

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Bytes that vary in every bit, the same on every run.
std::string Bytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out[i] = static_cast<char>(seed >> 24);
  }
  return out;
}

TEST(Base64Test, EveryLengthMatchesTheSimpleForm) {
  for (size_t n = 0; n <= 200; ++n) {
    const std::string data = Bytes(n, static_cast<uint32_t>(n));
    const std::string std_text = Base64StdEncode(data), url_text = Base64URLEncode(data);
    EXPECT_EQ(std_text, SimpleEncode(data, kStd, true)) << n;
    EXPECT_EQ(url_text, SimpleEncode(data, kURL, false)) << n;
    std::string appended = "enc:";
    Base64URLAppend(&appended, data);
    EXPECT_EQ(appended, "enc:" + url_text) << n;
    EXPECT_EQ(Base64StdDecode(std_text), data) << n;
    EXPECT_EQ(Base64URLDecode(url_text), data) << n;
  }
}

// A bad byte anywhere in a long text, inside a whole group or in the last
// few characters, is refused; a CR LF anywhere is skipped by the URL-safe
// decoder only.
TEST(Base64Test, LongTextsAreCheckedAtEveryPosition) {
  const std::string data = Bytes(301, 7);
  const std::string std_text = Base64StdEncode(data), url_text = Base64URLEncode(data);
  for (size_t at = 0; at < url_text.size(); ++at) {
    for (char bad : {'!', ' ', '\t', '=', '\0', '\x80'}) {
      std::string u = url_text;
      u[at] = bad;
      EXPECT_FALSE(Base64URLDecode(u).has_value()) << at << " " << static_cast<int>(bad);
    }
    std::string u = url_text;
    u.insert(at, "\r\n");
    EXPECT_EQ(Base64URLDecode(u), data) << at;
  }
  for (size_t at = 0; at < std_text.size(); ++at) {
    for (char bad : {'!', '-', '_', '\n', '\0', '\x80'}) {
      std::string t = std_text;
      t[at] = bad;
      EXPECT_FALSE(Base64StdDecode(t).has_value()) << at << " " << static_cast<int>(bad);
    }
  }
}

// Spare bits in the last character of a long text: refused in the standard
// form, dropped unread in the URL-safe one.
TEST(Base64Test, SpareBitsAfterLongTexts) {
  for (size_t n : {size_t{301}, size_t{302}}) {
    const std::string data = Bytes(n, 11);
    std::string std_text = Base64StdEncode(data), url_text = Base64URLEncode(data);
    const size_t last = url_text.size() - 1;
    const size_t odd = kURL.find(url_text[last]) | 1;
    url_text[last] = kURL[odd];
    std_text[last] = kStd[odd];
    EXPECT_EQ(Base64URLDecode(url_text), data) << n;
    EXPECT_FALSE(Base64StdDecode(std_text).has_value()) << n;
  }
}

TEST(HexTest, RoundTripsAndRefusesBadDigits) {
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexDecode("0001ABff"), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(HexDecode(""), "");
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
}

TEST(Sha256Test, KnownDigests) {
  // FIPS 180-2 examples.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher h;
  h.Update("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  EXPECT_EQ(HexEncode(h.Sum()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.Sum(), Sha256("abc"));
  EXPECT_EQ(Sha256("abc").size(), kSha256Size);
}

TEST(TaskTest, TryGoRunsTheWork) {
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  ASSERT_TRUE(TryGo([&] {
    std::lock_guard<std::mutex> lock(mu);
    ran = true;
    cv.notify_all();
  }));
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran; }));
}

}  // namespace
}  // namespace kelvor::base
