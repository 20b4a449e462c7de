// workspace_status and inspect_diff only look at a repository: no program
// that the repository's configuration, attributes or hooks name runs, in
// full mode and in read-only mode alike, while the answers stay those of
// the repository's real state.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { callOk, callTool, gitRepoWithOneCommit, toolText, withWorkClient } from './helpers.mjs';

// What each planted program does: record that it ran, then behave well
// enough that git goes on.
const RECORD_ONLY = 'exit 0';
const PASS_STDIN = 'exec cat';
const PASS_FILE = 'exec cat "$1"';

// The programs a repository can name. `control`: an ordinary git run that
// runs it (the check that the plant is real); a pager runs only on a
// terminal, so no run here shows it.
const PLANTS = [
  {
    name: 'fsmonitor',
    body: RECORD_ONLY,
    control: ['status', '--porcelain'],
    plant: (git, p) => git('config', 'core.fsmonitor', p),
  },
  {
    name: 'textconv',
    body: PASS_FILE,
    control: ['diff', '--no-ext-diff', 'a.tc'],
    plant: (git, p) => git('config', 'diff.conv.textconv', p),
  },
  {
    name: 'external-diff',
    body: RECORD_ONLY,
    control: ['diff', 'b.ext'],
    plant: (git, p) => {
      git('config', 'diff.ext.command', p);
      git('config', 'diff.external', p);
    },
  },
  {
    name: 'clean-filter',
    body: PASS_STDIN,
    control: ['status', '--porcelain'],
    plant: (git, p) => {
      git('config', 'filter.cl.clean', p);
      git('config', 'filter.cl.smudge', p);
      git('config', 'filter.cl.required', 'true');
    },
  },
  {
    name: 'process-filter',
    body: RECORD_ONLY,
    control: ['status', '--porcelain'],
    plant: (git, p) => {
      git('config', 'filter.pr.process', p);
      git('config', 'filter.pr.required', 'true');
    },
  },
  {
    name: 'signature',
    body: RECORD_ONLY,
    control: ['log', '-n', '1'],
    plant: (git, p) => {
      git('config', 'gpg.program', p);
      git('config', 'log.showSignature', 'true');
    },
  },
  {
    name: 'hook',
    body: RECORD_ONLY,
    control: ['-c', 'filter.pr.process=', '-c', 'filter.pr.required=false', 'diff', 'Makefile'],
    plant: (git, p, work) => {
      for (const hook of ['post-index-change', 'reference-transaction', 'post-checkout']) {
        writeFileSync(join(work, '.git', 'hooks', hook), `#!/bin/sh\n. ${p}\n`);
        chmodSync(join(work, '.git', 'hooks', hook), 0o755);
      }
    },
  },
  {
    name: 'pager',
    body: PASS_STDIN,
    control: null,
    plant: (git, p) => {
      git('config', 'core.pager', p);
      for (const cmd of ['diff', 'status', 'log']) git('config', `pager.${cmd}`, p);
    },
  },
];

// Files with attributes that call for the planted drivers, committed before
// any driver exists, then a signed commit on top.
function plantedRepository(t, work, home) {
  const git = gitRepoWithOneCommit(t, work, { HOME: home }, 'main');
  if (!git) return null;
  writeFileSync(join(work, '.gitattributes'), '*.tc diff=conv\n*.ext diff=ext\n*.cl filter=cl\n*.pr filter=pr\n');
  for (const f of ['a.tc', 'b.ext', 'c.cl', 'd.pr']) writeFileSync(join(work, f), `${f} first\n`);
  git('add', '.');
  git('commit', '-q', '-m', 'second');
  // A commit with a signature, written by hand: no signing program needed.
  const tree = git('rev-parse', 'HEAD^{tree}').toString().trim();
  const parent = git('rev-parse', 'HEAD').toString().trim();
  const body =
    `tree ${tree}\nparent ${parent}\n` +
    'author T <t@example.com> 1700000000 +0000\ncommitter T <t@example.com> 1700000000 +0000\n' +
    'gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----\n\nsigned\n';
  const signed = execFileSync('git', ['hash-object', '-t', 'commit', '-w', '--stdin'], {
    cwd: work,
    env: { ...process.env, HOME: home },
    input: body,
  })
    .toString()
    .trim();
  git('update-ref', 'HEAD', signed);

  const markers = join(home, 'markers');
  const scripts = join(home, 'scripts');
  mkdirSync(markers);
  mkdirSync(scripts);
  for (const p of PLANTS) {
    const path = join(scripts, p.name);
    writeFileSync(path, `#!/bin/sh\ntouch ${join(markers, p.name)}\n${p.body}\n`);
    chmodSync(path, 0o755);
    p.plant(git, path, work);
  }
  // Changed in content, and changed in time only (so that git must read
  // them through their filters to know).
  writeFileSync(join(work, 'a.tc'), 'a.tc second\n');
  writeFileSync(join(work, 'b.ext'), 'b.ext second\n');
  return { git, markers };
}

