// Commands and terminal sessions end only their own trees, through the
// running server and the official MCP SDK client. An assistant runs several
// commands and sessions at once; what one of them leaves running (a daemon
// started with nohup or setsid, adopted by the server once its parent is
// gone) belongs to it alone: a time-out, a cancellation or a forced end of
// another never takes it, and the run that started it takes the whole of
// it, the leavers included, within a second of its answer. Every process a
// test starts sleeps for a duration unique to the test, by which the test
// finds it, and is killed at the test's end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { WAIT_MS, callTool, isAlive, killAll, marker, noneAlive, parentOf, pidsWith, withSdkClient } from './helpers.mjs';

const text = (result) => result.content.map((c) => c.text).join('');
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// How soon after its answer a stopped run's whole tree must be gone.
const GONE_MS = 1000;

function withClient(fn) {
  return withSdkClient(fn, { name: 'kelvor-e2e-own-trees' });
}

// The live sleeps whose argument is `mark` (not the shells whose command
// line names it).
function sleepsOf(mark) {
  return pidsWith(mark).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'latin1').startsWith(`sleep\0${mark}`);
    } catch {
      return false;
    }
  });
}

// Waits until `mark`'s sleep runs as an orphan the server adopted; returns
// its pid.
async function adoptedSleep(mark, serverPid) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const [pid] = sleepsOf(mark);
    if (pid && parentOf(pid) === serverPid) return pid;
    if (Date.now() > deadline) throw new Error(`the sleep ${mark} was not adopted by the server`);
    await pause(20);
  }
}

// A session's shell answers a line typed into it.
async function sessionAnswers(client, pid) {
  const r = await callTool(client, 'interact_with_process', { pid, input: 'echo still-here', timeout_ms: 2000 });
  return text(r).includes('still-here');
}

// Runs `fn(client, serverPid)` on a fresh server, then kills whatever of the
// marks' processes is left.
async function withMarks(marks, fn) {
  try {
    await withClient((client, _dirs, _stderr, transport) => fn(client, transport.pid));
  } finally {
    for (const m of marks) killAll(m);
  }
}

test("one command's time-out leaves another command and its daemon running", { timeout: 60_000 }, async () => {
  const [leaver, timedOut] = [marker(), marker()];
  await withMarks([leaver, timedOut], async (client, serverPid) => {
    // A leaves a daemon in its own session after B, which times out, started.
    const a = callTool(client, 'exec_command', {
      command: `sleep 1; (sleep ${leaver} >/dev/null 2>&1 &); sleep 2; echo A-done`,
      timeout_ms: 8000,
    });
    await pause(300);
    const b = callTool(client, 'exec_command', { command: `sleep ${timedOut}`, timeout_ms: 1500 });
    const daemon = await adoptedSleep(leaver, serverPid);
    const r = await b;
    assert.equal(r.structuredContent.timed_out, true, text(r));
    assert.ok(await noneAlive(() => sleepsOf(timedOut), GONE_MS), 'the timed-out command outlived its answer');

    const done = await a;
    assert.match(text(done), /^Exit Code: 0 \| .*\n--- stdout \(7 bytes\) ---\nA-done\n$/s, text(done));
    assert.ok(isAlive(daemon), "the other command's daemon was ended");
  });
});

test("a command's time-out leaves a terminal session and its background job running", { timeout: 60_000 }, async () => {
  const [job, timedOut] = [marker(), marker()];
  await withMarks([job, timedOut], async (client, serverPid) => {
    const started = await callTool(client, 'start_process', { command: 'bash', timeout_ms: 300 });
    const session = started.structuredContent.pid;
    assert.equal(started.structuredContent.status, 'running', text(started));
    try {
      const c = callTool(client, 'exec_command', { command: `sleep ${timedOut}`, timeout_ms: 1500 });
      await pause(300);
      // Typed while the command runs: the job starts after it.
      await callTool(client, 'interact_with_process', {
        pid: session,
        input: `(nohup sleep ${job} >/dev/null 2>&1 &)`,
        timeout_ms: 500,
      });
      const daemon = await adoptedSleep(job, serverPid);
      const r = await c;
      assert.equal(r.structuredContent.timed_out, true, text(r));
      assert.ok(await noneAlive(() => sleepsOf(timedOut), GONE_MS), 'the timed-out command outlived its answer');
      assert.ok(isAlive(daemon), "the session's background job was ended");
      assert.ok(await sessionAnswers(client, session), "the session's shell was ended");
      assert.match(text(await callTool(client, 'list_sessions', {})), new RegExp(`PID: ${session} \\| Status: running`));
    } finally {
      await callTool(client, 'force_terminate', { pid: session });
    }
  });
});

