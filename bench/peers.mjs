// The processes a benchmark run talks to: servers driven line by line on raw
// stdio, servers driven through the official MCP SDK client, an SDK transport
// that keeps the exact bytes of each answer (to prepare the floor server's
// answers), and one-shot commands such as rg. Every child is tracked so that
// killAll() can end whatever is left; every wait is bounded.
import { spawn } from 'node:child_process';
import { performance } from 'node:perf_hooks';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const WAIT_MS = 60_000;

const live = new Set(); // child processes and SDK transports not yet reaped

// Resolves as the promise does, or rejects once `ms` have passed.
export function bounded(promise, ms, what) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer within ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// SIGKILL for every child still running; safe to call from an exit handler.
export function killAll() {
  for (const p of live) {
    const pid = p.pid;
    if (pid) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }
  live.clear();
}

// A child process that killAll() ends should the run stop early.
export function spawnTracked(command, args, options) {
  const child = spawn(command, args, options);
  live.add(child);
  child.on('close', () => live.delete(child));
  return child;
}

// A server on the other end of two pipes, one JSON-RPC line at a time.
// Answer lines are kept for next() unless `keep` is false, in which case they
// are only counted (pipelined bursts).
export class RawPeer {
  constructor(name, command, args, env) {
    this.name = name;
    this.child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    live.add(this.child);
    this.keep = true;
    this.count = 0;
    this.lines = [];
    this.onLine = null; // when set, takes each answer line in place of `lines`
    this.partial = [];
    this.waiter = null;
    this.stderrText = '';
    this.failure = null;
    this.exited = new Promise((resolve) => {
      this.child.on('close', (code, signal) => {
        live.delete(this.child);
        this.failure = new Error(`${name} exited (${signal ?? code}); stderr: ${this.stderrText.slice(-2000)}`);
        this.waiter?.reject(this.failure);
        resolve();
      });
    });
    this.child.on('error', (e) => {
      this.failure = new Error(`${name} did not start: ${e.message}`);
      this.waiter?.reject(this.failure);
    });
    this.child.stdin.on('error', () => {}); // an early exit is reported by the waiter
    this.child.stderr.on('data', (c) => {
      this.stderrText = (this.stderrText + c.toString('utf8')).slice(-8192);
    });
    this.child.stdout.on('data', (chunk) => this.take(chunk));
  }

  take(chunk) {
    let start = 0;
    let nl;
    while ((nl = chunk.indexOf(0x0a, start)) >= 0) {
      this.count++;
      if (this.keep) {
        const line = Buffer.concat([...this.partial, chunk.subarray(start, nl)]).toString('utf8');
        if (this.onLine) this.onLine(line);
        else this.lines.push(line);
      }
      this.partial = [];
      start = nl + 1;
    }
    if (start < chunk.length && this.keep) this.partial.push(chunk.subarray(start));
    if (this.waiter && this.count >= this.waiter.target) this.waiter.resolve();
  }

  // Resolves once `target` answer lines have arrived in all.
  until(target, what, ms = WAIT_MS) {
    if (this.count >= target) return Promise.resolve();
    if (this.failure) return Promise.reject(this.failure);
    const arrived = new Promise((resolve, reject) => {
      this.waiter = { target, resolve, reject };
    });
    return bounded(arrived, ms, `${this.name}: ${what}`).finally(() => {
      this.waiter = null;
    });
  }

  send(bytes) {
    this.child.stdin.write(bytes);
  }

  // Sends one request line and returns its answer line and the milliseconds
  // from the first byte written to the answer's last.
  async request(bytes, what) {
    const target = this.count + 1;
    const t0 = performance.now();
    this.send(bytes);
    await this.until(target, what);
    const ms = performance.now() - t0;
    return { line: this.lines.shift(), ms };
  }

