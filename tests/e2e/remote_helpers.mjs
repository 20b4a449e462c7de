// Shared helpers of the remote end-to-end tests: kelvor processes against
// the fake gateway (tests/gateway) with a temporary HOME (so the default
// device directory ~/.kelvor-device) and configuration directory, pairing
// through `login`, a ready `remote`, calls through the gateway. Every wait is
// bounded and every process a test starts is killed at its end.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startGateway } from '../gateway/driver.mjs';
import { WAIT_MS, freshDirs, isAlive, kelvorBin, killPids, parentOf, withTimeout } from './helpers.mjs';

export { parentOf };

// The bound of a shutdown: the offline child's 3 s, the in-process report's
// 2.8 s and the child server's 3 s stop, with room for a loaded machine.
export const SHUTDOWN_BOUND_MS = 15_000;

// A clean environment: no proxy or gateway variables of the machine.
export function agentEnv(dirs, extra = {}) {
  return { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: dirs.home, KELVOR_CONFIG_DIR: dirs.config, ...extra };
}

export const deviceDir = (dirs) => join(dirs.home, '.kelvor-device');

// A kelvor process (the executable at `bin`) with its output collected;
// `exited` resolves with { code, signal }.
export class Kelvor {
  constructor(args, env, started, bin = kelvorBin()) {
    this.child = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.pid = this.child.pid;
    this.out = '';
    this.err = '';
    this.exitStatus = null;
    this.child.stdout.setEncoding('utf8').on('data', (c) => (this.out += c));
    this.child.stderr.setEncoding('utf8').on('data', (c) => (this.err += c));
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exitStatus = { code, signal };
        resolve(this.exitStatus);
      });
    });
    started?.push(this);
  }

  async waitOut(re, ms = WAIT_MS) {
    const deadline = Date.now() + ms;
    while (!re.test(this.out)) {
      if (this.exitStatus) throw new Error(`kelvor exited (${JSON.stringify(this.exitStatus)}) before ${re}: ${this.out}${this.err}`);
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${re} in: ${this.out}${this.err}`);
      await sleep(50);
    }
  }

  wait(ms, what = 'kelvor to exit') {
    return withTimeout(this.exited, ms, `${what}: ${this.out}${this.err}`);
  }

  kill() {
    if (!this.exitStatus) killPids([this.pid, ...descendants(this.pid)]);
  }
}

// Runs kelvor (the executable at `bin`) to its end (killed after `ms`).
export async function run(args, env, ms = 30_000, bin = kelvorBin()) {
  const k = new Kelvor(args, env, undefined, bin);
  try {
    const status = await k.wait(ms, `kelvor ${args.join(' ')}`);
    return { ...status, out: k.out, err: k.err };
  } finally {
    k.kill();
  }
}

// The first event from `since` on that matches, or undefined.
export const first = (gw, pattern, since = 0) => gw.find(pattern, since)[0];

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(pred, what, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(50);
  }
}

// The arguments of a process (empty once it is gone).
export function cmdline(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, -1);
  } catch {
    return [];
  }
}

// Live processes below `pid`.
export function descendants(pid) {
  const all = readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number);
  const found = [];
  let frontier = [pid];
  while (frontier.length > 0) {
    const next = all.filter((p) => frontier.includes(parentOf(p)) && isAlive(p));
    found.push(...next);
    frontier = next;
  }
  return found;
}

// A fresh gateway (started with `options`, see startGateway) and
// directories for fn(gw, dirs, started); afterwards every kelvor of
// `started` (and what runs below it) is killed and the gateway stopped.
export async function withGateway(fn, options = {}) {
  const gw = await startGateway(options);
  const dirs = freshDirs();
  const started = [];
  try {
    await fn(gw, dirs, started);
  } finally {
    for (const k of started) k.kill();
    await gw.stop();
    dirs.cleanup();
  }
}

// Pairs through `kelvor login` (the gateway approves at the first poll),
// in `env` (agentEnv by default), and returns the device id.
export async function login(gw, dirs, extraArgs = [], env = agentEnv(dirs)) {
  await gw.send({ cmd: 'pairing', polls: ['approve'], interval: 1 });
  const r = await run(['login', '--server', gw.origin, '--no-open', ...extraArgs], env);
  assert.equal(r.code, 0, r.out + r.err);
  const m = /Device ID: ([^)]+)\)/.exec(r.out);
  assert.ok(m, r.out);
  return m[1];
}

// Starts `kelvor remote` (the executable at `bin`) on the saved session and
// waits until it is ready (registered, tunnel subscribed).
export async function startRemote(gw, dirs, started, args = [], bin = kelvorBin()) {
  const since = gw.mark();
  const k = new Kelvor(['remote', ...args], agentEnv(dirs), started, bin);
  await k.waitOut(/Device: .*\(ID: /, 20_000);
  await gw.waitFor({ event: 'ws_open' }, { since });
  // The subscription is sent right after the upgrade; the agent is ready to
  // take calls once its background loops run.
  await gw.waitFor({ event: 'ws_frame', dir: 'out', type: 'subscribed' }, { since });
  return k;
}

// Starts `kelvor remote --daemon` on the saved session, has the daemon
// killed with the test's other processes (it is detached, so by pid), waits
// until its tunnel is subscribed and returns its pid.
export async function startDaemon(gw, dirs, started) {
  const since = gw.mark();
  const r = await run(['remote', '--daemon'], agentEnv(dirs));
  const m = /Kelvor background tunnel started \(PID (\d+)\)/.exec(r.out);
  assert.ok(m, r.out + r.err);
  const pid = Number(m[1]);
  started.push({ kill: () => killPids([pid, ...descendants(pid)]) });
  assert.equal(r.code, 0, r.out + r.err);
  await gw.waitFor({ event: 'ws_frame', dir: 'out', type: 'subscribed' }, { since, timeoutMs: 20_000 });
  return pid;
}

// Sends a call over the tunnel and waits for its result event.
export async function callThroughGateway(gw, call, ms = WAIT_MS) {
  const since = gw.mark();
  const ack = await gw.send({ cmd: 'new_call', ...call });
  const id = ack.call.id;
  return gw.waitFor({ event: 'call_result', call_id: id }, { since, timeoutMs: ms });
}

// The text blocks of a call result (sealed ones opened by the gateway).
export function resultText(ev) {
  const result = ev.opened?.ok ? ev.opened.json : ev.result;
  assert.ok(result, `no result in ${JSON.stringify(ev)}`);
  return result.content.map((c) => c.text).join('');
}
