// The file editing tools through the running server, driven by the official
// MCP SDK client: write_file (rewrite, append, guards, syntax warning),
// edit_block in each matching tier, create_directory, move_file,
// list_checkpoints and restore_checkpoint, and the read-only refusal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { WAIT_MS, callFails, callOk, toolText, withWorkClient } from './helpers.mjs';

// A server with a fresh configuration (optionally pre-written) and a work
// directory that is its only allowed directory.
function withClient(fn, config = {}) {
  return withWorkClient(fn, { name: 'kelvor-e2e-edit', config });
}

const short = (data) => createHash('sha256').update(data).digest('hex').slice(0, 16);

test('the six tools are listed in catalogue order with their hints', { timeout: 30_000 }, async () => {
  await withClient(async (client) => {
    const { tools } = await client.listTools({}, { timeout: WAIT_MS });
    const names = tools.map((t) => t.name);
    const at = (n) => names.indexOf(n);
    const six = ['write_file', 'edit_block', 'create_directory', 'move_file', 'list_checkpoints', 'restore_checkpoint'];
    for (const n of six) assert.ok(at(n) >= 0, `${n} listed: ${names.join(', ')}`);
    for (let i = 1; i < six.length; i++) assert.ok(at(six[i - 1]) < at(six[i]), `${six[i - 1]} before ${six[i]}`);
    const hints = Object.fromEntries(tools.map((t) => [t.name, t.annotations]));
    assert.deepEqual(hints.write_file, {
      title: 'Write File', readOnlyHint: false, destructiveHint: true, idempotentHint: true, openWorldHint: false,
    });
    assert.equal(hints.edit_block.idempotentHint, false);
    assert.equal(hints.move_file.idempotentHint, false);
    assert.equal(hints.create_directory.destructiveHint, false);
    assert.equal(hints.restore_checkpoint.destructiveHint, true);
    assert.equal(hints.list_checkpoints.readOnlyHint, true);
    const schema = Object.fromEntries(tools.map((t) => [t.name, t.inputSchema]));
    assert.deepEqual(schema.write_file.required, ['path', 'content']);
    assert.deepEqual(schema.write_file.properties.mode, { type: 'string', enum: ['rewrite', 'append'], default: 'rewrite' });
    assert.deepEqual(schema.edit_block.required, ['file_path']);
    assert.deepEqual(schema.edit_block.properties.edits.items.required, ['old_string', 'new_string']);
    assert.equal(schema.list_checkpoints.required, undefined);
    assert.equal(schema.restore_checkpoint.required, undefined);
  });
});

