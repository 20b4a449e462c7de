// Go's JSON rules where a client notices them, through the real executable:
// numbers beyond a float64, ids echoed byte for byte, and the texts refused
// in request lines and in config.json.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { RawServer } from './helpers.mjs';

async function withServer(fn, setup) {
  const server = new RawServer([], setup);
  try {
    await fn(server);
  } finally {
    await server.dispose();
  }
}

// The next raw line the server writes, undecoded.
async function nextLine(server, what) {
  await server.until(() => server.lines.length > 0, what);
  return server.lines.shift();
}

test('numbers beyond a float64 are valid JSON: the request is answered', { timeout: 30_000 }, async () => {
  await withServer(async (server) => {
    const work = realpathSync(server.dirs.home);
    const target = join(work, 'big.txt');
    writeFileSync(target, 'one\ntwo\n');
    const rows = [
      {
        what: 'ping with such a number in its params',
        line: '{"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":1e400}}',
        want: '{"jsonrpc":"2.0","id":1,"result":{}}',
      },
      {
        what: 'a negative one, deep inside params',
        line: '{"jsonrpc":"2.0","id":2,"method":"ping","params":{"a":[{"b":-1E+999}]}}',
        want: '{"jsonrpc":"2.0","id":2,"result":{}}',
      },
      {
        what: 'in tools/call arguments that the tool does not bind',
        line: `{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_file_info","arguments":{"path":${JSON.stringify(target)},"extra":1e400}}}`,
        check: (r) => assert.equal(r.result.isError, undefined, JSON.stringify(r)),
      },
      {
        what: 'bound to an integer option: the binder refuses it',
        line: `{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"read_file","arguments":{"path":${JSON.stringify(target)},"offset":1e400}}}`,
        check: (r) => {
          assert.equal(r.result.isError, true, JSON.stringify(r));
          assert.match(r.result.content[0].text, /^json: cannot unmarshal number 1e400 into Go struct field \S*offset of type int64$/);
        },
      },
      {
        what: 'as the value of set_config_value: refused as no float64',
        line: '{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"set_config_value","arguments":{"key":"fileReadLineLimit","value":1e400}}}',
        check: (r) => {
          assert.equal(r.result.isError, true, JSON.stringify(r));
          assert.equal(r.result.content[0].text, 'json: cannot unmarshal number 1e400 into Go value of type float64');
        },
      },
    ];
    for (const row of rows) {
      server.send(row.line);
      const line = await nextLine(server, row.what);
      if (row.want) assert.equal(line, row.want, row.what);
      if (row.check) row.check(JSON.parse(line));
    }
    assert.equal(server.stderr(), '');
    // The refused value changed nothing.
    const got = await server.request({ jsonrpc: '2.0', id: 6, method: 'tools/call', params: { name: 'get_config' } });
    assert.equal(JSON.parse(got.result.content[0].text).fileReadLineLimit, 1000);
  });
});

test('ids are echoed byte for byte as the client sent them', { timeout: 30_000 }, async () => {
  await withServer(async (server) => {
    const ids = ['-0', '1.50', '1e400', '1E+2', '"\\u0041"', '"\\ud800"', '"\\ud83d\\ude00"', '"a\\/b"', '"7"', '7', '0'];
    for (const id of ids) {
      server.send(`{"jsonrpc":"2.0","id":${id},"method":"ping"}`);
      assert.equal(await nextLine(server, `the answer to id ${id}`), `{"jsonrpc":"2.0","id":${id},"result":{}}`);
    }
    // White space around the id is not part of it; the id of an error too.
    server.send('{"jsonrpc":"2.0","id": \t"\\u0041" ,"method":"no/such"}');
    assert.equal(
      await nextLine(server, 'the error answer'),
      '{"jsonrpc":"2.0","id":"\\u0041","error":{"code":-32601,"message":"method not found: no/such"}}',
    );
    assert.equal(server.stderr(), '');
  });
});

test('text that Go refuses in a request line is refused with its error', { timeout: 30_000 }, async () => {
  await withServer(async (server) => {
    const prefix = '[mcp-stdio] ignoring malformed JSON line: ';
    const ping = Buffer.from('{"jsonrpc":"2.0","id":1,"method":"ping"}');
    const rows = [
      { what: 'a NUL byte after the object', line: Buffer.concat([ping, Buffer.from([0])]),
        error: "invalid character '\\x00' after top-level value" },
      { what: 'a NUL byte inside the object', line: Buffer.from('{"jsonrpc":"2.0",\u0000"id":1,"method":"ping"}'),
        error: "invalid character '\\x00' looking for beginning of object key string" },
      { what: 'text after the object', line: Buffer.concat([ping, Buffer.from(' x')]),
        error: "invalid character 'x' after top-level value" },
      { what: 'a second object', line: Buffer.concat([ping, ping]),
        error: "invalid character '{' after top-level value" },
      { what: 'a leading byte order mark', line: Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), ping]),
        error: "invalid character 'ï' looking for beginning of value" },
      { what: 'a trailing comma', line: Buffer.from('{"jsonrpc":"2.0","id":1,"method":"ping",}'),
        error: "invalid character '}' looking for beginning of object key string" },
    ];
    let seen = 0;
    for (const row of rows) {
      server.send(row.line);
      // A ping after each bad line shows the loop went on and answered nothing for it.
      const resp = await server.request({ jsonrpc: '2.0', id: 100 + seen, method: 'ping' });
      assert.deepEqual(resp, { jsonrpc: '2.0', id: 100 + seen, result: {} }, row.what);
      seen++;
      await server.until(() => server.stderr().split('\n').length > seen, `stderr line for ${row.what}`);
      const line = server.stderr().split('\n')[seen - 1];
      assert.equal(line, prefix + row.error, row.what);
    }
  });
});

test('config.json is read with the same rules', { timeout: 30_000 }, async () => {
  const readOnly = Buffer.from('{"accessMode":"read_only"}');
  const rows = [
    { what: 'a leading byte order mark', bytes: Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), readOnly]), applied: false },
    { what: 'a NUL byte after the object', bytes: Buffer.concat([readOnly, Buffer.from([0])]), applied: false },
    { what: 'text after the object', bytes: Buffer.concat([readOnly, Buffer.from('\n}')]), applied: false },
    { what: 'a number beyond a float64 in a key it does not know', bytes: Buffer.from('{"accessMode":"read_only","x":1e400}'), applied: true },
    { what: 'the same file, well formed', bytes: readOnly, applied: true },
  ];
  for (const row of rows) {
    await withServer(
      async (server) => {
        const work = realpathSync(server.dirs.home);
        const resp = await server.request({
          jsonrpc: '2.0',
          id: 1,
          method: 'tools/call',
          params: { name: 'create_directory', arguments: { path: join(work, 'made') } },
        });
        const refused = resp.result?.isError === true && /Read-Only mode/.test(resp.result.content[0].text);
        assert.equal(refused, row.applied, `${row.what}: ${JSON.stringify(resp)}`);
      },
      (dirs) => writeFileSync(join(dirs.config, 'config.json'), row.bytes),
    );
  }
});