  // Sends `n` request lines in one write and returns the milliseconds until
  // all `n` answers have arrived.
  async burst(bytes, n, what) {
    this.keep = false;
    try {
      const target = this.count + n;
      const t0 = performance.now();
      this.send(bytes);
      await this.until(target, what);
      return performance.now() - t0;
    } finally {
      this.keep = true;
    }
  }

  // Ends the input and waits for the exit; kills the child if it lingers.
  async close() {
    this.child.stdin.end();
    await bounded(this.exited, 5_000, `${this.name} to exit`).catch(async () => {
      this.child.kill('SIGKILL');
      await bounded(this.exited, 5_000, `${this.name} to die`).catch(() => {});
    });
  }
}

// An SDK transport over a RawPeer that records, by id, the exact text of
// each request the SDK wrote and of the server's answer line.
class TapTransport {
  constructor(peer) {
    this.peer = peer;
    this.requests = new Map();
    this.exchanges = [];
    peer.onLine = (line) => {
      let msg;
      try {
        msg = JSON.parse(line);
      } catch (e) {
        this.onerror?.(new Error(`${peer.name} wrote a line that is not JSON: ${line.slice(0, 200)}`));
        return;
      }
      if (this.requests.has(msg.id)) this.exchanges.push({ id: msg.id, request: this.requests.get(msg.id), answer: line });
      this.onmessage?.(msg);
    };
    peer.exited.then(() => this.onclose?.());
  }

  async start() {}

  async send(message) {
    const text = JSON.stringify(message);
    if (message.method && message.id !== undefined) this.requests.set(message.id, text);
    this.peer.send(text + '\n');
  }

  async close() {
    await this.peer.close();
  }
}

// The SDK client over a tap on a fresh child: `exchanges` lists what passed.
export async function connectTap(name, command, args, env) {
  const transport = new TapTransport(new RawPeer(name, command, args, env));
  const client = new Client({ name: 'kelvor-bench', version: '0.0.0' });
  await client.connect(transport, { timeout: WAIT_MS }).catch(async (e) => {
    await transport.close();
    throw e;
  });
  return {
    client,
    exchanges: transport.exchanges,
    close: () => bounded(client.close(), 15_000, `${name} close`).catch(() => transport.close()),
  };
}

// The official SDK client on a fresh child; `close()` ends it (the transport
// escalates to SIGTERM and SIGKILL) and kills it should that not suffice.
export async function connectSdk(name, command, args, env) {
  const transport = new StdioClientTransport({ command, args, env, stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.on('data', (c) => {
    stderr = (stderr + c.toString('utf8')).slice(-8192);
  });
  const client = new Client({ name: 'kelvor-bench', version: '0.0.0' });
  await client.connect(transport, { timeout: WAIT_MS }).catch(async (e) => {
    await transport.close();
    throw new Error(`${name}: ${e.message}; stderr: ${stderr.slice(-2000)}`);
  });
  const tracked = { pid: transport.pid };
  live.add(tracked);
  return {
    name,
    client,
    pid: tracked.pid,
    stderr: () => stderr,
    async close() {
      await bounded(client.close(), 15_000, `${name} close`).catch(() => {});
      try {
        process.kill(tracked.pid, 'SIGKILL');
      } catch {
        // already gone
      }
      live.delete(tracked);
    },
  };
}

// Runs a command to its end, counting its output lines; returns the lines,
// the exit code and the wall milliseconds from spawn to exit.
export function runCounting(command, args, ms = WAIT_MS) {
  const t0 = performance.now();
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'ignore'] });
  live.add(child);
  let lines = 0;
  child.stdout.on('data', (chunk) => {
    for (let i = chunk.indexOf(0x0a); i >= 0; i = chunk.indexOf(0x0a, i + 1)) lines++;
  });
  const done = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (code) => {
      live.delete(child);
      resolve({ lines, code, ms: performance.now() - t0 });
    });
  });
  return bounded(done, ms, `${command} ${args.join(' ')}`).catch((e) => {
    child.kill('SIGKILL');
    throw e;
  });
}
