// First-use behaviour of the editing tools through the running server, driven
// by the official MCP SDK client: quotes of whole lines (ending with a line
// feed, as assistants usually copy them) match in the forgiving tiers and
// keep the file's line structure, in LF and CRLF files; an expected_sha256
// shorter than eight characters is refused as too short, by every tool that
// takes one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { callFails, callOk, toolText, withWorkClient } from './helpers.mjs';

const digest = (data) => createHash('sha256').update(data).digest('hex');

test('quoted whole lines match in the forgiving tiers with their tier named', { timeout: 30_000 }, async () => {
  await withWorkClient(async (client, work) => {
    const cases = [
      {
        name: 'trailing white space',
        file: 'def f():\n    if x:   \n        y()\n    return 1\n',
        old_string: '    if x:\n        y()\n',
        new_string: '    if z:\n        y()\n',
        tier: 'trailing_ws_normalized', lines: '2-3',
        want: 'def f():\n    if z:\n        y()\n    return 1\n',
      },
      {
        name: 'indentation shifted',
        file: 'def f():\n    if x:\n        y()\n    return 1\n',
        old_string: 'if x:\n    y()\n',
        new_string: 'if x:\n    z()\n    w()\n',
        tier: 'indent_aligned', lines: '2-3',
        want: 'def f():\n    if x:\n        z()\n        w()\n    return 1\n',
      },
      {
        name: 'lines removed',
        file: 'a\n  b  \nc\n',
        old_string: '  b\n',
        new_string: '',
        tier: 'trailing_ws_normalized', lines: '2-2',
        want: 'a\nc\n',
      },
      {
        name: 'CRLF file',
        file: 'func main() {\r\n\tif ok {\r\n\t\tcall()\r\n\t}\r\n}\r\n',
        old_string: 'if ok {\r\n\tcall()\r\n}\r\n',
        new_string: 'if ok {\r\n\tcall()\r\n\tdone()\r\n}\r\n',
        tier: 'indent_aligned', lines: '2-4',
        want: 'func main() {\r\n\tif ok {\r\n\t\tcall()\r\n\t\tdone()\r\n\t}\r\n}\r\n',
      },
      {
        name: 'last line without a line feed',
        file: 'one\ntwo  ',
        old_string: 'two\n',
        new_string: 'three\n',
        tier: 'trailing_ws_normalized', lines: '2-2',
        want: 'one\nthree',
      },
    ];
    for (const c of cases) {
      const f = join(work, 'quoted.txt');
      writeFileSync(f, c.file);
      const r = await callOk(client, 'edit_block', { file_path: f, old_string: c.old_string, new_string: c.new_string });
      assert.match(toolText(r), new RegExp(`\\n- edit #1 \\(tier=${c.tier}, lines ${c.lines}, replacements=1\\)`),
        `${c.name}: ${toolText(r)}`);
      assert.equal(readFileSync(f, 'utf8'), c.want, c.name);
    }
  });
});

test('an expected_sha256 shorter than eight characters is too short for every tool', { timeout: 30_000 }, async () => {
  await withWorkClient(async (client, work) => {
    const f = join(work, 'guarded.txt');
    const content = 'alpha\nbeta\n';
    writeFileSync(f, content);
    const full = digest(content);
    const tooShort = (value, prefix = '') =>
      `${prefix}[ERR_HASH_CONFLICT] expected_sha256 "${value}" on ${f} is too short ` +
      `(${value.length} characters, at least 8 needed; actual sha256=${full.slice(0, 16)})`;
    const right = full.slice(0, 4);

    assert.equal(await callFails(client, 'write_file', { path: f, content: 'x', expected_sha256: right }), tooShort(right));
    assert.equal(
      await callFails(client, 'edit_block', { file_path: f, old_string: 'beta', new_string: 'gamma', expected_sha256: ` ${right.toUpperCase()} ` }),
      tooShort(right));
    assert.equal(
      await callFails(client, 'apply_file_batch', { operations: [{ op: 'write', path: f, content: 'x', expected_sha256: 'zz' }] }),
      tooShort('zz', 'batch aborted at operation #1: '));
    assert.equal(
      await callFails(client, 'apply_file_batch', { operations: [{ op: 'edit', path: f, old_string: 'beta', new_string: 'b', expected_sha256: right }] }),
      `batch aborted before writing any files (failed at operation #1 on ${f}):\n${tooShort(right)}`);
    assert.equal(readFileSync(f, 'utf8'), content, 'nothing was written');

    // Eight characters and more are compared as before.
    const wrong = full[0] === 'a' ? 'bbbbbbbb' : 'aaaaaaaa';
    assert.match(await callFails(client, 'write_file', { path: f, content: 'x', expected_sha256: wrong }),
      /^\[ERR_HASH_CONFLICT\] expected_sha256 mismatch on /);
    await callOk(client, 'edit_block', { file_path: f, old_string: 'beta', new_string: 'gamma', expected_sha256: full.slice(0, 8) });
    assert.equal(readFileSync(f, 'utf8'), 'alpha\ngamma\n');
  });
});
