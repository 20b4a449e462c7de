// The reading tools through the running server, driven by the official MCP
// SDK client: read_file (a window, a range, a tail), read_multiple_files,
// list_directory and get_file_info, checking text and structured content.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { WAIT_MS, callTool, withSdkClient } from './helpers.mjs';

// A workspace with a few files, removed afterwards.
function makeWorkspace() {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'kelvor-read-e2e-')));
  const lines = Array.from({ length: 30 }, (_, i) => `line ${i + 1}`).join('\n') + '\n';
  writeFileSync(join(root, 'notes.txt'), lines);
  writeFileSync(join(root, 'b.txt'), 'bee\r\n');
  mkdirSync(join(root, 'src'));
  writeFileSync(join(root, 'src', 'main.go'), 'package main\n');
  mkdirSync(join(root, 'node_modules'));
  writeFileSync(join(root, '.gitignore'), '*.log\n');
  writeFileSync(join(root, 'debug.log'), 'noise\n');
  return { root, lines, cleanup: () => rmSync(root, { recursive: true, force: true }) };
}

async function withClient(fn) {
  const ws = makeWorkspace();
  try {
    await withSdkClient((client) => fn(client, ws), { name: 'kelvor-e2e-read' });
  } finally {
    ws.cleanup();
  }
}

const sha16 = (text) => createHash('sha256').update(text).digest('hex').slice(0, 16);
const call = callTool;

test('the reading tools are listed at their places with read-only hints', { timeout: 30_000 }, async () => {
  await withClient(async (client) => {
    const { tools } = await client.listTools({}, { timeout: WAIT_MS });
    const names = tools.map((t) => t.name);
    const order = ['read_file', 'read_multiple_files', 'list_directory', 'get_file_info'];
    const positions = order.map((n) => names.indexOf(n));
    assert.ok(positions.every((p) => p >= 0), `all four listed: ${names.join(', ')}`);
    assert.deepEqual([...positions].sort((a, b) => a - b), positions, 'in catalogue order');
    for (const name of order) {
      const tool = tools.find((t) => t.name === name);
      assert.deepEqual(
        {
          readOnlyHint: tool.annotations.readOnlyHint,
          destructiveHint: tool.annotations.destructiveHint,
          idempotentHint: tool.annotations.idempotentHint,
          openWorldHint: tool.annotations.openWorldHint,
        },
        { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false },
        name,
      );
      assert.equal(tool.outputSchema, undefined, name);
    }
    const readFile = tools.find((t) => t.name === 'read_file');
    assert.deepEqual(readFile.inputSchema.required, ['path']);
    assert.deepEqual(readFile.inputSchema.properties.ranges.items.required, ['offset']);
  });
});

test('read_file reads a window, a range and the tail', { timeout: 30_000 }, async () => {
  await withClient(async (client, ws) => {
    const path = join(ws.root, 'notes.txt');
    const win = await call(client, 'read_file', { path, offset: 2, length: 3, lineNumbers: true });
    assert.equal(win.isError, undefined);
    assert.equal(
      win.content[0].text,
      `[File: ${path} | Lines: 3-5 of 30 | SHA256: ${sha16(ws.lines)}]\n` +
        '   3 | line 3\n   4 | line 4\n   5 | line 5\n' +
        '[... 25 more line(s) remaining; call read_file with offset=5 to continue ...]',
    );
    assert.deepEqual(win.structuredContent, {
      path,
      sha256: sha16(ws.lines),
      start_line: 3,
      end_line: 5,
      total_lines: 30,
      truncated: true,
    });

    const ranges = await call(client, 'read_file', { path, ranges: [{ offset: -2 }, { offset: 0, length: 1 }] });
    assert.equal(
      ranges.content[0].text,
      `[File: ${path} | Ranges: 2/2 (30 total lines) | SHA256: ${sha16(ws.lines)}]\n` +
        '--- [Lines 29-30 of 30] ---\nline 29\nline 30\n--- [Lines 1-1 of 30] ---\nline 1',
    );
    assert.equal(ranges.structuredContent.range_count, 2);

    const tail = await call(client, 'read_file', { path, offset: -1 });
    assert.match(tail.content[0].text, /\| Lines: 30-30 of 30 \|[^\n]*\]\nline 30$/);

    const dir = await call(client, 'read_file', { path: ws.root });
    assert.equal(dir.isError, true);
    assert.equal(dir.content[0].text, `path ${ws.root} is a directory; call list_directory instead of read_file`);

    const bad = await call(client, 'read_file', { path, offset: 'two' });
    assert.equal(bad.isError, true, 'a string offset is a decoding error');
  });
});

