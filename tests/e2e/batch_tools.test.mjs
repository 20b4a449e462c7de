// apply_file_batch through the running server, driven by the official MCP SDK
// client: its catalogue entry, a successful two-file batch undone by one
// restore of its batch id, an aborted batch that leaves every file as it was,
// strict decoding and the read-only refusal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { WAIT_MS, callFails, callOk, toolText, withWorkClient } from './helpers.mjs';

// A server with a fresh configuration and a work directory that is its only
// allowed directory.
function withClient(fn, config = {}) {
  return withWorkClient(fn, { name: 'kelvor-e2e-batch', config });
}

const short = (data) => createHash('sha256').update(data).digest('hex').slice(0, 16);

test('apply_file_batch is listed after search_symbols with its schema', { timeout: 30_000 }, async () => {
  await withClient(async (client) => {
    const { tools } = await client.listTools({}, { timeout: WAIT_MS });
    const names = tools.map((t) => t.name);
    const at = names.indexOf('apply_file_batch');
    assert.ok(at > names.indexOf('search_symbols'), names.join(', '));
    assert.equal(names[at + 1], 'exec_command', names.join(', '));
    const tool = tools[at];
    assert.equal(
      tool.description,
      'Execute multi-file edits and writes as an all-or-nothing atomic transaction: validates all expected_sha256 ' +
        'locks, if_not_exists guards, and 3-tier block matches in memory before modifying any file on disk, and ' +
        'records a single chk_batch_XXXX checkpoint for 1-call group rollback.',
    );
    assert.deepEqual(tool.annotations, {
      title: 'Apply Multi-File Batch', readOnlyHint: false, destructiveHint: true, idempotentHint: false,
      openWorldHint: false,
    });
    const str = (description) => ({ type: 'string', description });
    assert.deepEqual(tool.inputSchema, {
      type: 'object',
      required: ['operations'],
      properties: {
        operations: {
          type: 'array',
          description: 'List of file edit/write operations (1..32 distinct target files) committed atomically',
          items: {
            type: 'object',
            required: ['path'],
            properties: {
              op: { type: 'string', enum: ['edit', 'write'], default: 'edit', description: "Operation type ('edit' or 'write')" },
              path: str('Target file path'),
              expected_sha256: str('Optional SHA-256 prefix (>= 8 hex chars) for optimistic lock'),
              if_not_exists: { type: 'boolean', description: "For op='write': fail if target file already exists" },
              content: str("For op='write': full file content to write"),
              old_string: str("For single-hunk op='edit': existing block to replace"),
              new_string: str("For single-hunk op='edit': replacement text"),
              expected_replacements: { type: 'integer', description: 'Expected occurrences for single-hunk edit (default 1)' },
              edits: {
                type: 'array',
                description: "For multi-hunk op='edit': non-overlapping hunks resolved against original file snapshot",
                items: {
                  type: 'object',
                  required: ['old_string', 'new_string'],
                  properties: {
                    old_string: str('Block to match'),
                    new_string: str('Replacement text'),
                    expected_replacements: { type: 'integer', description: 'Expected occurrences (default 1)' },
                  },
                },
              },
            },
          },
        },
      },
    });
  });
});

