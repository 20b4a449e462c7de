// Device authorization with PKCE and the session tokens of the fake gateway:
// the start and poll endpoints (client id and S256 challenge checked, a
// scriptable run of pending, slow_down, approval or refusal), the token
// refresh, and the token store that decides which bearer tokens are accepted.
import crypto from 'node:crypto';
import { b64url } from './kit.mjs';

export const CLIENT_ID = 'kelvor-device';
const VERIFIER_RE = /^[A-Za-z0-9._~-]{43,128}$/;
const CHALLENGE_RE = /^[A-Za-z0-9_-]{43}$/;

const POLL_ANSWERS = {
  authorization_pending: { status: 400, body: { error: 'authorization_pending', error_description: 'The user has not approved the pairing yet' } },
  slow_down: { status: 400, body: { error: 'slow_down', error_description: 'Polling too fast' } },
  deny: { status: 400, body: { error: 'access_denied', error_description: 'The user denied the pairing' } },
  expired: { status: 400, body: { error: 'expired_token', error_description: 'The pairing code expired' } },
};

export function installPairing(gw) {
  // The token store, the pairing settings and the flows, as at the start.
  const freshPairing = () => ({
    polls: ['approve'],
    expires_in: 600,
    interval: 1,
    device_id: '',
    user_id: 'user-1',
    user_email: 'user@example.test',
    user_code: 'WDJB-MJHT',
    verification_uri: '',
    verification_uri_complete: '',
    access_token: '',
    refresh_token: '',
  });
  let tokens;
  let flows;
  let flowSeq;
  let deviceSeq;
  const fresh = () => {
    tokens = {
      access: new Map(), // access token -> { device_id, user_email, refresh_token }
      refresh: new Map(), // refresh token -> { device_id, user_email }
      rejectedAccess: new Set(),
      rejectedRefresh: new Set(),
      seq: 0,
    };
    gw.pairing = freshPairing();
    flows = new Map();
    flowSeq = 0;
    deviceSeq = 0;
  };
  fresh();
  gw.resetters.push(fresh);

  const issue = (deviceId, userEmail, { access, refresh } = {}) => {
    const n = ++tokens.seq;
    const access_token = access || `at-${n}-${b64url(crypto.randomBytes(6))}`;
    const refresh_token = refresh || `rt-${n}-${b64url(crypto.randomBytes(6))}`;
    tokens.access.set(access_token, { device_id: deviceId, user_email: userEmail, refresh_token });
    tokens.refresh.set(refresh_token, { device_id: deviceId, user_email: userEmail });
    return { access_token, refresh_token };
  };

  gw.tokenAccepted = (bearer) => {
    if (typeof bearer !== 'string' || bearer === '' || tokens.rejectedAccess.has(bearer)) return false;
    return gw.config.auth_mode !== 'strict' || tokens.access.has(bearer);
  };

  gw.revokeDeviceTokens = (deviceId) => {
    for (const [t, s] of tokens.access) if (s.device_id === deviceId) tokens.rejectedAccess.add(t);
    for (const [t, s] of tokens.refresh) if (s.device_id === deviceId) tokens.rejectedRefresh.add(t);
  };

  gw.rejectToken = (bearer) => {
    if (bearer) tokens.rejectedAccess.add(bearer);
  };

  gw.tokenState = () => ({
    access: [...tokens.access.keys()],
    refresh: [...tokens.refresh.keys()],
    rejected_access: [...tokens.rejectedAccess],
    rejected_refresh: [...tokens.rejectedRefresh],
  });

  gw.handlers.set('device-start', (ctx) => {
    const b = ctx.json && typeof ctx.json === 'object' ? ctx.json : {};
    if (b.client_id !== CLIENT_ID) return { status: 400, body: { error: 'invalid_client', error_description: `unknown client_id ${JSON.stringify(b.client_id ?? '')}` } };
    if (b.code_challenge_method !== 'S256') return { status: 400, body: { error: 'invalid_request', error_description: 'code_challenge_method must be S256' } };
    if (typeof b.code_challenge !== 'string' || !CHALLENGE_RE.test(b.code_challenge)) {
      return { status: 400, body: { error: 'invalid_request', error_description: 'code_challenge must be 43 characters of unpadded base64url' } };
    }
    const notes = [];
    if (b.scope !== 'mcp:tools') notes.push(`scope ${JSON.stringify(b.scope)}`);
    if (b.device_type !== 'mcp') notes.push(`device_type ${JSON.stringify(b.device_type)}`);
    const p = gw.pairing;
    const device_code = `dc-${++flowSeq}-${b64url(crypto.randomBytes(9))}`;
    const verification_uri = p.verification_uri || `${ctx.origin}/device`;
    const verification_uri_complete = p.verification_uri_complete || `${verification_uri}?user_code=${encodeURIComponent(p.user_code)}`;
    const flow = {
      device_code,
      challenge: b.code_challenge,
      requested_device_id: typeof b.device_id === 'string' ? b.device_id : '',
      device_name: b.device_name,
      polls: [...p.polls],
      started: Date.now(),
      last_poll: 0,
      poll_count: 0,
      expires_in: p.expires_in,
      done: false,
    };
    flows.set(device_code, flow);
    gw.emit('pairing_started', {
      device_code,
      user_code: p.user_code,
      client_id: b.client_id,
      scope: b.scope,
      device_type: b.device_type,
      device_name: b.device_name,
      device_id: b.device_id,
      code_challenge: b.code_challenge,
      code_challenge_method: b.code_challenge_method,
      notes,
    });
    return {
      status: 200,
      body: { device_code, user_code: p.user_code, verification_uri, verification_uri_complete, expires_in: p.expires_in, interval: p.interval },
    };
  });

  gw.handlers.set('device-poll', (ctx) => {
    const b = ctx.json && typeof ctx.json === 'object' ? ctx.json : {};
    const flow = flows.get(b.device_code);
    const now = Date.now();
    const verifier = typeof b.code_verifier === 'string' ? b.code_verifier : '';
    const checks = {
      client_id_ok: b.client_id === CLIENT_ID,
      known_code: Boolean(flow),
      verifier_ok: VERIFIER_RE.test(verifier),
      pkce_ok: Boolean(flow) && b64url(crypto.createHash('sha256').update(verifier, 'ascii').digest()) === flow.challenge,
    };
    let step = null;
    let answer;
    if (!checks.client_id_ok) answer = { status: 400, body: { error: 'invalid_client', error_description: 'unknown client_id' } };
    else if (!flow) answer = { status: 400, body: { error: 'invalid_grant', error_description: 'unknown device_code' } };
    else if (!checks.verifier_ok || !checks.pkce_ok) answer = { status: 400, body: { error: 'invalid_grant', error_description: 'PKCE verification failed' } };
    else if (flow.done) answer = { status: 400, body: { error: 'invalid_grant', error_description: 'device code already used' } };
    else if (now > flow.started + flow.expires_in * 1000) answer = POLL_ANSWERS.expired;
    else {
      step = flow.polls.length > 1 ? flow.polls.shift() : flow.polls[0];
      answer = pollStep(step, flow, ctx);
    }
    if (flow) {
      gw.emit('pairing_poll', {
        device_code: flow.device_code,
        poll: ++flow.poll_count,
        step: typeof step === 'string' ? step : step ? 'scripted' : null,
        status: answer.status,
        since_start_ms: now - flow.started,
        since_last_poll_ms: flow.last_poll ? now - flow.last_poll : null,
        ...checks,
      });
      flow.last_poll = now;
    } else {
      gw.emit('pairing_poll', { device_code: b.device_code ?? null, poll: null, step: null, status: answer.status, ...checks });
    }
    return answer;
  });

  const pollStep = (step, flow, ctx) => {
    if (step && typeof step === 'object') return { status: step.status ?? 200, body: step.body ?? {} };
    if (step !== 'approve') return POLL_ANSWERS[step] ?? { status: 400, body: { error: String(step) } };
    const p = gw.pairing;
    const deviceId = flow.requested_device_id || p.device_id || `dev-${++deviceSeq}-${b64url(crypto.randomBytes(4))}`;
    const d = gw.ensureDevice(deviceId);
    d.user_id = p.user_id;
    if (flow.device_name && !d.device_name) d.device_name = flow.device_name;
    gw.currentDevice = deviceId;
    const t = issue(deviceId, p.user_email, { access: p.access_token, refresh: p.refresh_token });
    flow.done = true;
    gw.emit('pairing_approved', { device_code: flow.device_code, device_id: deviceId, ...t });
    return {
      status: 200,
      body: { device_id: deviceId, user_id: p.user_id, user_email: p.user_email, ...t, token_type: 'Bearer', expires_in: 3600, scope: 'mcp:tools' },
    };
  };

  gw.handlers.set('token', (ctx) => {
    const b = ctx.json && typeof ctx.json === 'object' ? ctx.json : {};
    if (b.grant_type !== 'refresh_token') return { status: 400, body: { error: 'unsupported_grant_type' } };
    const rt = typeof b.refresh_token === 'string' ? b.refresh_token : '';
    const known = tokens.refresh.get(rt);
    if (rt === '' || tokens.rejectedRefresh.has(rt) || (gw.config.auth_mode === 'strict' && !known)) {
      return { status: 401, body: { error: 'invalid_grant', error_description: 'refresh token not accepted' } };
    }
    const deviceId = known?.device_id ?? '';
    const email = known?.user_email ?? '';
    let refresh = rt;
    if (gw.config.rotate_refresh) {
      tokens.rejectedRefresh.add(rt);
      refresh = '';
    }
    const t = issue(deviceId, email, { refresh: refresh || undefined });
    gw.emit('token_refreshed', { old_refresh_token: rt, access_token: t.access_token, refresh_token: t.refresh_token, device_id: deviceId });
    return { status: 200, body: { ...(deviceId ? { device_id: deviceId } : {}), access_token: t.access_token, refresh_token: t.refresh_token, token_type: 'Bearer', expires_in: 3600 } };
  });

  gw.commands.set('pairing', (cmd) => {
    const next = { ...gw.pairing };
    for (const [k, v] of Object.entries(cmd)) {
      if (k === 'cmd' || k === 'id') continue;
      if (!(k in next)) throw new Error(`unknown pairing setting ${JSON.stringify(k)}`);
      next[k] = v;
    }
    if (!Array.isArray(next.polls) || next.polls.length === 0) throw new Error('pairing polls must be a non-empty list');
    gw.pairing = next;
    return { pairing: next };
  });

  gw.commands.set('tokens', (cmd) => {
    for (const s of cmd.add ?? []) {
      const t = issue(s.device_id ?? gw.currentDevice, s.user_email ?? '', { access: s.access_token, refresh: s.refresh_token });
      tokens.rejectedAccess.delete(t.access_token);
      tokens.rejectedRefresh.delete(t.refresh_token);
    }
    for (const t of cmd.reject_access ?? []) tokens.rejectedAccess.add(t);
    for (const t of cmd.reject_refresh ?? []) tokens.rejectedRefresh.add(t);
    for (const t of cmd.accept ?? []) {
      tokens.rejectedAccess.delete(t);
      tokens.rejectedRefresh.delete(t);
    }
    return { tokens: gw.tokenState() };
  });
}
