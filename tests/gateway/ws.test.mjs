// The WebSocket half: the checked upgrade and its refusals, the frames the
// gateway sends, call results opened and acknowledged or held back, and the
// ways a connection ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeTestCertificates } from './driver.mjs';
import { connectDevice, deviceOpen, deviceSeal, registerDevice, request, subscribedDevice, withGateway } from './test_device.mjs';

test('a signed upgrade over the sorted query is subscribed; pings are answered', () =>
  withGateway(async (gw) => {
    const dev = await registerDevice(gw, 'dev-1');
    const t = await connectDevice(gw, dev);
    assert.deepEqual(await t.nextFrame((f) => f.type === 'subscribed'), { type: 'subscribed' });
    const up = await gw.waitFor({ event: 'request', endpoint: 'ws-upgrade' });
    assert.equal(up.verdict, 'ok');
    assert.equal(up.target, '/ws/v1/device?device_id=dev-1&fast_path=1');
    assert.equal(up.query_sorted, true);
    assert.equal(up.query_ok, true);
    assert.equal(up.bearer, 'tok');
    assert.equal(up.headers['sec-websocket-extensions'], undefined, 'compression is not offered');
    const open = await gw.waitFor({ event: 'ws_open' });
    assert.equal(open.device_id, 'dev-1');

    t.send({ type: 'hb_ping', ref: '7' });
    assert.deepEqual(await t.nextFrame((f) => f.type === 'hb_pong'), { type: 'hb_pong', ref: '7' });
    await gw.waitFor({ event: 'ws_frame', dir: 'in', type: 'hb_ping', ref: '7' });
    await gw.send({ cmd: 'config', ws_auto_pong: false });
    t.send({ type: 'hb_ping', ref: '8' });
    await gw.waitFor({ event: 'ws_frame', dir: 'in', ref: '8' });
    await assert.rejects(t.nextFrame((f) => f.ref === '8', 300));
    t.ws.close();
    assert.equal((await gw.waitFor({ event: 'ws_close' })).by, 'client');
  }));

test('upgrade refusals: modes, queued answers, tokens, signatures; unsorted and unsigned are reported', () =>
  withGateway(async (gw) => {
    const dev = await registerDevice(gw, 'dev-1');
    const refusedWith = async (opts) => {
      const err = await connectDevice(gw, dev, opts).then(
        (t) => {
          t.ws.terminate();
          return { status: 101 };
        },
        (e) => e,
      );
      return err.status;
    };
    await gw.send({ cmd: 'config', ws_mode: 'unauthorized' });
    assert.equal(await refusedWith(), 401);
    await gw.send({ cmd: 'config', ws_mode: 'refuse', ws_refuse_status: 503 });
    assert.equal(await refusedWith(), 503);
    await gw.send({ cmd: 'config', ws_mode: 'accept' });
    await gw.send({ cmd: 'queue', endpoint: 'ws-upgrade', status: 401, body: { error: 'expired' } });
    assert.equal(await refusedWith(), 401);
    assert.equal(await refusedWith(), 101, 'the queued refusal was used once');
    await gw.send({ cmd: 'tokens', reject_access: ['old'] });
    assert.equal(await refusedWith({ token: 'old' }), 401);
    assert.equal(await refusedWith({ token: '' }), 401);

    assert.equal(await refusedWith({ query: 'fast_path=1&device_id=dev-1' }), 101);
    const unsorted = (await gw.waitForCount({ event: 'request', endpoint: 'ws-upgrade', query_sorted: false }, 1))[0];
    assert.equal(unsorted.verdict, 'ok', 'the raw target is what was signed');
    assert.equal(await refusedWith({ signed: false }), 101);
    await gw.send({ cmd: 'config', require_signatures: true });
    assert.equal(await refusedWith({ signed: false }), 401);
    assert.equal(await refusedWith(), 101);
    const verdicts = gw.find({ event: 'request', endpoint: 'ws-upgrade', signed: false }).map((e) => e.verdict);
    assert.deepEqual(verdicts, ['unsigned', 'unsigned']);

    await gw.send({ cmd: 'queue', endpoint: 'ws-upgrade', withhold: true });
    await assert.rejects(connectDevice(gw, dev, { timeoutMs: 400 }), /not answered within 400 ms/);
    await gw.send({ cmd: 'queue', endpoint: 'ws-upgrade', status: 101, subscribe: false });
    const silent = await connectDevice(gw, dev);
    await assert.rejects(silent.nextFrame((f) => f.type === 'subscribed', 300));
    silent.ws.terminate();
  }));

