// The HTTP half of the fake gateway through its own process: defaults,
// signature verdicts, the clock, scripted answers, tokens, calls and the
// envelope commands.
import { test } from 'node:test';
import net from 'node:net';
import assert from 'node:assert/strict';
import { deviceEnvelopeKey, deviceOpen, deviceSeal, registerDevice, request, signedRequest, signHeaders, withGateway } from './test_device.mjs';

const nowS = () => Math.floor(Date.now() / 1000);

test('defaults: discovery document, registration, lookup, status, policy, pending calls', () =>
  withGateway(async (gw) => {
    const info = await request(gw.origin, { path: '/api/mcp-info' });
    assert.equal(info.status, 200);
    assert.equal(info.json.serverX25519PublicKey, gw.serverPublicKey);
    assert.equal(info.json.deviceStartEndpoint, `${gw.origin}/device/start`);
    assert.equal(info.json.deviceWsUrl, '');
    assert.ok(Math.abs(Date.parse(info.headers.date) - Date.now()) < 5000, info.headers.date);
    const ev = await gw.waitFor({ event: 'request', endpoint: 'mcp-info' });
    assert.equal(ev.verdict, 'unsigned');
    assert.equal(ev.expect_signed, false);
    assert.equal(ev.bearer, null);

    assert.equal((await request(gw.origin, { path: '/device/info/dev-1', headers: { Authorization: 'Bearer tok' } })).status, 404);
    const dev = await registerDevice(gw, 'dev-1');
    const reg = await gw.waitFor({ event: 'device_registered', device_id: 'dev-1' });
    assert.equal(reg.keys.x25519_public, dev.x25519_public);

    const lookup = await request(gw.origin, { path: '/device/info/dev-1', headers: { Authorization: 'Bearer tok' } });
    assert.equal(lookup.status, 200);
    assert.equal(lookup.json.device_name, 'box');
    assert.equal(lookup.json.tools.length, 1);
    assert.equal((await request(gw.origin, { path: '/device/info/dev-1' })).status, 401, 'no bearer');

    const status = await signedRequest(gw.origin, dev, { method: 'POST', path: '/device/status', body: { device_id: 'dev-1', status: 'online' } });
    assert.equal(status.status, 200);
    const policy = await signedRequest(gw.origin, dev, { path: '/device/policy?device_id=dev-1' });
    assert.equal(policy.json.version, 0);
    assert.equal(policy.json.policy.allowed_directories, null);
    const pending = await signedRequest(gw.origin, dev, { path: '/device/calls/pending?device_id=dev-1' });
    assert.deepEqual(pending.json, { calls: [] });
    assert.deepEqual(gw.signatureFailures(), []);
    assert.equal(gw.requests('device-status')[0].body_json.status, 'online');
  }));

