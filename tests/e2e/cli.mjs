// Helpers of the end-to-end tests that run kelvor as a user runs its
// commands: a clean environment, a kelvor process with its output, a run to
// its end, bounded waits, the processes below a pid, a fake gateway with
// fresh directories for one test, and pairing through `kelvor login`. Every
// wait is bounded; what a test starts is killed at its end.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startGateway } from '../gateway/driver.mjs';
import { WAIT_MS, freshDirs, isAlive, kelvorBin, killPids, withTimeout } from './helpers.mjs';

// A clean environment: no proxy or gateway variables of the machine.
export function agentEnv(dirs, extra = {}) {
  return { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: dirs.home, KELVOR_CONFIG_DIR: dirs.config, ...extra };
}

export const deviceDir = (dirs) => join(dirs.home, '.kelvor-device');

// A kelvor process (the built one, or `exe`) with its output collected;
// `exited` resolves with { code, signal }.
export class Kelvor {
  constructor(args, env, started, exe = kelvorBin()) {
    this.child = spawn(exe, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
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

// Runs kelvor to its end (killed after `ms`).
export async function run(args, env, ms = 30_000, exe = undefined) {
  const k = new Kelvor(args, env, undefined, exe);
  try {
    const status = await k.wait(ms, `kelvor ${args.join(' ')}`);
    return { ...status, out: k.out, err: k.err };
  } finally {
    k.kill();
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(pred, what, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(50);
  }
}

// The parent pid of `pid`, or 0.
export function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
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

// A fresh gateway and directories for fn(gw, dirs, started); afterwards every
// kelvor of `started` (and what runs below it) is killed and the gateway
// stopped.
export async function withGateway(fn) {
  const gw = await startGateway();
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
