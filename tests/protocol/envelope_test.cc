/*
 * Tests the text envelope end to end: sealing with EncryptEnvelope, EncryptEnvelopeInPlace or
 * internal::SealEnvelopePayload, then opening with DecryptEnvelope under the same key and
 * additional-data text. The cases check the choice between the plain "enc:v1:" and compressed
 * "enc:v1z:" prefixes and the base64url body of nonce, ciphertext and tag. They also check that
 * any change of key, additional data or body byte fails authentication, and that malformed or
 * wrongly keyed input gives exact error texts. The rest covers lenient base64url reading, the
 * inflation limit, hand-made deflate streams and concurrent seals and opens from eight threads.
 */
#include "protocol/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "protocol/crypto.h"

namespace kelvor::protocol {
namespace {

// The full text DecryptEnvelope reports for every authentication failure; tests compare it with
// EXPECT_EQ, so the suffix after the colon must match too.
const std::string kAuthText =
    "AES-256-GCM authentication failed (tampered ciphertext or AAD mismatch): message authentication failed";

// A fixed 32-byte key of the bytes 1 through 32, the one length AES-256-GCM accepts, so seals are
// repeatable across runs and tests.
std::string TestKey() {
  std::string key;
  for (int i = 1; i <= 32; ++i) key.push_back(static_cast<char>(i));
  return key;
}

// Appends the unit until the text reaches size, then cuts it back, so the result is exactly size
// bytes: unit "abcdefgh" with size 10 gives "abcdefghab".
std::string Repeated(std::string_view unit, size_t size) {
  std::string out;
  while (out.size() < size) out.append(unit);
  out.resize(size);
  return out;
}

// Incompressible input, used to show that large plaintexts stay in the plain form when deflate
// would not shrink them.
std::string Random(size_t size) { return RandomBytes(size).value(); }

// The envelope text's prefix, up to and including its second colon.
std::string PrefixOf(const std::string& envelope) { return envelope.substr(0, envelope.find(':', 4) + 1); }

// Each case pairs a plaintext with the prefix the automatic choice must produce; 511 and 512 bytes
// of 'a' bracket the size threshold, while random inputs of 512 bytes and more show that size
// alone does not force compression.
TEST(EnvelopeTest, CompressesFrom512BytesOnlyWhenItSavesMoreThanEightBytes) {
  struct Case {
    const char* name;
    std::string plaintext;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"empty", "", "enc:v1:"},
      {"short text", "{\"ok\":true}", "enc:v1:"},
      {"511 compressible bytes", std::string(511, 'a'), "enc:v1:"},
      {"512 compressible bytes", std::string(512, 'a'), "enc:v1z:"},
      {"4 KiB of repeated text", Repeated("the same line again\n", 4096), "enc:v1z:"},
      {"512 random bytes", Random(512), "enc:v1:"},
      {"600 random bytes", Random(600), "enc:v1:"},
      {"1 MiB of repeated text", Repeated("abcdefgh", 1 << 20), "enc:v1z:"},
      {"2 MiB random", Random(2 << 20), "enc:v1:"},
  };
  const std::string key = TestKey();
  for (const auto& c : cases) {
    // The same additional-data text is used to seal and to open; the test for another
    // additional-data text shows that any difference fails.
    auto sealed = EncryptEnvelope(key, c.plaintext, "result:c1:d1:completed");
    ASSERT_TRUE(sealed.ok()) << c.name << ": " << sealed.error().text();
    EXPECT_EQ(PrefixOf(*sealed), c.want_prefix) << c.name;
    auto opened = DecryptEnvelope(key, *sealed, "result:c1:d1:completed");
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().text();
    EXPECT_EQ(*opened, c.plaintext) << c.name;

    // Sealed in the plaintext's own buffer: the same form, the same bytes inside.
    auto in_place = EncryptEnvelopeInPlace(key, std::string(c.plaintext), "result:c1:d1:completed");
    ASSERT_TRUE(in_place.ok()) << c.name << ": " << in_place.error().text();
    EXPECT_EQ(PrefixOf(*in_place), c.want_prefix) << c.name;
    EXPECT_EQ(in_place->size(), sealed->size()) << c.name;
    auto reopened = DecryptEnvelope(key, *in_place, "result:c1:d1:completed");
    ASSERT_TRUE(reopened.ok()) << c.name << ": " << reopened.error().text();
    EXPECT_EQ(*reopened, c.plaintext) << c.name;
  }
}

// Decodes the body after the seven characters of "enc:v1:" and expects 12 + 5 + 16 = 33 bytes: a
// 12-byte nonce, five ciphertext bytes for "hello" (GCM does not expand the text), and a 16-byte
// tag.
TEST(EnvelopeTest, PlainBodyIsNonceCiphertextAndTagWithAFreshNonceEachTime) {
  const std::string key = TestKey();
  const std::string a = EncryptEnvelope(key, "hello", "aad").value();
  const std::string b = EncryptEnvelope(key, "hello", "aad").value();
  ASSERT_TRUE(a.starts_with("enc:v1:"));
  const std::string body = base::Base64URLDecode(a.substr(7)).value();
  EXPECT_EQ(body.size(), 12u + 5 + 16);
  // No '=' anywhere means the body is written as unpadded base64url.
  EXPECT_EQ(a.find('='), std::string::npos);
  EXPECT_NE(a, b);
  // The first 12 decoded bytes are the nonces; two seals of the same plaintext must differ there,
  // not just somewhere in the text.
  EXPECT_NE(body.substr(0, 12), base::Base64URLDecode(b.substr(7)).value().substr(0, 12));
}

// Runs once with a short plain payload and once with 2048 compressible bytes, so both prefixes are
// covered.
TEST(EnvelopeTest, AnotherAadOrAnyFlippedBitFailsAuthentication) {
  const std::string key = TestKey();
  for (const std::string& plaintext : {std::string("{\"x\":1}"), Repeated("compress me ", 2048)}) {
    const std::string sealed = EncryptEnvelope(key, plaintext, "args:c1:d1:read_file").value();
    const size_t prefix = PrefixOf(sealed).size();

    // Each wrong text differs from the sealing one in a single field, by being empty or by one
    // trailing space; every one must give the authentication error, not a parse error.
    for (const char* aad : {"args:c1:d1:write_file", "args:c2:d1:read_file", "", "args:c1:d1:read_file "}) {
      auto opened = DecryptEnvelope(key, sealed, aad);
      ASSERT_FALSE(opened.ok()) << aad;
      EXPECT_EQ(opened.error().text(), kAuthText) << aad;
    }
    std::string other_key = key;
    // Flipping the lowest bit of the first key byte is enough to fail authentication.
    other_key[0] ^= 1;
    EXPECT_EQ(DecryptEnvelope(other_key, sealed, "args:c1:d1:read_file").error().text(), kAuthText);

    // A flipped bit in the nonce, in the ciphertext or in the tag.
    const std::string body = base::Base64URLDecode(sealed.substr(prefix)).value();
    // Every byte of the decoded body is flipped with 0x10 and re-encoded, so the base64url stays
    // valid and only the GCM check can reject it; with the prefix of length 7 or 8 reused as it
    // stands.
    for (size_t i = 0; i < body.size(); ++i) {
      std::string tampered = body;
      tampered[i] ^= 0x10;
      auto opened =
          DecryptEnvelope(key, sealed.substr(0, prefix) + base::Base64URLEncode(tampered), "args:c1:d1:read_file");
      ASSERT_FALSE(opened.ok()) << "byte " << i;
      EXPECT_EQ(opened.error().text(), kAuthText) << "byte " << i;
    }
  }
}

TEST(EnvelopeTest, MalformedTextsFailWithTheirOwnErrors) {
  const std::string key = TestKey();
  const std::string sealed = EncryptEnvelope(key, "hello", "aad").value();
  // The body after "enc:v1:", reused under broken or foreign prefixes.
  const std::string body = sealed.substr(7);
  struct Case {
    const char* name;
    std::string envelope;
    std::string want;  // exact text, or a prefix when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"no prefix", body, "missing enc:v1: or enc:v1z: envelope prefix"},
      {"empty text", "", "missing enc:v1: or enc:v1z: envelope prefix"},
      {"another version", "enc:v2:" + body, "missing enc:v1: or enc:v1z: envelope prefix"},
      {"upper case", "ENC:V1:" + body, "missing enc:v1: or enc:v1z: envelope prefix"},
      {"no second colon", "enc:v1" + body, "missing enc:v1: or enc:v1z: envelope prefix"},
      {"padding character", sealed + "=", "decode envelope base64: "},
      {"standard alphabet", "enc:v1:ab+/", "decode envelope base64: "},
      {"white space", "enc:v1: " + body, "decode envelope base64: "},
      {"empty body", "enc:v1:", "ciphertext shorter than GCM nonce"},
      {"11 bytes", "enc:v1:" + base::Base64URLEncode(std::string(11, 'n')), "ciphertext shorter than GCM nonce"},
      // Too short for nonce and tag: refused before the body is split.
      {"12 bytes", "enc:v1:" + base::Base64URLEncode(std::string(12, 'n')), kAuthText},
      {"27 bytes", "enc:v1:" + base::Base64URLEncode(std::string(27, 'n')), kAuthText},
      {"27 bytes compressed", "enc:v1z:" + base::Base64URLEncode(std::string(27, 'n')), kAuthText},
      {"28 bytes", "enc:v1:" + base::Base64URLEncode(std::string(28, 'n')), kAuthText},
      {"plain body under the compressed prefix", "enc:v1z:" + body, "decompress envelope failed: "},
  };
  for (const auto& c : cases) {
    auto opened = DecryptEnvelope(key, c.envelope, "aad");
    ASSERT_FALSE(opened.ok()) << c.name;
    // Wanted texts ending in ": " are prefixes because the decoder appends its own detail;
    // kAuthText ends otherwise and is compared whole.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(opened.error().text().starts_with(c.want)) << c.name << ": " << opened.error().text();
    } else {
      EXPECT_EQ(opened.error().text(), c.want) << c.name;
    }
  }
}

