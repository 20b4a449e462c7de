// The remote benchmarks' own gateway, in the driver's process: just enough of
// the gateway's HTTP endpoints and WebSocket tunnel for a device with a saved
// session to start, register, subscribe and take calls, and cheap enough not
// to dominate what it times. It seals call arguments ahead of time with the
// fake gateway's crypto kit (tests/gateway/kit.mjs), sends doorbells with the
// sealed call inline (or without it, to be claimed over HTTP), and resolves
// each call when its result arrives, over the tunnel or over HTTP. Results
// are not opened on the timed path: open() does it for the checks. It counts
// the TCP connections it accepts and the HTTP requests it serves.
import http from 'node:http';
import { performance } from 'node:perf_hooks';
import { WebSocketServer } from 'ws';
import * as kit from '../tests/gateway/kit.mjs';

const WS_PATH = '/ws/v1/device';
const MAX_FRAME = 64 * 1024 * 1024;

const json = (res, status, body) => {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
};

// The call id and frame reference of a call_result frame, read from its
// first bytes (the device writes type, ref, then the payload's call_id);
// null for any other frame.
function resultHead(data) {
  const head = data.toString('latin1', 0, Math.min(data.length, 512));
  if (!head.includes('"type":"call_result"')) return null;
  const ref = /"ref":"([^"]*)"/.exec(head);
  const id = /"call_id":"([^"]*)"/.exec(head);
  if (id) return { ref: ref?.[1] ?? '', callId: id[1] };
  const f = JSON.parse(data.toString('utf8'));
  return { ref: f.ref ?? '', callId: f.payload?.call_id ?? '' };
}

