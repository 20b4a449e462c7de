// The remote device end to end: the real executable against the fake gateway
// (tests/gateway), with its own child server (kelvor itself), a temporary
// HOME (so the default device directory ~/.kelvor-device) and configuration
// directory per test. `login` pairs and saves the session; `remote` restores
// it, registers with the child's tool list and runs the gateway's calls on
// the child (sealed arguments and results, cancellations, duplicates, the
// cloud policy across a child restart, the built-in tools); it shuts down on
// a signal or the shutdown tool with its offline report; `remote --daemon`
// keeps one background agent; `logout` revokes and deletes the files. Every
// wait is bounded and every process a test starts is killed at its end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { isAlive, killPids, noneAlive } from './helpers.mjs';
import {
  Kelvor,
  SHUTDOWN_BOUND_MS,
  agentEnv,
  callThroughGateway,
  cmdline,
  descendants,
  deviceDir,
  first,
  login,
  parentOf,
  resultText,
  run,
  sleep,
  startRemote,
  until,
  withGateway,
} from './remote_helpers.mjs';

test('login pairs with PKCE and saves the session; remote restores it and registers the child tools', { timeout: 90_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    await gw.send({ cmd: 'pairing', polls: ['authorization_pending', 'slow_down', 'approve'], interval: 1 });
    const r = await run(['login', '--server', gw.origin, '--no-open'], agentEnv(dirs), 60_000);
    assert.equal(r.code, 0, r.out + r.err);
    assert.match(r.out, /Authentication & cryptographic key pinning complete \(Device ID: [^)]+\)\./);
    assert.match(r.out, /Start background daemon: {2}kelvor remote --daemon/);

    const start = first(gw, { event: 'pairing_started' });
    assert.equal(start.client_id, 'kelvor-device');
    assert.equal(start.code_challenge_method, 'S256');
    const polls = gw.events.filter((e) => e.event === 'pairing_poll');
    assert.deepEqual(polls.map((p) => p.step), ['authorization_pending', 'slow_down', 'approve']);
    for (const p of polls) {
      assert.equal(p.client_id_ok, true);
      assert.equal(p.pkce_ok, true);
    }
    // slow_down lengthens the wait before the next poll.
    assert.ok(polls[2].since_last_poll_ms > polls[1].since_last_poll_ms, JSON.stringify(polls));
    const approved = first(gw, { event: 'pairing_approved' });
    const saved = JSON.parse(readFileSync(join(deviceDir(dirs), 'device.json'), 'utf8'));
    assert.equal(JSON.stringify(saved).includes(approved.device_id), true);
    // Login ends with the agent's shutdown, which reports the device offline.
    await gw.waitFor({ event: 'device_status', device_id: approved.device_id, status: 'offline' });

    // No --server: the saved session names the gateway.
    const since = gw.mark();
    const k = await startRemote(gw, dirs, started, ['--name', 'e2e box']);
    assert.equal(gw.find({ event: 'pairing_started' }, since).length, 0, 'remote paired again');
    const reg = await gw.waitFor({ event: 'request', endpoint: 'device-register' }, { since });
    assert.equal(reg.body_json.device_id, approved.device_id);
    assert.equal(reg.body_json.device_name, 'e2e box');
    const names = reg.body_json.tools.map((t) => t.name);
    for (const name of ['read_file', 'exec_command', 'set_config_value']) assert.ok(names.includes(name), names.join());
    assert.match(k.out, new RegExp(`\\(ID: ${approved.device_id} · ${names.length} device tools, \\+3 gateway\\)`));
    assert.equal(gw.signatureFailures(since).length, 0, JSON.stringify(gw.signatureFailures(since)));
  });
});

