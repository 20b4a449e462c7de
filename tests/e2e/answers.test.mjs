// The shape and size of answers as a client sees them, through the running
// server and the official MCP SDK client: empty content blocks that still
// carry their required fields, one huge line that is cut instead of flooding
// the answer, a git status that could not be read, letter case beyond ASCII
// in searches, and the key order of symbol records.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { WAIT_MS, callOk, gitRepoWithOneCommit, toolText, withWorkClient } from './helpers.mjs';

// A server whose only allowed directory is a fresh work directory. Git, for
// the server and for the test, reads no user or system configuration.
async function withClient(fn) {
  let env;
  await withWorkClient((client, work) => fn(client, work, env), {
    name: 'kelvor-e2e-answers',
    env(dirs) {
      env = { ...dirs.env, XDG_CONFIG_HOME: dirs.home, GIT_CONFIG_NOSYSTEM: '1', GIT_CEILING_DIRECTORIES: dirs.home };
      return env;
    },
  });
}

// The page once the search has completed.
async function completedPage(client, first) {
  const sessionId = toolText(first).match(/^Search session: (srch_[0-9a-f]{8}) \|/)[1];
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const page = toolText(await callOk(client, 'get_more_search_results', { sessionId }));
    if (page.includes('| Status: completed |')) return page;
    assert.ok(Date.now() < deadline, `search ${sessionId} did not complete: ${page.slice(0, 200)}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

test('empty text and image blocks keep their required fields', { timeout: 30_000 }, async () => {
  await withClient(async (client, work) => {
    // The client validates every result: a block without them is rejected.
    let r = await callOk(client, 'read_multiple_files', { paths: [] });
    assert.deepEqual(r.content, [{ type: 'text', text: '' }]);

    const png = join(work, 'empty.png');
    writeFileSync(png, '');
    r = await callOk(client, 'read_file', { path: png });
    assert.deepEqual(r.content, [{ type: 'image', data: '', mimeType: 'image/png' }]);
  });
});

test('one long line is cut at the cap and the answer says so', { timeout: 60_000 }, async () => {
  await withClient(async (client, work) => {
    const bundle = join(work, 'bundle.min.js');
    writeFileSync(bundle, 'x'.repeat(10_000_000));
    const cases = [
      {
        what: 'read_file',
        tool: 'read_file',
        args: { path: bundle },
        max: 128 * 1024 + 512,
        notice: '\n[... line 1 cut at 128 KiB cap, 9868928 bytes left out; nothing follows it ...]',
      },
      {
        what: 'read_multiple_files with a budget of 1000 bytes',
        tool: 'read_multiple_files',
        args: { paths: [bundle], maxTotalBytes: 1000 },
        max: 1000 + 512,
        notice: '\n[... line 1 cut at 840-byte budget, 9999160 bytes left out ...]\n',
      },
      {
        what: 'read_multiple_files with the default budget',
        tool: 'read_multiple_files',
        args: { paths: [bundle] },
        max: 96 * 1024 + 512,
        notice: '\n[... line 1 cut at 98144-byte budget, 9901856 bytes left out ...]\n',
      },
    ];
    for (const c of cases) {
      const r = await callOk(client, c.tool, c.args);
      const text = toolText(r);
      assert.ok(Buffer.byteLength(text) <= c.max, `${c.what}: ${Buffer.byteLength(text)} bytes`);
      assert.ok(text.endsWith(c.notice), `${c.what}: ${text.slice(-200)}`);
      if (c.tool === 'read_file') {
        assert.equal(r.structuredContent.truncated, true);
        assert.equal(r.structuredContent.end_line, 1);
      }
    }
    // The offset named goes on past the cut line.
    const next = await callOk(client, 'read_file', { path: bundle, offset: 1 });
    assert.match(toolText(next), /^\[File: .* \| Lines: 1-1 of 1 \| SHA256: [0-9a-f]{16}\]\n$/);
    assert.equal(next.structuredContent.truncated, false);
  });
});

test('a git status that cannot be read is not called clean', { timeout: 30_000 }, async (t) => {
  await withClient(async (client, work, env) => {
    if (!gitRepoWithOneCommit(t, work, env, 'main')) return;
    writeFileSync(join(work, '.git', 'index'), 'not an index');
    const r = await callOk(client, 'workspace_status', { path: work });
    const s = r.structuredContent;
    assert.equal(s.is_git, true);
    assert.equal(s.clean, false);
    assert.equal(s.changed_count, 0);
    assert.equal(s.branch, 'main');
    assert.equal(s.recent_commits.length, 1);
    assert.match(toolText(r), new RegExp(
      '^Workspace: .*\\nProject Stack Markers: Makefile\\n' +
      'Git Branch: main \\(status could not be read: fatal: [^\\n]*index file[^\\n]*\\)\\nRecent Commits:\\n  '));
  });
});

test('case-insensitive matching lower-cases letters beyond ASCII', { timeout: 30_000 }, async () => {
  await withClient(async (client, work) => {
    const go = join(work, 'u.go');
    writeFileSync(go, 'package u\n\nfunc Über() {}\n\nfunc other() {}\n');
    const arger = join(work, 'Ärger.txt');
    writeFileSync(arger, 'needle\n');

    let r = await callOk(client, 'search_symbols', { path: work, query: 'über' });
    assert.deepEqual(r.structuredContent.symbols.map((s) => s.name), ['Über']);

    r = await callOk(client, 'start_search', { path: work, pattern: 'ä*', ignoreCase: true });
    assert.ok((await completedPage(client, r)).endsWith(`\n${arger}`), 'files search');
    r = await callOk(client, 'start_search', { path: work, pattern: 'needle', searchType: 'content', filePattern: 'ä*' });
    assert.ok((await completedPage(client, r)).endsWith(`\n${arger}:1: needle`), 'content search under filePattern');
  });
});

test('symbol records keep their declared key order', { timeout: 30_000 }, async () => {
  await withClient(async (client, work) => {
    writeFileSync(join(work, 'a.go'), 'package a\n\nfunc Handler() {}\n');
    const r = await callOk(client, 'search_symbols', { path: work, query: 'handler' });
    assert.equal(r.structuredContent.symbols.length, 1);
    assert.deepEqual(Object.keys(r.structuredContent.symbols[0]),
      ['name', 'kind', 'file', 'start_line', 'end_line', 'signature', 'sha256']);
  });
});
