// The fake gateway's core: its state, the HTTP server with the endpoint
// table, scripted answers, the clock, bearer and signature checks, the event
// stream and the command dispatch. The endpoint behaviours and their commands
// live in device_api.mjs, pairing.mjs, tunnel.mjs and release.mjs, each of
// which installs its handlers here.
import http from 'node:http';
import https from 'node:https';
import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { b64urlDecode, newX25519, sha256Hex, verifySignature, x25519FromText } from './kit.mjs';

// name, method, path pattern on the raw path, whether a bearer token is
// required, whether the device signs it.
export const ROUTES = [
  { name: 'mcp-info', method: 'GET', re: /^\/api\/mcp-info$/ },
  { name: 'device-start', method: 'POST', re: /^\/device\/start$/ },
  { name: 'device-poll', method: 'POST', re: /^\/device\/poll$/ },
  { name: 'token', method: 'POST', re: /^\/token$/ },
  { name: 'device-info', method: 'GET', re: /^\/device\/info\/([^/?]+)$/, param: 'device_id', auth: true },
  { name: 'device-register', method: 'POST', re: /^\/device\/register$/, auth: true, signed: true },
  { name: 'device-status', method: 'POST', re: /^\/device\/status$/, auth: true, signed: true },
  { name: 'device-policy', method: 'GET', re: /^\/device\/policy$/, auth: true, signed: true },
  { name: 'device-policy-ack', method: 'POST', re: /^\/device\/policy\/ack$/, auth: true, signed: true },
  { name: 'calls-pending', method: 'GET', re: /^\/device\/calls\/pending$/, auth: true, signed: true },
  { name: 'call-claim', method: 'POST', re: /^\/device\/calls\/([^/?]+)\/claim$/, param: 'call_id', auth: true, signed: true },
  { name: 'call-result', method: 'POST', re: /^\/device\/calls\/([^/?]+)\/result$/, param: 'call_id', auth: true, signed: true },
  { name: 'device-revoke', method: 'POST', re: /^\/device\/revoke$/, auth: true, signed: true },
  { name: 'dl-index', method: 'GET', re: /^\/dl\/index\.json$/ },
  { name: 'dl-checksums', method: 'GET', re: /^\/dl\/SHA256SUMS$/ },
  { name: 'dl-artifact', method: 'GET', re: /^\/dl\/([^/?]+)$/, param: 'name' },
];

export const WS_ENDPOINT = 'ws-upgrade';
const MAX_BODY = 64 * 1024 * 1024;
const EVENT_BODY_LIMIT = 4 * 1024 * 1024;
const RESPONSE_BODY_LIMIT = 64 * 1024;

const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const pad2 = (n) => String(n).padStart(2, '0');

// A Date header value for time t (ms) in one of the three HTTP date forms.
export function httpDate(t, form) {
  const d = new Date(t);
  const time = `${pad2(d.getUTCHours())}:${pad2(d.getUTCMinutes())}:${pad2(d.getUTCSeconds())}`;
  const wd = WEEKDAYS[d.getUTCDay()];
  const mon = MONTHS[d.getUTCMonth()];
  switch (form) {
    case 'rfc850':
      return `${wd}, ${pad2(d.getUTCDate())}-${mon}-${pad2(d.getUTCFullYear() % 100)} ${time} GMT`;
    case 'asctime':
      return `${wd.slice(0, 3)} ${mon} ${String(d.getUTCDate()).padStart(2, ' ')} ${time} ${d.getUTCFullYear()}`;
    default:
      return d.toUTCString();
  }
}

