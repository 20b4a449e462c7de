// The device endpoints of the fake gateway (discovery, lookup, registration,
// status, policy, pending calls, claim, result, revocation), its call table,
// the envelope keys it shares with each device, and the commands that script
// them or seal and open envelopes on request.
import crypto from 'node:crypto';
import { argsAad, b64url, b64urlDecode, envelopeKey, newX25519, open, resultAad, seal, sha256Hex, x25519FromText } from './kit.mjs';

const PLAINTEXT_EVENT_LIMIT = 4 * 1024 * 1024;

export const DEFAULT_POLICY = {
  access_mode: 'full',
  allowed_directories: null,
  blocked_commands: null,
  lock_model_config: false,
  block_private_network: false,
  default_shell: '',
  file_read_line_limit: 0,
  file_write_line_limit: 0,
};

const nowIso = () => new Date().toISOString();

export function installDeviceApi(gw) {
  const fresh = () => {
    gw.calls = new Map();
    gw.callSeq = 0;
    gw.policies = new Map(); // device id, or "*" for every device -> policy envelope fields
  };
  fresh();
  gw.resetters.push(fresh);
  gw.stateParts.set('calls', {
    save: () => ({ calls: [...gw.calls.values()], seq: gw.callSeq, policies: [...gw.policies] }),
    load: (v) => {
      gw.calls = new Map((v.calls ?? []).map((c) => [c.record.id, c]));
      gw.callSeq = v.seq ?? 0;
      gw.policies = new Map(v.policies ?? []);
    },
  });

  // The envelope key of a device under one of the gateway's keys (newest by default).
  gw.envelopeKeyFor = (deviceId, serverKey = gw.serverKey) => {
    const d = gw.device(deviceId);
    const pub = d?.keys?.x25519_public;
    if (!pub) throw new Error(`device ${JSON.stringify(deviceId)} has no registered x25519 key`);
    return envelopeKey(serverKey.privateKey, b64urlDecode(pub, 'device x25519 public key'), deviceId);
  };

  // Opens a sealed result or argument text, trying the newest gateway key first.
  gw.openFor = (deviceId, envelope, aad) => {
    let lastError = 'no gateway key';
    for (let i = gw.serverKeys.length - 1; i >= 0; i--) {
      try {
        const { plaintext, compressed } = open(gw.envelopeKeyFor(deviceId, gw.serverKeys[i]), envelope, aad);
        return { ok: true, plaintext, compressed, key: i === gw.serverKeys.length - 1 ? 'current' : 'previous' };
      } catch (err) {
        lastError = err.message;
      }
    }
    return { ok: false, error: lastError };
  };

  // Records a call result that arrived over the tunnel or over HTTP and
  // reports it, opened when it was sealed.
  gw.deliverResult = (via, deviceId, payload, extra = {}) => {
    const p = payload && typeof payload === 'object' ? payload : {};
    const callId = typeof p.call_id === 'string' ? p.call_id : extra.call_id ?? '';
    const call = gw.calls.get(callId);
    let opened;
    if (typeof p.encrypted_result === 'string' && p.encrypted_result !== '') {
      const r = gw.openFor(deviceId, p.encrypted_result, resultAad(callId, deviceId, p.status ?? ''));
      opened = r.ok ? describePlaintext(r.plaintext, { compressed: r.compressed, key: r.key }) : { ok: false, error: r.error };
    }
    if (call) {
      call.status = p.status ?? call.status;
      call.results = (call.results ?? 0) + 1;
      gw.saveState();
    }
    gw.emit('call_result', {
      via,
      call_id: callId,
      device_id: deviceId,
      known_call: Boolean(call),
      status: p.status,
      ...(p.result !== undefined ? { result: p.result } : {}),
      ...(p.encrypted_result !== undefined ? { encrypted_result: p.encrypted_result } : {}),
      ...(opened ? { opened } : {}),
      ...(p.error_message !== undefined ? { error_message: p.error_message } : {}),
      ...(p.origin_instance !== undefined ? { origin_instance: p.origin_instance } : {}),
      ...extra,
    });
  };

  // Builds and stores a call from a new_call or add_call command.
  gw.addCall = (cmd) => {
    const target = cmd.device_id ?? gw.currentDevice;
    const id = cmd.call_id ?? `call-${++gw.callSeq}`;
    const callDeviceId = 'call_device_id' in cmd ? cmd.call_device_id : target;
    const toolName = cmd.tool_name ?? 'ping';
    const args = cmd.args ?? {};
    const record = {
      id,
      device_id: callDeviceId,
      user_id: cmd.user_id ?? gw.device(target)?.user_id ?? 'user-1',
      tool_name: toolName,
    };
    if (typeof cmd.encrypted_args === 'string') {
      record.encrypted_args = cmd.encrypted_args;
    } else if (cmd.encrypt) {
      const key = gw.envelopeKeyFor(target);
      record.encrypted_args = seal(key, Buffer.from(JSON.stringify(args), 'utf8'), cmd.aad ?? argsAad(id, callDeviceId, toolName), { compress: cmd.compress ?? 'auto' });
    } else {
      record.tool_args = args;
    }
    if (cmd.metadata) record.metadata = cmd.metadata;
    record.status = 'pending';
    record.timeout_at = new Date(Date.now() + 5 * 60 * 1000).toISOString();
    record.created_at = nowIso();
    const call = {
      record,
      target,
      status: 'pending',
      origin_instance: cmd.origin_instance ?? '',
      doorbell_device_id: 'doorbell_device_id' in cmd ? cmd.doorbell_device_id : target,
      inline_overrides: cmd.inline_overrides ?? null,
      claim_overrides: cmd.claim_overrides ?? null,
      pending_inline: Boolean(cmd.pending_inline),
      claims: 0,
    };
    gw.calls.set(id, call);
    return call;
  };

  // The doorbell of a call: inline (with its overrides) or to be claimed.
  gw.doorbell = (call, inline) => {
    const d = { call_id: call.record.id, user_id: call.record.user_id, device_id: call.doorbell_device_id };
    if (call.origin_instance) d.origin_instance = call.origin_instance;
    if (inline) d.inline_call = { ...call.record, ...(call.inline_overrides ?? {}) };
    return d;
  };

  // --- endpoints ---

  gw.handlers.set('mcp-info', (ctx) => {
    const o = ctx.origin;
    const c = gw.config;
    const doc = {
      mcpServerUrl: `${o}/mcp`,
      authorizationEndpoint: `${o}/oauth/authorize`,
      tokenEndpoint: `${o}/token`,
      discoveryEndpoint: `${o}/.well-known/oauth-authorization-server`,
      deviceStartEndpoint: `${o}/device/start`,
      devicePollEndpoint: `${o}/device/poll`,
      deviceWsUrl: c.ws_url,
      serverX25519PublicKey: gw.serverKey.publicB64,
      serverVersion: c.server_version,
      ...(c.server_build_commit ? { serverBuildCommit: c.server_build_commit } : {}),
      ...(c.mcp_info_overrides ?? {}),
    };
    return { status: 200, body: doc };
  });

  gw.handlers.set('device-info', (ctx) => {
    const d = gw.device(ctx.params.device_id);
    if (!d) return { status: 404, body: { error: 'device not found' } };
    return { status: 200, body: deviceInfo(d) };
  });

  gw.handlers.set('device-register', (ctx) => {
    const b = ctx.json;
    if (!b || typeof b !== 'object' || typeof b.device_id !== 'string' || b.device_id === '') {
      return { status: 400, body: { error: 'device_id required' } };
    }
    const d = gw.ensureDevice(b.device_id);
    const keyChanged =
      (d.keys.ed25519_public && b.ed25519_public_key && d.keys.ed25519_public !== b.ed25519_public_key) ||
      (d.keys.x25519_public && b.x25519_public_key && d.keys.x25519_public !== b.x25519_public_key);
    if (keyChanged && gw.config.pin_keys) return { status: 403, body: { error: 'device key mismatch' } };
    Object.assign(d, {
      device_name: b.device_name ?? d.device_name,
      status: b.status ?? d.status,
      tools: b.tools ?? d.tools,
      capabilities: b.capabilities ?? d.capabilities,
      platform: b.platform ?? d.platform,
      app_version: b.app_version ?? d.app_version,
      last_seen: nowIso(),
      registered: true,
    });
    if (b.ed25519_public_key) d.keys.ed25519_public = b.ed25519_public_key;
    if (b.x25519_public_key) d.keys.x25519_public = b.x25519_public_key;
    gw.currentDevice = d.id;
    gw.emit('device_registered', { device_id: d.id, key_changed: Boolean(keyChanged), keys: d.keys, tools_count: (d.tools ?? []).length });
    return { status: 200, body: { ok: true } };
  });

  gw.handlers.set('device-status', (ctx) => {
    const b = ctx.json ?? {};
    if (typeof b.device_id !== 'string' || b.device_id === '') return { status: 400, body: { error: 'device_id required' } };
    const d = gw.ensureDevice(b.device_id);
    d.status = b.status;
    d.last_seen = nowIso();
    gw.emit('device_status', { device_id: d.id, status: b.status });
    return { status: 200, body: { ok: true } };
  });

  gw.handlers.set('device-policy', (ctx) => {
    const id = ctx.query.device_id ?? '';
    const p = gw.policies.get(id) ?? gw.policies.get('*') ?? { version: 0, policy_mode: 'local', policy: DEFAULT_POLICY, updated_at: nowIso() };
    return { status: 200, body: { device_id: id, policy_mode: p.policy_mode, version: p.version, updated_at: p.updated_at, policy: p.policy } };
  });

  gw.handlers.set('device-policy-ack', (ctx) => {
    const b = ctx.json ?? {};
    const d = gw.device(b.device_id);
    if (d) {
      d.applied_policy_version = b.version;
      d.policy_synced_at = nowIso();
    }
    gw.emit('policy_ack', { device_id: b.device_id, version: b.version });
    return { status: 200, body: { ok: true } };
  });

  gw.handlers.set('calls-pending', (ctx) => {
    const id = ctx.query.device_id ?? '';
    const calls = [...gw.calls.values()].filter((c) => c.status === 'pending' && c.target === id).map((c) => gw.doorbell(c, c.pending_inline));
    return { status: 200, body: { calls } };
  });

  gw.handlers.set('call-claim', (ctx) => {
    const call = gw.calls.get(ctx.params.call_id);
    if (!call) return { status: 404, body: { error: 'call not found' } };
    const token = ctx.json?.claim_token ?? '';
    call.claims++;
    const again = call.status === 'claimed' && token !== '' && token === call.claim_token;
    if (ctx.query.device_id !== call.target || (call.status !== 'pending' && !again)) {
      return { status: 200, body: { claimed: false } };
    }
    call.status = 'claimed';
    call.claim_token = token;
    return { status: 200, body: { claimed: true, call: { ...call.record, status: 'claimed', ...(call.claim_overrides ?? {}) } } };
  });

  gw.handlers.set('call-result', (ctx) => {
    const callId = ctx.params.call_id;
    if (!gw.calls.has(callId)) return { status: 404, body: { error: 'call not found' } };
    gw.deliverResult('http', ctx.query.device_id ?? '', { call_id: callId, ...(ctx.json ?? {}) }, { request_id: ctx.id });
    return { status: 200, body: { ok: true } };
  });

  gw.handlers.set('device-revoke', (ctx) => {
    const id = ctx.json?.device_id;
    if (typeof id !== 'string' || !gw.device(id)) return { status: 404, body: { success: false, error: 'device not found' } };
    gw.devices.delete(id);
    gw.revokeDeviceTokens?.(id);
    gw.rejectToken?.(ctx.bearer);
    if (gw.currentDevice === id) gw.currentDevice = '';
    gw.emit('device_revoked', { device_id: id });
    return { status: 200, body: { success: true } };
  });

  // --- commands ---

  gw.commands.set('register_device', (cmd) => {
    if (typeof cmd.device_id !== 'string' || cmd.device_id === '') throw new Error('register_device needs a device_id');
    const d = gw.ensureDevice(cmd.device_id);
    if (cmd.ed25519_public) d.keys.ed25519_public = cmd.ed25519_public;
    if (cmd.x25519_public) d.keys.x25519_public = cmd.x25519_public;
    for (const k of ['user_id', 'device_name', 'status', 'platform', 'app_version', 'tools', 'capabilities']) if (k in cmd) d[k] = cmd[k];
    if (cmd.current !== false) gw.currentDevice = d.id;
    return { device: deviceInfo(d), keys: d.keys };
  });

  gw.commands.set('set_device', (cmd) => {
    const d = gw.deviceFor(cmd);
    const { cmd: _c, id: _i, device_id: _d, ...fields } = cmd;
    if (fields.info_overrides !== undefined) d.info_overrides = fields.info_overrides;
    delete fields.info_overrides;
    Object.assign(d, fields);
    return { device: deviceInfo(d) };
  });

  gw.commands.set('remove_device', (cmd) => {
    const d = gw.deviceFor(cmd);
    gw.devices.delete(d.id);
    if (gw.currentDevice === d.id) gw.currentDevice = '';
  });

  gw.commands.set('rotate_server_key', (cmd) => {
    const key = cmd.private_b64 ? x25519FromText(cmd.private_b64) : newX25519();
    gw.serverKeys.push(key);
    return { server_x25519_public: key.publicB64 };
  });

  gw.commands.set('set_policy', (cmd) => {
    const p = {
      version: cmd.version ?? 1,
      policy_mode: cmd.policy_mode ?? 'cloud',
      policy: { ...DEFAULT_POLICY, ...(cmd.policy ?? {}) },
      updated_at: cmd.updated_at ?? nowIso(),
    };
    gw.policies.set(cmd.device_id ?? '*', p);
    const d = gw.device(cmd.device_id ?? gw.currentDevice);
    if (d) d.target_policy_version = p.version;
    return { policy: p };
  });

  gw.commands.set('add_call', (cmd) => {
    const call = gw.addCall(cmd);
    return { call: call.record, doorbell: gw.doorbell(call, cmd.inline ?? true) };
  });

  gw.commands.set('derive_key', (cmd) => {
    const d = gw.deviceFor(cmd);
    const key = gw.envelopeKeyFor(d.id);
    return { device_id: d.id, key_b64: b64url(key), key_hex: key.toString('hex'), server_x25519_public: gw.serverKey.publicB64 };
  });

  gw.commands.set('seal', (cmd) => {
    const key = commandKey(gw, cmd);
    const plaintext = commandPlaintext(cmd);
    if (typeof cmd.aad !== 'string') throw new Error('seal needs an aad text');
    const envelope = seal(key, plaintext, cmd.aad, { compress: cmd.compress ?? 'auto' });
    return { envelope, compressed: envelope.startsWith('enc:v1z:'), plaintext_len: plaintext.length };
  });

  gw.commands.set('open', (cmd) => {
    if (typeof cmd.aad !== 'string') throw new Error('open needs an aad text');
    if (cmd.key_b64 !== undefined || cmd.key_hex !== undefined) {
      const { plaintext, compressed } = open(commandKey(gw, cmd), cmd.envelope, cmd.aad);
      return describePlaintext(plaintext, { compressed });
    }
    const r = gw.openFor(gw.deviceFor(cmd).id, cmd.envelope, cmd.aad);
    if (!r.ok) throw new Error(r.error);
    return describePlaintext(r.plaintext, { compressed: r.compressed, key: r.key });
  });

  gw.commands.set('state', () => ({
    current_device: gw.currentDevice,
    server_x25519_public: gw.serverKey.publicB64,
    devices: [...gw.devices.values()].map((d) => ({ ...deviceInfo(d), keys: d.keys })),
    calls: [...gw.calls.values()].map((c) => ({ id: c.record.id, status: c.status, target: c.target, claims: c.claims, results: c.results ?? 0 })),
    ...(gw.tokenState ? { tokens: gw.tokenState() } : {}),
  }));
}

