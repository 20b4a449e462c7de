// The gateway's own cryptography: the published vectors it checks at start,
// envelopes at their size and compression bounds, and signatures made by the
// test-side device verified (or refused when tampered).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { spawnSync } from 'node:child_process';
import * as kit from './kit.mjs';
import { HKDF_CASES, runSelfCheck } from './vectors.mjs';
import { deviceEnvelopeKey, deviceOpen, deviceSeal, makeDevice, signHeaders } from './test_device.mjs';
import { GATEWAY_SCRIPT, START_WAIT_MS } from './driver.mjs';

test('published vectors pass, and a wrong expectation is reported', () => {
  assert.deepEqual(runSelfCheck(), []);
  const saved = HKDF_CASES[0].okm;
  HKDF_CASES[0].okm = `00${saved.slice(2)}`;
  try {
    const failures = runSelfCheck();
    assert.equal(failures.length, 1);
    assert.match(failures[0], /^RFC 5869 case 1 OKM: got 3cb25f/);
  } finally {
    HKDF_CASES[0].okm = saved;
  }
});

test('the gateway refuses a bad argument with a non-zero exit', () => {
  const r = spawnSync(process.execPath, [GATEWAY_SCRIPT, '--bogus'], { input: '', timeout: START_WAIT_MS });
  assert.notEqual(r.status, 0);
  assert.match(r.stderr.toString(), /bad argument --bogus/);
});

test('strict base64url refuses padding, the standard alphabet and impossible lengths', () => {
  assert.deepEqual(kit.b64urlDecode('AQID'), Buffer.from([1, 2, 3]));
  assert.deepEqual(kit.b64urlDecode('AQ'), Buffer.from([1]));
  for (const bad of ['AQ==', 'A+B/', 'AQ I', 'A']) assert.throws(() => kit.b64urlDecode(bad), /not unpadded base64url/, bad);
});

test('both ends derive one envelope key; another device id derives another', () => {
  const gwKey = kit.newX25519();
  const dev = makeDevice('dev-A');
  const mine = deviceEnvelopeKey(dev, gwKey.publicB64);
  const theirs = kit.envelopeKey(gwKey.privateKey, Buffer.from(dev.x25519_public, 'base64url'), 'dev-A');
  assert.deepEqual(theirs, mine);
  assert.notDeepEqual(kit.envelopeKey(gwKey.privateKey, Buffer.from(dev.x25519_public, 'base64url'), 'dev-B'), mine);
  // A low-order peer (the all-zero point) gives no key.
  assert.throws(() => kit.envelopeKey(gwKey.privateKey, Buffer.alloc(32), 'dev-A'));
});

test('envelope forms by size and content, and round trips both ways', () => {
  const key = crypto.randomBytes(32);
  const cases = [
    { name: '511 bytes of repeated text', data: Buffer.alloc(511, 'a'), prefix: 'enc:v1:' },
    { name: '512 bytes of repeated text', data: Buffer.alloc(512, 'a'), prefix: 'enc:v1z:' },
    { name: '4 KiB of repeated text', data: Buffer.from('hello world '.repeat(342)), prefix: 'enc:v1z:' },
    { name: '600 random bytes', data: crypto.randomBytes(600), prefix: 'enc:v1:' },
    { name: 'empty', data: Buffer.alloc(0), prefix: 'enc:v1:' },
  ];
  for (const c of cases) {
    const env = kit.seal(key, c.data, 'aad-1');
    assert.ok(env.startsWith(c.prefix) && (c.prefix === 'enc:v1z:' || !env.startsWith('enc:v1z:')), `${c.name}: ${env.slice(0, 9)}`);
    assert.deepEqual(kit.open(key, env, 'aad-1').plaintext, c.data, c.name);
    assert.deepEqual(deviceOpen(key, env, 'aad-1'), c.data, `${c.name} opened by the device side`);
  }
  for (const compress of [false, true]) {
    const env = deviceSeal(key, 'from the device', 'aad-2', { compress });
    assert.equal(kit.open(key, env, 'aad-2').plaintext.toString(), 'from the device');
    assert.equal(kit.open(key, env, 'aad-2').compressed, compress);
  }
});

