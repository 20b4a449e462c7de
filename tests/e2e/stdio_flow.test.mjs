// How the server keeps reading its input while its answers flow, and how it
// ends when a client stops reading: raw lines on the standard input of a
// kelvor started with no arguments.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { RawServer, WAIT_MS, killAll, marker, noneLeft, withTimeout } from './helpers.mjs';

const call = (id, name, args) => ({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } });
const cancelled = (id) => ({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: id } });
const ping = (id) => ({ jsonrpc: '2.0', id, method: 'ping' });
const sendAll = (server, msgs) => server.child.stdin.write(msgs.map((m) => JSON.stringify(m) + '\n').join(''));

// Takes the next `n` lines the server writes, decoded.
async function take(server, n, what) {
  await server.until(() => server.lines.length >= n, what);
  return server.lines.splice(0, n).map((l) => JSON.parse(l));
}

// Calls that wait long hold every running turn; calls behind them fill the
// waiting queue, and the ones beyond it are refused at once as busy, while
// a ping and the cancellations behind them are still read and handled.
test('a full waiting queue answers busy and the input is read on', { timeout: 120_000 }, async () => {
  const RUNNING = 64;
  const WAITING = 1024;
  const OVER = 6;
  const server = new RawServer();
  const mark = marker();
  try {
    const start = await server.request(call('start', 'start_process', { command: `sleep ${mark}`, timeout_ms: 100 }));
    const pid = start.result?.structuredContent?.pid;
    assert.ok(pid > 0, JSON.stringify(start));

    const calls = [];
    for (let id = 1; id <= RUNNING; id++) calls.push(call(id, 'read_process_output', { pid, timeout_ms: 1e9 }));
    for (let id = RUNNING + 1; id <= RUNNING + WAITING + OVER; id++) calls.push(call(id, 'list_sessions', {}));
    sendAll(server, calls);

    // Nothing else can be answered before a turn is free: the first lines
    // are the busy answers of the calls beyond the queue, in order.
    const busy = await take(server, OVER, 'the busy answers');
    assert.deepEqual(
      busy,
      Array.from({ length: OVER }, (_, i) => ({
        jsonrpc: '2.0',
        id: RUNNING + WAITING + 1 + i,
        error: { code: -32000, message: `server busy: ${WAITING} calls are waiting for a turn; try again later` },
      })),
    );
    server.send(ping('p1'));
    assert.deepEqual(await take(server, 1, 'the ping behind a full queue'), [{ jsonrpc: '2.0', id: 'p1', result: {} }]);

    // The cancelled calls write nothing; their turns go to the waiting calls.
    sendAll(server, Array.from({ length: RUNNING }, (_, i) => cancelled(i + 1)));
    const answered = await take(server, WAITING, 'the waiting calls');
    const ids = answered.map((r) => r.id);
    assert.deepEqual(
      ids.sort((a, b) => a - b),
      Array.from({ length: WAITING }, (_, i) => RUNNING + 1 + i),
    );
    assert.ok(answered.every((r) => r.result && !r.result.isError), 'every waiting call ran');
    server.send(ping('p2'));
    assert.deepEqual(await take(server, 1, 'a ping after them'), [{ jsonrpc: '2.0', id: 'p2', result: {} }]);
    assert.deepEqual(await server.finish(), { code: 0, signal: null });
    assert.deepEqual(server.lines, [], 'a cancelled call wrote an answer');
    await noneLeft(mark);
  } finally {
    killAll(mark);
    await server.dispose();
  }
});

// A client that sends calls with large answers and pings with large ids,
// stops reading and closes its end of the input with lines still unread:
// the server learns of the end without reading them, gives up the answers
// that cannot be written within the stall limit and exits.
test('a client that stops reading and closes its input lets the server exit', { timeout: 60_000 }, async () => {
  const server = new RawServer([], (dirs) => {
    writeFileSync(join(dirs.home, 'big.txt'), ('x'.repeat(199) + '\n').repeat(1000));
  });
  try {
    server.child.stdout.pause();
    const msgs = [];
    for (let id = 1; id <= 100; id++) {
      msgs.push(call(id, 'read_file', { path: join(server.dirs.home, 'big.txt') }));
      msgs.push(ping('p'.repeat(100_000) + id));
    }
    sendAll(server, msgs);
    server.child.stdin.destroy();
    const exit = await withTimeout(server.exited, WAIT_MS, 'kelvor to exit with its output stalled');
    assert.deepEqual(exit, { code: 0, signal: null });
  } finally {
    await server.dispose();
  }
});
