/*
 * Checks the protocol's cryptographic helpers against fixed known-answer vectors and against each
 * other: HKDF-SHA-256 output and its length bound, Ed25519 key derivation, signing and
 * verification with a 64-byte private key, X25519 key agreement, and DeriveEnvelopeKey, which
 * combines X25519 with HKDF so both ends of a device link reach the same 32-byte key. Failure
 * cases check the exact error text, or its prefix, which names the step that failed. Key pairs and
 * UUIDs from the random generators are checked for format, internal consistency and freshness
 * across two calls.
 */
#include "protocol/crypto.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/encoding.h"

namespace kelvor::protocol {
namespace {

// Decodes a hex literal for the vectors; a bad literal fails the current test and yields an empty
// string, so the test still reaches its own checks.
std::string Hex(std::string_view hex) {
  auto bytes = base::HexDecode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or("");
}

// Returns the bytes first through end-1 in order, so Range(0x00, 0x0d) gives the 13 bytes 0x00 to
// 0x0c; end is an int, so Range(0xb0, 0x100) can end at 0xff, giving 80 bytes.
std::string Range(int first, int end) {
  std::string out;
  for (int b = first; b < end; ++b) out.push_back(static_cast<char>(b));
  return out;
}

TEST(HkdfTest, Rfc5869Cases1To3) {
  // length is the requested output size in bytes and okm_hex the expected output, twice length hex
  // digits, 84 for 42.
  struct Case {
    const char* name;
    std::string ikm, salt, info;
    size_t length;
    std::string okm_hex;
  };
  const std::vector<Case> cases = {
      {"case 1", std::string(22, '\x0b'), Range(0x00, 0x0d), Range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", Range(0x00, 0x50), Range(0x60, 0xb0), Range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da"
       "3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // Empty salt and info: the salt becomes 32 zero bytes.
      {"case 3", std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // Arguments are input key material, salt, info and length, in that order; the result must pass
    // ok() before it is dereferenced.
    auto okm = hkdfSHA256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm.ok()) << c.name << ": " << okm.error().text();
    EXPECT_EQ(base::HexEncode(*okm), c.okm_hex) << c.name;
  }
}

TEST(HkdfTest, EmptySaltEqualsThirtyTwoZeroBytesAndLengthIsBounded) {
  // An empty salt must give the same output as a salt of 32 zero bytes, the SHA-256 output size.
  auto empty = hkdfSHA256("ikm", "", "info", 32);
  auto zeros = hkdfSHA256("ikm", std::string(32, '\0'), "info", 32);
  ASSERT_TRUE(empty.ok() && zeros.ok());
  EXPECT_EQ(*empty, *zeros);
  // Output is capped at 255 hash blocks: 255 * 32 = 8160 bytes succeeds and 8161 is refused.
  EXPECT_EQ(hkdfSHA256("ikm", "", "", 255 * 32)->size(), 255u * 32);
  EXPECT_FALSE(hkdfSHA256("ikm", "", "", 255 * 32 + 1).ok());
}

// One known-answer vector as hex: the 32-byte seed, the public key it must derive, the message
// (empty in the first vector) and the expected 64-byte signature.
struct Ed25519Vector {
  const char* name;
  const char* seed_hex;
  const char* public_hex;
  const char* message_hex;
  const char* signature_hex;
};

const Ed25519Vector kRfc8032Vectors[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
     "e24655141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb43"
     "02aeeb00d291612bb0c00"},
    {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716"
     "ed28dc027beceea1ec40a"},
};

TEST(Ed25519Test, Rfc8032VectorsWithTheSixtyFourByteKey) {
  for (const auto& v : kRfc8032Vectors) {
    const std::string seed = Hex(v.seed_hex), pub = Hex(v.public_hex), message = Hex(v.message_hex);
    // The public half is derived from the 32-byte seed alone.
    auto derived = internal::Ed25519PublicKey(seed);
    ASSERT_TRUE(derived.ok()) << v.name;
    EXPECT_EQ(base::HexEncode(*derived), v.public_hex) << v.name;

    // Ed25519Sign takes the 64-byte form, seed followed by public key, hence the concatenation;
    // the signature is compared exactly because Ed25519 signing is deterministic.
    auto sig = Ed25519Sign(seed + pub, message);
    ASSERT_TRUE(sig.ok()) << v.name << ": " << sig.error().text();
    EXPECT_EQ(base::HexEncode(*sig), v.signature_hex) << v.name;
    EXPECT_TRUE(internal::Ed25519Verify(pub, message, *sig)) << v.name;
    // One byte appended to the message must make the same signature fail verification.
    EXPECT_FALSE(internal::Ed25519Verify(pub, message + "x", *sig)) << v.name;
  }
}

TEST(Ed25519Test, RefusesKeysWhosePublicHalfIsNotTheSeedsOrWhoseLengthIsWrong) {
  const auto& v1 = kRfc8032Vectors[0];
  const auto& v2 = kRfc8032Vectors[1];
  const std::string seed = Hex(v1.seed_hex), pub = Hex(v1.public_hex);
  std::string flipped = pub;
  // XOR with 0x01 flips the lowest bit of the last public byte, the smallest change that must
  // still be caught.
  flipped[31] ^= 0x01;
  // Each key fails with one fixed message: a public half that differs from the one derived from
  // the seed is refused just like a key of 32, 63, 65 or 0 bytes.
  const std::vector<std::pair<const char*, std::string>> keys = {
      {"another key's public half", seed + Hex(v2.public_hex)},
      {"one flipped bit in the public half", seed + flipped},
      {"seed alone", seed},
      {"63 bytes", (seed + pub).substr(0, 63)},
      {"65 bytes", seed + pub + "x"},
      {"empty", ""},
  };
  for (const auto& [name, key] : keys) {
    auto sig = Ed25519Sign(key, "message");
    ASSERT_FALSE(sig.ok()) << name;
    EXPECT_EQ(sig.error().text(), "invalid ed25519 private key") << name;
  }
}

// RFC 7748 section 6.1.
constexpr const char* kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr const char* kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr const char* kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr const char* kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(X25519Test, Rfc7748Section61) {
  EXPECT_EQ(base::HexEncode(internal::X25519PublicKey(Hex(kAlicePrivate)).value()), kAlicePublic);
  EXPECT_EQ(base::HexEncode(internal::X25519PublicKey(Hex(kBobPrivate)).value()), kBobPublic);
  // Each side reaches the same shared value from its own private key and the other's public key;
  // DeriveEnvelopeKey rests on this agreement.
  EXPECT_EQ(base::HexEncode(internal::X25519(Hex(kAlicePrivate), Hex(kBobPublic)).value()), kShared);
  EXPECT_EQ(base::HexEncode(internal::X25519(Hex(kBobPrivate), Hex(kAlicePublic)).value()), kShared);
}

TEST(DeriveEnvelopeKeyTest, KnownAnswerSymmetricAndBoundToTheDeviceId) {
  // DeriveEnvelopeKey takes keys as unpadded base64url text, so the raw vector keys are encoded
  // first.
  const std::string device_private = base::Base64URLEncode(Hex(kAlicePrivate));
  const std::string gateway_public = base::Base64URLEncode(Hex(kBobPublic));

  auto key = DeriveEnvelopeKey(device_private, gateway_public, "dev-1");
  ASSERT_TRUE(key.ok()) << key.error().text();
  // HKDF-SHA-256(K, salt "dev-1", info kEnvelopeKeyLabel, 32), computed apart.
  EXPECT_EQ(base::HexEncode(*key), "caef553c7645dde107684bb4b4f745b063b38f782e499154a412b3322e4a8942");
  // Pins the label length, since the label is the HKDF info and any change to it changes every
  // derived key.
  EXPECT_EQ(kEnvelopeKeyLabel.size(), 23u);

  // The gateway's end, from its private key and the device's public key.
  auto gateway_side = DeriveEnvelopeKey(X25519PrivateKey::FromBytes(Hex(kBobPrivate)).value(),
                                        base::Base64URLEncode(Hex(kAlicePublic)), "dev-1");
  EXPECT_EQ(gateway_side.value(), *key);
  // The parsed form gives the same key; another device id another key.
  EXPECT_EQ(DeriveEnvelopeKey(X25519PrivateKey::FromBytes(Hex(kAlicePrivate)).value(), gateway_public, "dev-1").value(),
            *key);
  EXPECT_EQ(DeriveEnvelopeKey(device_private, gateway_public, "dev-1").value(), *key);
  // The device id is the HKDF salt, so dev-2 must give a different key.
  EXPECT_NE(DeriveEnvelopeKey(device_private, gateway_public, "dev-2").value(), *key);
  EXPECT_EQ(key->size(), 32u);
}

TEST(DeriveEnvelopeKeyTest, ErrorsNameTheStepThatFailed) {
  const std::string good_private = base::Base64URLEncode(Hex(kAlicePrivate));
  const std::string good_public = base::Base64URLEncode(Hex(kBobPublic));
  // Peer values built byte by byte for the low-order rows below: the one named one and the one
  // named p-1.
  std::string p_minus_one(32, '\xff');
  p_minus_one[0] = '\xec';
  p_minus_one[31] = '\x7f';
  std::string one(32, '\0');
  one[0] = 1;
  struct Case {
    const char* name;
    std::string private_b64, public_b64, want_prefix;
  };
  // Rows follow the order of the steps, decode private, parse private, decode peer, parse peer,
  // then the ECDH itself; each expects the prefix of the first failing step, so a padded key fails
  // at decoding, not parsing.
  const std::vector<Case> cases = {
      {"private not base64url", "a+b/", good_public, "decode x25519 private key: "},
      {"private padded", good_private + "=", good_public, "decode x25519 private key: "},
      {"private 31 bytes", base::Base64URLEncode(std::string(31, 'k')), good_public, "parse x25519 private key: "},
      {"private 33 bytes", base::Base64URLEncode(std::string(33, 'k')), good_public, "parse x25519 private key: "},
      {"peer not base64url", good_private, "!!", "decode peer x25519 public key: "},
      {"peer 31 bytes", good_private, base::Base64URLEncode(std::string(31, 'k')), "parse peer x25519 public key: "},
      {"peer empty", good_private, "", "parse peer x25519 public key: "},
      // Low-order points make an all-zero shared secret, whatever our key.
      {"peer zero point", good_private, base::Base64URLEncode(std::string(32, '\0')), "x25519 ECDH failed: "},
      {"peer point one", good_private, base::Base64URLEncode(one), "x25519 ECDH failed: "},
      {"peer point p-1", good_private, base::Base64URLEncode(p_minus_one), "x25519 ECDH failed: "},
  };
  for (const auto& c : cases) {
    auto key = DeriveEnvelopeKey(c.private_b64, c.public_b64, "dev-1");
    ASSERT_FALSE(key.ok()) << c.name;
    // Only the prefix is compared, leaving the underlying cause after it free to vary.
    EXPECT_TRUE(key.error().text().starts_with(c.want_prefix)) << c.name << ": " << key.error().text();
  }
  // internal::X25519 refuses the all-zero peer point itself, not only through DeriveEnvelopeKey.
  EXPECT_FALSE(internal::X25519(Hex(kAlicePrivate), std::string(32, '\0')).ok());
}

TEST(GenerateDeviceKeyPairTest, FourConsistentUnpaddedKeysFreshEachTime) {
  auto a = GenerateDeviceKeyPair();
  auto b = GenerateDeviceKeyPair();
  ASSERT_TRUE(a.ok() && b.ok());
  // All four keys must be unpadded base64url: no padding and neither + nor / from the standard
  // alphabet.
  for (const std::string* text :
       {&a->Ed25519PublicB64, &a->Ed25519PrivateB64, &a->X25519PublicB64, &a->X25519PrivateB64}) {
    EXPECT_EQ(text->find_first_of("=+/"), std::string::npos) << *text;
  }
  const std::string ed_public = base::Base64URLDecode(a->Ed25519PublicB64).value();
  const std::string ed_private = base::Base64URLDecode(a->Ed25519PrivateB64).value();
  const std::string x_public = base::Base64URLDecode(a->X25519PublicB64).value();
  const std::string x_private = base::Base64URLDecode(a->X25519PrivateB64).value();
  ASSERT_EQ(ed_public.size(), 32u);
  // The Ed25519 private key is the 64-byte form, seed then public key, checked below by comparing
  // its second half with the public key and deriving that key from its first half.
  ASSERT_EQ(ed_private.size(), 64u);
  ASSERT_EQ(x_public.size(), 32u);
  ASSERT_EQ(x_private.size(), 32u);
  EXPECT_EQ(ed_private.substr(32), ed_public);
  EXPECT_EQ(internal::Ed25519PublicKey(ed_private.substr(0, 32)).value(), ed_public);
  EXPECT_EQ(internal::X25519PublicKey(x_private).value(), x_public);
  auto sig = Ed25519Sign(ed_private, "hello");
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(internal::Ed25519Verify(ed_public, "hello", *sig));

  // Two calls must give different private keys, so each pair comes from fresh randomness.
  EXPECT_NE(a->Ed25519PrivateB64, b->Ed25519PrivateB64);
  EXPECT_NE(a->X25519PrivateB64, b->X25519PrivateB64);
  // Two fresh devices agree on one key from either end.
  EXPECT_EQ(DeriveEnvelopeKey(a->X25519PrivateB64, b->X25519PublicB64, "d").value(),
            DeriveEnvelopeKey(b->X25519PrivateB64, a->X25519PublicB64, "d").value());
}

TEST(RandomUUIDTest, CanonicalVersionFourTextFreshEachTime) {
  const std::string a = RandomUUID().value();
  const std::string b = RandomUUID().value();
  EXPECT_NE(a, b);
  for (const std::string& u : {a, b}) {
    // 36 characters: 32 lower-case hex digits plus dashes at 8, 13, 18 and 23.
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t i = 0; i < u.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(u[i], '-') << u;
      } else {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(u[i])) && !std::isupper(static_cast<unsigned char>(u[i])))
            << u;
      }
    }
    // Index 14 is the version digit, always 4; index 19 holds the variant bits and must be one of
    // 8, 9, a or b.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
  }
}

}  // namespace
}  // namespace kelvor::protocol
