// The "reset" command: a gateway that was changed in every way a test can
// change it, and that had connections open and answers pending, is after a
// reset what it was when it started: same port and server key, and nothing
// from before the reset (no setting, script, store, count, connection or
// late answer) is left to observe.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { connectDevice, makeDevice, registerDevice, request, signHeaders, signedRequest, subscribedDevice, withGateway } from './test_device.mjs';
import { sleep } from './server.mjs';

// Everything a test can read back, as plain values; the first request it
// makes is the first the gateway numbers.
async function observe(gw) {
  const pick = (ack, key) => ack[key];
  const bearer = { Authorization: 'Bearer tok' };
  const info = await request(gw.origin, { path: '/api/mcp-info' });
  const state = await gw.send({ cmd: 'state' });
  const policy = await request(gw.origin, { path: '/device/policy?device_id=dev-r', headers: bearer });
  const pending = await request(gw.origin, { path: '/device/calls/pending?device_id=dev-r', headers: bearer });
  return {
    origin: gw.origin,
    info: { status: info.status, json: info.json },
    state: { current_device: state.current_device, server_x25519_public: state.server_x25519_public, devices: state.devices, calls: state.calls, tokens: state.tokens },
    config: pick(await gw.send({ cmd: 'config' }), 'config'),
    pairing: pick(await gw.send({ cmd: 'pairing' }), 'pairing'),
    connections: pick(await gw.send({ cmd: 'ws_connections' }), 'connections'),
    policy: { status: policy.status, version: policy.json?.version, mode: policy.json?.policy_mode, policy: policy.json?.policy },
    pending: pending.json,
    index: (await request(gw.origin, { path: '/dl/index.json' })).status,
    artifact: (await request(gw.origin, { path: '/dl/kelvor-linux-amd64' })).status,
  };
}

// The numbers a fresh gateway gives out first: request, connection, call,
// device code and token.
async function firstNumbers(gw) {
  const since = gw.mark();
  const dev = makeDevice('dev-n');
  const nonce = crypto.randomBytes(16).toString('base64url');
  await gw.send({ cmd: 'register_device', device_id: dev.id, ed25519_public: dev.ed25519_public, x25519_public: dev.x25519_public });
  const t = await connectDevice(gw, dev);
  const open = await gw.waitFor({ event: 'ws_open' }, { since });
  const upgrade = await gw.waitFor({ event: 'request', endpoint: 'ws-upgrade' }, { since });
  t.ws.terminate();
  await gw.waitFor({ event: 'ws_close', conn: open.conn }, { since });
  const call = await gw.send({ cmd: 'add_call' });
  const started = await request(gw.origin, {
    method: 'POST',
    path: '/device/start',
    body: { client_id: 'kelvor-device', code_challenge_method: 'S256', code_challenge: 'a'.repeat(43), scope: 'mcp:tools', device_type: 'mcp' },
  });
  const tokens = await gw.send({ cmd: 'tokens', add: [{ device_id: 'dev-n' }] });
  return {
    request_id: upgrade.id,
    conn: open.conn,
    call_id: call.call.id,
    device_code: started.json.device_code.split('-').slice(0, 2).join('-'),
    token: tokens.tokens.access[0].split('-').slice(0, 2).join('-'),
    nonce,
  };
}

