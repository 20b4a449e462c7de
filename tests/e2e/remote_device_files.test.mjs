// The files of the device directory end to end, against the fake gateway
// with a temporary HOME and configuration directory: a running agent is
// known by the lock it holds on agent.pid (whatever name it was started by,
// however old the file looks), so status, a second remote and stop all find
// it and login refuses to take its tunnel over; any device id the gateway
// issues names its identity file; the private keys of an earlier pairing do
// not stay behind. Every wait is bounded and every process a test starts is
// killed at its end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { isAlive, kelvorBin, noneAlive } from './helpers.mjs';
import {
  SHUTDOWN_BOUND_MS,
  agentEnv,
  callThroughGateway,
  descendants,
  deviceDir,
  login,
  resultText,
  run,
  startDaemon,
  startRemote,
  until,
  withGateway,
} from './remote_helpers.mjs';

const identityFiles = (dirs) => readdirSync(deviceDir(dirs)).filter((n) => /^identity\..*\.json$/.test(n)).sort();

// The file-name word of a device id: letters, digits, '.', '_' and '-' as
// they are, every other byte as %XX.
function idWord(id) {
  let word = '';
  for (const b of Buffer.from(id, 'utf8')) {
    const c = String.fromCharCode(b);
    word += /[A-Za-z0-9._-]/.test(c) ? c : `%${b.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return word;
}

async function statusJson(env) {
  const r = await run(['status', '--json'], env);
  assert.equal(r.code, 0, r.out + r.err);
  return JSON.parse(r.out);
}

// What status, a second `remote`, `remote --daemon` and `stop` make of the
// running agent `pid`: all of them must see it, and stop must end it.
async function expectRecognised(env, dirs, pid) {
  const pidFile = join(deviceDir(dirs), 'agent.pid');
  const s = await statusJson(env);
  assert.equal(s.daemon_running, true, JSON.stringify(s));
  assert.equal(s.daemon_pid, pid);
  assert.equal(readFileSync(pidFile, 'utf8'), `${pid}\n`, 'status changed agent.pid');
  const text = await run(['status'], env);
  assert.match(text.out, new RegExp(`Local Daemon: +Running \\(PID ${pid}\\)`));

  const second = await run(['remote'], env);
  assert.equal(second.code, 1, second.out + second.err);
  assert.match(second.err, new RegExp(`Error: another Kelvor tunnel is already running \\(PID ${pid}\\)\\.`));
  const daemon = await run(['remote', '--daemon'], env);
  assert.equal(daemon.code, 0, daemon.out + daemon.err);
  assert.match(daemon.out, new RegExp(`Kelvor daemon is already running \\(PID ${pid}\\)\\.`));
  assert.ok(isAlive(pid));

  const tree = [pid, ...descendants(pid)];
  const stopped = await run(['stop'], env);
  assert.equal(stopped.code, 0, stopped.out + stopped.err);
  assert.equal(stopped.out, `Stopped background Kelvor daemon (PID ${pid}).\n`);
  assert.ok(await noneAlive(() => tree, SHUTDOWN_BOUND_MS), 'the agent or its child server outlived stop');
  assert.equal(existsSync(pidFile), false);
  assert.equal((await statusJson(env)).daemon_running, false);
}

test('an agent started through a link of another name is recognised by status, remote and stop', { timeout: 120_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    await login(gw, dirs);
    mkdirSync(join(dirs.home, 'bin'));
    const link = join(dirs.home, 'bin', 'kv-tunnel');
    symlinkSync(kelvorBin(), link);
    const k = await startRemote(gw, dirs, started, [], link);
    // The name the process carries is the link's, not the executable's.
    assert.equal(readFileSync(`/proc/${k.pid}/comm`, 'utf8').trim(), 'kv-tunnel');
    const pidFile = join(deviceDir(dirs), 'agent.pid');
    assert.equal(readFileSync(pidFile, 'utf8'), `${k.pid}\n`);
    assert.equal(statSync(pidFile).mode & 0o777, 0o600);

    await expectRecognised(agentEnv(dirs), dirs, k.pid);
    await k.wait(SHUTDOWN_BOUND_MS, 'the stopped agent to exit');
  });
});

// touch -d moves agent.pid's time an hour before the agent started, as a
// wall clock stepped forward since then makes it look.
test('a daemon whose agent.pid is an hour old is recognised by status, remote and stop', { timeout: 120_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    await login(gw, dirs);
    const pid = await startDaemon(gw, dirs, started);
    // The child server runs: the record survived the daemon's own spawns.
    await until(() => descendants(pid).length > 0, 'the daemon to start its child server');

    execFileSync('touch', ['-d', '1 hour ago', join(deviceDir(dirs), 'agent.pid')]);
    await expectRecognised(agentEnv(dirs), dirs, pid);
  });
});

test('device ids with ":", "@", "/" and a space pair, run a sealed call and log out', { timeout: 240_000 }, async () => {
  for (const id of ['dev:1', 'user@example.com/laptop', 'Dev 7']) {
    await withGateway(async (gw, dirs, started) => {
      const env = agentEnv(dirs);
      await gw.send({ cmd: 'pairing', device_id: id });
      assert.equal(await login(gw, dirs), id);
      assert.deepEqual(identityFiles(dirs), [`identity.${idWord(id)}.json`]);
      const identity = JSON.parse(readFileSync(join(deviceDir(dirs), `identity.${idWord(id)}.json`), 'utf8'));
      assert.equal(identity.deviceId, id);

      const k = await startRemote(gw, dirs, started);
      assert.match(k.out, new RegExp(`\\(ID: ${id.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')} `));
      const file = join(dirs.home, 'note.txt');
      writeFileSync(file, `read for ${id}\n`);
      const read = await callThroughGateway(gw, { tool_name: 'read_file', args: { path: file }, encrypt: true });
      assert.equal(read.status, 'completed', JSON.stringify(read));
      assert.equal(read.device_id, id);
      assert.equal(read.opened?.ok, true, JSON.stringify(read.opened));
      assert.match(resultText(read), new RegExp(`read for `));
      k.child.kill('SIGTERM');
      await k.wait(SHUTDOWN_BOUND_MS, 'the agent to shut down');

      const since = gw.mark();
      const out = await run(['logout'], env);
      assert.equal(out.code, 0, out.out + out.err);
      const revoke = await gw.waitFor({ event: 'request', endpoint: 'device-revoke' }, { since });
      assert.equal(revoke.verdict, 'ok', JSON.stringify(revoke.signature));
      await gw.waitFor({ event: 'device_revoked', device_id: id }, { since });
      assert.deepEqual(gw.signatureFailures(), []);
      assert.equal(existsSync(join(deviceDir(dirs), 'device.json')), false);
      assert.deepEqual(identityFiles(dirs), []);
    });
  }
});

