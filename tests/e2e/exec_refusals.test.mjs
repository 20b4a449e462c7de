// What the command and process tools refuse, through the running server and
// the SDK client: a NUL byte in anything that reaches the system as a C
// string (which would cut the command short and run something else), while
// process input stays data; and a kill_process aimed at the server itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { callFails, callOk, callTool, killAll, marker, toolText, withWorkClient } from './helpers.mjs';

test('a NUL byte in a command, argument, shell or cwd is refused and nothing runs', { timeout: 60_000 }, async () => {
  await withWorkClient(async (client, work) => {
    const ran = join(work, 'ran');
    const cases = [
      ['exec_command', { command: `touch ${ran}\u0000; touch ${ran}` }, 'command contains NUL byte'],
      ['exec_command', { argv: ['touch', `${ran}\u0000two`, 'three'] }, 'argv[1] contains NUL byte'],
      ['exec_command', { argv: ['/usr/bin/touch\u0000garbage', ran] }, 'argv[0] contains NUL byte'],
      ['exec_command', { command: `touch ${ran}`, shell: '/bin/sh\u0000garbage' }, 'shell contains NUL byte'],
      ['exec_command', { command: `touch ${ran}`, cwd: `${work}\u0000x` },
        `invalid cwd: invalid path "${work}\\x00x": contains a NUL byte`],
      ['start_process', { command: `touch ${ran}\u0000; touch ${ran}`, timeout_ms: 2000 }, 'command contains NUL byte'],
      ['start_process', { command: `touch ${ran}`, timeout_ms: 2000, shell: '/bin/sh\u0000garbage' },
        'shell contains NUL byte'],
      ['start_process', { command: `touch ${ran}`, timeout_ms: 2000, cwd: `${work}\u0000x` },
        `invalid cwd: invalid path "${work}\\x00x": contains a NUL byte`],
    ];
    for (const [tool, args, want] of cases) {
      assert.equal(await callFails(client, tool, args), want, `${tool} ${JSON.stringify(args)}`);
    }
    assert.deepEqual(readdirSync(work), [], 'a refused command ran');
    assert.equal(toolText(await callOk(client, 'list_sessions', {})), 'No active or recent terminal sessions.');

    // The default shell from the configuration is checked as well.
    await callOk(client, 'set_config_value', { key: 'defaultShell', value: '/bin/sh\u0000garbage' });
    assert.equal(await callFails(client, 'exec_command', { command: `touch ${ran}` }), 'shell contains NUL byte');
    assert.equal(existsSync(ran), false, 'the command ran under the configured shell');
  });
});

test('process input is data: NUL bytes reach the process as they are', { timeout: 60_000 }, async () => {
  const mark = marker();
  try {
    await withWorkClient(async (client) => {
      const piped = await callOk(client, 'exec_command', { argv: ['od', '-An', '-tx1'], stdin: 'a\u0000b' });
      assert.ok(toolText(piped).endsWith('---\n 61 00 62\n'), toolText(piped));

      // head ends after the input's four bytes, so od prints them at once.
      const started = await callOk(client, 'start_process', { command: `head -c 4 | od -An -tx1; sleep ${mark}`, timeout_ms: 200 });
      const { pid } = started.structuredContent;
      const echoed = await callOk(client, 'interact_with_process', { pid, input: 'a\u0000b', timeout_ms: 5000 });
      assert.equal(toolText(echoed), ' 61 00 62 0a\n');
      await callOk(client, 'force_terminate', { pid });
    });
  } finally {
    killAll(mark);
  }
});

test("kill_process refuses the server's own pid and its threads' ids", { timeout: 60_000 }, async () => {
  await withWorkClient(async (client, _work, _dirs, _stderr, transport) => {
    const own = transport.pid;
    const threads = readdirSync(`/proc/${own}/task`).map(Number).filter((tid) => tid !== own);
    assert.ok(threads.length > 0, 'the server runs more than one thread');
    for (const pid of [own, threads[0]]) {
      const r = await callTool(client, 'kill_process', { pid });
      assert.equal(r.isError, true, `kill_process ${pid}: ${toolText(r)}`);
      assert.equal(toolText(r), `refusing to kill protected PID ${pid}`);
    }
    // Still there, and still answering.
    assert.equal(toolText(await callOk(client, 'list_sessions', {})), 'No active or recent terminal sessions.');
  });
});