test('remote runs sealed calls on the child, honours cancellations and runs a duplicate once', { timeout: 90_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    await login(gw, dirs);
    await startRemote(gw, dirs, started);

    // Sealed arguments in, sealed result out: the gateway opens it.
    const file = join(dirs.home, 'note.txt');
    writeFileSync(file, 'the remote read this line\n');
    const read = await callThroughGateway(gw, { tool_name: 'read_file', args: { path: file }, encrypt: true });
    assert.equal(read.status, 'completed', JSON.stringify(read));
    assert.ok(read.encrypted_result, 'the result was not sealed');
    assert.equal(read.opened.ok, true, JSON.stringify(read.opened));
    assert.match(resultText(read), /the remote read this line/);

    const exec = await callThroughGateway(gw, { tool_name: 'exec_command', args: { command: 'echo from-exec-$((6*7))' }, encrypt: true });
    assert.equal(exec.status, 'completed', JSON.stringify(exec));
    assert.match(resultText(exec), /from-exec-42/);

    // Arguments that cannot be opened are answered with the error.
    const bad = await callThroughGateway(gw, { tool_name: 'read_file', encrypted_args: 'enc:v1:not-an-envelope' });
    assert.equal(bad.status, 'failed');
    assert.match(bad.error_message, /decrypt/);

    // Cancelled while running: `sleep 5` ends long before its time.
    const shellPid = join(dirs.home, 'sleepy.pid');
    let since = gw.mark();
    const ack = await gw.send({
      cmd: 'new_call', call_id: 'sleepy', tool_name: 'exec_command', args: { command: `echo $$ > ${shellPid}; sleep 5` },
    });
    await until(() => existsSync(shellPid), 'the sleep to start');
    const cancelledAt = Date.now();
    await gw.send({ cmd: 'cancel_call', call_id: ack.call.id, reason: 'user pressed stop' });
    const during = await gw.waitFor({ event: 'call_result', call_id: 'sleepy' }, { since });
    assert.equal(during.status, 'failed');
    assert.equal(during.error_message, 'cancelled by caller');
    assert.ok(Date.now() - cancelledAt < 4000, 'the cancelled command ran on');

    // Cancelled before it arrives: answered with the reason, never run.
    const marker = join(dirs.home, 'must-not-exist');
    since = gw.mark();
    const device = first(gw, { event: 'device_registered' }).device_id;
    await gw.send({
      cmd: 'ws_send',
      frame: { type: 'cancel_call', payload: { call_id: 'early', device_id: device, reason: '  changed my mind ' } },
    });
    await sleep(300);
    const before = await callThroughGateway(gw, { call_id: 'early', tool_name: 'exec_command', args: { command: `touch ${marker}` } });
    assert.equal(before.status, 'failed');
    assert.equal(before.error_message, 'cancelled: changed my mind');
    assert.equal(existsSync(marker), false);

    // The same call rung twice runs once.
    const log = join(dirs.home, 'runs.log');
    since = gw.mark();
    await gw.send({ cmd: 'new_call', call_id: 'twice', tool_name: 'exec_command', args: { command: `echo run >> ${log}` } });
    await gw.send({ cmd: 'ring', call_id: 'twice' });
    await gw.waitFor({ event: 'call_result', call_id: 'twice' }, { since });
    await gw.send({ cmd: 'ring', call_id: 'twice' });
    await sleep(1000);
    assert.equal(readFileSync(log, 'utf8'), 'run\n');
    assert.equal(gw.events.filter((e) => e.event === 'call_result' && e.call_id === 'twice').length, 1);
  });
});

test('a cloud policy is applied in the child, acknowledged, and pushed again after a child restart', { timeout: 90_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    await login(gw, dirs);
    const k = await startRemote(gw, dirs, started);
    const refused = /blocked by cloud security policy: machine is in Read-Only mode \(exec_command is not permitted\)/;

    let since = gw.mark();
    await gw.send({ cmd: 'policy_sync', version: 7, policy_mode: 'cloud', policy: { access_mode: 'read_only' } });
    await gw.waitFor({ event: 'policy_ack', version: 7 }, { since });
    const blocked = await callThroughGateway(gw, { tool_name: 'exec_command', args: { command: 'echo nope' } });
    assert.equal(blocked.status, 'completed');
    assert.equal(blocked.result?.isError ?? blocked.opened?.json?.isError, true);
    assert.match(resultText(blocked), refused);

    // The child server dies; the agent starts a new one and pushes the
    // policy into it before it reports the device online again.
    const children = descendants(k.pid).filter((p) => parentOf(p) === k.pid);
    assert.equal(children.length, 1, `children of the agent: ${children}`);
    since = gw.mark();
    process.kill(children[0], 'SIGKILL');
    await gw.waitFor({ event: 'device_status', status: 'offline' }, { since });
    await gw.waitFor({ event: 'device_status', status: 'online' }, { since, timeoutMs: 30_000 });
    const newChild = descendants(k.pid).filter((p) => parentOf(p) === k.pid);
    assert.equal(newChild.length, 1);
    assert.notEqual(newChild[0], children[0]);
    const again = await callThroughGateway(gw, { tool_name: 'exec_command', args: { command: 'echo nope' } });
    assert.match(resultText(again), refused);
  });
});

