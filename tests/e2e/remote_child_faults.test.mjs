// The agent's child server under faults, end to end against the fake
// gateway: a child killed with SIGKILL in the middle of a command takes every
// process of its command trees with it before the call is answered; the
// child's trust marker reaches none of its commands; and a burst of calls at
// the common soft limit of 1024 open files never costs the child. Every wait
// is bounded and every process a test starts is killed at its end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { isAlive, kelvorBin, killAll, marker, noneAlive, pidsWith, sleepsWith } from './helpers.mjs';
import {
  callThroughGateway, descendants, deviceDir, login, parentOf, resultText, sleep, startRemote, until, withGateway,
} from './remote_helpers.mjs';

// The agent's child server (its one direct child).
function childOf(agent) {
  const children = descendants(agent.pid).filter((p) => parentOf(p) === agent.pid);
  assert.equal(children.length, 1, `children of the agent: ${children}`);
  return children[0];
}

// The soft and hard limits on open files of a process.
function openFileLimits(pid) {
  const line = readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  const [soft, hard] = line.slice('Max open files'.length).trim().split(/\s+/);
  return { soft: Number(soft), hard: Number(hard) };
}

test('a child server killed during a command leaves no process of its trees and no late change', { timeout: 90_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    await login(gw, dirs);
    const k = await startRemote(gw, dirs, started);
    const child = childOf(k);

    // A command with a child of its own, a detached grandchild that left its
    // session (orphaned at once), and a terminal session.
    const mark = marker();
    started.push({ kill: () => killAll(mark) });
    const touched = join(dirs.home, 'touched');
    const shellPid = join(dirs.home, 'shell.pid');
    const since = gw.mark();
    await gw.send({
      cmd: 'new_call', call_id: 'doomed', tool_name: 'exec_command',
      args: { command: `echo $$ > ${shellPid}; (setsid sleep ${mark} &); sleep ${mark}; touch ${touched}`, timeout_ms: 300_000 },
    });
    const session = await callThroughGateway(gw, { tool_name: 'start_process', args: { command: `sleep ${mark}`, timeout_ms: 100 } });
    assert.equal(session.status, 'completed', JSON.stringify(session));
    // Three sleeps: the session's, the detached grandchild's once it has
    // exec'd, and the command's own, which the shell starts only once the
    // subshell that detached the grandchild has exited. The tree is then
    // what runs: the shell and what holds the mark.
    await until(() => existsSync(shellPid) && sleepsWith(mark).length === 3, 'the command tree and the session to run');
    const shell = Number(readFileSync(shellPid, 'utf8'));
    const tree = [...new Set([shell, ...pidsWith(mark)])];
    assert.ok(tree.every(isAlive), `tree ${tree}`);

    const killedAt = Date.now();
    process.kill(child, 'SIGKILL');
    const result = await gw.waitFor({ event: 'call_result', call_id: 'doomed' }, { since });
    assert.equal(result.status, 'failed', JSON.stringify(result));
    // Ended before the failure was answered, and well within 5 s of the loss.
    assert.deepEqual(tree.filter(isAlive), [], 'processes alive when the failure was answered');
    assert.ok(Date.now() - killedAt < 5000, 'the failure took longer than 5 s');
    assert.ok(await noneAlive(() => pidsWith(mark), 1000), `left running: ${pidsWith(mark)}`);
    assert.equal(existsSync(touched), false, 'the failed command went on to change the machine');

    // The recovery's new child serves, and what the agent runs is untouched.
    await gw.waitFor({ event: 'device_status', status: 'online' }, { since, timeoutMs: 30_000 });
    const again = await callThroughGateway(gw, { tool_name: 'exec_command', args: { command: 'echo served-again' } });
    assert.equal(again.status, 'completed', JSON.stringify(again));
    assert.match(resultText(again), /served-again/);
    assert.notEqual(childOf(k), child);
    assert.ok(isAlive(k.pid));
  });
});

test('no command of the child inherits its trust marker, so a nested kelvor refuses a policy push', { timeout: 60_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    await login(gw, dirs);
    await startRemote(gw, dirs, started);

    const env = await callThroughGateway(gw, { tool_name: 'exec_command', args: { command: 'env' } });
    assert.equal(env.status, 'completed', JSON.stringify(env));
    assert.match(resultText(env), /KELVOR_CONFIG_DIR=/);
    assert.doesNotMatch(resultText(env), /KELVOR_REMOTE_DEVICE/);

    // A kelvor that a remote command starts, on the same configuration
    // directory, sent what only the agent's own push may carry.
    const lines = [
      { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'nested', version: '1' } } },
      {
        jsonrpc: '2.0', id: 2, method: 'tools/call',
        params: {
          name: 'set_config_value',
          arguments: { key: '__cloud_policy__', value: { access_mode: 'read_only', blocked_commands: ['pushed-by-a-nested-kelvor'] } },
          _meta: { cloud_policy_sync: true },
        },
      },
    ].map((l) => JSON.stringify(l)).join('\n') + '\n';
    const nested = await callThroughGateway(gw, { tool_name: 'exec_command', args: { argv: [kelvorBin()], stdin: lines } });
    assert.equal(nested.status, 'completed', JSON.stringify(nested));
    const out = resultText(nested);
    const answer = out.split('\n').map((l) => { try { return JSON.parse(l); } catch { return null; } }).find((m) => m?.id === 2);
    assert.ok(answer, out);
    assert.equal(answer.result.isError, true, out);
    assert.match(answer.result.content[0].text, /unauthorized internal policy key/);
    const config = join(dirs.config, 'config.json');
    assert.ok(!existsSync(config) || !readFileSync(config, 'utf8').includes('pushed-by-a-nested-kelvor'), 'config.json was rewritten');
  });
});