test('envelopes that must not open', () => {
  const key = crypto.randomBytes(32);
  const env = kit.seal(key, Buffer.from('secret'), 'args:c1:d1:read_file');
  const body = Buffer.from(env.slice(7), 'base64url');
  const flipped = Buffer.from(body);
  flipped[14] ^= 0x01;
  const cases = [
    { name: 'another additional data text', key, env, aad: 'args:c1:d2:read_file', err: /authentication failed/ },
    { name: 'a flipped bit', key, env: `enc:v1:${flipped.toString('base64url')}`, aad: 'args:c1:d1:read_file', err: /authentication failed/ },
    { name: 'another key', key: crypto.randomBytes(32), env, aad: 'args:c1:d1:read_file', err: /authentication failed/ },
    { name: 'no prefix', key, env: env.slice(7), aad: '', err: /missing enc:v1: or enc:v1z: envelope prefix/ },
    { name: 'another version', key, env: `enc:v2:${env.slice(7)}`, aad: '', err: /missing enc:v1: or enc:v1z:/ },
    { name: 'padding', key, env: `${env}=`, aad: '', err: /not unpadded base64url/ },
    { name: '27 bytes', key, env: `enc:v1:${crypto.randomBytes(27).toString('base64url')}`, aad: '', err: /shorter than nonce and tag/ },
    { name: 'a 31-byte key', key: crypto.randomBytes(31), env, aad: '', err: /must be 32 bytes/ },
    { name: 'a 33-byte key', key: crypto.randomBytes(33), env, aad: '', err: /must be 32 bytes/ },
  ];
  for (const c of cases) assert.throws(() => kit.open(c.key, c.env, c.aad), c.err, c.name);
  assert.throws(() => kit.seal(crypto.randomBytes(31), Buffer.from('x'), ''), /must be 32 bytes/);
});

test('a compressed envelope inflates to exactly 32 MiB, not one byte more', () => {
  const key = crypto.randomBytes(32);
  const limit = 32 * 1024 * 1024;
  const at = kit.seal(key, Buffer.alloc(limit, 0x61), 'a', { compress: 'always' });
  assert.equal(kit.open(key, at, 'a').plaintext.length, limit);
  const over = kit.seal(key, Buffer.alloc(limit + 1, 0x61), 'a', { compress: 'always' });
  assert.throws(() => kit.open(key, over, 'a'), /exceeds 32 MiB/);
  // A corrupt DEFLATE stream under a valid seal.
  const junk = deviceSeal(key, Buffer.from([0xff, 0xff, 0xff]), 'a');
  assert.throws(() => kit.open(key, `enc:v1z:${junk.slice(7)}`, 'a'), /inflate envelope/);
});

test('signatures of the test-side device verify; each tampered part is refused', () => {
  const dev = makeDevice('dev-S');
  const raw = Buffer.from(dev.ed25519_public, 'base64url');
  const now = 1_700_000_000;
  const body = Buffer.from('{"device_id":"dev-S","status":"online"}');
  const headersFor = (h) => Object.fromEntries(Object.entries(h).map(([k, v]) => [k.toLowerCase(), v]));
  const base = { method: 'POST', uri: '/device/status', body, nowS: now, windowS: 300, publicKeyFor: (id) => (id === 'dev-S' ? raw : null), seenNonce: () => false };
  const good = headersFor(signHeaders(dev, 'POST', '/device/status', body, { ts: now }));
  assert.equal(kit.verifySignature({ ...base, headers: good }).verdict, 'ok');

  const cases = [
    { name: 'another body byte', over: { body: Buffer.from('{"device_id":"dev-S","status":"onlinE"}') }, err: /does not verify/ },
    { name: 'another URI', over: { uri: '/device/status?x=1' }, err: /does not verify/ },
    { name: 'another method', over: { method: 'PUT' }, err: /does not verify/ },
    { name: 'timestamp 301 s behind', over: { nowS: now + 301 }, err: /-301 s from the gateway clock/ },
    { name: 'an unknown device', over: { publicKeyFor: () => null }, err: /unknown device/ },
    { name: 'a replayed nonce', over: { seenNonce: () => true }, err: /nonce replayed/ },
    { name: 'a truncated signature', headers: { ...good, 'x-kelvor-signature': good['x-kelvor-signature'].slice(0, 85) }, err: /signature/ },
    { name: 'a short nonce', headers: { ...good, 'x-kelvor-nonce': 'AAAA' }, err: /nonce must be 16 bytes/ },
    { name: 'no nonce', headers: { ...good, 'x-kelvor-nonce': undefined }, err: /missing header x-kelvor-nonce/ },
  ];
  for (const c of cases) {
    const r = kit.verifySignature({ ...base, headers: c.headers ?? good, ...(c.over ?? {}) });
    assert.equal(r.signed, true, c.name);
    assert.match(r.verdict, c.err, c.name);
  }
  // Exactly 300 s off is inside the window.
  assert.equal(kit.verifySignature({ ...base, headers: good, nowS: now - 300 }).verdict, 'ok');
  assert.equal(kit.verifySignature({ ...base, headers: {} }).verdict, 'unsigned');
  // The gateway's own signer agrees with the device side's text.
  const priv = Buffer.concat([dev.ed.privateKey.export({ format: 'der', type: 'pkcs8' }).subarray(16), raw]);
  const mine = headersFor(kit.signRequest({ deviceId: 'dev-S', privateB64: priv.toString('base64url'), method: 'post', uri: '/device/status', body, timestamp: now }));
  assert.equal(kit.verifySignature({ ...base, headers: mine }).verdict, 'ok');
});