// A gateway's encoder may wrap its base64url in lines or leave the unused
// bits of the last character set; Go's RawURLEncoding reads both, and so
// does the envelope.
TEST(EnvelopeTest, ANonCanonicalBodyOpensToTheSamePlaintext) {
  // Sizes 6 and 7 give plain bodies of 12 + 6 + 16 = 34 and 35 bytes, that is 46 and 47 base64url
  // characters; the larger sizes compress, so their body lengths are not known in advance and
  // several sizes are tried.
  const std::string key = TestKey();
  // Plain bodies of 34 and 35 bytes (4 and 2 spare bits), then compressed ones.
  for (size_t size : {6u, 7u, 700u, 710u, 720u, 730u, 740u}) {
    const std::string plaintext = Repeated("line of text " + std::to_string(size), size);
    const std::string sealed = EncryptEnvelope(key, plaintext, "aad").value();
    const size_t prefix = PrefixOf(sealed).size();
    std::string body = sealed.substr(prefix);
    // A body whose length is a multiple of four characters ends on a whole 6-bit group and has no
    // spare bits; the assertion lets only compressed sizes be skipped this way.
    if (body.size() % 4 == 0) {  // no spare bits to set
      ASSERT_GE(size, 700u);
      continue;
    }
    // The last character's spare bits: 4 of them after 2 characters, 2 after 3.
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // 34 bytes are 272 bits in 46 characters, leaving 4 unused bits (mask 0xF) when the length mod
    // 4 is 2; 35 bytes are 280 bits in 47 characters, leaving 2 (mask 0x3) when it is 3.
    const size_t spare = body.size() % 4 == 2 ? 0xF : 0x3;
    // The character's position in the alphabet is its 6-bit value; OR-ing in the mask sets the
    // unused low bits without touching the data bits.
    body.back() = kAlphabet[kAlphabet.find(body.back()) | spare];
    std::string wrapped;
    // Breaks the body into 16-character lines, each ended by CRLF, including after the last one.
    for (size_t i = 0; i < body.size(); i += 16) wrapped += body.substr(i, 16) + "\r\n";
    auto opened = DecryptEnvelope(key, sealed.substr(0, prefix) + wrapped, "aad");
    ASSERT_TRUE(opened.ok()) << size << ": " << opened.error().text();
    EXPECT_EQ(*opened, plaintext);
  }
}

