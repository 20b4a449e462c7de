// Drives the fake gateway from node tests: start it, send commands and await
// their acknowledgement, wait (always with a bound) for events that match,
// and stop it by its pid. See README.md for the commands and events.
//
//   const gw = await startGateway();
//   await gw.send({ cmd: 'queue', endpoint: 'device-status', status: 503 });
//   const req = await gw.waitFor({ event: 'request', endpoint: 'device-status' });
//   await gw.stop();
import { execFileSync, spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export * as kit from './kit.mjs';

export const GATEWAY_SCRIPT = join(dirname(fileURLToPath(import.meta.url)), 'gateway.mjs');
export const DEFAULT_WAIT_MS = 10_000;
// The bound of a gateway's start: a new node process loads its modules
// first, which on a loaded machine takes longer than any answer.
export const START_WAIT_MS = 30_000;

// True when every member of pattern matches ev: functions are called with the
// value, plain objects match recursively, anything else compares with ===.
export function matches(ev, pattern) {
  if (typeof pattern === 'function') return Boolean(pattern(ev));
  if (pattern === null || typeof pattern !== 'object') return ev === pattern;
  if (ev === null || typeof ev !== 'object') return false;
  return Object.entries(pattern).every(([k, want]) => {
    const got = ev[k];
    if (typeof want === 'function') return Boolean(want(got));
    if (want !== null && typeof want === 'object') return matches(got, want);
    return got === want;
  });
}

export class FakeGateway {
  constructor(child) {
    this.child = child;
    this.pid = child.pid;
    this.events = [];
    this.waiters = new Set();
    this.stderrText = '';
    this.nextId = 1;
    this.exitStatus = null;
    this.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => {
        this.exitStatus = { code, signal };
        this.wake();
        resolve(this.exitStatus);
      });
    });
    let buf = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      buf += chunk;
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        try {
          this.events.push(JSON.parse(line));
        } catch {
          this.events.push({ event: 'unparsed', line });
        }
      }
      this.wake();
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      this.stderrText += chunk;
    });
    child.stdin.on('error', () => {}); // a gateway that died: waits report it
  }

  wake() {
    for (const w of [...this.waiters]) w();
  }

  stderr() {
    return this.stderrText;
  }

  // The index of the next event: pass it as `since` to wait only for later ones.
  mark() {
    return this.events.length;
  }

  find(pattern, since = 0) {
    return this.events.slice(since).filter((e) => matches(e, pattern));
  }

  // The first event from `since` on that matches; rejects after timeoutMs or
  // when the gateway exits first.
  waitFor(pattern, { timeoutMs = DEFAULT_WAIT_MS, since = 0, what } = {}) {
    return this.waitForCount(pattern, 1, { timeoutMs, since, what }).then((evs) => evs[0]);
  }

  // The first n matching events from `since` on.
  waitForCount(pattern, n, { timeoutMs = DEFAULT_WAIT_MS, since = 0, what } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.find(pattern, since);
        if (found.length >= n) {
          done();
          resolve(found.slice(0, n));
        } else if (this.exitStatus) {
          done();
          reject(new Error(`fake gateway exited (${JSON.stringify(this.exitStatus)}) while waiting for ${describe(pattern, what)}; stderr: ${this.stderrText}`));
        }
      };
      const timer = setTimeout(() => {
        done();
        const seen = this.find(pattern, since).length;
        reject(new Error(`timed out after ${timeoutMs} ms waiting for ${n} x ${describe(pattern, what)} (saw ${seen})`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        this.waiters.delete(check);
      };
      this.waiters.add(check);
      check();
    });
  }

  // Sends one command and resolves with its acknowledgement; rejects when the
  // gateway refuses it (unless allowError) or does not answer in time.
  async send(cmd, { timeoutMs = DEFAULT_WAIT_MS, allowError = false } = {}) {
    const id = cmd.id ?? `d${this.nextId++}`;
    const since = this.mark();
    this.child.stdin.write(`${JSON.stringify({ ...cmd, id })}\n`);
    const ack = await this.waitFor({ event: 'ack', id }, { timeoutMs, since, what: `ack of ${cmd.cmd}` });
    if (!ack.ok && !allowError) throw new Error(`fake gateway refused ${JSON.stringify(cmd)}: ${ack.error}`);
    return ack;
  }

  // Every request event of an endpoint (all endpoints when none is named).
  requests(endpoint) {
    return this.find(endpoint ? { event: 'request', endpoint } : { event: 'request' });
  }

  // Requests that should have been signed but whose signature is not "ok".
  signatureFailures(since = 0) {
    return this.find({ event: 'request', expect_signed: true, verdict: (v) => v !== 'ok' }, since);
  }

  // SIGTERM, then SIGKILL when it has not exited within timeoutMs.
  async stop({ timeoutMs = 5000 } = {}) {
    if (this.exitStatus) return this.exitStatus;
    try {
      process.kill(this.pid, 'SIGTERM');
    } catch {
      // already gone
    }
    let timer;
    const killed = new Promise((resolve) => {
      timer = setTimeout(() => {
        try {
          process.kill(this.pid, 'SIGKILL');
        } catch {
          // already gone
        }
        resolve();
      }, timeoutMs);
    });
    await Promise.race([this.exited, killed]);
    clearTimeout(timer);
    return this.exited;
  }
}

