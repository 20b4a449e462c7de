// The remote device under a gateway that fails or floods: results ready
// while the gateway is down are stored once it is back, exactly once; a
// shutdown right after a burst posts no acknowledged result again; SIGTERM
// with calls running answers each of them once, before the tunnel closes,
// and none of them runs again; a flood
// of doorbells costs a fixed number of threads and descriptors and a real
// call behind it is still served; the offline report at shutdown waits for
// a token refresh under way; and "subscribed" frames repeated on a ready
// tunnel do not slow its next reconnect. The real executable against the
// fake gateway; every wait is bounded and every process a test starts is
// killed at its end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startGateway } from '../gateway/driver.mjs';
import {
  SHUTDOWN_BOUND_MS, callThroughGateway, deviceDir, first, login, resultText, sleep, startRemote, until, withGateway,
} from './remote_helpers.mjs';

const agentLog = (dirs) => {
  try {
    return readFileSync(join(deviceDir(dirs), 'logs', 'agent.log'), 'utf8');
  } catch {
    return '';
  }
};

// How many times `re` (global) matches the text.
const count = (text, re) => (text.match(re) ?? []).length;

// Threads and open descriptors of a process, from /proc.
function costOf(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return { threads: Number(/^Threads:\s+(\d+)/m.exec(status)[1]), fds: readdirSync(`/proc/${pid}/fd`).length };
}

// Call results per call id among the events of one or more gateways.
function resultsById(gateways, since = []) {
  const byId = new Map();
  gateways.forEach((gw, i) => {
    for (const ev of gw.find({ event: 'call_result' }, since[i] ?? 0)) byId.set(ev.call_id, [...(byId.get(ev.call_id) ?? []), ev]);
  });
  return byId;
}

test('a gateway killed and restarted with ten calls running stores every result exactly once', { timeout: 150_000 }, async () => {
  const store = mkdtempSync(join(tmpdir(), 'kelvor-gw-store-'));
  const state = join(store, 'state.json');
  const serverKey = crypto.randomBytes(32).toString('base64url');
  let second = null;
  try {
    await withGateway(async (gw, dirs, started) => {
      await login(gw, dirs);
      await startRemote(gw, dirs, started, ['--debug']);
      const ids = [];
      const mark = (i, what) => join(dirs.home, `${what}-${i}`);
      for (let i = 0; i < 10; i++) {
        const ack = await gw.send({
          cmd: 'new_call', call_id: `outage-${i}`, tool_name: 'exec_command', encrypt: true,
          args: { command: `touch ${mark(i, 'started')}; sleep 2; echo done-${i}` },
        });
        ids.push(ack.call.id);
      }
      await until(() => ids.every((_, i) => existsSync(mark(i, 'started'))), 'the ten calls to run', 20_000);
      const since = gw.mark();
      const port = gw.port;
      process.kill(gw.pid, 'SIGKILL');
      await gw.exited;

      // The calls end while the gateway is away: over the closed tunnel,
      // then over HTTP, nothing can be stored.
      await until(() => ids.every((id) => agentLog(dirs).includes(`WSS fast-path result fallback to HTTP (call=${id})`)),
        'the ten results to fail to be delivered', 20_000);
      assert.equal(gw.find({ event: 'call_result' }, since).length, 0);

      second = await startGateway({ port, serverKey, state });
      await second.waitForCount({ event: 'call_result' }, ids.length, { timeoutMs: 90_000 });
      // Any second result would follow at once (the pending list, another
      // delivery): a later call's answer comes after them.
      await callThroughGateway(second, { tool_name: 'ping' }, 20_000);
      await sleep(1000);
      const byId = resultsById([gw, second]);
      for (const [i, id] of ids.entries()) {
        const evs = byId.get(id) ?? [];
        assert.equal(evs.length, 1, `${id}: ${JSON.stringify(evs.map((e) => e.via))}`);
        assert.equal(evs[0].status, 'completed', JSON.stringify(evs[0]));
        assert.equal(evs[0].opened?.ok, true, JSON.stringify(evs[0].opened));
        assert.match(resultText(evs[0]), new RegExp(`done-${i}`));
      }
      const calls = (await second.send({ cmd: 'state' })).calls.filter((c) => ids.includes(c.id));
      assert.deepEqual(calls.map((c) => c.results), ids.map(() => 1));
      assert.ok(agentLog(dirs).includes('result(s) the gateway has not stored yet'), agentLog(dirs));
    }, { state, serverKey });
  } finally {
    await second?.stop();
    rmSync(store, { recursive: true, force: true });
  }
});

