// inspect_diff through the running server, driven by the official MCP SDK
// client: its catalogue entry, a git working tree diffed in the unstaged
// mode, and a checkpoint diff after write_file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { WAIT_MS, callOk, callTool, toolText, withWorkClient } from './helpers.mjs';

// Git reads neither the user's nor the system's configuration.
const GIT_ENV = { GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' };

// A server whose only allowed directory is a fresh work directory.
function withClient(fn) {
  return withWorkClient(fn, { name: 'kelvor-e2e-diff', env: GIT_ENV });
}

const call = callTool;

function git(dir, home, ...args) {
  execFileSync('git', ['-c', 'user.name=Kelvor Test', '-c', 'user.email=test@kelvor.invalid', '-c', 'commit.gpgsign=false', ...args], {
    cwd: dir, env: { PATH: process.env.PATH, HOME: home, ...GIT_ENV }, stdio: 'pipe', timeout: WAIT_MS,
  });
}

test('inspect_diff is listed at place 20 with its schema', { timeout: 30_000 }, async () => {
  await withClient(async (client) => {
    const { tools } = await client.listTools({}, { timeout: WAIT_MS });
    const names = tools.map((t) => t.name);
    assert.equal(names.indexOf('inspect_diff'), names.indexOf('restore_checkpoint') + 1, names.join(', '));
    const tool = tools.find((t) => t.name === 'inspect_diff');
    assert.deepEqual(tool.annotations, {
      title: 'Inspect Diff', readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false,
    });
    assert.equal(tool.inputSchema.required, undefined);
    assert.deepEqual(Object.keys(tool.inputSchema.properties),
      ['base_ref', 'checkpoint_id', 'context_lines', 'files', 'max_bytes', 'mode', 'path', 'stat_only', 'target_ref']);
    assert.deepEqual(tool.inputSchema.properties.mode, {
      type: 'string', enum: ['unstaged', 'staged', 'head', 'commit', 'checkpoint'], default: 'unstaged',
      description: 'Diff target mode',
    });
  });
});

test('a git working tree diffed in unstaged mode', { timeout: 30_000 }, async () => {
  await withClient(async (client, work, dirs) => {
    git(work, dirs.home, 'init', '-q');
    writeFileSync(join(work, 'a.txt'), 'alpha\nbeta\ngamma\n');
    git(work, dirs.home, 'add', '.');
    git(work, dirs.home, 'commit', '-q', '-m', 'first');

    let r = await callOk(client, 'inspect_diff', {});
    assert.equal(toolText(r), `[No unstaged diff changes in ${work}]`);
    assert.deepEqual(r.structuredContent, { path: work, mode: 'unstaged', has_diff: false, diff_bytes: 0, truncated: false });

    writeFileSync(join(work, 'a.txt'), 'alpha\ndelta\ngamma\n');
    r = await callOk(client, 'inspect_diff', { path: work, mode: 'unstaged' });
    const t = toolText(r);
    assert.match(t, new RegExp(`^\\[Diff \\(unstaged\\) in ${work} \\| ${r.structuredContent.diff_bytes} bytes\\]\\n`));
    assert.match(t, /\n-beta\n\+delta\n/);
    assert.equal(r.structuredContent.has_diff, true);
    assert.equal(r.structuredContent.truncated, false);

    r = await call(client, 'inspect_diff', { path: work, mode: 'bogus' });
    assert.equal(r.isError, true);
    assert.equal(toolText(r), 'unsupported inspect_diff mode "bogus" (expected unstaged, staged, head, commit, or checkpoint)');
    r = await call(client, 'inspect_diff', { mode: 'commit', base_ref: '--output=/tmp/x' });
    assert.equal(toolText(r), `invalid git ref "--output=/tmp/x" (must not start with '-')`);
    r = await call(client, 'inspect_diff', { context_lines: 'three' });
    assert.equal(r.isError, true, 'a value of the wrong type is a decoding error');
  });
});

test('a checkpoint diff after write_file', { timeout: 30_000 }, async () => {
  await withClient(async (client, work) => {
    const f = join(work, 'notes.txt');
    let r = await call(client, 'inspect_diff', { mode: 'checkpoint' });
    assert.equal(toolText(r), '[ERR_CHECKPOINT_MISS] checkpoint "" not found');

    await callOk(client, 'write_file', { path: f, content: 'alpha\nbeta\ngamma\n' });
    await callOk(client, 'write_file', { path: f, content: 'alpha\ndelta\ngamma\n' });
    r = await callOk(client, 'inspect_diff', { mode: 'checkpoint' });
    assert.equal(toolText(r), `--- checkpoint:chk_0002:${f}\n+++ disk:${f}\n@@ -1,3 +1,3 @@\n alpha\n+delta\n-beta\n gamma`);
    assert.deepEqual(r.structuredContent, { mode: 'checkpoint', has_diff: true, changed_files: 1, diff_bytes: toolText(r).length + 1 });

    r = await callOk(client, 'inspect_diff', { checkpoint_id: 'chk_0001', stat_only: true });
    assert.equal(toolText(r), `${f} | 0 -> 3 lines`);

    await callOk(client, 'restore_checkpoint', { checkpoint_id: 'chk_0002' });
    r = await callOk(client, 'inspect_diff', { checkpoint_id: 'chk_0002' });
    assert.equal(toolText(r), '[No differences between checkpoint and current disk state]');
    assert.equal(r.structuredContent.has_diff, false);
  });
});