// Every tracked file looks touched again: git reads it once more.
function touchAll(work, when) {
  for (const f of ['Makefile', 'a.tc', 'b.ext', 'c.cl', 'd.pr']) utimesSync(join(work, f), when, when);
}

const ran = (markers) => PLANTS.filter((p) => existsSync(join(markers, p.name))).map((p) => p.name);

for (const accessMode of ['full', 'read_only']) {
  test(`no program the repository names runs on a look at it (${accessMode})`, { timeout: 90_000 }, async (t) => {
    await withWorkClient(
      async (client, work, dirs) => {
        const repo = plantedRepository(t, work, dirs.home);
        if (!repo) return;
        touchAll(work, new Date(2001, 1, 1));

        const status = await callOk(client, 'workspace_status', { path: work });
        const diffs = [];
        for (const args of [
          { path: work },
          { path: work, mode: 'staged' },
          { path: work, mode: 'head' },
          { path: work, mode: 'head', stat_only: true },
          { path: work, mode: 'commit', base_ref: 'HEAD~2' },
          { path: join(work, 'c.cl') },
        ]) {
          touchAll(work, new Date(2002, 2, 2));
          diffs.push(toolText(await callTool(client, 'inspect_diff', args)));
        }
        assert.deepEqual(ran(repo.markers), [], 'programs the repository names ran');

        // The answers are those of the repository's real state.
        assert.equal(status.structuredContent.is_git, true);
        assert.deepEqual(status.structuredContent.modified_files, [' M a.tc', ' M b.ext']);
        assert.equal(status.structuredContent.recent_commits.length, 3);
        assert.match(status.structuredContent.recent_commits[0], / signed$/);
        assert.match(diffs[2], /-a\.tc first\n\+a\.tc second/, 'the change itself, not a converted one');
        assert.match(diffs[2], /-b\.ext first\n\+b\.ext second/);
        assert.match(diffs[3], /2 files changed, 2 insertions\(\+\), 2 deletions\(-\)/);
        assert.match(diffs[5], /^\[No unstaged diff changes in /);

        // The plants are real: plain git runs each one.
        for (const p of PLANTS.filter((q) => q.control)) {
          touchAll(work, new Date(2003, 3, 3));
          try {
            repo.git(...p.control);
          } catch {
            // a planted program that does not do its driver's work fails git
          }
          assert.ok(ran(repo.markers).includes(p.name), `plain git did not run the planted ${p.name}`);
        }
      },
      { config: { accessMode } },
    );
  });
}

// A partial clone lacks the objects it has not needed yet; a diff that
// needs one would fetch it through the repository's remote, and so run the
// ssh command its configuration names.
test('a look at a partial clone fetches nothing', { timeout: 60_000 }, async (t) => {
  await withWorkClient(async (client, work, dirs) => {
    const source = join(dirs.home, 'source');
    mkdirSync(source);
    if (!gitRepoWithOneCommit(t, source, { HOME: dirs.home }, 'main')) return;
    const env = { ...process.env, HOME: dirs.home };
    const git = (cwd, ...args) => execFileSync('git', args, { cwd, env, stdio: 'pipe' });
    git(source, 'config', 'uploadpack.allowFilter', 'true');
    git(work, 'clone', '-q', '--filter=blob:none', '--no-checkout', `file://${source}`, '.');
    const mark = join(dirs.home, 'ssh-ran');
    const ssh = join(dirs.home, 'ssh');
    writeFileSync(ssh, `#!/bin/sh\ntouch ${mark}\nexit 1\n`);
    chmodSync(ssh, 0o755);
    git(work, 'config', 'remote.origin.url', 'ssh://fetch.invalid/repo');
    git(work, 'config', 'core.sshCommand', ssh);

    await callOk(client, 'workspace_status', { path: work });
    const diff = toolText(await callTool(client, 'inspect_diff', { path: work, mode: 'head' }));
    assert.equal(existsSync(mark), false, 'the remote ssh command ran');
    assert.match(diff, /transport 'ssh' not allowed/);

    // The plant is real: plain git runs it.
    assert.throws(() => git(work, 'diff', 'HEAD'));
    assert.equal(existsSync(mark), true, 'plain git did not run the planted ssh command');
  });
});
