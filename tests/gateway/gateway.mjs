#!/usr/bin/env node
// The fake gateway for kelvor's tests. It checks its cryptography against
// published vectors, listens, prints one JSON event per line on standard
// output (the first says where it listens), and takes one JSON command per
// line on standard input. It ends on SIGTERM, SIGINT, the "stop" command or
// the end of its standard input. The protocol is described in README.md.
//
//   node gateway.mjs [--host 127.0.0.1] [--port 0] [--tls-cert F --tls-key F]
//                    [--server-key <base64url X25519 private key>] [--state F]
import { createInterface } from 'node:readline';
import { runSelfCheck } from './vectors.mjs';
import { Gateway } from './server.mjs';
import { installDeviceApi } from './device_api.mjs';
import { installPairing } from './pairing.mjs';
import { installTunnel } from './tunnel.mjs';
import { installRelease } from './release.mjs';

function parseArgs(argv) {
  const names = { '--host': 'host', '--port': 'port', '--tls-cert': 'tlsCert', '--tls-key': 'tlsKey', '--server-key': 'serverKey', '--state': 'statePath' };
  const opts = {};
  for (let i = 0; i < argv.length; i++) {
    const name = names[argv[i]];
    if (!name || i + 1 >= argv.length) throw new Error(`usage: gateway.mjs [--host H] [--port N] [--tls-cert F --tls-key F] [--server-key K] [--state F]; bad argument ${argv[i]}`);
    opts[name] = argv[++i];
  }
  if (opts.port !== undefined) opts.port = Number(opts.port);
  if (Boolean(opts.tlsCert) !== Boolean(opts.tlsKey)) throw new Error('--tls-cert and --tls-key go together');
  return opts;
}

let seq = 0;
function emit(event, fields = {}) {
  process.stdout.write(`${JSON.stringify({ event, seq: ++seq, t: Date.now(), ...fields })}\n`);
}

async function main() {
  const failures = runSelfCheck();
  if (failures.length > 0) {
    for (const f of failures) process.stderr.write(`fake gateway self-check failed: ${f}\n`);
    process.exit(3);
  }
  const opts = parseArgs(process.argv.slice(2));
  const gw = new Gateway(opts, emit);
  installDeviceApi(gw);
  installPairing(gw);
  installTunnel(gw);
  installRelease(gw);
  gw.loadState();
  await gw.listen();

  let stopped = false;
  const shutdown = () => {
    if (stopped) return;
    stopped = true;
    gw.stop();
    emit('stopped');
    process.exit(0);
  };
  process.on('SIGTERM', shutdown);
  process.on('SIGINT', shutdown);

  emit('listening', {
    host: gw.host,
    port: gw.port,
    scheme: gw.tls ? 'https' : 'http',
    origin: gw.origin(),
    server_x25519_public: gw.serverKey.publicB64,
    pid: process.pid,
  });

  // Commands run one at a time, in the order they arrive.
  const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of lines) {
    if (line.trim() === '') continue;
    let cmd;
    try {
      cmd = JSON.parse(line);
    } catch (err) {
      emit('ack', { id: null, ok: false, error: `command is not JSON: ${err.message}` });
      continue;
    }
    try {
      const result = await gw.command(cmd);
      emit('ack', { id: cmd.id ?? null, cmd: cmd.cmd, ok: true, ...result });
    } catch (err) {
      emit('ack', { id: cmd?.id ?? null, cmd: cmd?.cmd, ok: false, error: err.message });
    }
  }
  shutdown();
}

main().catch((err) => {
  process.stderr.write(`fake gateway: ${err.stack ?? err}\n`);
  process.exit(2);
});
