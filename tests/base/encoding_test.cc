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

TEST(TaskTest, GoRunsTheWork) {
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  Go([&] {
    std::lock_guard<std::mutex> lock(mu);
    ran = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran; }));
}

}  // namespace
}  // namespace kelvor::base
