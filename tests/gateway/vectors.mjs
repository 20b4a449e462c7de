// Published test vectors the gateway's cryptography must reproduce before it
// serves anything: node links the same OpenSSL as kelvor, so only these make
// the two ends independent. RFC 5869 cases 1-3 (HKDF-SHA-256), RFC 8032
// section 7.1 tests 1-3 (Ed25519), RFC 7748 section 6.1 (X25519), and AES-256
// test cases 13 and 14 of McGrew and Viega's GCM paper.
import crypto from 'node:crypto';
import {
  ed25519PrivateFromSeed,
  ed25519PublicFromRaw,
  hkdf,
  rawPublic,
  x25519PrivateFromRaw,
  x25519PublicFromRaw,
  x25519Shared,
} from './kit.mjs';

const hex = (s) => Buffer.from(s, 'hex');
const range = (from, to) => Buffer.from(Array.from({ length: to - from + 1 }, (_, i) => from + i));

export const HKDF_CASES = [
  {
    name: 'RFC 5869 case 1',
    ikm: Buffer.alloc(22, 0x0b),
    salt: hex('000102030405060708090a0b0c'),
    info: hex('f0f1f2f3f4f5f6f7f8f9'),
    length: 42,
    prk: '077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5',
    okm: '3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865',
  },
  {
    name: 'RFC 5869 case 2',
    ikm: range(0x00, 0x4f),
    salt: range(0x60, 0xaf),
    info: range(0xb0, 0xff),
    length: 82,
    prk: '06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244',
    okm:
      'b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c' +
      '59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71' +
      'cc30c58179ec3e87c14c01d5c1f3434f1d87',
  },
  {
    name: 'RFC 5869 case 3 (empty salt and info)',
    ikm: Buffer.alloc(22, 0x0b),
    salt: Buffer.alloc(0),
    info: Buffer.alloc(0),
    length: 42,
    prk: '19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04',
    okm: '8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8',
  },
];

export const ED25519_CASES = [
  {
    name: 'RFC 8032 test 1',
    seed: '9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60',
    public: 'd75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a',
    message: '',
    signature:
      'e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b',
  },
  {
    name: 'RFC 8032 test 2',
    seed: '4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb',
    public: '3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c',
    message: '72',
    signature:
      '92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00',
  },
  {
    name: 'RFC 8032 test 3',
    seed: 'c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7',
    public: 'fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025',
    message: 'af82',
    signature:
      '6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a',
  },
];

export const X25519_CASE = {
  name: 'RFC 7748 section 6.1',
  alicePrivate: '77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a',
  alicePublic: '8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a',
  bobPrivate: '5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb',
  bobPublic: 'de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f',
  shared: '4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742',
};

export const GCM_CASES = [
  { name: 'GCM test case 13', plaintext: '', ciphertext: '', tag: '530f8afbc74536b9a963b4f1c4cb738b' },
  {
    name: 'GCM test case 14',
    plaintext: '00000000000000000000000000000000',
    ciphertext: 'cea7403d4d606b6e074ec5d3baf39d18',
    tag: 'd0d1c8a799996bf0265b98b5d48ab919',
  },
];

// Runs every vector; returns the list of failures (empty when all pass).
export function runSelfCheck() {
  const failures = [];
  const expect = (name, got, want) => {
    if (got !== want) failures.push(`${name}: got ${got}, want ${want}`);
  };
  for (const c of HKDF_CASES) {
    const { prk, okm } = hkdf(c.ikm, c.salt, c.info, c.length);
    expect(`${c.name} PRK`, prk.toString('hex'), c.prk);
    expect(`${c.name} OKM`, okm.toString('hex'), c.okm);
  }
  for (const c of ED25519_CASES) {
    const priv = ed25519PrivateFromSeed(hex(c.seed));
    expect(`${c.name} public key`, rawPublic(priv).toString('hex'), c.public);
    expect(`${c.name} signature`, crypto.sign(null, hex(c.message), priv).toString('hex'), c.signature);
    const pub = ed25519PublicFromRaw(hex(c.public));
    expect(`${c.name} verifies`, crypto.verify(null, hex(c.message), pub, hex(c.signature)), true);
    const tampered = hex(c.signature);
    tampered[0] ^= 1;
    expect(`${c.name} tampered signature refused`, crypto.verify(null, hex(c.message), pub, tampered), false);
  }
  const x = X25519_CASE;
  const alice = x25519PrivateFromRaw(hex(x.alicePrivate));
  const bob = x25519PrivateFromRaw(hex(x.bobPrivate));
  expect(`${x.name} Alice public`, rawPublic(alice).toString('hex'), x.alicePublic);
  expect(`${x.name} Bob public`, rawPublic(bob).toString('hex'), x.bobPublic);
  expect(`${x.name} shared (Alice)`, x25519Shared(alice, x25519PublicFromRaw(hex(x.bobPublic))).toString('hex'), x.shared);
  expect(`${x.name} shared (Bob)`, x25519Shared(bob, x25519PublicFromRaw(hex(x.alicePublic))).toString('hex'), x.shared);
  for (const c of GCM_CASES) {
    const cipher = crypto.createCipheriv('aes-256-gcm', Buffer.alloc(32), Buffer.alloc(12));
    const ct = Buffer.concat([cipher.update(hex(c.plaintext)), cipher.final()]);
    expect(`${c.name} ciphertext`, ct.toString('hex'), c.ciphertext);
    expect(`${c.name} tag`, cipher.getAuthTag().toString('hex'), c.tag);
  }
  return failures;
}
