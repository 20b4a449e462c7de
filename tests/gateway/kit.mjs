// The fake gateway's own cryptography, written from the device protocol's
// description and nothing else: strict unpadded base64url, HKDF-SHA-256 over
// HMAC, X25519 and Ed25519 keys from raw bytes, the sealed envelope, and the
// canonical text that device request signatures cover. The gateway checks
// these against published test vectors at start-up (vectors.mjs).
import crypto from 'node:crypto';
import zlib from 'node:zlib';

// Fixed values of this port; the device must use the same.
export const ENVELOPE_LABEL = 'kelvor-device-envelope1';
export const SIGNATURE_TAG = 'kelvor-sig-v1';

export const PLAIN_PREFIX = 'enc:v1:';
export const COMPRESSED_PREFIX = 'enc:v1z:';
export const COMPRESS_FROM = 512;
export const MAX_INFLATED = 32 * 1024 * 1024;
const NONCE_LEN = 12;
const TAG_LEN = 16;

// --- encodings ---

export function b64url(buf) {
  return Buffer.from(buf).toString('base64url');
}

// Decodes unpadded base64url and refuses anything else (padding, the standard
// alphabet, blanks, an impossible length), which Buffer.from would accept.
export function b64urlDecode(text, what = 'value') {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) {
    throw new Error(`${what} is not unpadded base64url`);
  }
  return Buffer.from(text, 'base64url');
}

export function sha256(data) {
  return crypto.createHash('sha256').update(data).digest();
}

export function sha256Hex(data) {
  return sha256(data).toString('hex');
}

// --- HKDF-SHA-256 (RFC 5869) ---

function hmac(key, ...parts) {
  const h = crypto.createHmac('sha256', key);
  for (const p of parts) h.update(p);
  return h.digest();
}

// Returns { prk, okm }; an empty salt stands for 32 zero bytes.
export function hkdf(ikm, salt, info, length) {
  const s = salt.length === 0 ? Buffer.alloc(32) : Buffer.from(salt);
  const prk = hmac(s, ikm);
  const blocks = [];
  let t = Buffer.alloc(0);
  let have = 0;
  for (let i = 1; have < length; i++) {
    if (i > 255) throw new Error('hkdf: length too large');
    t = hmac(prk, t, info, Buffer.from([i]));
    blocks.push(t);
    have += t.length;
  }
  return { prk, okm: Buffer.concat(blocks).subarray(0, length) };
}

// --- raw keys ---

// DER prefixes that turn raw key bytes into PKCS#8 or SPKI documents.
const RAW_KEY_FORMS = {
  ed25519Private: { prefix: '302e020100300506032b657004220420', type: 'pkcs8', what: 'ed25519 seed' },
  ed25519Public: { prefix: '302a300506032b6570032100', type: 'spki', what: 'ed25519 public key' },
  x25519Private: { prefix: '302e020100300506032b656e04220420', type: 'pkcs8', what: 'x25519 private key' },
  x25519Public: { prefix: '302a300506032b656e032100', type: 'spki', what: 'x25519 public key' },
};

function exactly(buf, n, what) {
  if (buf.length !== n) throw new Error(`${what} must be ${n} bytes, got ${buf.length}`);
  return buf;
}

function keyFromRaw(form, raw) {
  const f = RAW_KEY_FORMS[form];
  const der = Buffer.concat([Buffer.from(f.prefix, 'hex'), exactly(Buffer.from(raw), 32, f.what)]);
  const keyInput = { key: der, format: 'der', type: f.type };
  return f.type === 'pkcs8' ? crypto.createPrivateKey(keyInput) : crypto.createPublicKey(keyInput);
}

export const ed25519PrivateFromSeed = (seed) => keyFromRaw('ed25519Private', seed);
export const ed25519PublicFromRaw = (raw) => keyFromRaw('ed25519Public', raw);
export const x25519PrivateFromRaw = (raw) => keyFromRaw('x25519Private', raw);
export const x25519PublicFromRaw = (raw) => keyFromRaw('x25519Public', raw);

// The 32 raw bytes of a public key object (the tail of its SPKI form).
export function rawPublic(keyObject) {
  const pub = keyObject.type === 'private' ? crypto.createPublicKey(keyObject) : keyObject;
  return pub.export({ format: 'der', type: 'spki' }).subarray(12);
}

// The 32 raw bytes of an X25519 or Ed25519 private key object.
export function rawPrivate(keyObject) {
  return keyObject.export({ format: 'der', type: 'pkcs8' }).subarray(16);
}

export function x25519Shared(privateKey, publicKey) {
  const shared = crypto.diffieHellman({ privateKey, publicKey });
  if (shared.every((b) => b === 0)) throw new Error('x25519 shared secret is all zero');
  return shared;
}