// Three bad lengths: 31 bytes, 33 bytes and empty.
TEST(EnvelopeTest, KeysOf31Or33BytesAreRefusedBeforeAnythingElse) {
  const std::string key = TestKey();
  const std::string sealed = EncryptEnvelope(key, "hello", "aad").value();
  for (const std::string& bad : {key.substr(0, 31), key + "x", std::string()}) {
    auto enc = EncryptEnvelope(bad, "hello", "aad");
    ASSERT_FALSE(enc.ok()) << bad.size();
    EXPECT_EQ(enc.error().text(), "AES-256-GCM requires a 32-byte key");
    // Checked before the prefix and the body.
    for (const std::string& text : {sealed, std::string("garbage")}) {
      auto dec = DecryptEnvelope(bad, text, "aad");
      ASSERT_FALSE(dec.ok()) << bad.size();
      EXPECT_EQ(dec.error().text(), "AES-256-GCM requires a 32-byte key");
    }
  }
}

TEST(EnvelopeTest, InflatesExactly32MiBAndRefusesOneByteMore) {
  const std::string key = TestKey();
  // kEnvelopeMaxInflated zero bytes, which deflate shrinks to a small stream, so the limit is
  // reached by the size of the output alone.
  const std::string limit(kEnvelopeMaxInflated, '\0');
  auto at_limit = EncryptEnvelope(key, limit, "aad");
  ASSERT_TRUE(at_limit.ok());
  ASSERT_TRUE(at_limit->starts_with("enc:v1z:"));
  auto opened = DecryptEnvelope(key, *at_limit, "aad");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->size(), kEnvelopeMaxInflated);
  EXPECT_TRUE(*opened == limit);

  // One byte over the limit still seals; the limit binds only when opening.
  auto beyond = EncryptEnvelope(key, limit + '\0', "aad");
  ASSERT_TRUE(beyond.ok());
  ASSERT_TRUE(beyond->starts_with("enc:v1z:"));
  // A small envelope whose text is far from the limit: a bomb.
  EXPECT_LT(beyond->size(), 200u << 10);
  auto refused = DecryptEnvelope(key, *beyond, "aad");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "decompressed envelope exceeds maximum allowed size");
}

