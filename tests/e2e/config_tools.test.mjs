// The configuration and history tools through the running server, driven by
// the official MCP SDK client: get_config, set_config_value on a safe key,
// the refused cloud-policy key, get_recent_tool_calls showing the earlier
// calls with secrets masked, and get_usage_stats counting them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { WAIT_MS, callTool, withSdkClient } from './helpers.mjs';

function withClient(fn) {
  return withSdkClient(fn, { name: 'kelvor-e2e-config' });
}

const call = callTool;

// The single text block of a result.
function textOf(result) {
  assert.equal(result.content.length, 1, JSON.stringify(result));
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

function okText(result) {
  assert.ok(!result.isError, `unexpected error: ${JSON.stringify(result)}`);
  return textOf(result);
}

test('the four tools are listed first, second and last', { timeout: 30_000 }, async () => {
  await withClient(async (client) => {
    const { tools } = await client.listTools({}, { timeout: WAIT_MS });
    const names = tools.map((t) => t.name);
    assert.deepEqual(names.slice(0, 2), ['get_config', 'set_config_value']);
    assert.deepEqual(names.slice(-2), ['get_recent_tool_calls', 'get_usage_stats']);
    const set = tools.find((t) => t.name === 'set_config_value');
    assert.deepEqual(set.inputSchema.required, ['key', 'value']);
    assert.equal(set.inputSchema.properties.value.type, undefined, 'value takes any JSON type');
    assert.equal(set.annotations.destructiveHint, true);
    const stats = tools.find((t) => t.name === 'get_usage_stats');
    assert.equal(stats.description, 'Get runtime usage statistics for this instance.');
    assert.deepEqual(stats.inputSchema, { type: 'object', properties: {} });
  });
});

test('configuration, history and statistics through the running server', { timeout: 30_000 }, async () => {
  await withClient(async (client, dirs) => {
    // get_config: the defaults of a fresh configuration directory.
    const first = okText(await call(client, 'get_config', {}));
    assert.ok(first.includes('\\u0026'), `the fork-bomb pattern shows its ampersand escaped: ${first}`);
    assert.ok(first.startsWith('{\n  "accessMode": "full",\n'), first);
    const cfg = JSON.parse(first);
    assert.deepEqual(cfg.allowedDirectories, []);
    assert.equal(cfg.fileReadLineLimit, 1000);
    assert.ok(cfg.blockedCommands.includes(':(){ :|:& };:'));

    // set_config_value on a safe key, with an extra secret argument that
    // the history must mask.
    const updated = await call(client, 'set_config_value', {
      key: 'fileReadLineLimit',
      value: 500,
      api_token: 'should-not-be-logged',
    });
    assert.equal(okText(updated), 'Updated configuration key "fileReadLineLimit"');
    assert.equal(JSON.parse(okText(await call(client, 'get_config', {}))).fileReadLineLimit, 500);
    const saved = JSON.parse(readFileSync(join(dirs.config, 'config.json'), 'utf8'));
    assert.equal(saved.fileReadLineLimit, 500);

    // An unsupported key and the reserved policy key are refused; a client
    // cannot push a policy, whatever _meta it sends.
    const unsupported = await call(client, 'set_config_value', { key: 'accessMode', value: 'read_only' });
    assert.equal(unsupported.isError, true);
    assert.equal(textOf(unsupported), 'unsupported config key: accessMode');
    const push = await call(
      client,
      'set_config_value',
      { key: '__cloud_policy__', value: { access_mode: 'read_only' } },
      { cloud_policy_sync: true },
    );
    assert.equal(push.isError, true);
    assert.equal(textOf(push), 'unauthorized internal policy key');
    assert.equal(JSON.parse(okText(await call(client, 'get_config', {}))).accessMode, 'full');

    // get_recent_tool_calls: every earlier call, oldest first, secrets masked.
    const history = JSON.parse(okText(await call(client, 'get_recent_tool_calls', {})));
    assert.deepEqual(
      history.map((r) => r.toolName),
      ['get_config', 'set_config_value', 'get_config', 'set_config_value', 'set_config_value', 'get_config'],
    );
    assert.deepEqual(history[1].arguments, { key: 'fileReadLineLimit', value: 500, api_token: '[REDACTED]' });
    assert.deepEqual(
      history.map((r) => r.isError),
      [false, false, false, true, true, false],
    );
    for (const r of history) {
      assert.match(r.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
      assert.equal(r.isRemote, false);
    }
    const raw = readFileSync(join(dirs.config, 'tool-history.jsonl'), 'utf8');
    assert.ok(!raw.includes('should-not-be-logged'), 'the secret never reaches the file');
    assert.equal(statSync(join(dirs.config, 'tool-history.jsonl')).mode & 0o777, 0o600);

    const filtered = JSON.parse(
      okText(await call(client, 'get_recent_tool_calls', { toolName: 'set_config_value', maxResults: 2 })),
    );
    assert.deepEqual(
      filtered.map((r) => r.arguments.key),
      ['accessMode', '__cloud_policy__'],
    );
    const none = okText(await call(client, 'get_recent_tool_calls', { since: '2999-01-01T00:00:00Z' }));
    assert.equal(none, '[]');

    // get_usage_stats: nine calls so far, two of them failed; the history
    // queries count although they are not recorded.
    const statsText = okText(await call(client, 'get_usage_stats', {}));
    const stats = JSON.parse(statsText);
    assert.deepEqual(Object.keys(stats), [
      'arch',
      'failedCalls',
      'platform',
      'remoteCalls',
      'remoteDevice',
      'totalCalls',
      'uptimeSeconds',
    ]);
    assert.equal(stats.totalCalls, 9);
    assert.equal(stats.failedCalls, 2);
    assert.equal(stats.remoteCalls, 0);
    assert.equal(stats.remoteDevice, false);
    assert.equal(stats.platform, 'linux');
    assert.ok(Number.isInteger(stats.uptimeSeconds) && stats.uptimeSeconds >= 0);
  });
});
