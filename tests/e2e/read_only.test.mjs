// A read-only configuration, written to config.json before the server starts,
// refuses each of the twelve guarded tools with the policy's text before their
// arguments are decoded, and changes nothing on disk; the read-only tools go
// on working.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { callTool, withSdkClient } from './helpers.mjs';

const GUARDED = [
  'set_config_value',
  'write_file',
  'edit_block',
  'create_directory',
  'move_file',
  'restore_checkpoint',
  'apply_file_batch',
  'exec_command',
  'start_process',
  'interact_with_process',
  'force_terminate',
  'kill_process',
];

// Every key these tools read, each with a value of the wrong JSON type: a
// tool that decoded before its access check would answer with a decoding
// error instead of the refusal.
const UNDECODABLE = {
  key: 1,
  value: 1,
  path: 1,
  content: 1,
  file_path: 1,
  old_string: 1,
  edits: 'x',
  source: 1,
  destination: 1,
  checkpoint_id: 1,
  operations: 'x',
  command: 1,
  argv: 'x',
  pid: 'x',
  input: 1,
  timeout_ms: 'x',
};

function withReadOnlyClient(fn) {
  return withSdkClient(fn, { name: 'kelvor-e2e-read-only', config: { accessMode: 'read_only' } });
}

const call = callTool;

test('read-only mode refuses every guarded tool before decoding', { timeout: 60_000 }, async () => {
  await withReadOnlyClient(async (client, dirs) => {
    const config = await call(client, 'get_config', {});
    assert.match(config.content[0].text, /"accessMode": "read_only"/);

    const target = join(dirs.home, 'victim.txt');
    for (const name of GUARDED) {
      for (const args of [UNDECODABLE, { path: target, content: 'x', command: `touch ${target}` }]) {
        const result = await call(client, name, args);
        assert.equal(result.isError, true, `${name}: ${JSON.stringify(result)}`);
        assert.deepEqual(
          result.content,
          [
            {
              type: 'text',
              text: `blocked by cloud security policy: machine is in Read-Only mode (${name} is not permitted)`,
            },
          ],
          name,
        );
      }
    }
    assert.equal(existsSync(target), false, 'no guarded tool changed the disk');
    assert.match(readFileSync(join(dirs.config, 'config.json'), 'utf8'), /read_only/);

    // Reading, diffing and the call history stay available.
    writeFileSync(target, 'still readable\n');
    const read = await call(client, 'read_file', { path: target });
    assert.ok(!read.isError, JSON.stringify(read));
    assert.match(read.content[0].text, /still readable/);
    // With no checkpoint held the diff runs and says so, rather than being refused.
    const diff = await call(client, 'inspect_diff', { mode: 'checkpoint' });
    assert.deepEqual(diff.content, [{ type: 'text', text: '[ERR_CHECKPOINT_MISS] checkpoint "" not found' }]);
    const stats = await call(client, 'get_usage_stats', {});
    assert.ok(!stats.isError, JSON.stringify(stats));
  });
});