// An X25519 pair { privateKey, publicB64 } from the private key's base64url text.
export function x25519FromText(privateB64) {
  const privateKey = x25519PrivateFromRaw(b64urlDecode(privateB64, 'x25519 private key'));
  return { privateKey, publicB64: b64url(rawPublic(privateKey)) };
}

// A fresh X25519 pair as { privateKey, publicB64 }.
export function newX25519() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('x25519');
  return { privateKey, publicB64: b64url(rawPublic(publicKey)) };
}

// A fresh device key set in the device's own text form (DeviceKeyPair):
// the Ed25519 private key is the 64-byte seed-and-public form.
export function newDeviceKeys() {
  const ed = crypto.generateKeyPairSync('ed25519');
  const x = crypto.generateKeyPairSync('x25519');
  const edPub = rawPublic(ed.publicKey);
  return {
    ed25519_public: b64url(edPub),
    ed25519_private: b64url(Buffer.concat([rawPrivate(ed.privateKey), edPub])),
    x25519_public: b64url(rawPublic(x.publicKey)),
    x25519_private: b64url(rawPrivate(x.privateKey)),
  };
}

// The envelope key both ends derive: HKDF over the X25519 secret, salted with
// the device id, with the fixed label as info.
export function envelopeKey(privateKey, peerPublicRaw, deviceId) {
  const shared = x25519Shared(privateKey, x25519PublicFromRaw(peerPublicRaw));
  return hkdf(shared, Buffer.from(deviceId, 'utf8'), Buffer.from(ENVELOPE_LABEL, 'utf8'), 32).okm;
}

// --- envelopes ---

// Seals plaintext (a Buffer) under a 32-byte key with the additional data
// text. compress: "auto" (the device's rule: from 512 bytes, when it saves
// more than 8 bytes), "always" or "never".
export function seal(key, plaintext, aad, { compress = 'auto', nonce } = {}) {
  exactly(Buffer.from(key), 32, 'envelope key');
  let prefix = PLAIN_PREFIX;
  let payload = Buffer.from(plaintext);
  if (compress !== 'never' && (compress === 'always' || payload.length >= COMPRESS_FROM)) {
    const packed = zlib.deflateRawSync(payload, { level: 3 });
    if (compress === 'always' || packed.length + 8 < payload.length) {
      prefix = COMPRESSED_PREFIX;
      payload = packed;
    }
  }
  const iv = nonce ? exactly(Buffer.from(nonce), NONCE_LEN, 'nonce') : crypto.randomBytes(NONCE_LEN);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, iv);
  cipher.setAAD(Buffer.from(aad, 'utf8'));
  const body = Buffer.concat([iv, cipher.update(payload), cipher.final(), cipher.getAuthTag()]);
  return prefix + b64url(body);
}

// Opens an envelope; returns { plaintext, compressed } or throws with a reason.
export function open(key, envelope, aad) {
  exactly(Buffer.from(key), 32, 'envelope key');
  if (typeof envelope !== 'string') throw new Error('envelope is not a text');
  let compressed;
  let rest;
  if (envelope.startsWith(COMPRESSED_PREFIX)) {
    compressed = true;
    rest = envelope.slice(COMPRESSED_PREFIX.length);
  } else if (envelope.startsWith(PLAIN_PREFIX)) {
    compressed = false;
    rest = envelope.slice(PLAIN_PREFIX.length);
  } else {
    throw new Error('missing enc:v1: or enc:v1z: envelope prefix');
  }
  const body = b64urlDecode(rest, 'envelope body');
  if (body.length < NONCE_LEN + TAG_LEN) throw new Error(`envelope body of ${body.length} bytes is shorter than nonce and tag`);
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, body.subarray(0, NONCE_LEN));
  decipher.setAAD(Buffer.from(aad, 'utf8'));
  decipher.setAuthTag(body.subarray(body.length - TAG_LEN));
  let payload;
  try {
    payload = Buffer.concat([decipher.update(body.subarray(NONCE_LEN, body.length - TAG_LEN)), decipher.final()]);
  } catch {
    throw new Error('authentication failed (wrong key, tampered body or another additional data text)');
  }
  if (!compressed) return { plaintext: payload, compressed };
  let inflated;
  try {
    inflated = zlib.inflateRawSync(payload, { maxOutputLength: MAX_INFLATED + 1 });
  } catch (err) {
    if (err.code === 'ERR_BUFFER_TOO_LARGE') throw new Error('inflated envelope exceeds 32 MiB');
    throw new Error(`inflate envelope: ${err.message}`);
  }
  if (inflated.length > MAX_INFLATED) throw new Error('inflated envelope exceeds 32 MiB');
  return { plaintext: inflated, compressed };
}