test('read_multiple_files reads several files in one answer', { timeout: 30_000 }, async () => {
  await withClient(async (client, ws) => {
    const a = join(ws.root, 'b.txt');
    const b = join(ws.root, 'notes.txt');
    const missing = join(ws.root, 'missing.txt');
    const res = await call(client, 'read_multiple_files', { paths: [a, missing, b], maxLinesPerFile: 2 });
    assert.equal(res.isError, undefined);
    assert.equal(res.structuredContent, undefined);
    assert.equal(
      res.content[0].text,
      `[File: ${a} | Lines: 1-1 of 1 | SHA256: ${sha16('bee\r\n')}]\nbee\n` +
        `\n---\n${missing}: Error - open ${missing}: no such file or directory\n` +
        `\n---\n[File: ${b} | Lines: 1-2 of 30 | SHA256: ${sha16(ws.lines)}]\nline 1\nline 2\n` +
        `[... truncated at 2/30 lines; use read_file(path="${b}", offset=2) for more ...]\n`,
    );
    const notArray = await call(client, 'read_multiple_files', { paths: a });
    assert.equal(notArray.isError, true, 'paths given as a string is a decoding error');
  });
});

test('list_directory lists under the ignore rules', { timeout: 30_000 }, async () => {
  await withClient(async (client, ws) => {
    const res = await call(client, 'list_directory', { path: ws.root });
    assert.equal(res.isError, undefined);
    assert.equal(
      res.content[0].text,
      '[FILE] .gitignore\n[FILE] b.txt\n[FILE] notes.txt\n[DIR] src\n[FILE] src/main.go',
    );
    const all = await call(client, 'list_directory', { path: ws.root, includeIgnored: true, depth: 1, maxEntries: 3 });
    assert.equal(
      all.content[0].text,
      '[FILE] .gitignore\n[FILE] b.txt\n[FILE] debug.log\n' +
        '[... truncated at 3 entries (3+ more omitted); narrow path/depth or increase maxEntries ...]',
    );
  });
});

test('get_file_info reports metadata with digest and line count', { timeout: 30_000 }, async () => {
  await withClient(async (client, ws) => {
    const path = join(ws.root, 'notes.txt');
    const res = await call(client, 'get_file_info', { path });
    assert.equal(res.isError, undefined);
    const sc = res.structuredContent;
    assert.equal(sc.path, path);
    assert.equal(sc.size_bytes, Buffer.byteLength(ws.lines));
    assert.equal(sc.is_directory, false);
    assert.equal(sc.is_file, true);
    assert.match(sc.permissions, /^-[r-][w-][x-][r-][w-][x-][r-][w-][x-]$/);
    assert.match(sc.modified, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.equal(sc.sha256, sha16(ws.lines));
    assert.equal(sc.line_count, 30);
    assert.equal(
      res.content[0].text,
      `path: ${path}\nsize: ${sc.size_bytes}\nisDirectory: false\nisFile: true\npermissions: ${sc.permissions}\n` +
        `modified: ${sc.modified}\nsha256: ${sc.sha256}\nlineCount: 30\n`,
    );
    const dir = await call(client, 'get_file_info', { path: join(ws.root, 'src') });
    assert.equal(dir.structuredContent.is_directory, true);
    assert.equal(dir.structuredContent.sha256, undefined);
    const empty = await call(client, 'get_file_info', {});
    assert.equal(empty.isError, true);
    assert.equal(empty.content[0].text, 'path must not be empty');
  });
});
