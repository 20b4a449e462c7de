// What writes killed in mid-flight leave behind: the temporary file of an
// atomic write that never got its rename. The next write of a target sweeps
// the stale ones beside it, the start sweeps the configuration directory's,
// and a concurrent writer's fresh file, links, directories and names that
// are not ours are never touched. A leftover is simulated as kill -9 leaves
// it: a partial file under the writer's temporary name, its time in the past.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { lstatSync, mkdirSync, readFileSync, readdirSync, symlinkSync, utimesSync, lutimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { callOk, toolText, withSdkClient, withWorkClient } from './helpers.mjs';

const HOUR_AGO = new Date(Date.now() - 3600_000);

// A partial file `name` in `dir`, last touched an hour ago unless `fresh`.
function leftover(dir, name, { fresh = false } = {}) {
  const path = join(dir, name);
  writeFileSync(path, 'partial content of a write that was killed');
  if (!fresh) utimesSync(path, HOUR_AGO, HOUR_AGO);
  return path;
}

const names = (dir, pattern) => readdirSync(dir).filter((n) => pattern.test(n)).sort();

test('the next write of a target sweeps the stale temporaries that killed writes left beside it', { timeout: 30_000 }, async () => {
  await withWorkClient(async (client, work) => {
    writeFileSync(join(work, 'notes.txt'), 'one\ntwo\n');
    writeFileSync(join(work, 'keep.txt'), 'not a temporary');
    leftover(work, '.kelvor-tmp-1111');
    leftover(work, '.kelvor-tmp-2222');
    leftover(work, '.kelvor-tmp-3333', { fresh: true }); // a concurrent writer at work
    symlinkSync(join(work, 'keep.txt'), join(work, '.kelvor-tmp-4444'));
    lutimesSync(join(work, '.kelvor-tmp-4444'), HOUR_AGO, HOUR_AGO);
    mkdirSync(join(work, '.kelvor-tmp-5555'));
    utimesSync(join(work, '.kelvor-tmp-5555'), HOUR_AGO, HOUR_AGO);
    leftover(work, '.kelvor-tmp-66x6');

    await callOk(client, 'write_file', { path: join(work, 'notes.txt'), content: 'one\ntwo\nthree\n' });
    assert.deepEqual(names(work, /^\.kelvor-tmp-/), ['.kelvor-tmp-3333', '.kelvor-tmp-4444', '.kelvor-tmp-5555', '.kelvor-tmp-66x6']);
    assert.ok(lstatSync(join(work, '.kelvor-tmp-4444')).isSymbolicLink(), 'a link is left as it is');
    assert.equal(readFileSync(join(work, 'keep.txt'), 'utf8'), 'not a temporary', "a link's target is never touched");
    assert.equal(readFileSync(join(work, 'notes.txt'), 'utf8'), 'one\ntwo\nthree\n');

    // edit_block goes through the same write, in a directory of its own.
    const sub = join(work, 'src');
    mkdirSync(sub);
    writeFileSync(join(sub, 'main.txt'), 'alpha\nbeta\n');
    leftover(sub, '.kelvor-tmp-7777');
    await callOk(client, 'edit_block', { file_path: join(sub, 'main.txt'), old_string: 'beta', new_string: 'gamma' });
    assert.deepEqual(names(sub, /^\.kelvor-tmp-/), []);
    assert.equal(readFileSync(join(sub, 'main.txt'), 'utf8'), 'alpha\ngamma\n');
  });
});

test("the start and each save sweep the configuration directory's stale temporaries, and listings hide them", { timeout: 30_000 }, async () => {
  await withSdkClient(
    async (client, dirs) => {
      const cfg = dirs.config;
      // The start removed the stale ones and kept the one a writer may hold.
      assert.deepEqual(names(cfg, /\.tmp-/), ['config.json.tmp-2']);

      const listing = toolText(await callOk(client, 'list_directory', { path: cfg }));
      assert.ok(!listing.includes('.tmp-'), `listing shows a temporary: ${listing}`);

      leftover(cfg, 'config.json.tmp-4');
      await callOk(client, 'set_config_value', { key: 'fileReadLineLimit', value: 700 });
      assert.deepEqual(names(cfg, /\.tmp-/), ['config.json.tmp-2']);
      assert.equal(JSON.parse(readFileSync(join(cfg, 'config.json'), 'utf8')).fileReadLineLimit, 700);

      const after = toolText(await callOk(client, 'list_directory', { path: cfg }));
      assert.ok(after.split('\n').includes('[FILE] config.json'), after);
      assert.ok(!after.includes('config.json.tmp-'), `listing shows a temporary: ${after}`);
    },
    {
      setup(dirs) {
        leftover(dirs.config, 'config.json.tmp-1');
        leftover(dirs.config, 'config.json.tmp-2', { fresh: true });
        leftover(dirs.config, 'tool-history.jsonl.tmp-3');
      },
    },
  );
});