test('a reset returns every kind of state to that of the start', () =>
  withGateway(async (gw) => {
    const fresh = await observe(gw);
    const freshNumbers = await firstNumbers(gw);
    await gw.send({ cmd: 'reset' });
    assert.deepEqual(await observe(gw), fresh, 'reset after a few requests');

    // Change everything a test can change.
    const fixedNonce = crypto.randomBytes(16).toString('base64url');
    const dev = makeDevice('dev-r');
    const body = JSON.stringify({ device_id: 'dev-r', ed25519_public_key: dev.ed25519_public, x25519_public_key: dev.x25519_public });
    const registerWithNonce = () =>
      request(gw.origin, { method: 'POST', path: '/device/register', body, headers: { Authorization: 'Bearer tok', ...signHeaders(dev, 'POST', '/device/register', body, { nonce: fixedNonce }) } });
    assert.equal((await registerWithNonce()).status, 200);
    await gw.send({ cmd: 'config', server_version: '7.7.7', auth_mode: 'strict', ws_ack: 'hold', date_shift_s: 900, ws_url: 'ws://elsewhere.test/x' });
    await gw.send({ cmd: 'config', auth_mode: 'open' });
    await gw.send({ cmd: 'queue', endpoint: 'mcp-info', status: 503, times: -1 });
    await gw.send({ cmd: 'queue', endpoint: 'token', status: 401 });
    await gw.send({ cmd: 'register_device', device_id: 'dev-other', current: true });
    await gw.send({ cmd: 'set_device', device_id: 'dev-r', status: 'online', info_overrides: { status: 'busy' } });
    await gw.send({ cmd: 'tokens', add: [{ device_id: 'dev-r', access_token: 'a-1', refresh_token: 'r-1' }], reject_access: ['tok-x'], reject_refresh: ['r-x'] });
    await gw.send({ cmd: 'add_call', device_id: 'dev-r' });
    await gw.send({ cmd: 'add_call', device_id: 'dev-r', call_id: 'named' });
    await gw.send({ cmd: 'set_policy', device_id: 'dev-r', version: 5, policy: { access_mode: 'read_only' } });
    await gw.send({ cmd: 'set_policy', version: 2 });
    await gw.send({ cmd: 'pairing', user_code: 'ZZZZ-ZZZZ', polls: ['authorization_pending', 'deny'], device_id: 'dev-p' });
    await gw.send({ cmd: 'release', artifact: 'bytes', gzip: true, version: '2.0.0' });
    await gw.send({ cmd: 'rotate_server_key' });
    await gw.send({ cmd: 'rotate_server_key' });

    // Connections and answers pending across the reset: an open tunnel with
    // actions armed for the next one, a withheld and a delayed HTTP answer,
    // a delayed upgrade and a delayed acknowledgement.
    await gw.send({ cmd: 'config', ws_ack: 'ok' });
    const { t } = await subscribedDevice(gw, 'dev-ws');
    await gw.send({ cmd: 'queue', endpoint: 'ws-ack', delay_ms: 300 });
    t.send({ type: 'call_result', ref: 'r1', payload: { call_id: 'named', status: 'completed' } });
    await gw.waitFor({ event: 'call_result', ref: 'r1' });
    await gw.send({ cmd: 'ws_on_open', before: [{ cmd: 'config', server_version: '8.8.8' }], after: [{ cmd: 'add_call', call_id: 'from-hook' }] });
    await gw.send({ cmd: 'queue', endpoint: 'device-status', withhold: true });
    await gw.send({ cmd: 'queue', endpoint: 'device-info', delay_ms: 300, status: 299 });
    await gw.send({ cmd: 'queue', endpoint: 'ws-upgrade', delay_ms: 300 });
    const since = gw.mark();
    const withheld = signedRequest(gw.origin, dev, { method: 'POST', path: '/device/status', body: { device_id: 'dev-r', status: 'online' } }).then(
      () => 'answered',
      () => 'cut',
    );
    const delayed = request(gw.origin, { path: '/device/info/dev-r', headers: { Authorization: 'Bearer tok' } }).then(
      () => 'answered',
      () => 'cut',
    );
    const wsDev = makeDevice('dev-late');
    const upgrade = connectDevice(gw, wsDev).then(
      (c) => {
        c.ws.terminate();
        return 'opened';
      },
      () => 'cut',
    );
    await gw.waitFor({ event: 'response', endpoint: 'device-status', withheld: true }, { since });
    await gw.waitForCount({ event: 'request', endpoint: (e) => e === 'device-info' || e === 'ws-upgrade' }, 2, { since });

    const ack = await gw.send({ cmd: 'reset' });
    assert.equal(ack.server_x25519_public, gw.serverPublicKey, 'the key the gateway started with');
    const afterReset = gw.mark();
    assert.equal(await withheld, 'cut');
    assert.equal(await delayed, 'cut');
    assert.equal(await upgrade, 'cut');
    assert.deepEqual(await t.closed.then((c) => typeof c.code), 'number', 'the open tunnel was cut');
    await sleep(600); // past every delay
    assert.deepEqual(gw.find(() => true, afterReset), [], 'nothing from before the reset is reported after it');

    assert.deepEqual(await observe(gw), fresh);
    const numbers = await firstNumbers(gw);
    assert.deepEqual({ ...numbers, nonce: null }, { ...freshNumbers, nonce: null });
    assert.equal(numbers.conn, 1);

    // The nonce seen before the reset is new again; no hook ran on the
    // connection above, and nothing it armed changed the store.
    await gw.send({ cmd: 'reset' });
    const first = gw.mark();
    assert.equal((await registerWithNonce()).status, 200);
    const reg = await gw.waitFor({ event: 'request', endpoint: 'device-register' }, { since: first });
    assert.equal(reg.id, 1);
    assert.equal(reg.verdict, 'ok', 'the nonce is not taken for a replay');
    assert.deepEqual(gw.find({ event: 'ws_action' }, afterReset), []);
    const st = await gw.send({ cmd: 'state' });
    assert.deepEqual(st.calls, []);
    assert.equal(st.devices.length, 1);
  }));

test('a reset of a gateway started with a given key keeps that key and its origin', async () => {
  const serverKey = crypto.randomBytes(32).toString('base64url');
  await withGateway(
    async (gw) => {
      const before = await gw.send({ cmd: 'state' });
      await gw.send({ cmd: 'rotate_server_key' });
      const ack = await gw.send({ cmd: 'reset' });
      assert.equal(ack.server_x25519_public, before.server_x25519_public);
      const info = await request(gw.origin, { path: '/api/mcp-info' });
      assert.equal(info.json.serverX25519PublicKey, before.server_x25519_public);
      assert.equal(info.json.mcpServerUrl, `${gw.origin}/mcp`);
    },
    { serverKey },
  );
});

// A device that registers again after a reset starts from nothing: its old
// key is not pinned.
test('after a reset a device registers anew under pinned keys', () =>
  withGateway(async (gw) => {
    await registerDevice(gw, 'dev-k');
    await gw.send({ cmd: 'reset' });
    await gw.send({ cmd: 'config', pin_keys: true });
    const since = gw.mark();
    await registerDevice(gw, 'dev-k');
    const ev = await gw.waitFor({ event: 'device_registered' }, { since });
    assert.equal(ev.key_changed, false);
  }));
