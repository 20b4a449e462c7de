// A config.json that the server does not take whole: the defaults are in
// force as before, but the start says so on standard error (the file, the
// decoder's error or the value passed over, what is in force), and the first
// save keeps the user's bytes beside the new file and says where.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { WAIT_MS, callOk, toolText, withSdkClient } from './helpers.mjs';

// Waits, bounded, until the child's standard error holds every text.
async function stderrHolds(stderr, texts) {
  const deadline = Date.now() + WAIT_MS;
  while (!texts.every((t) => stderr().includes(t))) {
    if (Date.now() > deadline) assert.fail(`standard error lacks ${JSON.stringify(texts)}:\n${stderr()}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const DEFAULTS = 'the guardrails are at their defaults (no allowed directories, full access)';

const cases = [
  {
    name: 'a trailing comma',
    file: (work) => `{"allowedDirectories": ["${work}"], "accessMode": "read_only",}`,
    // The one line of the file ends with the offending brace: the warning names its place.
    stderr: (path, bytes) => [
      `cannot decode config file ${path}: invalid character '}' looking for beginning of object key string (line 1, column ${bytes.length})`,
      DEFAULTS,
    ],
    sandboxed: false,
    reason: 'could not be decoded',
    taken: 'config.json.invalid.1', // config.json.invalid is taken already
  },
  {
    name: 'a directory where a list belongs',
    file: () => '{"allowedDirectories": "/dir"}',
    stderr: (path) => [`cannot decode config file ${path}: json: cannot unmarshal string`, DEFAULTS],
    sandboxed: false,
    reason: 'could not be decoded',
    taken: 'config.json.invalid',
  },
  {
    name: 'an unknown access mode',
    file: (work) => `{"allowedDirectories": ["${work}"], "accessMode": "readonly"}`,
    stderr: (path) => [`config file ${path}: accessMode "readonly" is not "full" or "read_only"; access stays "full"`],
    sandboxed: true,
    reason: 'held values that the configuration does not take',
    taken: 'config.json.invalid',
  },
];

for (const tc of cases) {
  test(`config.json with ${tc.name} is reported, and its bytes survive the first save`, { timeout: 30_000 }, async () => {
    let bytes;
    let work;
    await withSdkClient(
      async (client, dirs, stderr) => {
        const path = join(dirs.config, 'config.json');
        await stderrHolds(stderr, tc.stderr(path, bytes));

        const cfg = JSON.parse(toolText(await callOk(client, 'get_config', {})));
        assert.equal(cfg.accessMode, 'full');
        assert.deepEqual(cfg.allowedDirectories, tc.sandboxed ? [work] : []);
        assert.equal(readFileSync(path, 'utf8'), bytes, 'the start leaves the file as it is');

        const answer = toolText(await callOk(client, 'set_config_value', { key: 'fileReadLineLimit', value: 321 }));
        const kept = join(dirs.config, tc.taken);
        assert.equal(
          answer,
          `Updated configuration key "fileReadLineLimit"\n${path} ${tc.reason} at start-up; its bytes are kept in ${kept}`,
        );
        assert.equal(readFileSync(kept, 'utf8'), bytes);
        assert.equal(statSync(kept).mode & 0o777, 0o600);
        const saved = JSON.parse(readFileSync(path, 'utf8'));
        assert.equal(saved.fileReadLineLimit, 321);
        assert.deepEqual(saved.allowedDirectories, tc.sandboxed ? [work] : []);

        // Only the first save keeps a copy.
        const again = toolText(await callOk(client, 'set_config_value', { key: 'fileReadLineLimit', value: 322 }));
        assert.equal(again, 'Updated configuration key "fileReadLineLimit"');
        assert.equal(readFileSync(kept, 'utf8'), bytes);
        const copies = readdirSync(dirs.config).filter((n) => n.startsWith('config.json.invalid')).sort();
        assert.deepEqual(copies, tc.taken.endsWith('.1') ? ['config.json.invalid', tc.taken] : [tc.taken]);
      },
      {
        setup(dirs) {
          mkdirSync(join(dirs.home, 'play'));
          work = realpathSync(join(dirs.home, 'play'));
          bytes = tc.file(work);
          writeFileSync(join(dirs.config, 'config.json'), bytes);
          if (tc.taken.endsWith('.1')) writeFileSync(join(dirs.config, 'config.json.invalid'), 'an older copy');
        },
      },
    );
  });
}

test('a config.json that is taken whole gives no warning and no copy', { timeout: 30_000 }, async () => {
  await withSdkClient(
    async (client, dirs, stderr) => {
      const answer = toolText(await callOk(client, 'set_config_value', { key: 'fileReadLineLimit', value: 9 }));
      assert.equal(answer, 'Updated configuration key "fileReadLineLimit"');
      assert.ok(!existsSync(join(dirs.config, 'config.json.invalid')));
      assert.ok(!stderr().includes('warning'), stderr());
    },
    { config: { accessMode: 'full', allowedDirectories: [], fileWriteLineLimit: 50 } },
  );
});