// The DeviceInfo record of a device, with the empty members left out.
function deviceInfo(d) {
  const info = {
    id: d.id,
    user_id: d.user_id,
    device_name: d.device_name,
    status: d.status,
    platform: d.platform,
    app_version: d.app_version,
    last_seen: d.last_seen,
  };
  if (d.tools?.length) info.tools = d.tools;
  if (d.capabilities && Object.keys(d.capabilities).length) info.capabilities = d.capabilities;
  if (d.policy_mode) info.policy_mode = d.policy_mode;
  if (d.effective_access_mode) info.effective_access_mode = d.effective_access_mode;
  if (d.target_policy_version) info.target_policy_version = d.target_policy_version;
  if (d.applied_policy_version) info.applied_policy_version = d.applied_policy_version;
  if (d.policy_synced_at) info.policy_synced_at = d.policy_synced_at;
  return { ...info, ...(d.info_overrides ?? {}) };
}

// What an opened envelope held: its text (when not too large for an event),
// its JSON when it parses, and its length and digest.
function describePlaintext(plaintext, extra) {
  const out = { ok: true, ...extra, plaintext_len: plaintext.length, plaintext_sha256: sha256Hex(plaintext) };
  if (plaintext.length <= PLAINTEXT_EVENT_LIMIT) {
    out.text = plaintext.toString('utf8');
    out.plaintext_b64 = plaintext.toString('base64');
    try {
      out.json = JSON.parse(out.text);
    } catch {
      // not JSON: the text stands
    }
  }
  return out;
}

function commandKey(gw, cmd) {
  if (cmd.key_b64 !== undefined) return Buffer.from(cmd.key_b64, 'base64url');
  if (cmd.key_hex !== undefined) return Buffer.from(cmd.key_hex, 'hex');
  return gw.envelopeKeyFor(gw.deviceFor(cmd).id);
}

function commandPlaintext(cmd) {
  if (cmd.plaintext_b64 !== undefined) return Buffer.from(cmd.plaintext_b64, 'base64');
  if (cmd.plaintext_repeat) {
    const { text = 'a', count = 0 } = cmd.plaintext_repeat;
    return Buffer.alloc(count, text || 'a', 'utf8');
  }
  if (cmd.plaintext_random !== undefined) return crypto.randomBytes(cmd.plaintext_random);
  if (typeof cmd.plaintext === 'string') return Buffer.from(cmd.plaintext, 'utf8');
  if (cmd.plaintext_json !== undefined) return Buffer.from(JSON.stringify(cmd.plaintext_json), 'utf8');
  throw new Error('seal needs plaintext, plaintext_b64, plaintext_json, plaintext_repeat or plaintext_random');
}