test('doorbells: inline plain and sealed, to be claimed, empty device id; cancel and policy frames', () =>
  withGateway(async (gw) => {
    const { key, t } = await subscribedDevice(gw);

    await gw.send({ cmd: 'new_call', call_id: 'c1', tool_name: 'ping', args: { a: 1 } });
    const plain = await t.nextFrame((f) => f.payload?.call_id === 'c1');
    assert.equal(plain.type, 'new_call');
    assert.deepEqual(plain.payload.inline_call.tool_args, { a: 1 });
    assert.equal(plain.payload.device_id, 'dev-1');

    await gw.send({ cmd: 'new_call', call_id: 'c2', tool_name: 'read_file', args: { path: '/x' }, encrypt: true, call_device_id: '' });
    const sealed = (await t.nextFrame((f) => f.payload?.call_id === 'c2')).payload.inline_call;
    assert.equal(sealed.device_id, '');
    assert.equal(sealed.tool_args, undefined);
    assert.deepEqual(JSON.parse(deviceOpen(key, sealed.encrypted_args, 'args:c2::read_file')), { path: '/x' });

    await gw.send({ cmd: 'new_call', call_id: 'c3', inline: false, doorbell_device_id: '' });
    const bell = (await t.nextFrame((f) => f.payload?.call_id === 'c3')).payload;
    assert.deepEqual(bell, { call_id: 'c3', user_id: 'user-1', device_id: '' });
    await gw.send({ cmd: 'new_call', call_id: 'c4', inline_overrides: { id: 'c-else' } });
    assert.equal((await t.nextFrame((f) => f.payload?.call_id === 'c4')).payload.inline_call.id, 'c-else');

    await gw.send({ cmd: 'cancel_call', call_id: 'c1', reason: 'user' });
    assert.deepEqual(await t.nextFrame((f) => f.type === 'cancel_call'), { type: 'cancel_call', payload: { call_id: 'c1', device_id: 'dev-1', reason: 'user' } });
    await gw.send({ cmd: 'policy_sync', version: 3, policy: { access_mode: 'read_only' } });
    assert.deepEqual(await t.nextFrame((f) => f.type === 'policy_sync'), { type: 'policy_sync' });
    await gw.send({ cmd: 'ws_send', frames: [{ type: 'subscribed' }, { type: 'hb_pong', ref: '99' }], text: 'not json' });
    await t.nextFrame((f) => f.text === 'not json');
    assert.deepEqual(t.frames.filter((f) => f.type === 'subscribed').length, 2);
    const stored = await gw.send({ cmd: 'new_call', call_id: 'c5', send: false });
    assert.equal(stored.sent, false);
    const again = await gw.send({ cmd: 'ring', call_id: 'c3', inline: false });
    assert.equal(again.status, 'pending');
    await gw.waitForCount({ event: 'ws_frame', dir: 'out', type: 'new_call', frame: { payload: { call_id: 'c3' } } }, 2);
    t.ws.close();
    await gw.waitFor({ event: 'ws_close' });
    assert.match((await gw.send({ cmd: 'new_call', call_id: 'c6' }, { allowError: true })).error, /no open websocket connection/);
  }));

test('call results over the tunnel: opened, acknowledged, held back or rejected', () =>
  withGateway(async (gw) => {
    const { key, t } = await subscribedDevice(gw);
    for (const id of ['c1', 'c2', 'c3', 'c4']) await gw.send({ cmd: 'add_call', call_id: id });
    const result = { content: [{ type: 'text', text: 'hello' }], isError: false };
    const resultFrame = (id, ref) => ({ type: 'call_result', ref, payload: { call_id: id, status: 'completed', encrypted_result: deviceSeal(key, JSON.stringify(result), `result:${id}:dev-1:completed`) } });

    t.send(resultFrame('c1', 'res_1'));
    assert.deepEqual(await t.nextFrame((f) => f.ref === 'res_1'), { type: 'call_result_ack', ref: 'res_1', payload: { call_id: 'c1', ok: true } });
    const ev = await gw.waitFor({ event: 'call_result', call_id: 'c1' });
    assert.deepEqual([ev.via, ev.ref, ev.ack, ev.conn], ['ws', 'res_1', 'ok', 1]);
    assert.deepEqual(ev.opened.json, result);

    await gw.send({ cmd: 'queue', endpoint: 'ws-ack', withhold: true });
    t.send(resultFrame('c2', 'res_2'));
    assert.equal((await gw.waitFor({ event: 'call_result', call_id: 'c2' })).ack, 'hold');
    await assert.rejects(t.nextFrame((f) => f.ref === 'res_2', 300));

    await gw.send({ cmd: 'queue', endpoint: 'ws-ack', ok: false, error: 'store full' });
    t.send(resultFrame('c3', 'res_3'));
    assert.deepEqual((await t.nextFrame((f) => f.ref === 'res_3')).payload, { call_id: 'c3', ok: false, error: 'store full' });

    await gw.send({ cmd: 'config', ws_ack: 'hold' });
    t.send(resultFrame('c4', 'res_4'));
    await gw.waitFor({ event: 'call_result', call_id: 'c4', ack: 'hold' });
    t.send({ type: 'call_completed', payload: { call_id: 'c4' } });
    await gw.waitFor({ event: 'call_completed', call_id: 'c4' });
    const state = await gw.send({ cmd: 'state' });
    assert.deepEqual(state.calls.map((c) => c.status), ['completed', 'completed', 'completed', 'completed']);
    t.ws.close();
  }));