test('signature verdicts over the raw target, the raw body and the gateway clock', () =>
  withGateway(async (gw) => {
    const dev = await registerDevice(gw, 'dev-1');
    const since = gw.mark();
    const body = '{"device_id":"dev-1","status":"online"}';
    const send = (path, headers, b = body) => request(gw.origin, { method: 'POST', path, body: b, headers: { Authorization: 'Bearer tok', ...headers } });
    // Signed over one target, sent to another spelling of it.
    await signedRequest(gw.origin, dev, { path: '/device/policy?device_id=dev%2D1' });
    await request(gw.origin, { path: '/device/policy?device_id=dev-1', headers: { Authorization: 'Bearer tok', ...signHeaders(dev, 'GET', '/device/policy?device_id=dev%2D1') } });
    await send('/device/status', signHeaders(dev, 'POST', '/device/status', `${body} `));
    await send('/device/status', {});
    await send('/device/status', signHeaders(dev, 'POST', '/device/status', body, { ts: nowS() - 400 }));
    const replay = signHeaders(dev, 'POST', '/device/status', body);
    await send('/device/status', replay);
    await send('/device/status', replay);
    const evs = await gw.waitForCount({ event: 'request', endpoint: (e) => e !== 'device-register' }, 7, { since });
    assert.deepEqual(
      evs.map((e) => e.verdict.replace(/-?\d+ s/, 'N s')),
      ['ok', 'signature does not verify', 'signature does not verify', 'unsigned', 'timestamp is N s from the gateway clock (window 300 s)', 'ok', 'nonce replayed'],
    );
    assert.equal(evs[0].target, '/device/policy?device_id=dev%2D1');
    assert.equal(evs[0].query.device_id, 'dev-1');
    assert.equal(gw.signatureFailures(since).length, 5);

    // The gateway's clock runs 400 s ahead: Date follows, and so does the check.
    await gw.send({ cmd: 'config', date_shift_s: 400 });
    const m = gw.mark();
    const r = await send('/device/status', signHeaders(dev, 'POST', '/device/status', body, { ts: nowS() + 400 }));
    assert.ok(Math.abs(Date.parse(r.headers.date) - (Date.now() + 400_000)) < 5000, r.headers.date);
    await send('/device/status', signHeaders(dev, 'POST', '/device/status', body));
    const [ahead, local] = await gw.waitForCount({ event: 'request', endpoint: 'device-status' }, 2, { since: m });
    assert.equal(ahead.verdict, 'ok');
    assert.match(local.verdict, /^timestamp is -4\d\d s from the gateway clock/);

    // A signature of another device than the body names.
    await gw.send({ cmd: 'config', date_shift_s: 0 });
    const other = await registerDevice(gw, 'dev-2');
    await send('/device/status', signHeaders(other, 'POST', '/device/status', body));
    const mixed = await gw.waitFor({ event: 'request', endpoint: 'device-status', signature: { device_id: 'dev-2' } });
    assert.match(mixed.verdict, /signed as "dev-2" for device_id "dev-1"/);

    await gw.send({ cmd: 'config', require_signatures: true });
    assert.equal((await send('/device/status', {})).status, 401);
    assert.equal((await send('/device/status', signHeaders(dev, 'POST', '/device/status', body))).status, 200);
  }));

test('Date header forms', () =>
  withGateway(async (gw) => {
    const cases = [
      { set: { date_format: 'imf' }, re: /^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$/ },
      { set: { date_format: 'rfc850' }, re: /^[A-Z][a-z]+day, \d\d-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d GMT$/ },
      { set: { date_format: 'asctime' }, re: /^[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}$/ },
      { set: { date_format: 'text', date_text: 'not a date' }, re: /^not a date$/ },
      { set: { date_format: 'none' }, re: null },
    ];
    for (const c of cases) {
      await gw.send({ cmd: 'config', ...c.set });
      const r = await request(gw.origin, { path: '/api/mcp-info' });
      if (c.re) assert.match(r.headers.date ?? '', c.re, JSON.stringify(c.set));
      else assert.equal(r.headers.date, undefined);
      if (c.set.date_format !== 'text' && c.re) assert.ok(Math.abs(Date.parse(r.headers.date.replace(/-(\d\d) /, ' 20$1 ')) - Date.now()) < 5000);
    }
  }));

