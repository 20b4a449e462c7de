// fetch_url through the running server against a loopback HTTP server. The
// private-network block stays off only with full access and an empty allowed
// list (the defaults of a fresh configuration), so the success cases run
// there; read-only mode turns the block on and refuses loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { WAIT_MS, callTool, kelvorBin, withSdkClient } from './helpers.mjs';

// A loopback server that records every request it sees.
async function withHttpServer(fn) {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push({ url: req.url, headers: req.headers });
    if (req.url === '/hop') {
      res.writeHead(302, { Location: '/text' });
      res.end();
      return;
    }
    if (req.url === '/missing') {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('nothing here');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end(`hello from ${req.url} <&>\n`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  try {
    await fn(base, seen);
  } finally {
    server.closeAllConnections?.();
    await new Promise((resolve) => server.close(resolve));
  }
}

function withClient(config, fn) {
  return withSdkClient(fn, { name: 'kelvor-e2e-fetch', config });
}

const call = (client, args) => callTool(client, 'fetch_url', args);

test('fetch_url is listed fourth, the only open-world tool', { timeout: 30_000 }, async () => {
  await withClient(null, async (client) => {
    const { tools } = await client.listTools({}, { timeout: WAIT_MS });
    assert.equal(tools[3]?.name, 'fetch_url');
    assert.deepEqual(
      tools.filter((t) => t.annotations.openWorldHint).map((t) => t.name),
      ['fetch_url'],
    );
  });
});

// Whether the server process has the HTTP library mapped.
const mapsHttpLibrary = (pid) => /\/libcurl\.so/.test(readFileSync(`/proc/${pid}/maps`, 'latin1'));

test('the HTTP library is loaded by the first fetch, not at start', { timeout: 60_000 }, async () => {
  await withHttpServer(async (base) => {
    await withSdkClient(
      async (client, dirs, stderr, transport) => {
        const { tools } = await client.listTools({}, { timeout: WAIT_MS });
        assert.ok(tools.length > 0);
        assert.equal(mapsHttpLibrary(transport.pid), false, 'loaded at start');
        const page = await call(client, { url: `${base}/text` });
        assert.ok(!page.isError, JSON.stringify(page));
        assert.equal(mapsHttpLibrary(transport.pid), true, 'not loaded by the fetch');
      },
      { name: 'kelvor-e2e-fetch', config: { accessMode: 'full', allowedDirectories: [] } },
    );
  });
});

test('fetch_url reads a loopback page, follows a redirect and reports HTTP errors', { timeout: 60_000 }, async () => {
  await withHttpServer(async (base, seen) => {
    await withClient({ accessMode: 'full', allowedDirectories: [] }, async (client) => {
      const page = await call(client, { url: `${base}/text`, headers: { 'X-Probe': 'one' } });
      assert.ok(!page.isError, JSON.stringify(page));
      assert.equal(page.content.length, 1);
      assert.match(page.content[0].text, /hello from \/text <&>/);
      assert.equal(seen.at(-1).headers['x-probe'], 'one');

      const hop = await call(client, { url: `${base}/hop` });
      assert.ok(!hop.isError, JSON.stringify(hop));
      assert.match(hop.content[0].text, /hello from \/text/);
      assert.deepEqual(seen.slice(-2).map((r) => r.url), ['/hop', '/text']);

      const missing = await call(client, { url: `${base}/missing` });
      assert.ok(!missing.isError, 'an HTTP status is a normal result');
      assert.match(missing.content[0].text, /404/);
      assert.match(missing.content[0].text, /nothing here/);

      // A header value of the wrong type is a decoding error: nothing is fetched.
      const before = seen.length;
      const bad = await call(client, { url: `${base}/text`, headers: { 'X-Count': 5 } });
      assert.equal(bad.isError, true, JSON.stringify(bad));
      assert.equal(seen.length, before, 'no request was sent');

      const scheme = await call(client, { url: 'file:///etc/passwd' });
      assert.equal(scheme.isError, true, JSON.stringify(scheme));
    });
  });
});

test('read-only mode turns the private-network block on', { timeout: 60_000 }, async () => {
  await withHttpServer(async (base, seen) => {
    await withClient({ accessMode: 'read_only' }, async (client) => {
      const result = await call(client, { url: `${base}/text` });
      assert.equal(result.isError, true, JSON.stringify(result));
      assert.match(result.content[0].text, /\[ERR_SSRF_BLOCKED\]/);
      assert.equal(seen.length, 0, 'the loopback server saw no request');
    });
  });
});

// The fetches of one server share the transport's idle connections: counted
// on a loopback server inside a network namespace of the test's own (lo
// only), where nothing else connects to it.
test('repeated fetches ride one kept connection', { timeout: 60_000 }, (t) => {
  const fixture = fileURLToPath(new URL('./fixtures/fetch_reuse.mjs', import.meta.url));
  const run = spawnSync(
    'unshare',
    ['--net', '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, fixture],
    { env: { ...process.env, KELVOR_BIN: kelvorBin() }, encoding: 'utf8', timeout: 50_000, killSignal: 'SIGKILL' },
  );
  if (run.status !== 0 && /unshare failed|Operation not permitted|ip: not found|No such file/.test(run.stderr)) {
    t.skip(`no network namespace here: ${run.stderr.trim()}`);
    return;
  }
  assert.equal(run.status, 0, `status ${run.status} signal ${run.signal}\n${run.stderr}`);
  const got = JSON.parse(run.stdout.trim().split('\n').at(-1));
  assert.deepEqual(got.texts, [
    '[URL: BASE/one | HTTP 200 | Content-Type: text/plain | Bytes: 10]',
    '[URL: BASE/two | HTTP 200 | Content-Type: text/plain | Bytes: 10]',
    '[URL: BASE/after-hop | HTTP 200 | Content-Type: text/plain | Bytes: 16]',
    '[URL: BASE/three | HTTP 200 | Content-Type: text/plain | Bytes: 12]',
  ]);
  assert.deepEqual(got.requests, ['/one', '/two', '/hop', '/after-hop', '/three']);
  assert.equal(got.connections, 1, 'each fetch opened a connection of its own');
});
