// The WebSocket half of the fake gateway: the upgrade with its bearer and
// signature checks (or a scripted refusal), the frames it sends on request
// (subscribed, hb_pong, new_call, cancel_call, policy_sync, anything raw),
// the call results it opens and acknowledges or holds back, and closing or
// dropping a connection.
import { WebSocketServer } from 'ws';
import { sleep, WS_ENDPOINT } from './server.mjs';

const REASONS = { 400: 'Bad Request', 401: 'Unauthorized', 403: 'Forbidden', 404: 'Not Found', 429: 'Too Many Requests', 500: 'Internal Server Error', 502: 'Bad Gateway', 503: 'Service Unavailable' };
const FRAME_EVENT_TEXT_LIMIT = 64 * 1024;
const INCOMING_LIMIT = 64 * 1024 * 1024;

export function installTunnel(gw) {
  const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: INCOMING_LIMIT, clientTracking: false });
  // The upgrade answer carries the gateway clock too.
  wss.on('headers', (headers) => {
    const date = gw.dateHeader();
    if (date !== null) headers.push(`Date: ${date}`);
  });
  let conns = new Map();
  let connSeq = 0;
  let onOpen = { before: [], after: [] };

  // A reset ends every connection without a trace: no close event, no
  // frame or action still to come from before it.
  gw.resetters.push(() => {
    for (const c of conns.values()) {
      c.open = false;
      c.ws.removeAllListeners();
      c.ws.on('error', () => {});
      c.ws.terminate();
    }
    conns = new Map();
    connSeq = 0;
    onOpen = { before: [], after: [] };
  });
  const stale = (conn) => conn.epoch !== gw.epoch;

  const current = () => [...conns.values()].filter((c) => c.open).pop();

  // A connection by number, "current" (the newest open one) or "previous"
  // (the newest open one before it).
  const resolve = (which) => {
    if (which === undefined || which === 'current') {
      const c = current();
      if (!c) throw new Error('no open websocket connection');
      return c;
    }
    if (which === 'previous') {
      const open = [...conns.values()].filter((c) => c.open);
      if (open.length < 2) throw new Error('no previous open websocket connection');
      return open[open.length - 2];
    }
    const c = conns.get(Number(which));
    if (!c) throw new Error(`no websocket connection ${which}`);
    return c;
  };

  // Sends one text frame and reports it.
  const sendText = (conn, text) =>
    new Promise((resolvePromise, reject) => {
      let frame = null;
      try {
        frame = JSON.parse(text);
      } catch {
        // not JSON: sent as it is
      }
      const report = (err) => {
        if (stale(conn)) return reject(new Error(`connection ${conn.id} was reset`));
        gw.emit('ws_frame', {
          conn: conn.id,
          dir: 'out',
          type: frame?.type ?? null,
          ref: frame?.ref,
          size: Buffer.byteLength(text),
          ...(Buffer.byteLength(text) <= FRAME_EVENT_TEXT_LIMIT ? { frame: frame ?? undefined, text: frame ? undefined : text } : {}),
          ...(err ? { error: err.message } : {}),
        });
        if (err) reject(err);
        else resolvePromise();
      };
      if (conn.ws.readyState !== conn.ws.OPEN) return report(new Error(`connection ${conn.id} is not open`));
      conn.ws.send(text, (err) => report(err ?? null));
      return undefined;
    });

  const sendFrame = (conn, frame) => sendText(conn, JSON.stringify(frame));

  const runActions = async (actions, conn) => {
    for (const a of actions) {
      if (stale(conn)) return;
      try {
        const result = await gw.command(a);
        gw.emit('ws_action', { conn: conn.id, cmd: a.cmd, ok: true, ...result });
      } catch (err) {
        gw.emit('ws_action', { conn: conn.id, cmd: a.cmd, ok: false, error: err.message });
      }
    }
  };

  const onConnection = async (ws, ctx, subscribe) => {
    const conn = { id: ++connSeq, epoch: ctx.epoch, ws, device_id: ctx.query.device_id ?? ctx.headers['x-kelvor-device-id'] ?? '', open: true, closedBy: null };
    conns.set(conn.id, conn);
    ws.on('message', (data, isBinary) => onMessage(conn, data, isBinary));
    ws.on('ping', () => gw.emit('ws_ping', { conn: conn.id }));
    ws.on('error', (err) => gw.emit('ws_error', { conn: conn.id, error: err.message }));
    ws.on('close', (code, reason) => {
      conn.open = false;
      gw.emit('ws_close', { conn: conn.id, code, reason: reason.toString('utf8'), by: conn.closedBy ?? 'client' });
    });
    gw.emit('ws_open', { conn: conn.id, device_id: conn.device_id, request_id: ctx.id, target: ctx.target });
    const hooks = onOpen;
    onOpen = { before: [], after: [] };
    await runActions(hooks.before, conn);
    if (subscribe && conn.open) await sendFrame(conn, { type: 'subscribed' }).catch(() => {});
    await runActions(hooks.after, conn);
  };

  const onMessage = (conn, data, isBinary) => {
    const text = Buffer.isBuffer(data) ? data.toString('utf8') : Buffer.concat(data).toString('utf8');
    let frame = null;
    try {
      frame = JSON.parse(text);
    } catch {
      // reported as text
    }
    const small = text.length <= FRAME_EVENT_TEXT_LIMIT;
    gw.emit('ws_frame', {
      conn: conn.id,
      dir: 'in',
      binary: isBinary,
      type: frame && typeof frame === 'object' ? frame.type ?? null : null,
      ref: frame?.ref,
      size: Buffer.byteLength(text),
      ...(small ? (frame ? { frame } : { text }) : {}),
    });
    if (!frame || typeof frame !== 'object') return;
    if (frame.type === 'hb_ping' && gw.config.ws_auto_pong) {
      sendFrame(conn, { type: 'hb_pong', ref: frame.ref }).catch(() => {});
    } else if (frame.type === 'call_result') {
      onCallResult(conn, frame);
    } else if (frame.type === 'call_completed') {
      gw.emit('call_completed', { conn: conn.id, call_id: frame.payload?.call_id, payload: frame.payload });
    }
  };

  const onCallResult = async (conn, frame) => {
    const scripted = gw.takeScripted('ws-ack');
    let mode = gw.config.ws_ack;
    if (scripted) mode = scripted.withhold ? 'hold' : scripted.ok === false ? 'reject' : 'ok';
    const payload = frame.payload && typeof frame.payload === 'object' ? frame.payload : {};
    gw.deliverResult('ws', conn.device_id, payload, { conn: conn.id, ref: frame.ref, ack: mode });
    if (mode === 'hold' || typeof frame.ref !== 'string' || frame.ref === '') return;
    if (scripted?.delay_ms) await sleep(scripted.delay_ms);
    if (stale(conn)) return;
    const ack = { call_id: scripted?.call_id ?? payload.call_id ?? '', ok: mode === 'ok' };
    if (mode === 'reject') ack.error = scripted?.error ?? gw.config.ws_ack_error;
    await sendFrame(conn, { type: 'call_result_ack', ref: scripted?.ref ?? frame.ref, payload: ack }).catch(() => {});
  };

  const refuse = (socket, ctx, status, body, headers = {}) => {
    const text = typeof body === 'string' ? body : JSON.stringify(body ?? {});
    const date = gw.dateHeader();
    const lines = [
      `HTTP/1.1 ${status} ${REASONS[status] ?? 'Refused'}`,
      `Content-Type: ${typeof body === 'string' ? 'text/plain; charset=utf-8' : 'application/json'}`,
      `Content-Length: ${Buffer.byteLength(text)}`,
      ...(date !== null ? [`Date: ${date}`] : []),
      ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`),
      'Connection: close',
    ];
    socket.end(`${lines.join('\r\n')}\r\n\r\n${text}`);
    gw.emit('response', { id: ctx.id, endpoint: WS_ENDPOINT, status, scripted: false, body: text });
  };

  gw.upgradeHandler = async (req, socket, head) => {
    socket.on('error', () => {});
    const path = req.url.split('?')[0];
    const isWs = gw.isWsPath(path);
    const route = { auth: true, signed: true };
    const ctx = gw.inspect(req, Buffer.alloc(0), isWs ? WS_ENDPOINT : 'unknown', route);
    ctx.route = route;
    const keys = ctx.query_pairs.map(([k]) => k);
    gw.requestEvent(ctx, {
      query_sorted: keys.every((k, i) => i === 0 || keys[i - 1] <= k),
      query_ok: ctx.query.device_id !== undefined && ctx.query.fast_path === '1',
    });
    if (!isWs) return refuse(socket, ctx, 404, { error: 'not found' });
    let subscribe = gw.config.ws_auto_subscribe;
    const scripted = gw.takeScripted(WS_ENDPOINT);
    if (scripted) {
      if (scripted.delay_ms) await sleep(scripted.delay_ms);
      if (ctx.epoch !== gw.epoch) return socket.destroy(); // asked before a reset
      if (scripted.withhold) return gw.emit('response', { id: ctx.id, endpoint: WS_ENDPOINT, withheld: true, scripted: true });
      if (scripted.drop) {
        socket.destroy();
        return gw.emit('response', { id: ctx.id, endpoint: WS_ENDPOINT, dropped: true, scripted: true });
      }
      if (scripted.subscribe === false) subscribe = false;
      if (!scripted.pass && (scripted.status ?? 101) !== 101) return refuse(socket, ctx, scripted.status, scripted.body ?? '', scripted.headers);
    }
    if (!scripted || scripted.pass) {
      if (gw.config.ws_mode === 'unauthorized') return refuse(socket, ctx, 401, { error: 'unauthorized' });
      if (gw.config.ws_mode === 'refuse') return refuse(socket, ctx, gw.config.ws_refuse_status, { error: 'refused by test' });
      const refused = gw.refusal(ctx);
      if (refused) return refuse(socket, ctx, refused.status, refused.body);
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      if (ctx.epoch !== gw.epoch) return ws.terminate();
      gw.emit('response', { id: ctx.id, endpoint: WS_ENDPOINT, status: 101, scripted: Boolean(scripted) });
      onConnection(ws, ctx, subscribe);
    });
    return undefined;
  };

  // --- commands ---

  gw.commands.set('new_call', async (cmd) => {
    const call = gw.addCall(cmd);
    const doorbell = gw.doorbell(call, cmd.inline ?? true);
    if (cmd.send === false) return { call: call.record, doorbell, sent: false };
    const conn = resolve(cmd.conn);
    await sendFrame(conn, { type: 'new_call', payload: doorbell });
    return { call: call.record, doorbell, sent: true, conn: conn.id };
  });

  // Rings again for a stored call, changing nothing about it.
  gw.commands.set('ring', async (cmd) => {
    const call = gw.calls.get(cmd.call_id);
    if (!call) throw new Error(`unknown call ${JSON.stringify(cmd.call_id)}`);
    const doorbell = gw.doorbell(call, cmd.inline ?? true);
    const conn = resolve(cmd.conn);
    await sendFrame(conn, { type: 'new_call', payload: doorbell });
    return { doorbell, conn: conn.id, status: call.status };
  });

  gw.commands.set('cancel_call', async (cmd) => {
    const payload = { call_id: cmd.call_id ?? '', device_id: cmd.device_id ?? gw.currentDevice };
    if (cmd.reason) payload.reason = cmd.reason;
    const call = gw.calls.get(payload.call_id);
    if (call) call.status = 'cancelled';
    const conn = resolve(cmd.conn);
    await sendFrame(conn, { type: 'cancel_call', payload });
    return { conn: conn.id, payload };
  });

  gw.commands.set('policy_sync', async (cmd) => {
    if (cmd.policy !== undefined || cmd.version !== undefined) await gw.command({ ...cmd, cmd: 'set_policy' });
    const conn = resolve(cmd.conn);
    await sendFrame(conn, { type: 'policy_sync' });
    return { conn: conn.id };
  });

  gw.commands.set('ws_send', async (cmd) => {
    const conn = resolve(cmd.conn);
    const texts = [];
    if (cmd.frame !== undefined) texts.push(JSON.stringify(cmd.frame));
    for (const f of cmd.frames ?? []) texts.push(JSON.stringify(f));
    if (cmd.text !== undefined) texts.push(String(cmd.text));
    if (cmd.big_bytes !== undefined) texts.push(bigFrame(cmd.big_bytes));
    if (texts.length === 0) throw new Error('ws_send needs frame, frames, text or big_bytes');
    for (const t of texts) await sendText(conn, t);
    return { conn: conn.id, sent: texts.length, sizes: texts.map((t) => Buffer.byteLength(t)) };
  });

  gw.commands.set('ws_close', (cmd) => {
    const conn = resolve(cmd.conn);
    conn.closedBy = 'server';
    conn.ws.close(cmd.code ?? 1000, cmd.reason ?? '');
    return { conn: conn.id };
  });

  gw.commands.set('ws_drop', (cmd) => {
    const conn = resolve(cmd.conn);
    conn.closedBy = 'drop';
    conn.ws.terminate();
    return { conn: conn.id };
  });

  gw.commands.set('ws_on_open', (cmd) => {
    onOpen = { before: cmd.before ?? [], after: cmd.after ?? [] };
  });

  gw.commands.set('ws_connections', () => ({
    connections: [...conns.values()].map((c) => ({ id: c.id, device_id: c.device_id, open: c.open, current: c === current() })),
  }));

  gw.commands.set('sleep', async (cmd) => {
    await sleep(Math.min(Math.max(Number(cmd.ms) || 0, 0), 30_000));
  });
}

// A frame of exactly n bytes: {"type":"noise","payload":"xxx..."}.
function bigFrame(n) {
  const head = '{"type":"noise","payload":"';
  const tail = '"}';
  if (!Number.isInteger(n) || n < head.length + tail.length) throw new Error(`big_bytes must be at least ${head.length + tail.length}`);
  return head + 'x'.repeat(n - head.length - tail.length) + tail;
}
