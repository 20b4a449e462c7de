// The configuration and history tools through the running server, driven by
// the official MCP SDK client: get_config, set_config_value on a safe key,
// the refused cloud-policy key, get_recent_tool_calls showing the earlier
// calls with secrets masked, and get_usage_stats counting them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { WAIT_MS, callTool, withSdkClient, withWorkClient } from './helpers.mjs';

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

// Text like a source file, of exactly `bytes` bytes: quotes and line feeds,
// which the history's JSON escapes.
function sourceLike(bytes) {
  const line = '\tprintf("item %d: %s\\n", i, name); // <step>\n';
  return line.repeat(Math.ceil(bytes / line.length)).slice(0, bytes);
}

test('one large write keeps the history and its secrets out, and the answer within the cap', { timeout: 120_000 }, async () => {
  await withWorkClient(async (client, work, dirs) => {
    // get_config takes no arguments and ignores these; their records are
    // what fills the answer.
    const pad = 'p'.repeat(1000);
    for (let i = 0; i < 300; i++) okText(await call(client, 'get_config', { i, pad }));
    const content = sourceLike(5_000_000);
    okText(await call(client, 'write_file', { path: join(work, 'big.txt'), content }));
    okText(await call(client, 'write_file', {
      path: join(work, 'key.pem'),
      content: '-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----\n',
    }));
    okText(await call(client, 'get_usage_stats', {}));

    const lines = readFileSync(join(dirs.config, 'tool-history.jsonl'), 'utf8').split('\n');
    assert.equal(lines.pop(), '');
    assert.equal(lines.length, 303, 'every record kept');
    for (const line of lines) assert.ok(Buffer.byteLength(line) < 16 * 1024, line.slice(0, 200));
    const records = lines.map((l) => JSON.parse(l));
    const big = records[300].arguments;
    assert.equal(big.path, join(work, 'big.txt'));
    const cut = big.content.lastIndexOf('\u2026[');
    assert.ok(cut > 0 && content.startsWith(big.content.slice(0, cut)), big.content.slice(-80));
    assert.equal(big.content.slice(cut), `\u2026[${Buffer.byteLength(content) - cut} bytes left out]`);
    assert.equal(
      records[301].arguments.content,
      '-----BEGIN RSA PRIVATE KEY-----[REDACTED]-----END RSA PRIVATE KEY-----\n',
    );

    const text = okText(await call(client, 'get_recent_tool_calls', { maxResults: 1000 }));
    assert.ok(Buffer.byteLength(text) <= 128 * 1024, `answer of ${Buffer.byteLength(text)} bytes`);
    const notice = text.match(/\n\[\.\.\. (\d+) older record\(s\) left out at the 128 KiB cap \.\.\.\]$/);
    assert.ok(notice, text.slice(-200));
    const shown = JSON.parse(text.slice(0, notice.index));
    assert.equal(shown.length + Number(notice[1]), 303);
    assert.equal(shown.at(-1).toolName, 'get_usage_stats', 'the newest kept');
    assert.equal(shown[0].arguments.i, Number(notice[1]), 'in order from the first one kept');
  });
});

test('a history linked elsewhere in a chosen directory records through the link', { timeout: 30_000 }, async () => {
  await withSdkClient(
    async (client, dirs) => {
      okText(await call(client, 'get_config', {}));
      okText(await call(client, 'get_usage_stats', {}));
      const kept = readFileSync(join(dirs.home, 'kept.jsonl'), 'utf8').trim().split('\n');
      assert.deepEqual(
        kept.map((l) => JSON.parse(l).toolName),
        ['get_config', 'get_usage_stats'],
      );
      const shown = JSON.parse(okText(await call(client, 'get_recent_tool_calls', {})));
      assert.deepEqual(
        shown.map((r) => r.toolName),
        ['get_config', 'get_usage_stats'],
      );
    },
    {
      name: 'kelvor-e2e-linked-history',
      setup(dirs) {
        symlinkSync(join(dirs.home, 'kept.jsonl'), join(dirs.config, 'tool-history.jsonl'));
        return undefined;
      },
    },
  );
});
