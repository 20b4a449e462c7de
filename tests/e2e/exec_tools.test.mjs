// The command and process tools through the running server, driven by the
// official MCP SDK client: exec_command, an interactive terminal session
// (start, input, output, listing, forced end), process listing with a filter
// and killing a process the test started. No process outlives a test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { WAIT_MS, callTool, killAll, marker, noneLeft, parentOf, pidsWith, withSdkClient, withTimeout } from './helpers.mjs';

function withClient(fn) {
  return withSdkClient(fn, { name: 'kelvor-e2e-exec' });
}

const call = callTool;
const text = (result) => result.content.map((c) => c.text).join('');

test('the command and process tools are listed in catalogue order', { timeout: 30_000 }, async () => {
  await withClient(async (client) => {
    const { tools } = await client.listTools({}, { timeout: WAIT_MS });
    const names = tools.map((t) => t.name);
    const order = ['exec_command', 'start_process', 'interact_with_process', 'read_process_output',
      'force_terminate', 'list_sessions', 'list_processes', 'kill_process'];
    const positions = order.map((n) => names.indexOf(n));
    assert.ok(positions.every((p) => p >= 0), `all eight listed: ${names.join(', ')}`);
    assert.deepEqual(positions, positions.map((_, i) => positions[0] + i), 'adjacent, in catalogue order');
    const start = tools.find((t) => t.name === 'start_process');
    assert.deepEqual(start.inputSchema.required, ['command', 'timeout_ms']);
    assert.equal(start.annotations.title, 'Start Terminal Process');
  });
});

test('exec_command runs a command and reports exit code and output', { timeout: 30_000 }, async () => {
  await withClient(async (client) => {
    const r = await call(client, 'exec_command', { command: 'echo hello; echo oops >&2; exit 3' });
    assert.equal(r.isError, undefined, text(r));
    assert.match(text(r), /^Exit Code: 3 \| Duration: \d+ms \| Timed Out: false \| Truncated: false \| Cwd: /);
    assert.ok(text(r).includes('\n--- stdout (6 bytes) ---\nhello\n\n--- stderr (5 bytes) ---\noops\n'), text(r));
    assert.equal(r.structuredContent.exit_code, 3);
    assert.equal(r.structuredContent.stdout_bytes, 6);

    const argv = await call(client, 'exec_command', { argv: ['cat'], stdin: 'fed in' });
    assert.ok(text(argv).endsWith('---\nfed in'), text(argv));

    const mark = marker();
    try {
      const started = Date.now();
      const slow = await call(client, 'exec_command', { command: `sleep ${mark} & sleep ${mark}`, timeout_ms: 500 });
      assert.ok(Date.now() - started < 4000, 'returned within the time-out and the grace');
      assert.equal(slow.isError, true);
      assert.match(text(slow), /^\[ERR_CMD_TIMEOUT\] Exit Code: -1 \| /);
      assert.ok(await noneLeft(mark), 'the timed-out tree is gone');
    } finally {
      killAll(mark);
    }
  });
});