test('ping answers, and the shutdown tool ends the agent with its offline report', { timeout: 60_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    const device = await login(gw, dirs);
    const k = await startRemote(gw, dirs, started);
    const pidFile = join(deviceDir(dirs), 'agent.pid');
    assert.equal(readFileSync(pidFile, 'utf8').trim(), String(k.pid));

    const ping = await callThroughGateway(gw, { tool_name: 'ping' });
    assert.match(resultText(ping), /^pong \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);

    const since = gw.mark();
    const down = await callThroughGateway(gw, { tool_name: 'shutdown' });
    assert.match(resultText(down), /^Shutdown initialized at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    const status = await k.wait(SHUTDOWN_BOUND_MS, 'the agent to end after the shutdown tool');
    assert.deepEqual(status, { code: 0, signal: null }, k.out + k.err);
    // The offline report reached the gateway before the process ended.
    assert.ok(first(gw, { event: 'device_status', device_id: device, status: 'offline' }, since), 'no offline report');
    assert.equal(existsSync(pidFile), false, 'agent.pid left behind');
  });
});

test('SIGTERM shuts down with the offline report, also when the gateway never answers it', { timeout: 90_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    const device = await login(gw, dirs);

    let k = await startRemote(gw, dirs, started);
    let since = gw.mark();
    process.kill(k.pid, 'SIGTERM');
    let status = await k.wait(SHUTDOWN_BOUND_MS, 'the agent to end after SIGTERM');
    assert.deepEqual(status, { code: 0, signal: null }, k.out + k.err);
    assert.match(k.out, /\nReceived terminated, initiating graceful shutdown\.\.\.\n/);
    assert.ok(first(gw, { event: 'device_status', device_id: device, status: 'offline' }, since), 'no offline report');
    assert.equal(descendants(k.pid).length, 0);

    // A gateway that takes the requests and never answers: both report
    // attempts are cut off at their bounds and the agent still ends.
    k = await startRemote(gw, dirs, started);
    const child = descendants(k.pid).filter((p) => parentOf(p) === k.pid);
    await gw.send({ cmd: 'queue', endpoint: 'device-status', withhold: true, times: -1 });
    since = gw.mark();
    const t0 = Date.now();
    process.kill(k.pid, 'SIGTERM');
    // The offline child waits on the silent gateway: its command line and
    // environment hold no token, and its output goes nowhere.
    const token = first(gw, { event: 'pairing_approved' }).access_token;
    let offline = [];
    await until(() => (offline = descendants(k.pid).filter((p) => cmdline(p).includes('_offline_sync'))).length > 0,
      'the offline child');
    const argv = cmdline(offline[0]);
    assert.deepEqual(argv.slice(1), ['_offline_sync', gw.origin, device, join(deviceDir(dirs), 'device.json')]);
    assert.equal(readFileSync(`/proc/${offline[0]}/environ`, 'latin1').includes(token), false);
    assert.equal(readlinkSync(`/proc/${offline[0]}/fd/1`), '/dev/null');
    assert.equal(readlinkSync(`/proc/${offline[0]}/fd/2`), '/dev/null');
    status = await k.wait(SHUTDOWN_BOUND_MS, 'the agent to end against a silent gateway');
    assert.deepEqual(status, { code: 0, signal: null }, k.out + k.err);
    // The offline child and this process each tried once.
    const reports = await gw.waitForCount({ event: 'request', endpoint: 'device-status' }, 2, { since });
    assert.ok(reports.every((r) => r.body_json?.status === 'offline'), JSON.stringify(reports.map((r) => r.body_json)));
    assert.ok(Date.now() - t0 >= 2500, 'the offline report was not waited for');
    assert.ok(await noneAlive(() => child, 5000), 'the child server outlived the agent');
  });
});