test('a new pairing removes the keys of the earlier one, and logout those it ends', { timeout: 120_000 }, async () => {
  await withGateway(async (gw, dirs) => {
    const dir = deviceDir(dirs);
    const first = await login(gw, dirs);
    assert.deepEqual(identityFiles(dirs), [`identity.${idWord(first)}.json`]);

    // The gateway forgot the device: the next login pairs again under a new id.
    await gw.send({ cmd: 'remove_device', device_id: first });
    const second = await login(gw, dirs);
    assert.notEqual(second, first);
    assert.deepEqual(identityFiles(dirs), [`identity.${idWord(second)}.json`]);

    // Keys an older version left behind go at logout; those of another
    // session file in the directory stay.
    const keys = readFileSync(join(dir, `identity.${idWord(second)}.json`), 'utf8');
    writeFileSync(join(dir, 'identity.dev-left-7.json'), keys.replace(second, 'dev-left-7'), { mode: 0o600 });
    writeFileSync(join(dir, 'work.json'), JSON.stringify({ deviceId: 'dev-work', authContext: { serverOrigin: gw.origin } }), { mode: 0o600 });
    writeFileSync(join(dir, 'identity.dev-work.json'), keys.replace(second, 'dev-work'), { mode: 0o600 });

    const out = await run(['logout'], agentEnv(dirs));
    assert.equal(out.code, 0, out.out + out.err);
    assert.equal(existsSync(join(dir, 'device.json')), false);
    assert.deepEqual(identityFiles(dirs), ['identity.dev-work.json']);
  });
});

test('login is refused while an agent of the device directory runs', { timeout: 120_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    const env = agentEnv(dirs);
    await login(gw, dirs);
    const pid = await startDaemon(gw, dirs, started);

    const since = gw.mark();
    const refused = await run(['login', '--server', gw.origin, '--no-open'], env);
    assert.equal(refused.code, 1, refused.out + refused.err);
    assert.equal(refused.out, '');
    assert.equal(refused.err, `Error: a Kelvor tunnel is running on this device (PID ${pid}).\n` +
      "  Run 'kelvor stop' first, then 'kelvor login' again.\n");
    assert.ok(isAlive(pid), 'login stopped the daemon');
    // Nothing of the refused login reached the gateway: no pairing, no second
    // tunnel, no offline report. (The daemon's own upkeep may go on meanwhile.)
    const pairing = ['mcp-info', 'device-start', 'device-poll', 'token', 'ws-upgrade'];
    assert.deepEqual(gw.find({ event: 'request', endpoint: (e) => pairing.includes(e) }, since), []);
    assert.deepEqual(gw.find({ event: 'request', endpoint: 'device-status', body_json: { status: 'offline' } }, since), []);
    assert.deepEqual(gw.find({ event: 'ws_close' }, since), []);

    const stopped = await run(['stop'], env);
    assert.equal(stopped.code, 0, stopped.out + stopped.err);
    const again = await run(['login', '--server', gw.origin, '--no-open'], env);
    assert.equal(again.code, 0, again.out + again.err);
  });
});