// Waits up to WAIT_MS until pred() holds; returns whether it came to that.
async function until(pred) {
  const deadline = Date.now() + WAIT_MS;
  while (!pred()) {
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
  return true;
}

test('the server adopts what commands orphan: a time-out ends it, a finished command keeps it', { timeout: 60_000 }, async () => {
  const kept = marker();
  const ended = marker();
  try {
    await withClient(async (client, _dirs, _stderr, transport) => {
      const detach = (mark) => `setsid sh -c 'sleep ${mark} >/dev/null 2>&1 &'`;
      const done = await call(client, 'exec_command', { command: `${detach(kept)}; exit 0` });
      assert.equal(done.structuredContent.exit_code, 0, text(done));
      assert.ok(await until(() => pidsWith(kept).length === 1), 'the detached sleep runs');
      const [orphan] = pidsWith(kept);
      assert.equal(parentOf(orphan), transport.pid, 'the server adopted the orphan');

      const slow = await call(client, 'exec_command', { command: `${detach(ended)}; sleep ${ended}`, timeout_ms: 1000 });
      assert.match(text(slow), /^\[ERR_CMD_TIMEOUT\] Exit Code: -1 \| /);
      assert.ok(await noneLeft(ended, 1000), 'what the timed-out command orphaned outlived it');
      assert.deepEqual(pidsWith(kept), [orphan], "a finished command's orphan was ended");

      // Once it ends, the server reaps it: no zombie is left.
      process.kill(orphan, 'SIGKILL');
      assert.ok(await until(() => !existsSync(`/proc/${orphan}`)), 'the orphan stays a zombie');
    });
  } finally {
    killAll(kept);
    killAll(ended);
  }
});

test('an interactive session takes input, shows output, lists and ends', { timeout: 60_000 }, async () => {
  await withClient(async (client) => {
    const started = await call(client, 'start_process', { command: 'bash', timeout_ms: 300 });
    assert.equal(started.structuredContent.status, 'running', text(started));
    const pid = started.structuredContent.pid;
    assert.ok(Number.isInteger(pid) && pid > 1);
    try {
      const reply = await call(client, 'interact_with_process', { pid, input: 'echo "sum=$((20+22))"', timeout_ms: 5000 });
      assert.equal(text(reply), 'sum=42\n');

      await call(client, 'interact_with_process', { pid, input: 'echo second >&2', timeout_ms: 5000 });
      const all = await call(client, 'read_process_output', { pid, offset: 0 });
      assert.equal(text(all), `[PID ${pid} - running]\nsum=42\nsecond\n`);
      const fresh = await call(client, 'read_process_output', { pid, timeout_ms: 200 });
      assert.equal(text(fresh), `[PID ${pid} still running, no new output]`);

      const listed = await call(client, 'list_sessions', {});
      assert.match(text(listed), new RegExp(`^PID: ${pid} \\| Status: running \\| Runtime: \\S+ \\| Shell: \\S+ \\| Command: bash$`, 'm'));
    } finally {
      const ended = await call(client, 'force_terminate', { pid });
      assert.equal(text(ended), `Terminated session PID ${pid}`);
    }
    // The waiter marks the session exited once the process is gone. Its
    // standard input is closed before the kill, so the shell may still end
    // on its own (0) before the kill lands (-1).
    const exited = new RegExp(`PID: ${pid} \\| Status: exited\\((0|-1)\\)`);
    const until = Date.now() + WAIT_MS;
    let listed;
    do {
      listed = text(await call(client, 'list_sessions', {}));
      if (exited.test(listed)) break;
      await new Promise((r) => setTimeout(r, 50));
    } while (Date.now() < until);
    assert.match(listed, exited);
  });
});

test('a session still running when the client leaves is ended with the server', { timeout: 30_000 }, async () => {
  const mark = marker();
  try {
    await withClient(async (client) => {
      const r = await call(client, 'start_process', { command: `sleep ${mark} & sleep ${mark}`, timeout_ms: 200 });
      assert.equal(r.structuredContent.status, 'running', text(r));
      assert.ok(pidsWith(mark).length >= 2, "the shell and its two sleeps run");
    });
    assert.ok(await noneLeft(mark), 'session processes outlived the server');
  } finally {
    killAll(mark);
  }
});

test('list_processes filters, kill_process kills the process the test started', { timeout: 30_000 }, async () => {
  const mark = marker();
  const child = spawn('sleep', [mark], { stdio: 'ignore' });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal)));
  try {
    await withClient(async (client) => {
      const listed = await call(client, 'list_processes', { filter: mark.toUpperCase() });
      const rows = text(listed).split('\n');
      assert.match(rows[0], /PID\s+PPID\s+USER/);
      assert.equal(rows.length, 2, text(listed));
      assert.match(rows[1], new RegExp(`^\\s*${child.pid}\\s+${process.pid}\\s`));

      const refused = await call(client, 'kill_process', { pid: 4294967297 });
      assert.equal(refused.isError, true);
      assert.equal(text(refused), 'refusing to kill invalid PID 4294967297');

      const killed = await call(client, 'kill_process', { pid: child.pid });
      assert.equal(text(killed), `Successfully killed process ${child.pid}`);
      assert.equal(await withTimeout(exited, WAIT_MS, 'the killed process to exit'), 'SIGKILL');
    });
  } finally {
    child.kill('SIGKILL');
  }
});