test('remote --daemon starts one background agent and reports one that dies at once', { timeout: 90_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    const env = agentEnv(dirs);
    const notPaired = await run(['remote', '--daemon'], env);
    assert.equal(notPaired.code, 1);
    assert.match(notPaired.err, /This computer has not been paired yet\./);

    await login(gw, dirs);
    let since = gw.mark();
    const r = await run(['remote', '--daemon'], env);
    const m = /Kelvor background tunnel started \(PID (\d+)\)/.exec(r.out);
    assert.ok(m, r.out + r.err);
    const pid = Number(m[1]);
    // Detached: not below our spawn of the command, so killed by pid.
    const daemon = { kill: () => killPids([pid, ...descendants(pid)]) };
    started.push(daemon);
    assert.equal(r.code, 0);
    assert.equal(readFileSync(join(deviceDir(dirs), 'agent.pid'), 'utf8').trim(), String(pid));
    const state = JSON.parse(readFileSync(join(deviceDir(dirs), 'daemon.json'), 'utf8'));
    assert.equal(state.pid, pid);
    assert.equal(state.server_url, gw.origin);
    await gw.waitFor({ event: 'device_registered' }, { since, timeoutMs: 20_000 });

    const second = await run(['remote', '--daemon'], env);
    assert.equal(second.code, 0);
    assert.match(second.out, new RegExp(`Kelvor daemon is already running \\(PID ${pid}\\)\\.`));
    const foreground = await run(['remote'], env);
    assert.equal(foreground.code, 1);
    assert.match(foreground.err, new RegExp(`Error: another Kelvor tunnel is already running \\(PID ${pid}\\)\\.`));
    assert.ok(isAlive(pid));

    since = gw.mark();
    process.kill(pid, 'SIGTERM');
    const until = Date.now() + SHUTDOWN_BOUND_MS;
    while (isAlive(pid) && Date.now() < until) await sleep(50);
    assert.equal(isAlive(pid), false, 'the daemon did not end on SIGTERM');
    assert.ok(first(gw, { event: 'device_status', status: 'offline' }, since));
    assert.match(readFileSync(join(deviceDir(dirs), 'logs', 'agent.log'), 'utf8'), /Shutting down remote agent/);

    // A daemon that cannot even make its agent exits at once.
    const early = await run(['remote', '--daemon', '--server', 'ftp://nowhere.invalid'], env);
    assert.equal(early.code, 1, early.out + early.err);
    assert.match(early.err, /Daemon exited early\. Inspect logs with: kelvor logs -n 50/);
    assert.match(readFileSync(join(deviceDir(dirs), 'logs', 'agent.stderr.log'), 'utf8'), /Configuration error: /);
  });
});