test("cancelling a command leaves what a finished command started running", { timeout: 60_000 }, async () => {
  const [daemonMark, cancelled] = [marker(), marker()];
  await withMarks([daemonMark, cancelled], async (client, serverPid) => {
    // A starts its daemon after B started, and finishes well.
    const a = callTool(client, 'exec_command', {
      command: `sleep 0.6; nohup sleep ${daemonMark} >/dev/null 2>&1 & exit 0`,
      timeout_ms: 8000,
    });
    await pause(300);
    const abort = new AbortController();
    const b = client
      .callTool({ name: 'exec_command', arguments: { command: `sleep ${cancelled}` } }, undefined, {
        signal: abort.signal,
        timeout: WAIT_MS,
      })
      .then(
        () => 'answered',
        () => 'cancelled',
      );
    const done = await a;
    assert.equal(done.structuredContent.exit_code, 0, text(done));
    const daemon = await adoptedSleep(daemonMark, serverPid);
    assert.ok(pidsWith(cancelled).length > 0, 'B runs');

    abort.abort();
    assert.equal(await b, 'cancelled');
    assert.ok(await noneAlive(() => pidsWith(cancelled), GONE_MS), 'the cancelled command outlived its end');
    assert.ok(isAlive(daemon), "the finished command's daemon was ended");
  });
});

test("force_terminate of a session leaves an older session's daemon running", { timeout: 60_000 }, async () => {
  const [daemonMark, stubborn] = [marker(), marker()];
  await withMarks([daemonMark, stubborn], async (client, serverPid) => {
    const older = (await callTool(client, 'start_process', { command: 'bash', timeout_ms: 300 })).structuredContent.pid;
    try {
      const later = await callTool(client, 'start_process', { command: `trap '' TERM; sleep ${stubborn}; :`, timeout_ms: 300 });
      assert.equal(later.structuredContent.status, 'running', text(later));
      // Typed into the older session while the later one runs.
      await callTool(client, 'interact_with_process', {
        pid: older,
        input: `(setsid nohup sleep ${daemonMark} >/dev/null 2>&1 &)`,
        timeout_ms: 500,
      });
      const daemon = await adoptedSleep(daemonMark, serverPid);

      const ended = await callTool(client, 'force_terminate', { pid: later.structuredContent.pid });
      assert.equal(text(ended), `Terminated session PID ${later.structuredContent.pid}`);
      assert.ok(await noneAlive(() => pidsWith(stubborn), GONE_MS), 'the terminated session outlived its end');
      assert.ok(isAlive(daemon), "the older session's daemon was ended");
      assert.ok(await sessionAnswers(client, older), 'the older session was ended');
    } finally {
      await callTool(client, 'force_terminate', { pid: older });
    }
  });
});

test("a timed-out command takes what it left running, though a later command runs", { timeout: 60_000 }, async () => {
  const [leaver, own, later] = [marker(), marker(), marker()];
  await withMarks([leaver, own, later], async (client) => {
    // The leaver keeps A's output open, in a session of its own, with
    // parents gone; B, started after A, runs on past A's time-out.
    const a = callTool(client, 'exec_command', {
      command: `sleep 0.8; setsid -f sleep ${leaver}; sleep ${own}`,
      timeout_ms: 2000,
    });
    await pause(300);
    const b = callTool(client, 'exec_command', { command: `sleep 3.5; echo B-done; : ${later}`, timeout_ms: 8000 });
    const r = await a;
    const answeredAt = Date.now();
    assert.match(text(r), /^\[ERR_CMD_TIMEOUT\] Exit Code: -1 \| /, text(r));
    assert.ok(r.structuredContent.duration_ms < 2000 + 800, `answered ${r.structuredContent.duration_ms} ms after its start`);
    assert.ok(await noneAlive(() => [...sleepsOf(leaver), ...sleepsOf(own)], GONE_MS),
      `left running ${Date.now() - answeredAt} ms after the answer: ${[...sleepsOf(leaver), ...sleepsOf(own)].join(' ')}`);
    const done = await b;
    assert.equal(done.structuredContent.exit_code, 0, text(done));
    assert.match(text(done), /B-done\n$/);
  });
});