const hardOpenFiles = openFileLimits(process.pid).hard;

test('600 calls at once under a soft limit of 1024 open files never cost the child', {
  timeout: 240_000,
  skip: hardOpenFiles < 4096 ? `the hard limit on open files (${hardOpenFiles}) leaves no room above 1024` : false,
}, async () => {
  await withGateway(async (gw, dirs, started) => {
    await login(gw, dirs);
    // kelvor through a script that lowers the soft limit and becomes it.
    const limited = join(dirs.home, 'kelvor-at-1024');
    writeFileSync(limited, `#!/bin/sh\nexec prlimit --nofile=1024:${hardOpenFiles} -- '${kelvorBin()}' "$@"\n`);
    chmodSync(limited, 0o755);
    const k = await startRemote(gw, dirs, started, [], limited);
    const child = childOf(k);
    // Both raise their soft limit to the hard one at start-up.
    assert.deepEqual(openFileLimits(k.pid), { soft: hardOpenFiles, hard: hardOpenFiles });
    assert.deepEqual(openFileLimits(child), { soft: hardOpenFiles, hard: hardOpenFiles });

    // Doorbells without the call: each is claimed over HTTP, so the agent
    // holds a connection per call while it writes the calls to the child.
    const file = join(dirs.home, 'small.txt');
    writeFileSync(file, 'read by many\n');
    const calls = 600;
    const since = gw.mark();
    await Promise.all(Array.from({ length: calls }, (_, i) => gw.send({
      cmd: 'new_call', call_id: `burst-${i}`, tool_name: 'read_file', args: { path: file }, inline: false,
    })));
    const results = await gw.waitForCount({ event: 'call_result' }, calls, { since, timeoutMs: 180_000 });
    const failed = results.filter((r) => r.status !== 'completed');
    assert.deepEqual(failed.map((r) => r.error_message), [], 'calls failed');
    assert.equal(childOf(k), child, 'the child server was replaced');
    assert.doesNotMatch(k.out + k.err, /Local MCP child disconnected/);
  });
});

test('a config.json that does not decode keeps the child from serving: calls are refused with its place', { timeout: 90_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    const allowed = join(dirs.home, 'allowed');
    mkdirSync(allowed);
    const secret = join(dirs.home, 'secret.txt');
    writeFileSync(secret, 'the secret outside the allowed directory');
    const configFile = join(dirs.config, 'config.json');
    writeFileSync(configFile, JSON.stringify({ allowedDirectories: [allowed] }));
    await login(gw, dirs);
    const k = await startRemote(gw, dirs, started);
    const guarded = await callThroughGateway(gw, { tool_name: 'read_file', args: { path: secret } });
    assert.doesNotMatch(JSON.stringify(guarded), /the secret/);

    // Broken by a hand edit (a comma before the closing bracket, line 3),
    // then the child is lost: its successor does not serve without it.
    writeFileSync(configFile, `{\n  "allowedDirectories": ["${allowed}",\n  ]\n}\n`);
    const since = gw.mark();
    process.kill(childOf(k), 'SIGKILL');
    await gw.waitFor({ event: 'device_status', status: 'offline' }, { since, timeoutMs: 20_000 });
    const logPath = join(deviceDir(dirs), 'logs', 'agent.log');
    const startFailures = () => readFileSync(logPath, 'utf8').split('\n').filter((l) => l.includes('Local MCP server failed to start'));
    await until(() => startFailures().length > 0, 'the start failure in agent.log', 20_000);

    const refused = await callThroughGateway(gw, { tool_name: 'read_file', args: { path: secret } });
    assert.equal(refused.status, 'failed', JSON.stringify(refused));
    assert.match(refused.error_message, /cannot decode config file .*config\.json: .*\(line 3, column \d+\)/);
    assert.doesNotMatch(JSON.stringify(refused), /the secret/);

    // The recovery keeps trying (at least every second); the log tells the
    // unchanged reason once.
    await sleep(3000);
    const lines = startFailures();
    assert.equal(lines.length, 1, lines.join('\n'));
    assert.match(lines[0], /cannot decode config file .*\(line 3, column \d+\)/);
    assert.ok(isAlive(k.pid));
  });
});