// Additional data texts of call arguments and results.
export const argsAad = (callId, deviceId, toolName) => `args:${callId}:${deviceId}:${toolName}`;
export const resultAad = (callId, deviceId, status) => `result:${callId}:${deviceId}:${status}`;

// --- request signatures ---

// The seven-line text a device signs (no line feed after the last line).
export function canonicalPayload({ deviceId, method, uri, timestamp, nonce, body }) {
  return [SIGNATURE_TAG, deviceId, method.toUpperCase(), uri, String(timestamp), nonce, sha256Hex(body ?? Buffer.alloc(0))].join('\n');
}

// Signs like a device would, for tests: the four header values. privateB64 is
// the 64-byte seed-and-public form.
export function signRequest({ deviceId, privateB64, method, uri, body, timestamp, nonce }) {
  const priv = b64urlDecode(privateB64, 'ed25519 private key');
  exactly(priv, 64, 'ed25519 private key');
  const nonceText = nonce ?? b64url(crypto.randomBytes(16));
  const ts = timestamp ?? Math.floor(Date.now() / 1000);
  const text = canonicalPayload({ deviceId, method, uri, timestamp: ts, nonce: nonceText, body });
  const sig = crypto.sign(null, Buffer.from(text, 'utf8'), ed25519PrivateFromSeed(priv.subarray(0, 32)));
  return {
    'X-Kelvor-Device-Id': deviceId,
    'X-Kelvor-Timestamp': String(ts),
    'X-Kelvor-Nonce': nonceText,
    'X-Kelvor-Signature': b64url(sig),
  };
}

export const SIGNATURE_HEADERS = ['x-kelvor-device-id', 'x-kelvor-timestamp', 'x-kelvor-nonce', 'x-kelvor-signature'];

// Checks the signature headers of one request. headers: lower-cased names.
// publicKeyFor(deviceId) gives the raw Ed25519 key or null. nowS is the
// gateway's clock in Unix seconds. Returns { signed, verdict, problems,
// device_id, timestamp, skew_s }; verdict is "ok", "unsigned" or the first
// problem.
// A device signs every request with one key: its key object is made once.
const verifyKeys = new Map();
function verifyKeyFor(raw) {
  const id = Buffer.from(raw).toString('hex');
  let key = verifyKeys.get(id);
  if (!key) {
    key = ed25519PublicFromRaw(raw);
    if (verifyKeys.size >= 256) verifyKeys.clear();
    verifyKeys.set(id, key);
  }
  return key;
}

export function verifySignature({ headers, method, uri, body, publicKeyFor, nowS, windowS, seenNonce }) {
  const present = SIGNATURE_HEADERS.filter((h) => headers[h] !== undefined);
  if (present.length === 0) return { signed: false, verdict: 'unsigned', problems: [] };
  const problems = [];
  for (const h of SIGNATURE_HEADERS) if (headers[h] === undefined) problems.push(`missing header ${h}`);
  const deviceId = headers['x-kelvor-device-id'] ?? '';
  const tsText = headers['x-kelvor-timestamp'] ?? '';
  const nonce = headers['x-kelvor-nonce'] ?? '';
  const sigText = headers['x-kelvor-signature'] ?? '';
  const out = { signed: true, device_id: deviceId, timestamp: tsText };
  if (!/^[0-9]{1,19}$/.test(tsText)) {
    problems.push('timestamp is not decimal Unix seconds');
  } else {
    const skew = Number(tsText) - nowS;
    out.skew_s = skew;
    if (Math.abs(skew) > windowS) problems.push(`timestamp is ${skew} s from the gateway clock (window ${windowS} s)`);
  }
  try {
    exactly(b64urlDecode(nonce, 'nonce'), 16, 'nonce');
    if (nonce.length !== 22) problems.push('nonce is not 22 characters');
  } catch (err) {
    problems.push(err.message);
  }
  let sig = null;
  try {
    sig = exactly(b64urlDecode(sigText, 'signature'), 64, 'signature');
  } catch (err) {
    problems.push(err.message);
  }
  const raw = publicKeyFor(deviceId);
  if (!raw) {
    problems.push(`unknown device ${JSON.stringify(deviceId)} (no ed25519 key registered)`);
  } else if (sig) {
    const text = canonicalPayload({ deviceId, method, uri, timestamp: tsText, nonce, body });
    if (!crypto.verify(null, Buffer.from(text, 'utf8'), verifyKeyFor(raw), sig)) {
      problems.push('signature does not verify');
    }
  }
  if (nonce && seenNonce(nonce)) problems.push('nonce replayed');
  return { ...out, verdict: problems.length ? problems[0] : 'ok', problems };
}
