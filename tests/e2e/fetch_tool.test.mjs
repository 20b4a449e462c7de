// fetch_url through the running server against a loopback HTTP server. The
// private-network block stays off only with full access and an empty allowed
// list (the defaults of a fresh configuration), so the success cases run
// there; read-only mode turns the block on and refuses loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { WAIT_MS, callTool, withSdkClient } from './helpers.mjs';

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
