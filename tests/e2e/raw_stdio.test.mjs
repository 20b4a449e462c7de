// What the SDK client cannot send: raw lines on the standard input of a
// kelvor started with no arguments.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RawServer } from './helpers.mjs';

const VERSIONS = ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25'];

async function withServer(fn) {
  const server = new RawServer();
  try {
    await fn(server);
  } finally {
    await server.dispose();
  }
}

function initialize(id, protocolVersion) {
  return {
    jsonrpc: '2.0',
    id,
    method: 'initialize',
    params: { protocolVersion, capabilities: {}, clientInfo: { name: 'raw', version: '0' } },
  };
}

test('initialize echoes each supported protocol version', { timeout: 30_000 }, async () => {
  await withServer(async (server) => {
    let id = 0;
    for (const version of VERSIONS) {
      const resp = await server.request(initialize(++id, version));
      assert.equal(resp.jsonrpc, '2.0');
      assert.equal(resp.id, id);
      assert.equal(resp.error, undefined, JSON.stringify(resp));
      assert.equal(resp.result.protocolVersion, version);
      assert.deepEqual(resp.result.capabilities, { tools: {} });
      assert.equal(resp.result.serverInfo.name, 'kelvor');
    }
  });
});

test('initialize with an unknown version falls back to 2025-03-26', { timeout: 30_000 }, async () => {
  await withServer(async (server) => {
    for (const version of ['1999-01-01', '', undefined]) {
      const resp = await server.request(initialize(1, version));
      assert.equal(resp.result?.protocolVersion, '2025-03-26', `asked for ${version}`);
    }
    const bare = await server.request({ jsonrpc: '2.0', id: 2, method: 'initialize' });
    assert.equal(bare.result?.protocolVersion, '2025-03-26');
  });
});

test('protocol errors carry their codes', { timeout: 30_000 }, async () => {
  await withServer(async (server) => {
    const unknown = await server.request({ jsonrpc: '2.0', id: 3, method: 'no/such/method' });
    assert.deepEqual(unknown, {
      jsonrpc: '2.0',
      id: 3,
      error: { code: -32601, message: 'method not found: no/such/method' },
    });
    const version = await server.request({ jsonrpc: '1.0', id: 4, method: 'ping' });
    assert.deepEqual(version, {
      jsonrpc: '2.0',
      id: 4,
      error: { code: -32600, message: 'invalid jsonrpc version' },
    });
    const call = await server.request({ jsonrpc: '2.0', id: 5, method: 'tools/call', params: { name: 'no_such_tool' } });
    assert.deepEqual(call.error, { code: -32602, message: 'unknown tool: no_such_tool' });
    assert.equal(server.stderr(), '');
  });
});

test('ids are echoed exactly', { timeout: 30_000 }, async () => {
  await withServer(async (server) => {
    server.send('{"jsonrpc":"2.0","id":"7","method":"ping"}');
    assert.deepEqual(await server.next(), { jsonrpc: '2.0', id: '7', result: {} });
    server.send('{"jsonrpc":"2.0","id":7,"method":"ping"}');
    assert.deepEqual(await server.next(), { jsonrpc: '2.0', id: 7, result: {} });
    server.send('{"jsonrpc":"2.0","method":"ping"}');
    assert.deepEqual(await server.next(), { jsonrpc: '2.0', id: null, result: {} });
  });
});

test('a malformed line is reported on stderr and skipped', { timeout: 30_000 }, async () => {
  await withServer(async (server) => {
    server.send('{"jsonrpc":"2.0","id":1,"method":');
    server.send('[{"jsonrpc":"2.0","id":2,"method":"ping"}]');
    // The loop goes on: the next answer is the ping's, nothing came for the bad lines.
    const resp = await server.request({ jsonrpc: '2.0', id: 3, method: 'ping' });
    assert.deepEqual(resp, { jsonrpc: '2.0', id: 3, result: {} });
    const prefix = '[mcp-stdio] ignoring malformed JSON line: ';
    await server.until(() => server.stderr().split('\n').length >= 3, 'two stderr lines');
    const lines = server.stderr().split('\n');
    assert.equal(lines.length, 3, server.stderr());
    assert.ok(lines[0].startsWith(prefix), lines[0]);
    assert.ok(lines[1].startsWith(prefix), lines[1]);
    assert.equal(lines[2], '');
    const exit = await server.finish();
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(server.lines.length, 0);
  });
});

test('invalid UTF-8 inside a string is answered, not dropped', { timeout: 30_000 }, async () => {
  await withServer(async (server) => {
    const line = Buffer.concat([
      Buffer.from('{"jsonrpc":"2.0","id":"a'),
      Buffer.from([0xff]),
      Buffer.from('","method":"no/such\u00e9'),
      Buffer.from([0xc3, 0x28]),
      Buffer.from('"}'),
    ]);
    const resp = await server.request(line);
    assert.equal(resp.id, 'a\ufffd');
    assert.deepEqual(resp.error, { code: -32601, message: 'method not found: no/such\u00e9\ufffd(' });
    assert.equal(server.stderr(), '');
  });
});

test('end of input exits 0 with nothing on stderr', { timeout: 30_000 }, async () => {
  await withServer(async (server) => {
    const resp = await server.request({ jsonrpc: '2.0', id: 1, method: 'ping' });
    assert.deepEqual(resp, { jsonrpc: '2.0', id: 1, result: {} });
    server.send('{"jsonrpc":"2.0","method":"notifications/initialized"}');
    const exit = await server.finish();
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(server.stderr(), '');
    assert.equal(server.lines.length, 0);
  });
});