test('SIGTERM right after a burst of results stores none of them a second time', { timeout: 90_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    await login(gw, dirs);
    const k = await startRemote(gw, dirs, started);
    // Every acknowledgement takes a while to come: the agent stops while
    // they are on their way.
    await gw.send({ cmd: 'queue', endpoint: 'ws-ack', delay_ms: 300, times: -1 });
    // From here on: the pending-call recovery after the tunnel became ready
    // may still fetch some of the calls added below (and answer them).
    const since = gw.mark();
    const doorbells = [];
    for (let i = 0; i < 64; i++) doorbells.push((await gw.send({ cmd: 'add_call', call_id: `burst-${i}`, send: false })).doorbell);
    await gw.send({ cmd: 'ws_send', frames: doorbells.map((payload) => ({ type: 'new_call', payload })) });
    await gw.waitForCount({ event: 'call_result', call_id: (id) => id?.startsWith('burst-') }, doorbells.length, { since, timeoutMs: 20_000 });
    process.kill(k.pid, 'SIGTERM');
    const status = await k.wait(SHUTDOWN_BOUND_MS, 'the agent to end after SIGTERM');
    assert.deepEqual(status, { code: 0, signal: null }, k.out + k.err);
    await gw.waitFor({ event: 'device_status', status: 'offline' }, { since });

    const byId = resultsById([gw], [since]);
    const twice = [...byId].filter(([, evs]) => evs.length > 1).map(([id]) => id);
    assert.deepEqual(twice, [], 'results stored a second time');
    assert.equal(byId.size, doorbells.length);
    assert.equal(gw.find({ event: 'request', endpoint: 'call-result' }, since).length, 0);
  });
});

test('SIGTERM with inline and claimed calls running answers each once; none runs again when offered anew', { timeout: 120_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    await login(gw, dirs);
    const k = await startRemote(gw, dirs, started);
    const runs = join(dirs.home, 'runs.log');
    const gate = join(dirs.home, 'gate');
    const ran = () => (existsSync(runs) ? readFileSync(runs, 'utf8').split('\n').filter(Boolean) : []);
    // Each runs until the gate opens (10 s at most).
    const command = (id) => `echo ${id} >> '${runs}'; i=0; while [ ! -e '${gate}' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; echo done-${id}`;
    const since = gw.mark();
    const ids = [];
    for (let i = 0; i < 5; i++) {
      const id = `sigterm-${i}`;
      ids.push(id);
      // Three come inline with their doorbell, two are claimed.
      await gw.send({ cmd: 'new_call', call_id: id, tool_name: 'exec_command', encrypt: true, inline: i < 3, args: { command: command(id) } });
    }
    await until(() => ids.every((id) => ran().includes(id)), 'the five calls to run', 20_000);
    process.kill(k.pid, 'SIGTERM');
    const status = await k.wait(SHUTDOWN_BOUND_MS, 'the agent to end after SIGTERM');
    assert.deepEqual(status, { code: 0, signal: null }, k.out + k.err);
    await gw.waitFor({ event: 'device_status', status: 'offline' }, { since });
    const answers = resultsById([gw], [since]);
    for (const id of ids) {
      const evs = answers.get(id) ?? [];
      assert.equal(evs.length, 1, `${id}: ${evs.length} answers`);
      assert.equal(evs[0].status, 'failed', JSON.stringify(evs[0]));
      assert.equal(evs[0].error_message, 'cancelled: the remote agent is shutting down');
    }
    // The answers went before the tunnel closed, not after it.
    const offline = first(gw, { event: 'request', endpoint: 'device-status', body_json: { status: 'offline' } }, since);
    assert.ok(answers.get(ids[0])[0].seq < offline.seq);

    // A new agent; the gateway offers again every call it has no result for.
    writeFileSync(gate, '');
    await startRemote(gw, dirs, started);
    const again = gw.mark();
    const unanswered = (await gw.send({ cmd: 'state' })).calls.filter((c) => ids.includes(c.id) && c.results === 0);
    for (const c of unanswered) await gw.send({ cmd: 'ring', call_id: c.id });
    for (const c of unanswered) await gw.waitFor({ event: 'call_result', call_id: c.id }, { since: again, timeoutMs: 20_000 });
    await callThroughGateway(gw, { tool_name: 'ping' }, 20_000);
    assert.deepEqual(ran().sort(), ids, 'calls run more than once');
  });
});

