// The built kelvor, started with no arguments, driven by the official MCP
// TypeScript SDK client over stdio.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT_MS, withSdkClient } from './helpers.mjs';

function withClient(fn) {
  return withSdkClient((client, dirs, stderr) => fn(client, stderr));
}

test('connects and names itself kelvor', { timeout: 30_000 }, async () => {
  await withClient(async (client) => {
    const info = client.getServerVersion();
    assert.equal(info?.name, 'kelvor');
    assert.equal(typeof info?.version, 'string');
    assert.notEqual(info.version, '');
    assert.deepEqual(client.getServerCapabilities()?.tools, {});
    assert.equal(typeof client.getInstructions(), 'string');
  });
});

test('answers ping', { timeout: 30_000 }, async () => {
  await withClient(async (client) => {
    const result = await client.ping({ timeout: WAIT_MS });
    assert.deepEqual(result, {});
  });
});

test('lists its tools, each fully described', { timeout: 30_000 }, async () => {
  await withClient(async (client, stderr) => {
    const { tools } = await client.listTools({}, { timeout: WAIT_MS });
    assert.ok(Array.isArray(tools), 'tools is an array');
    const names = new Set();
    for (const tool of tools) {
      assert.equal(typeof tool.name, 'string', JSON.stringify(tool));
      assert.notEqual(tool.name, '');
      assert.ok(!names.has(tool.name), `tool listed twice: ${tool.name}`);
      names.add(tool.name);
      assert.equal(typeof tool.description, 'string', tool.name);
      assert.equal(tool.inputSchema?.type, 'object', tool.name);
    }
    assert.equal(stderr(), '');
  });
});