test('connections end by close code, by a drop, by an oversized frame; an old one still takes frames', () =>
  withGateway(async (gw) => {
    const dev = await registerDevice(gw, 'dev-1');
    const a = await connectDevice(gw, dev);
    await a.nextFrame((f) => f.type === 'subscribed');
    await gw.send({ cmd: 'ws_close', code: 1001, reason: 'restarting' });
    assert.deepEqual(await a.closed, { code: 1001, reason: 'restarting' });
    assert.equal((await gw.waitFor({ event: 'ws_close', conn: 1 })).by, 'server');

    const b = await connectDevice(gw, dev);
    await b.nextFrame((f) => f.type === 'subscribed');
    await gw.send({ cmd: 'ws_drop' });
    assert.equal((await b.closed).code, 1006, 'no close frame');

    const c = await connectDevice(gw, dev);
    await c.nextFrame((f) => f.type === 'subscribed');
    await gw.send({ cmd: 'ws_send', big_bytes: 4 * 1024 * 1024 + 1 });
    await c.closed;
    assert.equal((await gw.waitFor({ event: 'ws_close', conn: 3 })).code, 1009, 'the client refused more than its 4 MiB read limit');
    const big = await gw.waitFor({ event: 'ws_frame', dir: 'out', type: 'noise' });
    assert.equal(big.size, 4 * 1024 * 1024 + 1);

    // When the next connection opens, frames go out on the one before it first.
    const old = await connectDevice(gw, dev);
    await old.nextFrame((f) => f.type === 'subscribed');
    await gw.send({ cmd: 'ws_on_open', before: [{ cmd: 'ws_send', conn: 'previous', frames: [{ type: 'subscribed' }, { type: 'hb_pong', ref: 'stale' }] }], after: [{ cmd: 'ws_send', conn: 'previous', frame: { type: 'hb_pong', ref: 'after' } }] });
    const fresh = await connectDevice(gw, dev);
    await fresh.nextFrame((f) => f.type === 'subscribed');
    await old.nextFrame((f) => f.ref === 'after');
    assert.deepEqual(old.frames.map((f) => f.ref ?? f.type), ['subscribed', 'subscribed', 'stale', 'after']);
    assert.deepEqual(fresh.frames, [{ type: 'subscribed' }]);
    const conns = (await gw.send({ cmd: 'ws_connections' })).connections.filter((x) => x.open);
    assert.deepEqual(conns.map((x) => [x.id, x.current]), [[4, false], [5, true]]);
    old.ws.close();
    fresh.ws.close();
    await gw.waitForCount({ event: 'ws_close' }, 5);
  }));

test('https and wss with a test CA; an untrusted client is refused', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'kelvor-gw-tls-'));
  try {
    const files = makeTestCertificates(dir, { names: ['localhost'], ips: ['127.0.0.1'] });
    await withGateway(
      async (gw) => {
        assert.match(gw.origin, /^https:\/\/127\.0\.0\.1:\d+$/);
        const ca = readFileSync(files.ca);
        const info = await request(gw.origin, { path: '/api/mcp-info', ca });
        assert.equal(info.json.deviceStartEndpoint, `${gw.origin}/device/start`);
        await assert.rejects(request(gw.origin, { path: '/api/mcp-info' }), /self-signed|unable to verify|certificate/i);
        const dev = await registerDevice(gw, 'dev-1', 'tok', { ca });
        const t = await connectDevice(gw, dev, { ca });
        await t.nextFrame((f) => f.type === 'subscribed');
        assert.equal((await gw.waitFor({ event: 'request', endpoint: 'ws-upgrade' })).verdict, 'ok');
        t.ws.close();
      },
      { tlsCert: files.cert, tlsKey: files.key },
    );
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