test('a flood of doorbells costs a fixed number of threads and descriptors; a real call behind it is served', { timeout: 120_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    const device = await login(gw, dirs);
    const k = await startRemote(gw, dirs, started);
    await gw.waitFor({ event: 'device_status', status: 'online' });
    const before = costOf(k.pid);
    let most = { ...before };
    const sampler = setInterval(() => {
      try {
        const now = costOf(k.pid);
        most = { threads: Math.max(most.threads, now.threads), fds: Math.max(most.fds, now.fds) };
      } catch {
        // gone: the assertions below say so
      }
    }, 5);
    try {
      const ghosts = 1500;
      const frames = [];
      for (let i = 0; i < ghosts; i++) frames.push({ type: 'new_call', payload: { call_id: `ghost-${i}`, user_id: 'u', device_id: device } });
      const since = gw.mark();
      await gw.send({ cmd: 'ws_send', frames }, { timeoutMs: 30_000 });
      const file = join(dirs.home, 'behind-the-flood.txt');
      writeFileSync(file, 'served behind the flood\n');
      const real = await callThroughGateway(gw, { tool_name: 'read_file', args: { path: file }, encrypt: true }, 60_000);
      assert.equal(real.status, 'completed', JSON.stringify(real));
      assert.match(resultText(real), /served behind the flood/);
      // Every doorbell was claimed (three times: the gateway knows none).
      await gw.waitForCount({ event: 'request', endpoint: 'call-claim' }, 3 * ghosts, { since, timeoutMs: 60_000 });
    } finally {
      clearInterval(sampler);
    }
    // The doorbell threads (8) and what their requests hold open (a socket
    // and a transfer's wake-up pair each), not a thread and descriptors per
    // doorbell.
    assert.ok(most.threads <= before.threads + 24, `threads: ${before.threads} before, ${most.threads} at most`);
    assert.ok(most.fds <= before.fds + 48, `descriptors: ${before.fds} before, ${most.fds} at most`);
  });
});

test('the offline report after a refresh in flight at shutdown uses the rotated tokens', { timeout: 90_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    const device = await login(gw, dirs);
    const paired = first(gw, { event: 'pairing_approved' });
    const k = await startRemote(gw, dirs, started);
    // A refresh rotates the refresh token. The agent's refresh is answered
    // after a second; one sent meanwhile only after the first has rotated
    // the refresh token.
    await gw.send({ cmd: 'config', rotate_refresh: true });
    await gw.send({ cmd: 'queue', endpoint: 'token', answers: [{ delay_ms: 1000, pass: true }, { delay_ms: 2000, pass: true }] });
    // Then the access token expires. The requests of the agent's start may
    // still be under way: the first of them to get 401 begins the refresh,
    // or else the policy sync's does.
    const since = gw.mark();
    await gw.send({ cmd: 'tokens', reject_access: [paired.access_token] });
    await gw.send({ cmd: 'policy_sync' });
    await gw.waitFor({ event: 'request', endpoint: 'token' }, { since });
    process.kill(k.pid, 'SIGTERM');
    const status = await k.wait(SHUTDOWN_BOUND_MS, 'the agent to end after SIGTERM');
    assert.deepEqual(status, { code: 0, signal: null }, k.out + k.err);

    const refreshed = await gw.waitFor({ event: 'token_refreshed', old_refresh_token: paired.refresh_token }, { since });
    await gw.waitFor({ event: 'device_status', device_id: device, status: 'offline' }, { since });
    const reports = gw.find({ event: 'request', endpoint: 'device-status', body_json: { status: 'offline' } }, since);
    assert.equal(reports.length, 1, JSON.stringify(reports.map((r) => r.bearer)));
    assert.equal(reports[0].bearer, refreshed.access_token);
    assert.equal(gw.find({ event: 'request', endpoint: 'token' }, since).length, 1);
    // The rotated session is the one saved.
    const saved = readFileSync(join(deviceDir(dirs), 'device.json'), 'utf8');
    assert.ok(saved.includes(refreshed.refresh_token), saved);
  });
});

test('repeated subscribed frames on a ready tunnel, then a drop: it reconnects at the first back-off step', { timeout: 90_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    await login(gw, dirs);
    await startRemote(gw, dirs, started, ['--debug']);
    await gw.waitFor({ event: 'device_status', status: 'online' });
    await gw.send({ cmd: 'ws_send', frames: Array.from({ length: 1000 }, () => ({ type: 'subscribed' })) });
    // Read once the pong behind them is.
    await gw.send({ cmd: 'ws_send', frame: { type: 'hb_pong', ref: 'after-1000' } });
    await until(() => agentLog(dirs).includes('WSS heartbeat pong received (ref=after-1000)'), 'the frames to be read');

    const logged = agentLog(dirs).length;
    const since = gw.mark();
    await gw.send({ cmd: 'ws_drop' });
    const line = /Reconnecting tunnel in ([\d.]+)(ms|s) \(attempt #1\)/;
    await until(() => line.test(agentLog(dirs).slice(logged)), 'the reconnect line');
    const [, amount, unit] = line.exec(agentLog(dirs).slice(logged));
    const delayMs = Number(amount) * (unit === 's' ? 1000 : 1);
    // The first step of the normal schedule: 0.36 to 0.84 s.
    assert.ok(delayMs < 1000, `first reconnect delay ${amount}${unit}`);
    await gw.waitFor({ event: 'ws_open' }, { since, timeoutMs: 10_000 });
    assert.equal(count(agentLog(dirs).slice(logged), /Reconnecting tunnel in/g), 1);
  });
});