test('scripted answers: status, body, headers, count, delay, withheld, dropped, passed through', () =>
  withGateway(async (gw) => {
    await gw.send({ cmd: 'queue', endpoint: 'mcp-info', status: 503, body: { error: 'down' }, headers: { 'X-Test': 'a' }, times: 2 });
    await gw.send({ cmd: 'queue', endpoint: 'mcp-info', status: 302, body: '', headers: { Location: 'http://127.0.0.1:1/elsewhere' } });
    const a = await request(gw.origin, { path: '/api/mcp-info' });
    const b = await request(gw.origin, { path: '/api/mcp-info' });
    const c = await request(gw.origin, { path: '/api/mcp-info' });
    const d = await request(gw.origin, { path: '/api/mcp-info' });
    assert.deepEqual([a.status, b.status, c.status, d.status], [503, 503, 302, 200]);
    assert.equal(a.headers['x-test'], 'a');
    assert.deepEqual(a.json, { error: 'down' });
    assert.equal(c.headers.location, 'http://127.0.0.1:1/elsewhere');
    const resp = await gw.waitForCount({ event: 'response', endpoint: 'mcp-info' }, 4);
    assert.deepEqual(resp.map((r) => r.scripted), [true, true, true, false]);

    await gw.send({ cmd: 'queue', endpoint: 'mcp-info', delay_ms: 300, pass: true });
    let t0 = Date.now();
    const delayed = await request(gw.origin, { path: '/api/mcp-info' });
    assert.ok(Date.now() - t0 >= 290);
    assert.equal(delayed.json.serverX25519PublicKey, gw.serverPublicKey);

    await gw.send({ cmd: 'queue', endpoint: 'device-status', withhold: true });
    t0 = Date.now();
    await assert.rejects(request(gw.origin, { method: 'POST', path: '/device/status', body: {}, timeoutMs: 400 }), /no answer within 400 ms/);
    await gw.waitFor({ event: 'response', endpoint: 'device-status', withheld: true });

    await gw.send({ cmd: 'queue', endpoint: 'token', drop: true });
    await assert.rejects(request(gw.origin, { method: 'POST', path: '/token', body: {} }));
    await gw.waitFor({ event: 'response', endpoint: 'token', dropped: true });

    await gw.send({ cmd: 'queue', endpoint: 'unknown', status: 418, body: 'teapot' });
    const odd = await request(gw.origin, { path: '/no/such/path' });
    assert.equal(odd.status, 418);
    assert.equal((await request(gw.origin, { path: '/no/such/path' })).status, 404);

    const refused = await gw.send({ cmd: 'queue', endpoint: 'nope' }, { allowError: true });
    assert.equal(refused.ok, false);
    assert.match(refused.error, /unknown endpoint "nope"/);
    assert.match((await gw.send({ cmd: 'frobnicate' }, { allowError: true })).error, /unknown command/);
    assert.match((await gw.send({ cmd: 'config', no_such: 1 }, { allowError: true })).error, /unknown setting/);
  }));

test('tokens: strict mode, rejected tokens, refresh and rotation', () =>
  withGateway(async (gw) => {
    const lookup = (token) => request(gw.origin, { path: '/device/info/dev-1', headers: { Authorization: `Bearer ${token}` } });
    const refresh = (rt) => request(gw.origin, { method: 'POST', path: '/token', body: { grant_type: 'refresh_token', refresh_token: rt } });
    await gw.send({ cmd: 'register_device', device_id: 'dev-1' });
    assert.equal((await lookup('anything')).status, 200, 'open mode takes any token');
    assert.equal((await lookup('')).status, 401, 'an empty token is refused');
    await gw.send({ cmd: 'config', auth_mode: 'strict' });
    assert.equal((await lookup('anything')).status, 401);
    await gw.send({ cmd: 'tokens', add: [{ access_token: 'A1', refresh_token: 'R1', device_id: 'dev-1' }] });
    assert.equal((await lookup('A1')).status, 200);
    await gw.send({ cmd: 'tokens', reject_access: ['A1'] });
    assert.equal((await lookup('A1')).status, 401);

    const r = await refresh('R1');
    assert.equal(r.status, 200);
    assert.equal(r.json.refresh_token, 'R1');
    assert.notEqual(r.json.access_token, 'A1');
    assert.equal((await lookup(r.json.access_token)).status, 200);
    assert.equal((await refresh('unknown')).status, 401);
    assert.equal((await request(gw.origin, { method: 'POST', path: '/token', body: { grant_type: 'password' } })).status, 400);

    await gw.send({ cmd: 'config', rotate_refresh: true });
    const rotated = await refresh('R1');
    assert.notEqual(rotated.json.refresh_token, 'R1');
    assert.equal((await refresh('R1')).status, 401, 'the rotated-away refresh token is refused');
    assert.equal((await refresh(rotated.json.refresh_token)).status, 200);
    const ev = await gw.waitFor({ event: 'token_refreshed', old_refresh_token: 'R1' });
    assert.equal(ev.device_id, 'dev-1');
  }));