function describe(pattern, what) {
  if (what) return what;
  if (typeof pattern === 'function') return 'a matching event';
  return JSON.stringify(pattern, (_, v) => (typeof v === 'function' ? '<fn>' : v));
}

// Starts a gateway and resolves once it listens. Options: host, port,
// tlsCert, tlsKey, serverKey (base64url X25519 private key), state (a file
// that keeps devices, calls and policies across restarts), args (extra),
// env, timeoutMs (for the start).
export async function startGateway({ host, port, tlsCert, tlsKey, serverKey, state, args = [], env, timeoutMs = START_WAIT_MS } = {}) {
  const argv = [GATEWAY_SCRIPT];
  if (host) argv.push('--host', host);
  if (port !== undefined) argv.push('--port', String(port));
  if (tlsCert) argv.push('--tls-cert', tlsCert, '--tls-key', tlsKey);
  if (serverKey) argv.push('--server-key', serverKey);
  if (state) argv.push('--state', state);
  argv.push(...args);
  const child = spawn(process.execPath, argv, { stdio: ['pipe', 'pipe', 'pipe'], env: env ?? process.env });
  const gw = new FakeGateway(child);
  try {
    const ev = await gw.waitFor({ event: 'listening' }, { timeoutMs, what: 'the gateway to listen' });
    gw.port = ev.port;
    gw.origin = ev.origin;
    gw.host = ev.host;
    gw.serverPublicKey = ev.server_x25519_public;
  } catch (err) {
    await gw.stop();
    throw err;
  }
  return gw;
}

// A test certificate authority and a server certificate it signed, for the
// gateway's --tls-cert and --tls-key, written into dir with the openssl
// command. names and ips are the certificate's subject alternative names.
// Returns the paths { ca, cert, key }.
export function makeTestCertificates(dir, { names = ['localhost'], ips = ['127.0.0.1'] } = {}) {
  const p = (f) => join(dir, f);
  const run = (args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'], timeout: 30_000 });
  run(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2', '-subj', '/CN=kelvor test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign', '-keyout', p('ca.key'), '-out', p('ca.pem')]);
  run(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-subj', `/CN=${names[0] ?? ips[0]}`, '-keyout', p('server.key'), '-out', p('server.csr')]);
  const san = [...names.map((n) => `DNS:${n}`), ...ips.map((i) => `IP:${i}`)].join(',');
  writeFileSync(p('server.ext'), `subjectAltName=${san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  run(['x509', '-req', '-in', p('server.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'), '-CAcreateserial', '-days', '2', '-extfile', p('server.ext'), '-out', p('server.pem')]);
  return { ca: p('ca.pem'), cert: p('server.pem'), key: p('server.key') };
}