test('a two-file batch and its restore by batch id', { timeout: 30_000 }, async () => {
  await withClient(async (client, work) => {
    const a = join(work, 'a.txt');
    const b = join(work, 'sub', 'b.json');
    writeFileSync(a, 'alpha\nbeta\n');
    const r = await callOk(client, 'apply_file_batch', {
      operations: [
        { path: a, old_string: 'beta', new_string: 'BETA' },
        { file_path: b, content: '{"k": 1}\n' },
      ],
    });
    assert.equal(
      toolText(r),
      'Successfully applied atomic batch across 2 file(s) (batch_checkpoint=chk_batch_0001):\n' +
        `- ${a} (edit, 2 lines, sha256=${short('alpha\nBETA\n')})\n` +
        `- ${b} (write, 1 lines, sha256=${short('{"k": 1}\n')})`,
    );
    assert.equal(readFileSync(a, 'utf8'), 'alpha\nBETA\n');
    assert.equal(readFileSync(b, 'utf8'), '{"k": 1}\n');
    assert.deepEqual(r.structuredContent, {
      batch_checkpoint_id: 'chk_batch_0001',
      checkpoint_id: 'chk_batch_0001',
      files_modified: 2,
      syntax_valid: true,
      files: [
        { path: a, op: 'edit', sha256: short('alpha\nBETA\n'), total_lines: 2, syntax_valid: true },
        { path: b, op: 'write', sha256: short('{"k": 1}\n'), total_lines: 1, syntax_valid: true },
      ],
    });

    const list = toolText(await callOk(client, 'list_checkpoints', {}));
    assert.match(list, /- chk_0002 \[batch=chk_batch_0001\] \| .* \| apply_file_batch \| .*b\.json \| new_file/);
    assert.match(list, /- chk_0001 \[batch=chk_batch_0001\] \| .* \| apply_file_batch \| .*a\.txt \| existed sha256=/);

    const restored = await callOk(client, 'restore_checkpoint', { checkpoint_id: 'chk_batch_0001' });
    assert.match(toolText(restored), /^Restored batch checkpoint chk_batch_0001 \(2 file\(s\), undo_checkpoint=chk_batch_0002\)/);
    assert.equal(readFileSync(a, 'utf8'), 'alpha\nbeta\n');
    assert.ok(!existsSync(b), 'the file the batch created is removed');
  });
});

test('an aborted batch leaves every file untouched', { timeout: 30_000 }, async () => {
  await withClient(async (client, work) => {
    const a = join(work, 'a.txt');
    const b = join(work, 'b.txt');
    writeFileSync(a, 'a0\n');
    writeFileSync(b, 'b0\n');
    let msg = await callFails(client, 'apply_file_batch', {
      operations: [
        { op: 'write', path: a, content: 'a1\n' },
        { path: join(work, 'new.txt'), content: 'n\n' },
        { op: 'edit', path: b, old_string: 'not there', new_string: 'x' },
      ],
    });
    assert.ok(msg.startsWith(`batch aborted before writing any files (failed at operation #3 on ${b}):\n`), msg);
    assert.ok(msg.includes('[ERR_EDIT_NO_MATCH]'), msg);
    msg = await callFails(client, 'apply_file_batch', {
      operations: [
        { op: 'write', path: a, content: 'a1\n' },
        { op: 'write', path: b, content: 'b1\n', expected_sha256: 'deadbeefdeadbeef' },
      ],
    });
    assert.equal(
      msg,
      `batch aborted at operation #2: [ERR_HASH_CONFLICT] expected_sha256 mismatch on ${b} (expected "deadbeefdeadbeef", actual sha256=${short('b0\n')})`,
    );
    assert.equal(readFileSync(a, 'utf8'), 'a0\n');
    assert.equal(readFileSync(b, 'utf8'), 'b0\n');
    assert.ok(!existsSync(join(work, 'new.txt')));
    assert.match(toolText(await callOk(client, 'list_checkpoints', {})), /^No file checkpoints recorded in this session/);

    msg = await callFails(client, 'apply_file_batch', { operations: [{ path: a, content: 7 }] });
    assert.ok(msg.length > 0 && !msg.startsWith('Success'), `a content of the wrong type is a decoding error: ${msg}`);
    assert.equal(readFileSync(a, 'utf8'), 'a0\n');
  });
});

test('read-only mode refuses apply_file_batch before decoding', { timeout: 30_000 }, async () => {
  await withClient(async (client, work) => {
    const f = join(work, 'ro.txt');
    writeFileSync(f, 'keep');
    const msg = await callFails(client, 'apply_file_batch', { operations: 'not a list' });
    assert.ok(msg.includes('Read-Only mode (apply_file_batch is not permitted)'), msg);
    assert.equal(readFileSync(f, 'utf8'), 'keep');
  }, { accessMode: 'read_only' });
});