export class BenchGateway {
  constructor() {
    this.key = kit.newX25519();
    this.devices = new Map(); // device id -> { key, socket }
    this.calls = new Map(); // call id -> { resolve, reject, call, sentAt }
    this.connections = 0;
    this.requests = 0;
    this.byEndpoint = new Map();
    this.statusPosts = [];
    this.seq = 0;
    this.server = http.createServer({ maxHeaderSize: 64 * 1024 }, (req, res) => this.handle(req, res));
    // The device's idle connections stay open for it to reuse.
    this.server.keepAliveTimeout = 120_000;
    this.server.headersTimeout = 125_000;
    this.server.requestTimeout = 0;
    this.server.on('connection', () => this.connections++);
    this.wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: MAX_FRAME });
    this.server.on('upgrade', (req, socket, head) => this.upgrade(req, socket, head));
  }

  async listen() {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', resolve);
    });
    this.port = this.server.address().port;
    this.origin = `http://127.0.0.1:${this.port}`;
    this.wsUrl = `ws://127.0.0.1:${this.port}${WS_PATH}`;
  }

  async close() {
    for (const c of this.wss.clients) c.terminate();
    this.server.closeAllConnections?.();
    await new Promise((resolve) => this.server.close(resolve));
  }

  // A device the gateway knows without a registration (the floor device),
  // with an envelope key of its own.
  addDevice(deviceId, key) {
    this.devices.set(deviceId, { key, socket: null });
  }

  connected(deviceId) {
    return !!this.devices.get(deviceId)?.socket;
  }

  // The counters, to take differences of.
  counts() {
    return { connections: this.connections, requests: this.requests };
  }

  count(endpoint) {
    this.requests++;
    this.byEndpoint.set(endpoint, (this.byEndpoint.get(endpoint) ?? 0) + 1);
  }

  handle(req, res) {
    const url = new URL(req.url, this.origin);
    const chunks = [];
    let size = 0;
    // Result bodies can be large: only their first bytes are kept, unless
    // the call is to be opened.
    const result = /^\/device\/calls\/([^/]+)\/result$/.exec(url.pathname);
    const keep = result && this.calls.get(decodeURIComponent(result[1]))?.keep;
    req.on('data', (c) => {
      if (keep || size < 4096) chunks.push(c);
      size += c.length;
    });
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      try {
        this.route(req.method, url, body, size, res);
      } catch (e) {
        json(res, 500, { error: String(e?.message ?? e) });
      }
    });
  }

  route(method, url, body, size, res) {
    const path = url.pathname;
    const deviceId = url.searchParams.get('device_id') ?? '';
    let m;
    if (method === 'GET' && path === '/api/mcp-info') {
      this.count('mcp-info');
      return json(res, 200, {
        mcpServerUrl: `${this.origin}/mcp`,
        authorizationEndpoint: `${this.origin}/authorize`,
        tokenEndpoint: `${this.origin}/token`,
        discoveryEndpoint: `${this.origin}/api/mcp-info`,
        deviceStartEndpoint: `${this.origin}/device/start`,
        devicePollEndpoint: `${this.origin}/device/poll`,
        deviceWsUrl: this.wsUrl,
        serverX25519PublicKey: this.key.publicB64,
        serverVersion: '0.0.0-bench',
      });
    }
    if (method === 'POST' && path === '/token') {
      this.count('token');
      const access = `bench-access-${++this.seq}`;
      return json(res, 200, { access_token: access, refresh_token: 'bench-refresh', token_type: 'Bearer', expires_in: 3600 });
    }
    if (method === 'GET' && (m = /^\/device\/info\/([^/]+)$/.exec(path))) {
      this.count('device-info');
      const id = decodeURIComponent(m[1]);
      const info = { id, user_id: 'bench-user', device_name: 'bench', status: 'offline', platform: 'linux', app_version: '0' };
      return json(res, 200, { ...info, last_seen: new Date().toISOString() });
    }
    if (method === 'POST' && path === '/device/register') {
      this.count('device-register');
      const r = JSON.parse(body.toString('utf8'));
      const key = kit.envelopeKey(this.key.privateKey, kit.b64urlDecode(r.x25519_public_key, 'x25519 key'), r.device_id);
      this.devices.set(r.device_id, { key, socket: this.devices.get(r.device_id)?.socket ?? null });
      return json(res, 200, { ok: true });
    }
    if (method === 'POST' && path === '/device/status') {
      this.count('device-status');
      this.statusPosts.push(JSON.parse(body.toString('utf8')).status);
      return json(res, 200, { ok: true });
    }
    if (method === 'GET' && path === '/device/policy') {
      this.count('device-policy');
      return json(res, 200, { device_id: deviceId, policy_mode: 'local', version: 0, updated_at: new Date().toISOString(), policy: {} });
    }
    if (method === 'POST' && path === '/device/policy/ack') {
      this.count('device-policy-ack');
      return json(res, 200, { ok: true });
    }
    if (method === 'GET' && path === '/device/calls/pending') {
      this.count('calls-pending');
      return json(res, 200, { calls: [] });
    }
    if (method === 'POST' && (m = /^\/device\/calls\/([^/]+)\/claim$/.exec(path))) {
      this.count('call-claim');
      const c = this.calls.get(decodeURIComponent(m[1]));
      if (!c) return json(res, 404, { error: 'unknown call' });
      return json(res, 200, { claimed: true, call: c.call });
    }
    if (method === 'POST' && (m = /^\/device\/calls\/([^/]+)\/result$/.exec(path))) {
      this.count('call-result');
      const id = decodeURIComponent(m[1]);
      json(res, 200, { ok: true });
      const head = body.toString('latin1', 0, 64);
      const status = /^\{"status":"([^"]*)"/.exec(head)?.[1] ?? '?';
      return this.finish(id, { via: 'http', status, size, body });
    }
    if (method === 'POST' && path === '/device/revoke') {
      this.count('device-revoke');
      return json(res, 200, { success: true });
    }
    this.count('unknown');
    return json(res, 404, { error: 'not found' });
  }

  upgrade(req, socket, head) {
    const url = new URL(req.url, this.origin);
    if (url.pathname !== WS_PATH) {
      socket.destroy();
      return;
    }
    const deviceId = url.searchParams.get('device_id') ?? '';
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      const device = this.devices.get(deviceId) ?? { key: null, socket: null };
      this.devices.set(deviceId, device);
      device.socket = ws;
      ws.on('message', (data) => this.frame(ws, data));
      ws.on('close', () => {
        if (device.socket === ws) device.socket = null;
      });
      ws.on('error', () => {});
      ws.send('{"type":"subscribed"}');
    });
  }

  frame(ws, data) {
    let r;
    try {
      r = resultHead(data);
    } catch {
      return; // not a frame of this protocol
    }
    if (r) {
      const [ref, id] = [JSON.stringify(r.ref), JSON.stringify(r.callId)];
      if (r.ref) ws.send(`{"type":"call_result_ack","ref":${ref},"payload":{"call_id":${id},"ok":true}}`);
      this.finish(r.callId, { via: 'ws', frame: data });
      return;
    }
    const head = data.toString('latin1', 0, Math.min(data.length, 128));
    const ping = /^\{"type":"hb_ping"(?:,"ref":"([^"]*)")?/.exec(head);
    if (ping) ws.send(`{"type":"hb_pong","ref":${JSON.stringify(ping[1] ?? '')}}`);
  }

  finish(callId, outcome) {
    const c = this.calls.get(callId);
    if (!c) return;
    this.calls.delete(callId);
    c.resolve({ ...outcome, ms: performance.now() - c.sentAt });
  }

  // A call ready to send: the tool's arguments sealed for the device, and
  // the doorbell frame, with the call inline or not.
  prepare(deviceId, tool, args, { inline = true, keep = false } = {}) {
    const device = this.devices.get(deviceId);
    if (!device?.key) throw new Error(`no envelope key for device ${deviceId}`);
    const id = `call-${++this.seq}`;
    const now = new Date();
    const call = {
      id,
      device_id: deviceId,
      user_id: 'bench-user',
      tool_name: tool,
      encrypted_args: kit.seal(device.key, Buffer.from(JSON.stringify(args)), kit.argsAad(id, deviceId, tool)),
      status: 'pending',
      timeout_at: new Date(now.getTime() + 120_000).toISOString(),
      created_at: now.toISOString(),
    };
    const payload = { call_id: id, user_id: 'bench-user', device_id: deviceId, ...(inline ? { inline_call: call } : {}) };
    return { id, deviceId, call, keep, frame: JSON.stringify({ type: 'new_call', payload }) };
  }

  // Rings a prepared call; resolves with its outcome ({ via, ms, and frame,
  // or status, size and body: its first bytes, or all of them when the call
  // was prepared with keep }) once its result has arrived, or rejects after
  // `ms`.
  send(p, ms = 60_000) {
    const socket = this.devices.get(p.deviceId)?.socket;
    if (!socket) return Promise.reject(new Error(`device ${p.deviceId} is not connected`));
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.calls.delete(p.id);
        reject(new Error(`no result for ${p.call.tool_name} call ${p.id} of ${p.deviceId} within ${ms} ms`));
      }, ms);
      const c = {
        call: p.call,
        keep: p.keep,
        sentAt: performance.now(),
        resolve: (v) => {
          clearTimeout(timer);
          resolve(v);
        },
        reject: (e) => {
          clearTimeout(timer);
          reject(e);
        },
      };
      this.calls.set(p.id, c);
      socket.send(p.frame);
    });
  }

  // Stops waiting for every call still without a result; their promises
  // reject.
  forgetAll() {
    for (const [id, c] of [...this.calls]) {
      this.calls.delete(id);
      c.reject(new Error(`call ${id} forgotten`));
    }
  }

  // Opens the result of a call (its outcome from send(), over the tunnel, or
  // over HTTP when prepared with keep): the CallToolResult, or throws.
  open(deviceId, callId, outcome) {
    const text = (outcome.via === 'ws' ? outcome.frame : outcome.body).toString('utf8');
    const p = outcome.via === 'ws' ? JSON.parse(text).payload ?? {} : JSON.parse(text);
    if (p.status !== 'completed') throw new Error(`call ${callId} ${p.status}: ${p.error_message ?? ''}`);
    if (!p.encrypted_result) return p.result;
    const key = this.devices.get(deviceId).key;
    return JSON.parse(kit.open(key, p.encrypted_result, kit.resultAad(callId, deviceId, 'completed')).plaintext.toString('utf8'));
  }
}
