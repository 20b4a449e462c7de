// The device side of the gateway's self-tests, written apart from kit.mjs so
// that the two check each other: its own canonical signature text, its own
// envelope framing, and node's built-in HKDF in place of the gateway's own.
import crypto from 'node:crypto';
import http from 'node:http';
import https from 'node:https';
import zlib from 'node:zlib';
import WebSocket from 'ws';
import { startGateway } from './driver.mjs';

const TAG = 'kelvor-sig-v1';
const LABEL = 'kelvor-device-envelope1';

// A device's keys in its stored text form, plus key objects.
export function makeDevice(id) {
  const ed = crypto.generateKeyPairSync('ed25519');
  const x = crypto.generateKeyPairSync('x25519');
  const edPub = ed.publicKey.export({ format: 'jwk' }).x;
  const xPub = x.publicKey.export({ format: 'jwk' }).x;
  return { id, ed, x, ed25519_public: edPub, x25519_public: xPub };
}

// The four signature headers for one request, signed at time `ts` (seconds).
export function signHeaders(device, method, uri, body = '', { ts = Math.floor(Date.now() / 1000), nonce } = {}) {
  const n = nonce ?? crypto.randomBytes(16).toString('base64url');
  const digest = crypto.createHash('sha256').update(body).digest('hex');
  const text = `${TAG}\n${device.id}\n${method.toUpperCase()}\n${uri}\n${ts}\n${n}\n${digest}`;
  const sig = crypto.sign(null, Buffer.from(text), device.ed.privateKey).toString('base64url');
  return { 'X-Kelvor-Device-Id': device.id, 'X-Kelvor-Timestamp': String(ts), 'X-Kelvor-Nonce': n, 'X-Kelvor-Signature': sig };
}

// The envelope key as the device derives it from the gateway's public key.
export function deviceEnvelopeKey(device, gatewayPublicB64) {
  const peer = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'X25519', x: gatewayPublicB64 }, format: 'jwk' });
  const shared = crypto.diffieHellman({ privateKey: device.x.privateKey, publicKey: peer });
  return Buffer.from(crypto.hkdfSync('sha256', shared, Buffer.from(device.id), Buffer.from(LABEL), 32));
}

export function deviceSeal(key, plaintext, aad, { compress = false } = {}) {
  const iv = crypto.randomBytes(12);
  const payload = compress ? zlib.deflateRawSync(Buffer.from(plaintext)) : Buffer.from(plaintext);
  const c = crypto.createCipheriv('aes-256-gcm', key, iv);
  c.setAAD(Buffer.from(aad));
  const body = Buffer.concat([iv, c.update(payload), c.final(), c.getAuthTag()]);
  return (compress ? 'enc:v1z:' : 'enc:v1:') + body.toString('base64url');
}

export function deviceOpen(key, envelope, aad) {
  const compressed = envelope.startsWith('enc:v1z:');
  const body = Buffer.from(envelope.slice(compressed ? 8 : 7), 'base64url');
  const d = crypto.createDecipheriv('aes-256-gcm', key, body.subarray(0, 12));
  d.setAAD(Buffer.from(aad));
  d.setAuthTag(body.subarray(body.length - 16));
  const payload = Buffer.concat([d.update(body.subarray(12, body.length - 16)), d.final()]);
  return compressed ? zlib.inflateRawSync(payload) : payload;
}

// One HTTP request with an exact target; resolves { status, headers, body,
// json } or rejects on a transport failure or after timeoutMs.
export function request(origin, { method = 'GET', path = '/', headers = {}, body, timeoutMs = 5000, ca } = {}) {
  const u = new URL(origin);
  const data = body === undefined ? null : Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const mod = u.protocol === 'https:' ? https : http;
    const req = mod.request(
      {
        host: u.hostname.replace(/^\[|\]$/g, ''),
        ...(/^[\d.]+$|^\[/.test(u.hostname) ? {} : { servername: u.hostname }),
        port: u.port,
        method,
        path,
        agent: false,
        ca,
        headers: { ...(data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {}), ...headers },
        timeout: timeoutMs,
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let json;
          try {
            json = JSON.parse(text);
          } catch {
            json = undefined;
          }
          resolve({ status: res.statusCode, headers: res.headers, body: text, raw: Buffer.concat(chunks), json });
        });
        res.on('error', reject);
      },
    );
    req.on('timeout', () => req.destroy(new Error(`no answer within ${timeoutMs} ms`)));
    req.on('error', reject);
    req.end(data ?? undefined);
  });
}