// Settings a test may change with the "config" command, with their defaults.
export const DEFAULT_CONFIG = {
  date_shift_s: 0, // the gateway clock (Date headers, signature checks) runs this far ahead
  date_format: 'imf', // imf | rfc850 | asctime | none | text
  date_text: '', // the Date header verbatim when date_format is "text"
  signature_window_s: 300,
  require_signatures: false, // refuse signed endpoints whose signature is not "ok"
  signature_failure_status: 401,
  auth_mode: 'open', // open: any non-empty, non-rejected bearer; strict: only issued tokens
  rotate_refresh: false, // a refresh also issues a new refresh token and rejects the old one
  pin_keys: false, // a registration with other keys than the known ones is refused with 403
  ws_url: '', // deviceWsUrl of the discovery document
  server_version: '1.0.0',
  server_build_commit: '',
  mcp_info_overrides: null, // merged into the discovery document
  ws_mode: 'accept', // accept | unauthorized (401) | refuse (ws_refuse_status)
  ws_refuse_status: 503,
  ws_auto_subscribe: true,
  ws_auto_pong: true,
  ws_ack: 'ok', // ok | hold | reject
  ws_ack_error: 'rejected by test',
};

export class Gateway {
  constructor({ host = '127.0.0.1', port = 0, tlsCert, tlsKey, serverKey, statePath } = {}, emit) {
    this.host = host;
    this.port = port;
    this.tls = tlsCert ? { cert: readFileSync(tlsCert), key: readFileSync(tlsKey) } : null;
    this.emit = emit;
    this.config = { ...DEFAULT_CONFIG };
    this.queues = new Map(); // endpoint -> scripted answers
    this.handlers = new Map(); // endpoint -> default handler(ctx)
    this.commands = new Map(); // command name -> fn(cmd)
    this.nonces = new Set();
    this.requestSeq = 0;
    this.sockets = new Set();
    this.stopping = false;
    // Server X25519 keys, newest last; older ones still open results.
    this.startKey = serverKey ? x25519FromText(serverKey) : newX25519();
    this.serverKeys = [this.startKey];
    this.devices = new Map();
    this.currentDevice = '';
    // The "reset" command: each module adds a function that puts its state
    // back as at the start. `epoch` counts the resets, so that an answer
    // delayed or withheld across one is dropped instead of served.
    this.resetters = [];
    this.epoch = 0;
    this.upgradeHandler = null;
    // With --state: what a restarted gateway keeps (its devices, calls and
    // policies), written to that file after every request and command.
    // name -> { save() -> JSON value, load(value) }; the modules add theirs.
    this.statePath = statePath ?? null;
    this.stateParts = new Map();
    this.stateParts.set('devices', {
      save: () => ({ devices: [...this.devices.values()], current: this.currentDevice }),
      load: (v) => {
        this.devices = new Map((v.devices ?? []).map((d) => [d.id, d]));
        this.currentDevice = v.current ?? '';
      },
    });
    this.installCoreCommands();
  }

  saveState() {
    if (!this.statePath) return;
    const state = {};
    for (const [name, part] of this.stateParts) state[name] = part.save();
    const tmp = `${this.statePath}.tmp`;
    writeFileSync(tmp, JSON.stringify(state));
    renameSync(tmp, this.statePath);
  }

  // Before listening: the state a previous run left, when there is one.
  loadState() {
    if (!this.statePath || !existsSync(this.statePath)) return;
    const state = JSON.parse(readFileSync(this.statePath, 'utf8'));
    for (const [name, part] of this.stateParts) if (state[name] !== undefined) part.load(state[name]);
  }

  get serverKey() {
    return this.serverKeys[this.serverKeys.length - 1];
  }

  nowMs() {
    return Date.now() + this.config.date_shift_s * 1000;
  }

  origin() {
    const host = this.host.includes(':') ? `[${this.host}]` : this.host;
    return `${this.tls ? 'https' : 'http'}://${host}:${this.port}`;
  }

  // The origin a request reached, from its Host header.
  requestOrigin(req) {
    return `${this.tls ? 'https' : 'http'}://${req.headers.host ?? `${this.host}:${this.port}`}`;
  }