test('logout revokes the device and deletes its files', { timeout: 60_000 }, async () => {
  await withGateway(async (gw, dirs) => {
    const device = await login(gw, dirs);
    const dir = deviceDir(dirs);
    assert.ok(existsSync(join(dir, 'device.json')));
    assert.ok(readdirSync(dir).some((n) => n.startsWith('identity.')), readdirSync(dir).join());

    // A revocation the gateway does not confirm keeps the credentials.
    await gw.send({ cmd: 'queue', endpoint: 'device-revoke', status: 500, body: { error: 'busy' } });
    const refused = await run(['logout'], agentEnv(dirs));
    assert.equal(refused.code, 1, refused.out + refused.err);
    assert.match(refused.err, /^Logout failed: backend did not confirm device revocation \(HTTP 500/);
    assert.ok(existsSync(join(dir, 'device.json')));

    const since = gw.mark();
    const r = await run(['logout'], agentEnv(dirs));
    assert.equal(r.code, 0, r.out + r.err);
    assert.match(r.out, /Logged out and revoked device on gateway\. Removed .*device\.json/);
    await gw.waitFor({ event: 'device_revoked', device_id: device }, { since });
    assert.equal(existsSync(join(dir, 'device.json')), false);
    assert.deepEqual(readdirSync(dir).filter((n) => n.startsWith('identity.')), []);
  });
});

// The commands a user runs around a background agent, in the order of a day:
// pair, start it, have a call served, look at it, restart it, stop it.
test('login, remote --daemon, a served call, status, restart and stop', { timeout: 120_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    const env = agentEnv(dirs);
    const device = await login(gw, dirs);

    // Starts (or restarts) the daemon and waits until its tunnel is up.
    const daemonUp = async (args, re) => {
      const since = gw.mark();
      const r = await run(args, env);
      assert.equal(r.code, 0, r.out + r.err);
      const m = re.exec(r.out);
      assert.ok(m, r.out + r.err);
      const pid = Number(m[1]);
      started.push({ kill: () => killPids([pid, ...descendants(pid)]) });
      await gw.waitFor({ event: 'ws_frame', dir: 'out', type: 'subscribed' }, { since, timeoutMs: 20_000 });
      await gw.waitFor({ event: 'device_status', status: 'online' }, { since, timeoutMs: 20_000 });
      return { pid, r };
    };
    const status = async () => {
      const r = await run(['status', '--json'], env);
      assert.equal(r.code, 0, r.out + r.err);
      return JSON.parse(r.out);
    };

    const { pid } = await daemonUp(['remote', '--daemon'], /Kelvor background tunnel started \(PID (\d+)\)/);
    const file = join(dirs.home, 'served.txt');
    writeFileSync(file, 'served by the daemon\n');
    const read = await callThroughGateway(gw, { tool_name: 'read_file', args: { path: file }, encrypt: true });
    assert.equal(read.status, 'completed', JSON.stringify(read));
    assert.match(resultText(read), /served by the daemon/);

    const before = await status();
    assert.equal(before.paired, true);
    assert.equal(before.device_id, device);
    assert.equal(before.daemon_running, true);
    assert.equal(before.daemon_pid, pid);
    assert.equal(before.server_reachable, true);
    assert.equal(before.remote_status, 'online');
    const text = await run(['status'], env);
    assert.match(text.out, new RegExp(`Local Daemon: +Running \\(PID ${pid}\\)`));
    assert.match(text.out, /Tunnel Status: +ONLINE/);

    // restart stops the old agent and starts a new one on the saved session.
    const restarted = await daemonUp(['restart'], /Kelvor background tunnel started \(PID (\d+)\)/);
    assert.match(restarted.r.out, new RegExp(`Stopping running Kelvor tunnel \\(PID ${pid}\\)`));
    assert.notEqual(restarted.pid, pid);
    await until(() => !isAlive(pid), 'the old daemon to end', SHUTDOWN_BOUND_MS);
    const again = await callThroughGateway(gw, { tool_name: 'read_file', args: { path: file }, encrypt: true });
    assert.match(resultText(again), /served by the daemon/);
    assert.equal((await status()).daemon_pid, restarted.pid);

    const tree = [restarted.pid, ...descendants(restarted.pid)];
    assert.ok(tree.length > 1, 'the daemon runs no child server');
    const stopped = await run(['stop'], env);
    assert.equal(stopped.code, 0, stopped.out + stopped.err);
    assert.match(stopped.out, new RegExp(`Stopped background Kelvor daemon \\(PID ${restarted.pid}\\)\\.`));
    assert.ok(await noneAlive(() => tree, SHUTDOWN_BOUND_MS), 'the daemon or its child server outlived stop');
    const after = await status();
    assert.equal(after.daemon_running, false);
    const none = await run(['stop'], env);
    assert.equal(none.code, 1);
    assert.match(none.err, /no running background kelvor daemon found/);
  });
});
