// Commands still running when the server stops die with it: after SIGTERM,
// SIGINT, or the client's end of input (which the SDK follows with SIGTERM
// after 2 s), no process of any command's tree is left, in every form a
// command can take. Each command writes its pids to a file; the test checks
// those and the sleeps it finds by their unique argument, and kills any
// leftover itself, so a failure leaves nothing running.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  RawServer, WAIT_MS, callTool, isAlive, killAll, killPids, marker, noneAlive, pidsWith, sleepsWith, withTimeout,
  withWorkClient,
} from './helpers.mjs';

// How long the server may take to exit once told to; the SDK client sends
// SIGKILL 2 s after SIGTERM, which no cleanup survives.
const EXIT_BOUND_MS = 3000;

// The forms of command, each recording the pids of its processes in
// `pidFile` and sleeping for `mark` seconds; `lines` is how many pids each
// writes.
function commandForms(pidFile, mark) {
  return [
    { name: 'plain', lines: 1, args: { command: `echo $$ >> ${pidFile}; sleep ${mark}` } },
    { name: '& with wait', lines: 2, args: { command: `sleep ${mark} & echo $! >> ${pidFile}; echo $$ >> ${pidFile}; wait` } },
    {
      name: 'setsid grandchild',
      lines: 2,
      args: { command: `setsid sh -c 'echo $$ >> ${pidFile}; exec sleep ${mark}' & echo $$ >> ${pidFile}; wait` },
    },
    { name: 'ignores SIGTERM', lines: 1, args: { command: `trap '' TERM; echo $$ >> ${pidFile}; sleep ${mark}; :` } },
    { name: 'argv', lines: 1, args: { argv: ['sh', '-c', `echo $$ >> ${pidFile}; exec sleep ${mark}`] } },
  ];
}

function recordedPids(pidFile) {
  if (!existsSync(pidFile)) return [];
  return readFileSync(pidFile, 'utf8').split('\n').filter((l) => l.trim() !== '').map(Number);
}

async function until(pred, what, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Starts every form of command on a fresh server, waits until all run, then
// calls stop(client, serverPid) and checks that the server and every process
// of the commands' trees are gone.
async function commandsDieWithTheServer(stop) {
  const mark = marker();
  let pidFile;
  try {
    await withWorkClient(async (client, work, _dirs, _stderr, transport) => {
      pidFile = join(work, 'pids');
      const forms = commandForms(pidFile, mark);
      const wanted = forms.reduce((n, f) => n + f.lines, 0);
      // Never answered: the server goes away under them.
      const calls = forms.map((f) => callTool(client, 'exec_command', f.args).catch(() => null));
      await until(() => recordedPids(pidFile).length === wanted && sleepsWith(mark).length === forms.length,
        `${forms.length} commands to run (${recordedPids(pidFile).length} of ${wanted} pids recorded)`);

      const serverPid = transport.pid;
      await stop(client, serverPid);
      assert.ok(await noneAlive(() => [serverPid], EXIT_BOUND_MS), 'the server did not exit in time');
      assert.ok(await noneAlive(() => [...recordedPids(pidFile), ...pidsWith(mark)], 2000),
        `left running: ${[...recordedPids(pidFile), ...pidsWith(mark)].filter(isAlive).join(' ')}`);
      await Promise.all(calls);
    });
  } finally {
    if (pidFile) killPids(recordedPids(pidFile));
    killAll(mark);
  }
}

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`${signal} to the server kills every running command's tree`, { timeout: 60_000 }, async () => {
    await commandsDieWithTheServer(async (_client, serverPid) => {
      process.kill(serverPid, signal);
    });
  });
}

test("the client's end of input, then its SIGTERM, kills every running command's tree", { timeout: 60_000 }, async () => {
  await commandsDieWithTheServer(async (client) => {
    await withTimeout(client.close(), 3 * WAIT_MS, 'client close');
  });
});

test('end of input still answers a running command, then the server leaves nothing', { timeout: 60_000 }, async () => {
  const mark = marker();
  const server = new RawServer();
  const pidFile = join(server.dirs.home, 'pids');
  try {
    server.send({
      jsonrpc: '2.0',
      id: 1,
      method: 'tools/call',
      params: {
        name: 'exec_command',
        arguments: {
          command: `setsid sh -c 'echo $$ >> ${pidFile}; exec sleep ${mark}' & echo $$ >> ${pidFile}; sleep ${mark}`,
          timeout_ms: 1500,
        },
      },
    });
    await until(() => recordedPids(pidFile).length === 2, 'the command to run');
    const exit = await server.finish();
    assert.deepEqual(exit, { code: 0, signal: null });
    const resp = await server.next('the answer written after end of input');
    assert.equal(resp.id, 1);
    assert.match(resp.result.content[0].text, /^\[ERR_CMD_TIMEOUT\] Exit Code: -1 \| /);
    assert.ok(await noneAlive(() => [...recordedPids(pidFile), ...pidsWith(mark)], 2000), 'a process of the tree is left');
  } finally {
    killPids(recordedPids(pidFile));
    killAll(mark);
    await server.dispose();
  }
});