test('calls: sealed arguments, claims, pending list, sealed results, revocation', () =>
  withGateway(async (gw) => {
    const dev = await registerDevice(gw, 'dev-1');
    const key = deviceEnvelopeKey(dev, gw.serverPublicKey);
    const add = await gw.send({ cmd: 'add_call', call_id: 'c1', tool_name: 'read_file', args: { path: '/tmp/x' }, encrypt: true });
    assert.equal(add.call.tool_args, undefined);
    assert.deepEqual(JSON.parse(deviceOpen(key, add.call.encrypted_args, 'args:c1:dev-1:read_file')), { path: '/tmp/x' });
    await gw.send({ cmd: 'add_call', call_id: 'c2', call_device_id: '', args: { a: 1 }, claim_overrides: { id: 'c-other' } });

    const claim = (id, token, device = 'dev-1') =>
      signedRequest(gw.origin, dev, { method: 'POST', path: `/device/calls/${id}/claim?device_id=${device}`, body: { claim_token: token } });
    const pending = await signedRequest(gw.origin, dev, { path: '/device/calls/pending?device_id=dev-1' });
    assert.deepEqual(pending.json.calls.map((c) => [c.call_id, c.device_id, 'inline_call' in c]), [['c1', 'dev-1', false], ['c2', 'dev-1', false]]);
    assert.equal((await claim('c1', 't1', 'dev-9')).json.claimed, false, 'another device cannot claim');
    const won = await claim('c1', 't1');
    assert.equal(won.json.claimed, true);
    assert.equal(won.json.call.encrypted_args, add.call.encrypted_args);
    assert.equal((await claim('c1', 't1')).json.claimed, true, 'the same claim token again');
    assert.equal((await claim('c1', 't2')).json.claimed, false, 'another claim token');
    assert.equal((await claim('nope', 't1')).status, 404);
    const odd = await claim('c2', 't3');
    assert.equal(odd.json.call.id, 'c-other');
    assert.equal(odd.json.call.device_id, '');
    assert.deepEqual((await signedRequest(gw.origin, dev, { path: '/device/calls/pending?device_id=dev-1' })).json.calls, []);

    const result = { content: [{ type: 'text', text: 'file body' }], isError: false };
    const sealed = deviceSeal(key, JSON.stringify(result), 'result:c1:dev-1:completed');
    const post = await signedRequest(gw.origin, dev, { method: 'POST', path: '/device/calls/c1/result?device_id=dev-1', body: { status: 'completed', encrypted_result: sealed } });
    assert.equal(post.status, 200);
    const ev = await gw.waitFor({ event: 'call_result', call_id: 'c1' });
    assert.equal(ev.via, 'http');
    assert.deepEqual(ev.opened.json, result);
    // Sealed for another status than it claims: reported, not opened.
    await signedRequest(gw.origin, dev, { method: 'POST', path: '/device/calls/c2/result?device_id=dev-1', body: { status: 'failed', encrypted_result: deviceSeal(key, '{}', 'result:c2:dev-1:completed') } });
    assert.match((await gw.waitFor({ event: 'call_result', call_id: 'c2' })).opened.error, /authentication failed/);
    assert.equal((await signedRequest(gw.origin, dev, { method: 'POST', path: '/device/calls/zz/result?device_id=dev-1', body: { status: 'failed' } })).status, 404);

    const revoke = await signedRequest(gw.origin, dev, { method: 'POST', path: '/device/revoke', body: { device_id: 'dev-1' } });
    assert.deepEqual(revoke.json, { success: true });
    assert.equal((await request(gw.origin, { path: '/device/info/dev-1', headers: { Authorization: 'Bearer tok' } })).status, 401, 'its tokens are gone');
    assert.equal((await request(gw.origin, { path: '/device/info/dev-1', headers: { Authorization: 'Bearer other' } })).status, 404);
    // Only the claim made for another device id is flagged.
    assert.deepEqual(gw.signatureFailures().map((e) => [e.query.device_id, e.verdict]), [['dev-9', 'signed as "dev-1" for device_id "dev-9"']]);
  }));