  async listen() {
    const handler = (req, res) => this.onRequest(req, res);
    this.server = this.tls ? https.createServer(this.tls, handler) : http.createServer(handler);
    this.server.requestTimeout = 0;
    this.server.headersTimeout = 0;
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
    this.server.on('secureConnection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
    this.server.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head));
    // A request the HTTP parser refuses is reported, then answered 400.
    this.server.on('clientError', (err, socket) => {
      if (err.code === 'ECONNRESET' || !socket.writable) return;
      this.emit('client_error', { error: err.code ?? err.message });
      socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    });
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.port, this.host, resolve);
    });
    this.port = this.server.address().port;
  }

  stop() {
    this.stopping = true;
    this.server?.close();
    for (const s of this.sockets) s.destroy();
  }

  // Back to the state of a fresh start on the same port with the same
  // server key: every connection is cut (with no event for it), every
  // setting, script, store and count is as it was. Only the event `seq`
  // keeps counting.
  reset() {
    this.epoch++;
    // The modules first: the tunnel silences its connections before they are cut.
    for (const r of this.resetters) r();
    for (const s of this.sockets) s.destroy();
    this.sockets.clear();
    this.config = { ...DEFAULT_CONFIG };
    this.queues.clear();
    this.nonces.clear();
    this.requestSeq = 0;
    this.serverKeys = [this.startKey];
    this.devices = new Map();
    this.currentDevice = '';
    return { server_x25519_public: this.serverKey.publicB64 };
  }

  // --- devices and tokens shared by the modules ---

  device(id) {
    return this.devices.get(id);
  }

  // The device a command means: its device_id, else the current device.
  deviceFor(cmd, { required = true } = {}) {
    const id = cmd.device_id ?? this.currentDevice;
    const d = this.devices.get(id);
    if (!d && required) throw new Error(`unknown device ${JSON.stringify(id)}`);
    return d;
  }

  ensureDevice(id) {
    let d = this.devices.get(id);
    if (!d) {
      d = { id, user_id: 'user-1', device_name: '', status: 'offline', platform: '', app_version: '', last_seen: new Date().toISOString(), tools: [], capabilities: {}, keys: {} };
      this.devices.set(id, d);
    }
    if (!this.currentDevice) this.currentDevice = id;
    return d;
  }

  // --- HTTP ---

  route(method, path) {
    for (const r of ROUTES) {
      const m = r.re.exec(path);
      if (!m) continue;
      const params = {};
      if (r.param) {
        try {
          params[r.param] = decodeURIComponent(m[1]);
        } catch {
          params[r.param] = m[1];
        }
      }
      return { route: r, params, methodOk: r.method === method };
    }
    return null;
  }

  // Everything a request carries, checked: the event fields and the context
  // for handlers.
  inspect(req, body, endpointName, route) {
    const target = req.url;
    // An absolute-form target (through a proxy) signs only its path and query.
    const uri = /^[a-z][a-z0-9+.-]*:\/\//i.test(target) ? target.replace(/^[a-z][a-z0-9+.-]*:\/\/[^/?]*/i, '') || '/' : target;
    const q = uri.indexOf('?');
    const path = q >= 0 ? uri.slice(0, q) : uri;
    const rawQuery = q >= 0 ? uri.slice(q + 1) : '';
    const pairs = [...new URLSearchParams(rawQuery)];
    const query = {};
    for (const [k, v] of pairs) if (!(k in query)) query[k] = v;
    const headers = {};
    const counts = {};
    for (let i = 0; i < req.rawHeaders.length; i += 2) {
      const name = req.rawHeaders[i].toLowerCase();
      counts[name] = (counts[name] ?? 0) + 1;
      headers[name] = name in headers ? `${headers[name]}, ${req.rawHeaders[i + 1]}` : req.rawHeaders[i + 1];
    }
    const auth = headers.authorization;
    const bearer = auth === undefined ? null : /^Bearer /.test(auth) ? auth.slice(7) : null;
    let json = null;
    let jsonError;
    if (body.length > 0) {
      try {
        json = JSON.parse(body.toString('utf8'));
      } catch (err) {
        jsonError = err.message;
      }
    }
    const signature = verifySignature({
      headers,
      method: req.method,
      uri,
      body,
      nowS: Math.floor(this.nowMs() / 1000),
      windowS: this.config.signature_window_s,
      publicKeyFor: (id) => this.signingKeyFor(id, endpointName, json),
      seenNonce: (n) => {
        const seen = this.nonces.has(n);
        this.nonces.add(n);
        return seen;
      },
    });
    const idInRequest = query.device_id ?? (json && typeof json === 'object' ? json.device_id : undefined);
    if (signature.signed && typeof idInRequest === 'string' && idInRequest !== signature.device_id) {
      signature.problems.push(`signed as ${JSON.stringify(signature.device_id)} for device_id ${JSON.stringify(idInRequest)}`);
      if (signature.verdict === 'ok') signature.verdict = signature.problems[0];
    }
    return {
      id: ++this.requestSeq,
      epoch: this.epoch,
      endpoint: endpointName,
      method: req.method,
      target,
      uri,
      path,
      query,
      query_pairs: pairs,
      headers,
      duplicate_headers: Object.keys(counts).filter((n) => counts[n] > 1),
      bearer,
      body,
      json,
      jsonError,
      signature,
      expectSigned: Boolean(route?.signed) || endpointName === WS_ENDPOINT,
      origin: this.requestOrigin(req),
    };
  }

  // The Ed25519 key a signature is checked against: the registered one, or,
  // for a registration, the key it brings.
  signingKeyFor(id, endpointName, json) {
    let text = this.devices.get(id)?.keys?.ed25519_public;
    // A registration proves possession of the key it registers.
    if (endpointName === 'device-register' && json && typeof json.ed25519_public_key === 'string' && json.ed25519_public_key) {
      text = json.ed25519_public_key;
    }
    if (!text) return null;
    try {
      return b64urlDecode(text, 'ed25519 public key');
    } catch {
      return null;
    }
  }

  requestEvent(ctx, extra = {}) {
    const bodyText = ctx.body.length <= EVENT_BODY_LIMIT ? ctx.body.toString('utf8') : ctx.body.subarray(0, EVENT_BODY_LIMIT).toString('utf8');
    this.emit('request', {
      id: ctx.id,
      endpoint: ctx.endpoint,
      method: ctx.method,
      target: ctx.target,
      path: ctx.path,
      query: ctx.query,
      params: ctx.params ?? {},
      headers: ctx.headers,
      duplicate_headers: ctx.duplicate_headers,
      bearer: ctx.bearer,
      body: bodyText,
      body_len: ctx.body.length,
      body_sha256: sha256Hex(ctx.body),
      ...(ctx.body.length > EVENT_BODY_LIMIT ? { body_truncated: true } : {}),
      body_json: ctx.json,
      ...(ctx.jsonError ? { body_json_error: ctx.jsonError } : {}),
      signed: ctx.signature.signed,
      verdict: ctx.signature.verdict,
      signature: ctx.signature,
      expect_signed: ctx.expectSigned,
      ...extra,
    });
  }

  async onRequest(req, res) {
    const epoch = this.epoch;
    const chunks = [];
    let size = 0;
    try {
      for await (const c of req) {
        size += c.length;
        if (size > MAX_BODY) {
          res.writeHead(413).end();
          return;
        }
        chunks.push(c);
      }
    } catch {
      return; // the connection ended (or a reset cut it) before the body did
    }
    if (epoch !== this.epoch) return;
    this.serve(req, Buffer.concat(chunks), res);
  }

  async serve(req, body, res) {
    const rawPath = req.url.replace(/^[a-z][a-z0-9+.-]*:\/\/[^/?]*/i, '').split('?')[0];
    const found = this.route(req.method, rawPath);
    let endpoint = found?.route.name ?? 'unknown';
    if (!found && this.isWsPath(rawPath)) endpoint = WS_ENDPOINT;
    const ctx = this.inspect(req, body, endpoint, found?.route);
    ctx.params = found?.params ?? {};
    ctx.route = found?.route;
    this.requestEvent(ctx);
    let answer;
    try {
      answer = await this.answerFor(ctx, found);
    } catch (err) {
      answer = { status: 500, body: { error: `fake gateway: ${err.message}` } };
    }
    if (ctx.epoch !== this.epoch) {
      res.socket?.destroy(); // asked before a reset: no answer, no event
      return;
    }
    this.saveState();
    this.send(res, ctx, answer);
  }

  // A scripted answer when one is queued; else the endpoint's behaviour.
  async answerFor(ctx, found) {
    const scripted = this.takeScripted(ctx.endpoint);
    if (scripted) {
      if (scripted.delay_ms) await sleep(scripted.delay_ms);
      if (ctx.epoch !== this.epoch) return { drop: true, scripted: true };
      if (scripted.withhold) return { withhold: true, scripted: true };
      if (scripted.drop) return { drop: true, scripted: true };
      if (!scripted.pass) return { ...scriptedAnswer(scripted), scripted: true };
    }
    if (ctx.endpoint === WS_ENDPOINT) return { status: 426, body: { error: 'upgrade required' } };
    if (!found) return { status: 404, body: { error: 'not found' } };
    if (!found.methodOk) return { status: 405, body: { error: `method ${ctx.method} not allowed` } };
    const refused = this.refusal(ctx);
    if (refused) return refused;
    const handler = this.handlers.get(ctx.endpoint);
    if (!handler) return { status: 404, body: { error: 'not served' } };
    return handler(ctx);
  }

  // 401 for a missing or refused bearer, or the configured status for a bad
  // signature when signatures are required.
  refusal(ctx) {
    if (ctx.route?.auth && !this.tokenAccepted(ctx.bearer)) return { status: 401, body: { error: 'unauthorized' } };
    if (this.config.require_signatures && ctx.expectSigned && ctx.signature.verdict !== 'ok') {
      return { status: this.config.signature_failure_status, body: { error: 'invalid_signature', error_description: ctx.signature.verdict } };
    }
    return null;
  }

  // Overridden by pairing.mjs, which keeps the token store.
  tokenAccepted(bearer) {
    return typeof bearer === 'string' && bearer !== '';
  }

  takeScripted(endpoint) {
    const q = this.queues.get(endpoint);
    if (!q || q.length === 0) return null;
    const a = q[0];
    if (a.times !== -1 && --a.times <= 0) q.shift();
    return a;
  }

  dateHeader() {
    const c = this.config;
    if (c.date_format === 'none') return null;
    if (c.date_format === 'text') return c.date_text;
    return httpDate(this.nowMs(), c.date_format);
  }

  send(res, ctx, answer) {
    if (answer.withhold) {
      this.emit('response', { id: ctx.id, endpoint: ctx.endpoint, withheld: true, scripted: true });
      return; // the socket stays open until the client gives up or the gateway stops
    }
    if (answer.drop) {
      this.emit('response', { id: ctx.id, endpoint: ctx.endpoint, dropped: true, scripted: true });
      res.socket?.destroy();
      return;
    }
    const { status = 200, headers = {} } = answer;
    let body = answer.body ?? '';
    const hdrs = {};
    if (Buffer.isBuffer(body)) {
      hdrs['Content-Type'] = 'application/octet-stream';
    } else if (typeof body === 'string') {
      hdrs['Content-Type'] = 'text/plain; charset=utf-8';
      body = Buffer.from(body, 'utf8');
    } else {
      hdrs['Content-Type'] = 'application/json';
      body = Buffer.from(JSON.stringify(body), 'utf8');
    }
    const date = this.dateHeader();
    res.sendDate = false;
    if (date !== null) hdrs.Date = date;
    Object.assign(hdrs, headers);
    for (const [k, v] of Object.entries(hdrs)) if (v === null) delete hdrs[k];
    hdrs['Content-Length'] = String(body.length);
    res.writeHead(status, hdrs);
    res.end(body);
    this.emit('response', {
      id: ctx.id,
      endpoint: ctx.endpoint,
      status,
      scripted: Boolean(answer.scripted),
      body: body.length <= RESPONSE_BODY_LIMIT ? body.toString('utf8') : `(${body.length} bytes)`,
    });
  }

  isWsPath(path) {
    const fromUrl = this.config.ws_url ? safePath(this.config.ws_url) : null;
    return path === '/ws/v1/device' || (fromUrl !== null && path === fromUrl);
  }

  onUpgrade(req, socket, head) {
    if (/^websocket$/i.test(req.headers.upgrade ?? '') && this.upgradeHandler) return this.upgradeHandler(req, socket, head);
    return this.serveIgnoringUpgrade(req, socket, head);
  }

  // A request that offers another protocol (such as h2c) is answered as plain
  // HTTP/1.1, the offer declined, and the connection closed after it.
  serveIgnoringUpgrade(req, socket, head) {
    socket.on('error', () => {});
    const want = Number(req.headers['content-length'] ?? 0);
    let body = Buffer.from(head ?? []);
    const answer = () => {
      socket.removeListener('data', onData);
      const res = new http.ServerResponse(req);
      res.shouldKeepAlive = false;
      res.assignSocket(socket);
      res.on('finish', () => socket.end());
      this.serve(req, body.subarray(0, want), res);
    };
    const onData = (c) => {
      body = Buffer.concat([body, c]);
      if (body.length >= want) answer();
    };
    if (body.length >= want) return answer();
    socket.on('data', onData);
    return undefined;
  }

  // --- commands ---

  async command(cmd) {
    if (!cmd || typeof cmd !== 'object' || typeof cmd.cmd !== 'string') throw new Error('a command is an object with a "cmd" text');
    const fn = this.commands.get(cmd.cmd);
    if (!fn) throw new Error(`unknown command ${JSON.stringify(cmd.cmd)}`);
    const result = (await fn(cmd)) ?? {};
    this.saveState();
    return result;
  }

  installCoreCommands() {
    this.commands.set('config', (cmd) => {
      for (const [k, v] of Object.entries(cmd)) {
        if (k === 'cmd' || k === 'id') continue;
        if (!(k in DEFAULT_CONFIG)) throw new Error(`unknown setting ${JSON.stringify(k)}`);
        this.config[k] = v;
      }
      return { config: this.config };
    });
    this.commands.set('queue', (cmd) => {
      const endpoints = new Set([...ROUTES.map((r) => r.name), WS_ENDPOINT, 'ws-ack', 'unknown']);
      if (!endpoints.has(cmd.endpoint)) throw new Error(`unknown endpoint ${JSON.stringify(cmd.endpoint)}`);
      const answers = Array.isArray(cmd.answers) ? cmd.answers : [cmd];
      const q = this.queues.get(cmd.endpoint) ?? [];
      for (const a of answers) {
        const { cmd: _c, id: _i, endpoint: _e, answers: _a, ...rest } = a;
        q.push({ times: 1, ...rest });
      }
      this.queues.set(cmd.endpoint, q);
      return { queued: q.length };
    });
    this.commands.set('clear_queue', (cmd) => {
      if (cmd.endpoint) this.queues.delete(cmd.endpoint);
      else this.queues.clear();
    });
    this.commands.set('reset', () => this.reset());
    this.commands.set('stop', () => {
      setImmediate(() => process.emit('SIGTERM'));
    });
  }
}

function scriptedAnswer(a) {
  let body = a.body;
  if (a.body_b64 !== undefined) body = Buffer.from(a.body_b64, 'base64');
  return { status: a.status ?? 200, body: body ?? '', headers: a.headers ?? {} };
}

function safePath(url) {
  try {
    return new URL(url).pathname;
  } catch {
    return null;
  }
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}