test('write, append, guard and syntax warning', { timeout: 30_000 }, async () => {
  await withClient(async (client, work) => {
    const f = join(work, 'sub', 'notes.txt');
    let r = await callOk(client, 'write_file', { path: f, content: 'one\ntwo\n' });
    assert.equal(toolText(r), `Successfully wrote 8 bytes to ${f} (2 lines, sha256=${short('one\ntwo\n')}, checkpoint=chk_0001)`);
    assert.equal(statSync(f).mode & 0o777, 0o644);
    assert.deepEqual(readdirSync(join(work, 'sub')), ['notes.txt'], 'no temporary file is left');

    r = await callOk(client, 'write_file', { path: f, content: 'three\n', mode: 'append', expected_sha256: ` ${short('one\ntwo\n').toUpperCase()} ` });
    assert.equal(readFileSync(f, 'utf8'), 'one\ntwo\nthree\n');
    assert.equal(r.structuredContent.total_lines, 3);
    assert.equal(r.structuredContent.mode, 'append');

    let msg = await callFails(client, 'write_file', { path: f, content: 'x', expected_sha256: short('one\ntwo\n').slice(0, 8) });
    assert.match(msg, /^\[ERR_HASH_CONFLICT\] expected_sha256 mismatch on /);
    msg = await callFails(client, 'write_file', { path: f, content: 'x', if_not_exists: true });
    assert.match(msg, /^\[ERR_FILE_EXISTS\] .* already exists \(3 lines, 14 bytes, sha256=/);

    const j = join(work, 'data.json');
    r = await callOk(client, 'write_file', { path: j, content: '{"a": 1,}' });
    assert.equal(r.structuredContent.syntax_valid, false);
    assert.equal(r.structuredContent.syntax_diagnostics.length, 1);
    assert.match(toolText(r), /\n\[SYNTAX WARNING\] File saved \(checkpoint=chk_0003\), but post-write check reported:\n  - JSON syntax error at line 1, col 9: /);
    assert.equal(readFileSync(j, 'utf8'), '{"a": 1,}', 'the file is saved anyway');

    msg = await callFails(client, 'write_file', { path: '/etc/kelvor-e2e-nope', content: 'x' });
    assert.match(msg, /outside allowedDirectories/);
    msg = await callFails(client, 'write_file', { path: f, content: 5 });
    assert.ok(msg.length > 0, 'a content of the wrong type is a decoding error');
  });
});

test('edit_block in each tier, with an atomic list and its failure report', { timeout: 30_000 }, async () => {
  await withClient(async (client, work) => {
    const f = join(work, 'app.py');
    writeFileSync(f, 'def f():\n    if x:   \n        y()\n    return 1\n\n\ndef g():\n    pass\n');
    const tier = async (args, want) => {
      const r = await callOk(client, 'edit_block', { file_path: f, ...args });
      assert.match(toolText(r), new RegExp(`\\(tier=${want.replace('+', '\\+')}, lines `), toolText(r));
      return r;
    };
    await tier({ old_string: 'return 1', new_string: 'return 2' }, 'exact');
    await tier({ old_string: '    if x:\n        y()', new_string: '    if z:\n        y()' }, 'trailing_ws_normalized');
    await tier({ old_string: 'if z:\n    y()', new_string: 'if z:\n    y()\n    w()' }, 'indent_aligned');
    await tier({ old_string: '     8 |     pass', new_string: '     8 |     return None' }, 'exact+line_prefix_stripped');
    assert.equal(readFileSync(f, 'utf8'),
      'def f():\n    if z:\n        y()\n        w()\n    return 2\n\n\ndef g():\n    return None\n');

    const r = await callOk(client, 'edit_block', {
      file_path: f,
      edits: [{ old_string: 'def f():', new_string: 'def f1():' }, { old_string: 'def g():', new_string: 'def g1():' }],
    });
    assert.equal(r.structuredContent.applied_blocks, 2);
    assert.match(toolText(r), /^Successfully applied 2 edit\(s\) across 2 block\(s\) to /);

    const before = readFileSync(f, 'utf8');
    let msg = await callFails(client, 'edit_block', {
      file_path: f, edits: [{ old_string: 'def f1():', new_string: 'a' }, { old_string: 'missing text', new_string: 'b' }],
    });
    assert.match(msg, /^edit_block failed at edit #2 on .* \(total 9 lines, sha256=[0-9a-f]{16}\):\n\[ERR_EDIT_NO_MATCH\] old_string not found/);
    msg = await callFails(client, 'edit_block', {
      file_path: f, edits: [{ old_string: 'def f1():', new_string: 'a' }, { old_string: 'def f1():', new_string: 'b' }],
    });
    assert.match(msg, /^\[ERR_EDIT_OVERLAP\] overlapping edits on /);
    msg = await callFails(client, 'edit_block', { file_path: f, old_string: '    ', new_string: '  ' });
    assert.match(msg, /\[ERR_EDIT_AMBIGUOUS\] expected 1 occurrence\(s\) of old_string, found \d+ at lines \[/);
    assert.equal(readFileSync(f, 'utf8'), before, 'failed edits change nothing');

    const crlf = join(work, 'win.txt');
    writeFileSync(crlf, 'a\r\nb\r\n');
    await callOk(client, 'edit_block', { file_path: crlf, old_string: 'b', new_string: 'b\nc' });
    assert.equal(readFileSync(crlf, 'utf8'), 'a\r\nb\r\nc\r\n');
  });
});

test('create_directory, move_file and restoring a move', { timeout: 30_000 }, async () => {
  await withClient(async (client, work) => {
    const d = join(work, 'x', 'y');
    let r = await callOk(client, 'create_directory', { path: d });
    assert.equal(toolText(r), `Successfully created directory ${d}`);
    r = await callOk(client, 'create_directory', { path: d });
    assert.equal(toolText(r), `Successfully created directory ${d}`);

    const a = join(work, 'a.txt');
    const b = join(d, 'b.txt');
    writeFileSync(a, 'A');
    writeFileSync(b, 'B');
    r = await callOk(client, 'move_file', { source: a, destination: b });
    assert.equal(toolText(r), `Successfully moved ${a} to ${b} (checkpoint=chk_0001)`);
    assert.ok(!existsSync(a));
    assert.equal(readFileSync(b, 'utf8'), 'A');

    let msg = await callFails(client, 'move_file', { source: join(work, 'nope'), destination: b });
    assert.match(msg, /^move file: rename .*: no such file or directory$/);
    msg = await callFails(client, 'move_file', { source: b });
    assert.equal(msg, 'path must not be empty');

    const list = toolText(await callOk(client, 'list_checkpoints', {}));
    assert.match(list, new RegExp(`- chk_0001 \\| \\S+Z \\| move_file \\| ${a} -> ${b} \\| existed sha256=${short('A')}`));

    r = await callOk(client, 'restore_checkpoint', { checkpoint_id: 'chk_0001' });
    assert.equal(toolText(r), `Restored checkpoint chk_0001: moved ${b} back to ${a} and restored overwritten ${b} (undo_checkpoint=chk_0002)`);
    assert.equal(readFileSync(a, 'utf8'), 'A');
    assert.equal(readFileSync(b, 'utf8'), 'B');
  });
});

test('list_checkpoints and restore_checkpoint', { timeout: 30_000 }, async () => {
  await withClient(async (client, work) => {
    let list = toolText(await callOk(client, 'list_checkpoints', {}));
    assert.equal(list, 'No file checkpoints recorded in this session (note: checkpoints are stored in-memory for the active local MCP process).');
    let msg = await callFails(client, 'restore_checkpoint', {});
    assert.equal(msg, '[ERR_CHECKPOINT_MISS] no checkpoints available to restore');

    const f = join(work, 'f.txt');
    await callOk(client, 'write_file', { path: f, content: 'v1' });
    await callOk(client, 'write_file', { path: f, content: 'v2' });
    await callOk(client, 'edit_block', { file_path: f, old_string: 'v2', new_string: 'v3' });

    list = toolText(await callOk(client, 'list_checkpoints', { limit: '5' }));
    const lines = list.split('\n');
    assert.equal(lines[0], 'Recent file checkpoints (3, in-memory session ring):', 'a limit of the wrong type lists with the default');
    assert.match(lines[1], /^- chk_0003 \| \S+Z \| edit_block \| .* \| existed sha256=/);
    assert.match(lines[3], /^- chk_0001 \| \S+Z \| write_file \| .* \| new_file \(restore deletes file\)$/);
    assert.equal(toolText(await callOk(client, 'list_checkpoints', { limit: 1 })).split('\n').length, 2);

    msg = await callFails(client, 'restore_checkpoint', { checkpoint_id: 3 });
    assert.ok(!/Restored/.test(msg), `a number is refused: ${msg}`);
    assert.equal(readFileSync(f, 'utf8'), 'v3', 'nothing restored by a refused call');

    let r = await callOk(client, 'restore_checkpoint', {});
    assert.equal(toolText(r), `Restored checkpoint chk_0003: reverted ${f} to sha256=${short('v2')} (2 bytes, undo_checkpoint=chk_0004)`);
    assert.equal(readFileSync(f, 'utf8'), 'v2');

    r = await callOk(client, 'restore_checkpoint', { checkpoint_id: ' chk_0001 ' });
    assert.equal(r.structuredContent.removed_new_file, true);
    assert.ok(!existsSync(f), 'restoring the checkpoint of a created file deletes it');

    r = await callOk(client, 'restore_checkpoint', { checkpoint_id: 'chk_0004' });
    assert.equal(readFileSync(f, 'utf8'), 'v3', 'an undo checkpoint redoes the change');

    msg = await callFails(client, 'restore_checkpoint', { checkpoint_id: 'chk_0999' });
    assert.match(msg, /^\[ERR_CHECKPOINT_MISS\] checkpoint "chk_0999" not found \(recent IDs: \[chk_0006 chk_0005 chk_0004 chk_0003 chk_0002\]\)$/);
  });
});

test('read-only mode refuses the changing tools but still lists', { timeout: 30_000 }, async () => {
  await withClient(async (client, work) => {
    const f = join(work, 'ro.txt');
    writeFileSync(f, 'keep');
    const refusals = [
      ['write_file', { path: f, content: 'x' }],
      ['edit_block', { file_path: f, old_string: 'keep', new_string: 'x' }],
      ['create_directory', { path: join(work, 'd') }],
      ['move_file', { source: f, destination: join(work, 'm.txt') }],
      ['restore_checkpoint', {}],
    ];
    for (const [name, args] of refusals) {
      const msg = await callFails(client, name, args);
      assert.ok(msg.includes(`Read-Only mode (${name} is not permitted)`), `${name}: ${msg}`);
    }
    assert.equal(readFileSync(f, 'utf8'), 'keep');
    assert.ok(!existsSync(join(work, 'd')));
    await callOk(client, 'list_checkpoints', {});
  }, { accessMode: 'read_only' });
});