// SealEnvelopePayload with true seals the given stream under the compressed prefix as it stands,
// so each case feeds the decompressor a hand-built deflate stream behind valid authentication.
TEST(EnvelopeTest, BrokenDeflateStreamsFailToDecompress) {
  const std::string key = TestKey();
  struct Case {
    const char* name;
    std::string stream;
    std::string want;  // inflated text, or an error prefix ending in ": "
  };
  const std::vector<Case> cases = {
      // One final stored block of two bytes: LEN 2, NLEN its complement.
      {"stored block",
       std::string("\x01\x02\x00\xfd\xff"
                   "ab",
                   7),
       "ab"},
      {"stored block and trailing bytes",
       std::string("\x01\x02\x00\xfd\xff"
                   "abXYZ",
                   10),
       "ab"},
      {"stored block cut short",
       std::string("\x01\x05\x00\xfa\xff"
                   "ab",
                   7),
       "decompress envelope failed: unexpected EOF"},
      {"no final block", std::string("\x00\x00\x00\xff\xff", 5), "decompress envelope failed: unexpected EOF"},
      {"empty stream", "", "decompress envelope failed: unexpected EOF"},
      {"reserved block type", "\xff\xff\xff\xff", "decompress envelope failed: "},
      {"length check fails",
       std::string("\x01\x02\x00\x00\x00"
                   "ab",
                   7),
       "decompress envelope failed: "},
  };
  for (const auto& c : cases) {
    const std::string sealed = internal::SealEnvelopePayload(key, true, c.stream, "aad").value();
    ASSERT_TRUE(sealed.starts_with("enc:v1z:"));
    auto opened = DecryptEnvelope(key, sealed, "aad");
    // Wanted texts starting with "decompress" are error prefixes; the others are the exact
    // plaintext expected.
    if (c.want.starts_with("decompress")) {
      ASSERT_FALSE(opened.ok()) << c.name;
      EXPECT_TRUE(opened.error().text().starts_with(c.want)) << c.name << ": " << opened.error().text();
    } else {
      ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().text();
      EXPECT_EQ(*opened, c.want) << c.name;
    }
  }
}

// Eight threads each seal and open 40 distinct 4096-byte texts at the same time, and each must
// come back compressed and unchanged.
TEST(EnvelopeTest, ConcurrentSealsAndOpensShareThePools) {
  const std::string key = TestKey();
  std::vector<std::thread> threads;
  // One counter per thread, each written only by its own thread, so the threads never write the
  // same element.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string plaintext = Repeated("thread " + std::to_string(t) + " call " + std::to_string(i), 4096);
        auto sealed = EncryptEnvelope(key, plaintext, "aad");
        // A failed seal is carried into opened as an error, so the single check below counts it.
        auto opened = sealed.ok() ? DecryptEnvelope(key, *sealed, "aad") : base::Result<std::string>(sealed.error());
        // Counts a failed seal, a plain prefix, a failed open or a changed plaintext alike.
        if (!sealed.ok() || !sealed->starts_with("enc:v1z:") || !opened.ok() || *opened != plaintext) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace kelvor::protocol
