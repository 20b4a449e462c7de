// The search and navigation tools through the running server, driven by the
// official MCP SDK client: a paged, stopped and listed background content
// search, a file outline, a symbol search and the workspace status of a git
// repository.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { WAIT_MS, callOk, gitRepoWithOneCommit, callTool, toolText, withWorkClient } from './helpers.mjs';

// A server whose only allowed directory is a fresh work directory. Git, for
// the server and for the test, reads no user or system configuration.
async function withClient(fn) {
  let env;
  await withWorkClient((client, work) => fn(client, work, env), {
    name: 'kelvor-e2e-search',
    env(dirs) {
      env = { ...dirs.env, XDG_CONFIG_HOME: dirs.home, GIT_CONFIG_NOSYSTEM: '1', GIT_CEILING_DIRECTORIES: dirs.home };
      return env;
    },
  });
}

const call = callTool;

// The page once the search has completed.
async function completedPage(client, sessionId, offset, length) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const page = toolText(await callOk(client, 'get_more_search_results', { sessionId, offset, length }));
    if (page.includes('| Status: completed |')) return page;
    assert.ok(Date.now() < deadline, `search ${sessionId} did not complete: ${page.slice(0, 200)}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

test('the seven tools are listed at their catalogue places', { timeout: 30_000 }, async () => {
  await withClient(async (client) => {
    const { tools } = await client.listTools({}, { timeout: WAIT_MS });
    const names = tools.map((t) => t.name);
    const seven = ['start_search', 'get_more_search_results', 'stop_search', 'list_searches', 'read_file_outline',
      'workspace_status'];
    const at = (n) => names.indexOf(n);
    for (const n of [...seven, 'search_symbols']) assert.ok(at(n) >= 0, `${n} listed: ${names.join(', ')}`);
    for (let i = 1; i < seven.length; i++) assert.equal(at(seven[i]), at(seven[i - 1]) + 1, `${seven[i]} follows`);
    assert.equal(at('start_search'), at('get_file_info') + 1);
    assert.ok(at('search_symbols') > at('restore_checkpoint'));
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.deepEqual(byName.stop_search.annotations, {
      title: 'Stop Search', readOnlyHint: false, destructiveHint: false, idempotentHint: true, openWorldHint: false,
    });
    assert.equal(byName.search_symbols.annotations.title, 'Search Code Symbols');
    assert.deepEqual(byName.start_search.inputSchema.required, ['path', 'pattern']);
    assert.deepEqual(byName.start_search.inputSchema.properties.searchType,
      { type: 'string', enum: ['files', 'content'], default: 'files' });
    assert.deepEqual(byName.list_searches.inputSchema, { type: 'object', properties: {} });
    assert.equal(byName.workspace_status.inputSchema.required, undefined);
  });
});

test('a content search is paged, stopped and listed', { timeout: 60_000 }, async () => {
  await withClient(async (client, work) => {
    for (let f = 0; f < 5; f++) {
      let body = '';
      for (let i = 1; i <= 60; i++) body += (i % 10 === 0 ? `needle ${f}.${i}` : `hay ${i}`) + '\n';
      writeFileSync(join(work, `f${f}.txt`), body);
    }
    let r = await callOk(client, 'start_search', { path: work, pattern: 'needle', searchType: 'content', contextLines: 1 });
    const first = toolText(r);
    const id = first.match(/^Search session: (srch_[0-9a-f]{8}) \|/)[1];
    // 5 files with 6 matches each, one context line above and below (none
    // after the last line), groups eight lines apart separated by "--":
    // 22 lines per file.
    const f0 = join(work, 'f0.txt');
    const page = await completedPage(client, id, 3, 4);
    assert.equal(page, `Search session: ${id} | Status: completed | Showing 3-7 of 110 match(es)\n` +
      `--\n${f0}-19- hay 19\n${f0}:20: needle 0.20\n${f0}-21- hay 21`);

    // Stopping keeps the results and adds no note.
    r = await callOk(client, 'start_search', { path: work, pattern: 'x', searchType: 'files' });
    const second = toolText(r).match(/^Search session: (srch_[0-9a-f]{8})/)[1];
    r = await callOk(client, 'stop_search', { sessionId: second });
    assert.equal(toolText(r), `Stopped search session ${second}`);
    const stopped = await completedPage(client, second, 0, 10);
    assert.ok(!stopped.includes('Note:'), stopped);

    const list = toolText(await callOk(client, 'list_searches', {}));
    assert.ok(list.includes(`${id} | type=content | status=completed | results=110 | pattern="needle" | path=${work}`), list);
    assert.ok(list.includes(`${second} | type=files | status=completed |`), list);

    r = await call(client, 'get_more_search_results', { sessionId: 'srch_00000000' });
    assert.equal(r.isError, true);
    assert.equal(toolText(r), 'search session not found: srch_00000000');
    r = await call(client, 'start_search', { path: work, pattern: 'x', contextLines: '2' });
    assert.equal(r.isError, true, 'a string for an integer is a decoding error');
    r = await call(client, 'start_search', { path: '/', pattern: 'x' });
    assert.equal(r.isError, true, 'outside the allowed directory');
  });
});

test('an outline and a symbol search', { timeout: 30_000 }, async () => {
  await withClient(async (client, work) => {
    const go = join(work, 'svc.go');
    writeFileSync(go, 'package svc\n\ntype Handler struct{}\n\nfunc (r*Handler)Serve(a,b int)(int) {\n\treturn a\n}\n');
    writeFileSync(join(work, 'app.ts'), 'export function newHandler() {}\n');
    let r = await callOk(client, 'read_file_outline', { path: go });
    assert.match(toolText(r), /^\[Outline: .*svc\.go \| Lines: 7 \| Symbols: 3 \| SHA256: [0-9a-f]{16}\]\n/);
    assert.ok(toolText(r).endsWith('L1: package svc\nL3-L3: type struct Handler\nL5-L7: func (r *Handler) Serve(a, b int) int'),
      toolText(r));
    assert.equal(r.structuredContent.symbol_count, 3);
    r = await call(client, 'read_file_outline', { path: go, maxSymbols: 'many' });
    assert.equal(r.isError, true);

    r = await callOk(client, 'search_symbols', { path: work, query: 'handler' });
    assert.equal(r.structuredContent.total_found, 3);
    assert.deepEqual(r.structuredContent.symbols.map((s) => `${s.kind} ${s.name} ${s.start_line}-${s.end_line}`),
      ['struct Handler 3-3', 'func newHandler 1-1', 'method Serve 5-7']);
    assert.ok(toolText(r).startsWith(`Found 3 symbol definition(s) in ${work} (showing 3):\n- [struct] ${go}:L3 |`), toolText(r));
  });
});

test('the workspace status of a git repository', { timeout: 30_000 }, async (t) => {
  await withClient(async (client, work, env) => {
    if (!gitRepoWithOneCommit(t, work, env, 'trunk')) return;
    writeFileSync(join(work, 'Makefile'), 'all: x\n');
    const r = await callOk(client, 'workspace_status', { path: work });
    const s = r.structuredContent;
    assert.equal(s.is_git, true);
    assert.equal(s.branch, 'trunk');
    assert.equal(s.clean, false);
    assert.equal(s.changed_count, 1);
    assert.deepEqual(s.modified_files, [' M Makefile']);
    assert.deepEqual(s.project_markers, ['Makefile']);
    assert.equal(s.recent_commits.length, 1);
    assert.equal(toolText(r), `Workspace: ${work}\nProject Stack Markers: Makefile\n` +
      `Git Branch: trunk (1 modified/untracked file(s))\nChanged Files:\n   M Makefile\n` +
      `Recent Commits:\n  ${s.recent_commits[0]}`);
    // A path of the wrong type counts as absent: the server's own directory,
    // which lies outside the allowed directory here.
    const wrong = await call(client, 'workspace_status', { path: 42 });
    assert.equal(wrong.isError, true);
    assert.match(toolText(wrong), /^access denied: path ".*" is outside allowedDirectories$/);
  });
});