test('seal and open on request, both ways, across a rotated gateway key', () =>
  withGateway(async (gw) => {
    const dev = await registerDevice(gw, 'dev-1');
    const key = deviceEnvelopeKey(dev, gw.serverPublicKey);
    const derived = await gw.send({ cmd: 'derive_key' });
    assert.equal(derived.key_b64, key.toString('base64url'));

    const sealed = await gw.send({ cmd: 'seal', plaintext: 'to the device', aad: 'x' });
    assert.equal(deviceOpen(key, sealed.envelope, 'x').toString(), 'to the device');
    const big = await gw.send({ cmd: 'seal', plaintext_repeat: { text: 'ab', count: 4096 }, aad: 'x' });
    assert.equal(big.compressed, true);
    const never = await gw.send({ cmd: 'seal', plaintext_repeat: { text: 'ab', count: 4096 }, aad: 'x', compress: 'never' });
    assert.equal(never.compressed, false);

    const opened = await gw.send({ cmd: 'open', envelope: deviceSeal(key, 'from the device', 'y', { compress: true }), aad: 'y' });
    assert.equal(opened.text, 'from the device');
    assert.equal(opened.compressed, true);
    const wrong = await gw.send({ cmd: 'open', envelope: deviceSeal(key, 'z', 'y'), aad: 'other' }, { allowError: true });
    assert.match(wrong.error, /authentication failed/);

    const rotated = await gw.send({ cmd: 'rotate_server_key' });
    assert.notEqual(rotated.server_x25519_public, gw.serverPublicKey);
    const doc = await request(gw.origin, { path: '/api/mcp-info' });
    assert.equal(doc.json.serverX25519PublicKey, rotated.server_x25519_public);
    const old = await gw.send({ cmd: 'open', envelope: deviceSeal(key, 'old key', 'y'), aad: 'y' });
    assert.equal(old.key, 'previous');
    const newKey = deviceEnvelopeKey(dev, rotated.server_x25519_public);
    const add = await gw.send({ cmd: 'add_call', call_id: 'c1', tool_name: 't', args: {}, encrypt: true });
    assert.equal(deviceOpen(newKey, add.call.encrypted_args, 'args:c1:dev-1:t').toString(), '{}');
  }));

test('an h2c offer is answered as HTTP/1.1; a malformed request is reported', () =>
  withGateway(async (gw) => {
    const raw = (text) =>
      new Promise((resolve, reject) => {
        const s = net.connect(gw.port, '127.0.0.1', () => s.write(text));
        let out = '';
        s.setTimeout(5000, () => s.destroy(new Error('no answer')));
        s.on('data', (d) => (out += d));
        s.on('close', () => resolve(out));
        s.on('error', reject);
      });
    const body = '{"device_id":"dev-1","status":"online"}';
    const answer = await raw(`POST /device/status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
    assert.match(answer, /^HTTP\/1\.1 200 OK\r\n/);
    assert.equal((await gw.waitFor({ event: 'request', endpoint: 'device-status' })).body, body);
    assert.match(await raw('NOT A REQUEST\r\n\r\n'), /^HTTP\/1\.1 400/);
    await gw.waitFor({ event: 'client_error' });
  }));
