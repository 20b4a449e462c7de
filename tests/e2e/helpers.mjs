// Shared helpers of the end-to-end suite: where the kelvor executable is, a
// fresh home and configuration directory per test, an SDK client session on a
// fresh server, and a raw line-level client for what the SDK cannot send.
// Every wait is bounded.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const WAIT_MS = 10_000;

export function kelvorBin() {
  const bin = process.env.KELVOR_BIN;
  if (!bin) throw new Error('KELVOR_BIN must name the built kelvor executable');
  return bin;
}

// A temporary HOME and KELVOR_CONFIG_DIR; cleanup() removes both.
export function freshDirs() {
  const root = mkdtempSync(join(tmpdir(), 'kelvor-e2e-'));
  const home = mkdtempSync(join(root, 'home-'));
  const config = mkdtempSync(join(root, 'config-'));
  return {
    home,
    config,
    env: { HOME: home, KELVOR_CONFIG_DIR: config },
    cleanup() {
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Resolves with the promise's value, or rejects once `ms` have passed.
export function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Runs fn(client, dirs, stderr, transport) with the official SDK client
// connected to a fresh kelvor child. `config` (an object), when given, is
// written to config.json before the start; `setup(dirs)` may prepare files
// first and return it; `env` (an object, or a function of dirs) adds
// variables to the child's environment. stderr() is what the child wrote
// there so far; transport.pid is the child's process id. Closing ends the
// child's input and then escalates to SIGTERM and SIGKILL, so no process is
// left behind.
export async function withSdkClient(fn, { name = 'kelvor-e2e', config, setup, env = {} } = {}) {
  const dirs = freshDirs();
  try {
    const cfg = setup ? setup(dirs) : config;
    if (cfg) writeFileSync(join(dirs.config, 'config.json'), JSON.stringify(cfg));
    const extra = typeof env === 'function' ? env(dirs) : env;
    const transport = new StdioClientTransport({
      command: kelvorBin(),
      args: [],
      env: { ...dirs.env, ...extra },
      stderr: 'pipe',
    });
    let stderr = '';
    transport.stderr?.on('data', (chunk) => {
      stderr += chunk.toString('utf8');
    });
    const client = new Client({ name, version: '0.0.0' });
    try {
      await client.connect(transport, { timeout: WAIT_MS });
      await fn(client, dirs, () => stderr, transport);
    } finally {
      await withTimeout(client.close(), 3 * WAIT_MS, 'client close').catch(() => {});
    }
  } finally {
    dirs.cleanup();
  }
}

// One tools/call through the SDK client, bounded.
export function callTool(client, name, args, meta) {
  return client.callTool({ name, arguments: args, ...(meta ? { _meta: meta } : {}) }, undefined, { timeout: WAIT_MS });
}

// withSdkClient with a fresh work directory (its resolved path) as the only
// allowed directory, merged into `config`: fn(client, work, dirs, stderr,
// transport).
export async function withWorkClient(fn, { name, config = {}, env } = {}) {
  let work;
  await withSdkClient((client, dirs, stderr, transport) => fn(client, work, dirs, stderr, transport), {
    name,
    env,
    setup(dirs) {
      const dir = join(dirs.home, 'work');
      mkdirSync(dir);
      work = realpathSync(dir);
      return { allowedDirectories: [work], ...config };
    },
  });
}

// The text of a result's content blocks, joined.
export const toolText = (result) => result.content.map((c) => c.text).join('');

// A call that must succeed; returns its result.
export async function callOk(client, name, args) {
  const r = await callTool(client, name, args);
  assert.ok(!r.isError, `${name} ${JSON.stringify(args)} failed: ${toolText(r)}`);
  return r;
}

// A call that must fail; returns its error text.
export async function callFails(client, name, args) {
  const r = await callTool(client, name, args);
  assert.equal(r.isError, true, `${name} ${JSON.stringify(args)} should fail, got: ${toolText(r)}`);
  return toolText(r);
}

// Processes started by a test, found through /proc.

// A sleep argument unique to this run, so a test finds its own processes by
// their command line.
export const marker = () => `300.${process.pid}${Math.floor(Math.random() * 1e9)}`;

// Whether `pid` names a live process (not a zombie).
export function isAlive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// Live processes whose command line holds `mark`.
export function pidsWith(mark) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/cmdline`, 'latin1').includes(mark) && isAlive(name)) found.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// The sleeps among them: a shell's command line holds the mark too, and a
// process that will exec a sleep holds it before it is one.
// The parent of `pid` from /proc, or 0 when it is gone.
export function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
}

export function sleepsWith(mark) {
  return pidsWith(mark).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'latin1').startsWith('sleep\0');
    } catch {
      return false;
    }
  });
}

// Waits up to `ms` until pids() lists no live process; returns whether it
// came to that.
export async function noneAlive(pids, ms = 5000) {
  const until = Date.now() + ms;
  while (pids().some(isAlive)) {
    if (Date.now() > until) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
  return true;
}

// Waits up to `ms` until no process with `mark` is left.
export const noneLeft = (mark, ms = 5000) => noneAlive(() => pidsWith(mark), ms);

// Kills whatever still runs of `pids`.
export function killPids(pids) {
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // gone meanwhile
    }
  }
}

export const killAll = (mark) => killPids(pidsWith(mark));

// A kelvor child driven line by line on its standard input and output.
// `setup(dirs)`, when given, prepares the fresh directories before the start.
export class RawServer {
  constructor(args = [], setup = undefined) {
    this.dirs = freshDirs();
    if (setup) setup(this.dirs);
    this.child = spawn(kelvorBin(), args, {
      env: { PATH: process.env.PATH ?? '/usr/bin:/bin', ...this.dirs.env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.stdoutBuf = Buffer.alloc(0);
    this.stderrBuf = Buffer.alloc(0);
    this.lines = [];
    this.waiters = [];
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => resolve({ code, signal }));
    });
    this.child.stdin.on('error', () => {}); // a child that exited early: the test reports it
    this.child.stdout.on('data', (chunk) => {
      this.stdoutBuf = Buffer.concat([this.stdoutBuf, chunk]);
      let nl;
      while ((nl = this.stdoutBuf.indexOf(0x0a)) >= 0) {
        this.lines.push(this.stdoutBuf.subarray(0, nl).toString('utf8'));
        this.stdoutBuf = this.stdoutBuf.subarray(nl + 1);
      }
      this.wake();
    });
    this.child.stderr.on('data', (chunk) => {
      this.stderrBuf = Buffer.concat([this.stderrBuf, chunk]);
      this.wake();
    });
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  async until(pred, what, ms = WAIT_MS) {
    const deadline = Date.now() + ms;
    while (!pred()) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, Math.min(left, 200));
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }

  // Writes one line (a string, an object to encode, or raw bytes) plus LF.
  send(line) {
    let bytes;
    if (Buffer.isBuffer(line)) bytes = line;
    else if (typeof line === 'string') bytes = Buffer.from(line, 'utf8');
    else bytes = Buffer.from(JSON.stringify(line), 'utf8');
    this.child.stdin.write(Buffer.concat([bytes, Buffer.from('\n')]));
  }

  // The next line the server writes, decoded.
  async next(what = 'a response line') {
    await this.until(() => this.lines.length > 0, what);
    const line = this.lines.shift();
    try {
      return JSON.parse(line);
    } catch (e) {
      throw new Error(`server wrote a line that is not JSON: ${line}`);
    }
  }

  // Sends a request and returns the response with that id (responses may come
  // in any order; this suite sends one request at a time).
  async request(msg) {
    this.send(msg);
    return this.next(`the response to ${JSON.stringify(msg)}`);
  }

  stderr() {
    return this.stderrBuf.toString('utf8');
  }

  // Ends the input and waits for the exit.
  async finish() {
    this.child.stdin.end();
    return withTimeout(this.exited, WAIT_MS, 'kelvor to exit after end of input');
  }

  // Kills the child if it still runs and removes its directories.
  async dispose() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGKILL');
      await withTimeout(this.exited, WAIT_MS, 'kelvor to die').catch(() => {});
    }
    this.dirs.cleanup();
  }
}

// A git repository in `work` on `branch` with one commit of a Makefile, for
// the tests of workspace_status; returns its git runner, or null (the test
// skipped) when git is not usable here.
export function gitRepoWithOneCommit(t, work, env, branch) {
  const git = (...args) => execFileSync('git', ['-c', 'user.name=T', '-c', 'user.email=t@example.com', ...args],
    { cwd: work, env: { ...process.env, ...env }, stdio: 'pipe' });
  try {
    git('init', '-q', '-b', branch);
  } catch (e) {
    t.skip(`git is not usable: ${e.message}`);
    return null;
  }
  writeFileSync(join(work, 'Makefile'), 'all:\n');
  git('add', '.');
  git('commit', '-q', '-m', 'first');
  return git;
}
