// The gateway's store across a restart (--state): a gateway killed with
// SIGKILL and started again on the same file, port and key still knows its
// devices with their keys, its calls with their claims and results, and
// its policies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startGateway } from './driver.mjs';
import { registerDevice, signedRequest } from './test_device.mjs';

test('a restarted gateway keeps its devices, calls and policies', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'gw-state-'));
  const state = join(dir, 'state.json');
  const serverKey = crypto.randomBytes(32).toString('base64url');
  let gw = await startGateway({ state, serverKey });
  try {
    const dev = await registerDevice(gw, 'dev-s');
    await gw.send({ cmd: 'add_call', call_id: 'kept-1' });
    await gw.send({ cmd: 'add_call', call_id: 'kept-2' });
    await gw.send({ cmd: 'set_policy', version: 4, policy: { access_mode: 'read_only' } });
    const claim = await signedRequest(gw.origin, dev, { method: 'POST', path: '/device/calls/kept-1/claim?device_id=dev-s', body: { claim_token: 't-1' } });
    assert.equal(claim.json.claimed, true);
    const stored = await signedRequest(gw.origin, dev, { method: 'POST', path: '/device/calls/kept-1/result?device_id=dev-s', body: { status: 'completed' } });
    assert.equal(stored.status, 200);

    const port = gw.port;
    process.kill(gw.pid, 'SIGKILL');
    await gw.exited;
    gw = await startGateway({ state, serverKey, port });
    assert.equal(gw.port, port);

    const st = await gw.send({ cmd: 'state' });
    assert.equal(st.current_device, 'dev-s');
    assert.equal(st.devices[0].keys.ed25519_public, dev.ed25519_public);
    assert.deepEqual(st.calls.map((c) => [c.id, c.status, c.claims, c.results]), [['kept-1', 'completed', 1, 1], ['kept-2', 'pending', 0, 0]]);
    // Signatures still verify against the kept key; the pending list and
    // the policy are those of the first run.
    const pending = await signedRequest(gw.origin, dev, { path: '/device/calls/pending?device_id=dev-s' });
    assert.deepEqual(pending.json.calls.map((c) => c.call_id), ['kept-2']);
    const policy = await signedRequest(gw.origin, dev, { path: '/device/policy?device_id=dev-s' });
    assert.equal(policy.json.version, 4);
    assert.equal(policy.json.policy.access_mode, 'read_only');
    const ev = await gw.waitFor({ event: 'request', endpoint: 'device-policy' });
    assert.equal(ev.verdict, 'ok');
  } finally {
    await gw.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
