// The device-authorization half: start and poll checks (client id, S256
// challenge), the scripted run of answers, expiry and approval.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { request, withGateway } from './test_device.mjs';

function pkce() {
  const verifier = crypto.randomBytes(32).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  return { verifier, challenge };
}

const startBody = (challenge, over = {}) => ({
  client_id: 'kelvor-device',
  scope: 'mcp:tools',
  device_name: 'host-1',
  device_type: 'mcp',
  code_challenge: challenge,
  code_challenge_method: 'S256',
  ...over,
});

const post = (gw, path, body) => request(gw.origin, { method: 'POST', path, body });

test('start refuses a wrong client id, method or challenge', () =>
  withGateway(async (gw) => {
    const { challenge } = pkce();
    const cases = [
      { over: { client_id: 'other' }, error: 'invalid_client' },
      { over: { code_challenge_method: 'plain' }, error: 'invalid_request', desc: /S256/ },
      { over: { code_challenge: 'short' }, error: 'invalid_request', desc: /43 characters/ },
      { over: { code_challenge: `${challenge}=` }, error: 'invalid_request' },
    ];
    for (const c of cases) {
      const r = await post(gw, '/device/start', startBody(challenge, c.over));
      assert.equal(r.status, 400, JSON.stringify(c.over));
      assert.equal(r.json.error, c.error);
      if (c.desc) assert.match(r.json.error_description, c.desc);
    }
    const ok = await post(gw, '/device/start', startBody(challenge, { scope: 'other' }));
    assert.equal(ok.status, 200);
    assert.deepEqual(Object.keys(ok.json), ['device_code', 'user_code', 'verification_uri', 'verification_uri_complete', 'expires_in', 'interval']);
    assert.equal(ok.json.interval, 1);
    assert.equal(ok.json.verification_uri_complete, `${gw.origin}/device?user_code=WDJB-MJHT`);
    const started = await gw.waitFor({ event: 'pairing_started' });
    assert.deepEqual(started.notes, ['scope "other"']);
  }));

test('poll: PKCE checked, then pending, slow_down, approval; the code is used once', () =>
  withGateway(async (gw) => {
    await gw.send({ cmd: 'pairing', polls: ['authorization_pending', 'slow_down', 'approve'], device_id: 'dev-7', user_email: 'a@b.test' });
    const { verifier, challenge } = pkce();
    const start = await post(gw, '/device/start', startBody(challenge));
    const code = start.json.device_code;
    const poll = (over = {}) => post(gw, '/device/poll', { device_code: code, client_id: 'kelvor-device', code_verifier: verifier, ...over });

    const wrongVerifier = await poll({ code_verifier: pkce().verifier });
    assert.deepEqual([wrongVerifier.status, wrongVerifier.json.error], [400, 'invalid_grant']);
    assert.equal((await poll({ client_id: 'x' })).json.error, 'invalid_client');
    assert.equal((await poll({ device_code: 'nope' })).json.error, 'invalid_grant');

    assert.equal((await poll()).json.error, 'authorization_pending');
    assert.equal((await poll()).json.error, 'slow_down');
    const approved = await poll();
    assert.equal(approved.status, 200);
    assert.equal(approved.json.device_id, 'dev-7');
    assert.equal(approved.json.user_email, 'a@b.test');
    assert.ok(approved.json.access_token && approved.json.refresh_token);
    assert.match((await poll()).json.error_description, /already used/);

    const polls = await gw.waitForCount({ event: 'pairing_poll', device_code: code }, 6);
    assert.deepEqual(polls.map((p) => [p.step, p.pkce_ok]), [[null, false], [null, true], ['authorization_pending', true], ['slow_down', true], ['approve', true], [null, true]]);
    assert.equal((await gw.waitFor({ event: 'pairing_poll', device_code: 'nope' })).known_code, false);
    assert.equal(polls[0].client_id_ok, true);
    assert.equal(polls[1].client_id_ok, false);
    assert.equal(typeof polls[3].since_last_poll_ms, 'number');

    // The paired device exists and its token works, also in strict mode.
    await gw.send({ cmd: 'config', auth_mode: 'strict' });
    const info = await request(gw.origin, { path: '/device/info/dev-7', headers: { Authorization: `Bearer ${approved.json.access_token}` } });
    assert.equal(info.status, 200);
    assert.equal(info.json.device_name, 'host-1');
  }));

test('refusals and expiry end the pairing', () =>
  withGateway(async (gw) => {
    const cases = [
      { set: { polls: ['deny'] }, error: 'access_denied' },
      { set: { polls: ['expired'] }, error: 'expired_token' },
      { set: { polls: ['approve'], expires_in: 0 }, error: 'expired_token' },
      { set: { polls: [{ status: 200, body: {} }] }, status: 200 },
    ];
    for (const c of cases) {
      await gw.send({ cmd: 'pairing', expires_in: 600, ...c.set });
      const { verifier, challenge } = pkce();
      const start = await post(gw, '/device/start', startBody(challenge, { device_id: 'dev-again' }));
      if (c.set.expires_in === 0) await new Promise((r) => setTimeout(r, 20));
      const r = await post(gw, '/device/poll', { device_code: start.json.device_code, client_id: 'kelvor-device', code_verifier: verifier });
      assert.equal(r.status, c.status ?? 400, JSON.stringify(c.set));
      if (c.error) assert.equal(r.json.error, c.error, JSON.stringify(c.set));
      else assert.deepEqual(r.json, {});
    }
    const bad = await gw.send({ cmd: 'pairing', polls: [] }, { allowError: true });
    assert.match(bad.error, /non-empty/);
  }));

// Device ids are the gateway's to choose: any text, reached in paths as one
// escaped segment.
test('an approved pairing issues the configured id, whatever it holds', () =>
  withGateway(async (gw) => {
    for (const id of ['dev:1', 'user@example.com/laptop', 'Dev 7']) {
      await gw.send({ cmd: 'pairing', polls: ['approve'], device_id: id });
      const { verifier, challenge } = pkce();
      const start = await post(gw, '/device/start', startBody(challenge));
      const r = await post(gw, '/device/poll', { device_code: start.json.device_code, client_id: 'kelvor-device', code_verifier: verifier });
      assert.equal(r.status, 200);
      assert.equal(r.json.device_id, id);
      const info = await request(gw.origin, { path: `/device/info/${encodeURIComponent(id)}`, headers: { authorization: `Bearer ${r.json.access_token}` } });
      assert.equal(info.status, 200, JSON.stringify(info.json));
      assert.equal(info.json.id, id);
    }
  }));