// A signed request of a device with a bearer token.
export function signedRequest(origin, device, { method = 'GET', path, body, token = 'tok', ts, headers = {}, ca }) {
  const data = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  return request(origin, {
    method,
    path,
    body: body === undefined ? undefined : data,
    ca,
    headers: { Authorization: `Bearer ${token}`, ...signHeaders(device, method, path, data, { ts }), ...headers },
  });
}

// Runs fn(gw) against a fresh gateway and always stops it.
export async function withGateway(fn, opts) {
  const gw = await startGateway(opts);
  try {
    return await fn(gw);
  } finally {
    await gw.stop();
  }
}

// Registers a fresh device through the signed registration endpoint and
// returns it.
export async function registerDevice(gw, id = 'dev-1', token = 'tok', { ca } = {}) {
  const device = makeDevice(id);
  const body = { device_id: id, device_name: 'box', status: 'offline', tools: [{ name: 'read_file' }], capabilities: { transport_ws_v1: true }, platform: 'linux', app_version: '0.1.0', ed25519_public_key: device.ed25519_public, x25519_public_key: device.x25519_public };
  const r = await signedRequest(gw.origin, device, { method: 'POST', path: '/device/register', body, token, ca });
  if (r.status !== 200) throw new Error(`register answered ${r.status}: ${r.body}`);
  return device;
}

// Opens the device tunnel the way the device does: bearer, signature over the
// sorted query, compression off, 4 MiB read limit. Resolves { ws, frames,
// nextFrame(pred, ms), closed } once open; rejects with { status } when the
// upgrade is refused, or after timeoutMs.
export async function connectDevice(gw, device, { token = 'tok', query, signed = true, timeoutMs = 5000, maxPayload = 4 * 1024 * 1024, ca } = {}) {
  const q = query ?? `device_id=${encodeURIComponent(device.id)}&fast_path=1`;
  const uri = `/ws/v1/device?${q}`;
  const headers = { Authorization: `Bearer ${token}`, ...(signed ? signHeaders(device, 'GET', uri, '') : {}) };
  const ws = new WebSocket(`${gw.origin.replace(/^http/, 'ws')}${uri}`, { headers, perMessageDeflate: false, maxPayload, ca });
  const frames = [];
  const waiters = new Set();
  ws.on('message', (data) => {
    const text = data.toString('utf8');
    let f;
    try {
      f = JSON.parse(text);
    } catch {
      f = { text };
    }
    frames.push(f);
    for (const w of [...waiters]) w();
  });
  const closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() })));
  let isClosed = false;
  closed.then(() => {
    isClosed = true;
    for (const w of [...waiters]) w();
  });
  const nextFrame = (pred, ms = 5000, since = 0) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const f = frames.slice(since).find(pred);
        if (f) {
          done();
          resolve(f);
        } else if (isClosed) {
          done();
          reject(new Error('connection closed'));
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`no matching frame within ${ms} ms`));
      }, ms);
      const done = () => {
        clearTimeout(timer);
        waiters.delete(check);
      };
      waiters.add(check);
      check();
    });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      ws.terminate();
      reject(new Error(`upgrade not answered within ${timeoutMs} ms`));
    }, timeoutMs);
    ws.on('open', () => {
      clearTimeout(timer);
      resolve();
    });
    ws.on('unexpected-response', (req, res) => {
      clearTimeout(timer);
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const err = new Error(`upgrade refused with ${res.statusCode}`);
        err.status = res.statusCode;
        err.body = Buffer.concat(chunks).toString();
        reject(err);
      });
      req.destroy();
    });
    ws.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
  });
  return { ws, frames, nextFrame, closed, send: (f) => ws.send(typeof f === 'string' ? f : JSON.stringify(f)) };
}

// A registered device with its envelope key and a subscribed tunnel.
export async function subscribedDevice(gw, id = 'dev-1') {
  const dev = await registerDevice(gw, id);
  const key = deviceEnvelopeKey(dev, gw.serverPublicKey);
  const t = await connectDevice(gw, dev);
  await t.nextFrame((f) => f.type === 'subscribed');
  return { dev, key, t };
}
