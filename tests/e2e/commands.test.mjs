// The management commands as a new user meets them, end to end: the real
// executable with a temporary HOME and configuration directories, the fake
// gateway (tests/gateway) where a command talks to one, and a stand-in
// `systemctl` first on PATH, so no test ever reaches this machine's own
// service manager: one that reaches no user manager (as in a container or
// an SSH session without lingering) and one that answers and records its
// arguments. Every wait is bounded and every process a test starts is
// killed at its end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  chmodSync,
  copyFileSync,
  existsSync,
  lstatSync,
  mkdirSync,
  readFileSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { freshDirs, isAlive, kelvorBin, killPids } from './helpers.mjs';
import { agentEnv, descendants, deviceDir, login, run, until, withGateway } from './remote_helpers.mjs';

const NO_GATEWAY = 'no gateway is configured: name one with --server URL or the environment variable KELVOR_SERVER_URL';
const NO_BUS = 'Failed to connect to bus: No medium found';

// A stand-in systemctl in `dir`/fakebin. Each call appends its arguments to
// the log. "no-manager": every call fails as systemctl does when no user
// manager can be reached. "recording": the manager answers; `show` reports
// LoadState "loaded" while the unit file exists (systemd loads user units
// from ~/.config/systemd/user on demand), `is-active` says inactive.
function fakeSystemctl(dir, mode) {
  const bin = join(dir, 'fakebin');
  mkdirSync(bin, { recursive: true });
  const log = join(dir, 'systemctl.log');
  const script =
    mode === 'no-manager'
      ? `#!/bin/sh\nprintf '%s\\n' "$*" >> "${log}"\necho '${NO_BUS}' >&2\nexit 1\n`
      : [
          '#!/bin/sh',
          `printf '%s\\n' "$*" >> "${log}"`,
          'for unit; do :; done',
          'case "$2" in',
          '  show-environment) echo "HOME=$HOME" ;;',
          '  show) if [ -e "$HOME/.config/systemd/user/$unit" ]; then echo loaded; else echo not-found; fi ;;',
          '  is-active) echo inactive; exit 3 ;;',
          'esac',
          '',
        ].join('\n');
  writeFileSync(join(bin, 'systemctl'), script);
  chmodSync(join(bin, 'systemctl'), 0o755);
  return {
    path: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    // The calls since the last look, one per line.
    calls() {
      if (!existsSync(log)) return [];
      const lines = readFileSync(log, 'utf8').split('\n').filter(Boolean);
      writeFileSync(log, '');
      return lines;
    },
  };
}

const unitPath = (home) => join(home, '.config', 'systemd', 'user', 'kelvor.service');

// Starts the background daemon in `env` and returns its pid; the daemon is
// killed when the test ends.
async function startDaemon(gw, env, started) {
  const since = gw.mark();
  const r = await run(['remote', '--daemon'], env);
  const m = /Kelvor background tunnel started \(PID (\d+)\)/.exec(r.out);
  assert.ok(m, r.out + r.err);
  const pid = Number(m[1]);
  started.push({ kill: () => killPids([pid, ...descendants(pid)]) });
  await gw.waitFor({ event: 'device_registered' }, { since, timeoutMs: 20_000 });
  return pid;
}

test('service install without a reachable user manager changes nothing; uninstall still removes a unit', { timeout: 120_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    const sys = fakeSystemctl(dirs.home, 'no-manager');
    const env = agentEnv(dirs, { PATH: sys.path });
    await login(gw, dirs, [], env);
    const pid = await startDaemon(gw, env, started);
    const pidFile = join(deviceDir(dirs), 'agent.pid');

    const install = await run(['service', 'install', '--server', gw.origin], env);
    assert.equal(install.code, 1, install.out + install.err);
    assert.equal(install.out, '', 'nothing was stopped or registered');
    assert.ok(
      install.err.startsWith(
        'Failed to install OS service: the systemd user manager cannot be reached ' +
          `(systemctl --user show-environment: exit status 1 (${NO_BUS})); `,
      ),
      install.err,
    );
    assert.match(install.err, /loginctl enable-linger|kelvor remote --daemon/);
    assert.deepEqual(sys.calls(), ['--user show-environment']);
    assert.equal(existsSync(unitPath(dirs.home)), false, 'a unit file was left');
    assert.ok(isAlive(pid), 'the daemon was stopped');
    assert.equal(readFileSync(pidFile, 'utf8').trim(), String(pid));

    for (const sub of ['start', 'restart']) {
      const r = await run(['service', sub], env);
      assert.equal(r.code, 1, `${sub}: ${r.out}${r.err}`);
      assert.match(r.err, /the systemd user manager cannot be reached/);
      assert.ok(isAlive(pid), `service ${sub} stopped the daemon`);
    }

    // A unit file the manager cannot be asked about (one left by an earlier
    // install) does not count as an installed service.
    mkdirSync(join(dirs.home, '.config', 'systemd', 'user'), { recursive: true });
    writeFileSync(unitPath(dirs.home), '[Unit]\nDescription=left behind\n');
    const stop = await run(['stop'], env);
    assert.equal(stop.code, 0, stop.out + stop.err);
    assert.equal(stop.out, `Stopped background Kelvor daemon (PID ${pid}).\n`);
    await until(() => !isAlive(pid), 'the daemon to end', 15_000);
    const status = await run(['status', '--server', gw.origin], env);
    assert.equal(status.code, 0, status.err);
    assert.match(status.out, /\n {2}Local Daemon: {5}Stopped\n/);

    const uninstall = await run(['service', 'uninstall'], env);
    assert.equal(uninstall.code, 0, uninstall.out + uninstall.err);
    assert.equal(uninstall.out, 'Removed systemd user service "kelvor.service".\n');
    assert.equal(
      uninstall.err,
      'Warning: the systemd user manager cannot be reached (systemctl --user show-environment: exit status 1 ' +
        `(${NO_BUS})); removed ${unitPath(dirs.home)} without telling it\n`,
    );
    assert.equal(existsSync(unitPath(dirs.home)), false);

    const nothing = await run(['service', 'stop'], env);
    assert.equal(nothing.code, 1);
    assert.equal(nothing.out, '');
    assert.equal(nothing.err, 'Systemd user service "kelvor.service" is not installed; nothing to stop.\n');
  });
});

test('service install carries the user directories into the unit and refuses a path systemd cannot take', { timeout: 120_000 }, async () => {
  await withGateway(async (gw, dirs, started) => {
    const sys = fakeSystemctl(dirs.home, 'recording');
    const devDir = join(dirs.home, 'my-device-dir');
    const env = agentEnv(dirs, { PATH: sys.path, KELVOR_DEVICE_CONFIG_DIR: devDir });
    await login(gw, dirs, [], env);
    assert.ok(existsSync(join(devDir, 'device.json')));
    const pid = await startDaemon(gw, env, started);

    // A program path holding a quote: refused before anything changes.
    const quoted = join(dirs.home, "it's here", 'kelvor');
    mkdirSync(join(dirs.home, "it's here"));
    copyFileSync(kelvorBin(), quoted);
    chmodSync(quoted, 0o755);
    const refused = await run(['service', 'install', '--server', gw.origin], env, 30_000, quoted);
    assert.equal(refused.code, 1, refused.out + refused.err);
    assert.equal(refused.out, '');
    assert.equal(
      refused.err,
      'Failed to install OS service: systemd cannot start a program whose path holds a quote, a backslash or a ' +
        `control character: "${quoted}"; install kelvor under another path\n`,
    );
    assert.deepEqual(sys.calls(), [], 'systemctl was called');
    assert.equal(existsSync(unitPath(dirs.home)), false);
    assert.ok(isAlive(pid), 'the daemon was stopped');

    const install = await run(['service', 'install', '--server', gw.origin], env);
    assert.equal(install.code, 0, install.out + install.err);
    assert.equal(
      install.out,
      `Stopping standalone tunnel process (PID ${pid}) before enabling OS service...\n` +
        'Registered and started systemd user service "kelvor.service".\n',
    );
    assert.deepEqual(sys.calls(), [
      '--user show-environment',
      '--user daemon-reload',
      '--user enable --now kelvor.service',
    ]);
    await until(() => !isAlive(pid), 'the standalone daemon to end', 15_000);
    const unit = readFileSync(unitPath(dirs.home), 'utf8');
    assert.ok(unit.includes(`ExecStart="${kelvorBin()}" remote --no-open --server ${gw.origin}\n`), unit);
    assert.ok(
      unit.includes(
        `Environment="HOME=${dirs.home}"\n` +
          `Environment="KELVOR_CONFIG_DIR=${dirs.config}"\n` +
          `Environment="KELVOR_DEVICE_CONFIG_DIR=${devDir}"\n`,
      ),
      unit,
    );

    const uninstall = await run(['service', 'uninstall'], env);
    assert.equal(uninstall.code, 0, uninstall.out + uninstall.err);
    assert.equal(uninstall.err, '');
    assert.deepEqual(sys.calls(), [
      '--user show-environment',
      '--user disable --now kelvor.service',
      '--user daemon-reload',
    ]);
    assert.equal(existsSync(unitPath(dirs.home)), false);
  });
});

test('doctor fails a config.json that is not JSON and a session the gateway no longer knows; status shows it', { timeout: 120_000 }, async () => {
  await withGateway(async (gw, dirs) => {
    const env = agentEnv(dirs);
    const device = await login(gw, dirs);
    const unknown = `  [FAIL] Paired Identity: ${device}: the gateway does not know this device any more: run kelvor login\n`;

    let r = await run(['doctor'], env);
    assert.equal(r.code, 0, r.out + r.err);
    assert.match(r.out, /\[PASS\] Local Sandbox Config: .* unrestricted user paths\)\n/);
    assert.match(r.out, /\[PASS\] Paired Identity: /);

    writeFileSync(join(dirs.config, 'config.json'), '{"allowedDirectories": ["/srv/play"],}');
    r = await run(['doctor'], env);
    assert.equal(r.code, 1, r.out);
    assert.ok(
      r.out.includes(
        `  [FAIL] Local Sandbox Config: cannot decode config file ${join(dirs.config, 'config.json')}: invalid ` +
          "character '}' looking for beginning of object key string (line 1, column 38); the guardrails are at " +
          'their defaults (no allowed directories, full access) until it is fixed;',
      ),
      r.out,
    );
    assert.ok(r.out.endsWith("Doctor finished with 1 failure(s). Run 'kelvor remote --report' to export a support bundle.\n"), r.out);
    writeFileSync(join(dirs.config, 'config.json'), '{"allowedDirectories": []}');

    // Refused, and the refresh refused too: the session is dead.
    const saved = JSON.parse(readFileSync(join(deviceDir(dirs), 'device.json'), 'utf8'));
    const { access_token: access, refresh_token: refresh } = saved.session;
    await gw.send({ cmd: 'tokens', reject_access: [access], reject_refresh: [refresh] });
    r = await run(['doctor'], env);
    assert.equal(r.code, 1, r.out);
    assert.ok(r.out.includes(unknown), r.out);
    assert.ok(r.out.endsWith("Doctor finished with 1 failure(s). Run 'kelvor remote --report' to export a support bundle.\n"), r.out);
    r = await run(['status'], env);
    assert.equal(r.code, 0, r.err);
    assert.match(r.out, /\n {2}Saved Session: {4}the gateway does not know this device any more: run kelvor login\n/);
    r = await run(['status', '--json'], env);
    assert.equal(r.code, 0, r.err);
    assert.equal(JSON.parse(r.out).session_error, 'the gateway does not know this device any more: run kelvor login');

    // The device removed at the gateway: lookups answer 404.
    await gw.send({ cmd: 'tokens', accept: [access, refresh] });
    r = await run(['doctor'], env);
    assert.equal(r.code, 0, `the session is good again: ${r.out}`);
    await gw.send({ cmd: 'remove_device', device_id: device });
    r = await run(['doctor'], env);
    assert.equal(r.code, 1, r.out);
    assert.ok(r.out.includes(unknown), r.out);
  });
});

test('config keeps what was typed and says what cannot work', { timeout: 60_000 }, async () => {
  const dirs = freshDirs();
  try {
    const env = agentEnv(dirs);
    const file = join(dirs.config, 'config.json');
    let r = await run(['config', 'block-cmd', 'rm', '-rf'], env);
    assert.equal(r.code, 2, r.out + r.err);
    assert.equal(
      r.err,
      'kelvor config block-cmd takes one pattern, got 2 words; nothing changed. Quote it to give it as one, as in:\n' +
        "  kelvor config block-cmd 'rm -rf'\nUsage: kelvor config block-cmd <pattern>\n",
    );
    assert.equal(existsSync(file), false, 'the refused change was saved');

    r = await run(['config', 'block-cmd', 'rm -rf'], env);
    assert.equal(r.code, 0, r.err);
    assert.equal(r.out, 'Added blocked command pattern: "rm -rf"\n');
    assert.ok(JSON.parse(readFileSync(file, 'utf8')).blockedCommands.includes('rm -rf'));

    const before = readFileSync(file, 'utf8');
    r = await run(['config', 'unblock-cmd', 'not-there'], env);
    assert.equal(r.code, 1);
    assert.equal(r.out, '');
    assert.equal(r.err, 'Blocked command pattern "not-there" is not in the list; nothing changed.\n');
    assert.equal(readFileSync(file, 'utf8'), before);

    const shell = join(dirs.home, 'no-zsh-here', 'zsh');
    r = await run(['config', 'set-shell', shell], env);
    assert.equal(r.code, 0, r.err);
    assert.equal(r.out, `Updated defaultShell -> ${shell}\n`);
    assert.ok(r.err.startsWith(`Warning: ${shell} is not an executable file here (`), r.err);
    assert.equal(JSON.parse(readFileSync(file, 'utf8')).defaultShell, shell);

    const missing = join(dirs.home, 'not-made-yet');
    r = await run(['config', 'allow-dir', missing], env);
    assert.equal(r.code, 0, r.err);
    assert.equal(r.out, `Added allowed directory: ${missing}\n`);
    assert.equal(r.err, `Warning: ${missing} does not exist (stat ${missing}: no such file or directory)\n`);
  } finally {
    dirs.cleanup();
  }
});

test('logout on a machine that was never paired says there is nothing to revoke', { timeout: 30_000 }, async () => {
  await withGateway(async (gw, dirs) => {
    const r = await run(['logout', '--server', gw.origin], agentEnv(dirs));
    assert.equal(r.code, 1, r.out + r.err);
    assert.equal(r.out, '');
    assert.equal(
      r.err,
      `Nothing to revoke: this computer is not paired (no ${join(deviceDir(dirs), 'device.json')}).\n`,
    );
    assert.equal(gw.requests('device-revoke').length, 0);
  });
});

test('without a gateway every command says that none is configured and how to name one', { timeout: 90_000 }, async () => {
  const dirs = freshDirs();
  try {
    const sys = fakeSystemctl(dirs.home, 'no-manager');
    const env = agentEnv(dirs, { PATH: sys.path });
    for (const args of [['login', '--no-open'], ['remote', '--no-open']]) {
      const r = await run(args, env);
      assert.equal(r.code, 1, `${args[0]}: ${r.out}${r.err}`);
      assert.equal(r.err, `Configuration error: ${NO_GATEWAY}\n`);
    }
    let r = await run(['status'], env);
    assert.equal(r.code, 0, r.err);
    assert.ok(
      r.out.includes(`\n  Gateway Origin:   (not configured)\n  Gateway Health:   Unreachable (${NO_GATEWAY})\n`),
      r.out,
    );
    r = await run(['doctor'], env);
    assert.equal(r.code, 1, r.out);
    assert.ok(r.out.includes(`\n  [FAIL] Gateway Reachability: ${NO_GATEWAY}\n`), r.out);
    r = await run(['update', '--check'], env);
    assert.equal(r.code, 1, r.out + r.err);
    assert.equal(r.err, `Update failed: ${NO_GATEWAY}\n`);

    // The unit texts would name an agent that can never start.
    for (const sub of [[], ['systemd'], ['launchd'], ['windows']]) {
      r = await run(['service', ...sub], env);
      assert.equal(r.code, 1, r.out + r.err);
      assert.equal(r.out, '');
      assert.equal(r.err, `Cannot print the service text: ${NO_GATEWAY}\n`);
    }

    // Pairing first, as install orders it; then the gateway.
    r = await run(['service', 'install'], env);
    assert.equal(r.code, 1, r.out + r.err);
    assert.equal(r.err, "This computer has not been paired yet.\nRun 'kelvor login' once first, then run 'kelvor service install'.\n");
    mkdirSync(deviceDir(dirs), { recursive: true });
    writeFileSync(
      join(deviceDir(dirs), 'device.json'),
      JSON.stringify({ deviceId: 'dev-1', session: { access_token: 'a', refresh_token: 'r' } }),
    );
    r = await run(['service', 'install'], env);
    assert.equal(r.code, 1, r.out + r.err);
    assert.equal(r.err, `Failed to install OS service: ${NO_GATEWAY}\n`);
    assert.deepEqual(sys.calls(), []);
  } finally {
    dirs.cleanup();
  }
});

test('remote --report replaces a link at --report-out, never writes through it, and refuses a directory', { timeout: 60_000 }, async () => {
  await withGateway(async (gw, dirs) => {
    const env = agentEnv(dirs);
    const target = join(dirs.home, 'important.conf');
    writeFileSync(target, 'keep me\n');
    chmodSync(target, 0o644);
    const link = join(dirs.home, 'report.zip');
    symlinkSync(target, link);
    let r = await run(['remote', '--report', '--report-out', link, '--server', gw.origin], env);
    assert.equal(r.code, 0, r.out + r.err);
    assert.ok(r.out.startsWith(`Diagnostics report written to: ${link}\n`), r.out);
    assert.equal(lstatSync(link).isSymbolicLink(), false, 'the link was followed');
    assert.equal(readFileSync(link).subarray(0, 2).toString('latin1'), 'PK');
    assert.equal(statSync(link).mode & 0o777, 0o600);
    assert.equal(readFileSync(target, 'utf8'), 'keep me\n');
    assert.equal(statSync(target).mode & 0o777, 0o644, "the link's target changed mode");

    const dir = join(dirs.home, 'a-directory.zip');
    mkdirSync(dir);
    r = await run(['remote', '--report', '--report-out', dir, '--server', gw.origin], env);
    assert.equal(r.code, 1, r.out + r.err);
    assert.equal(r.err, `Failed to write diagnostics report: create report ${dir}: open ${dir}: is a directory\n`);
    assert.ok(statSync(dir).isDirectory());
  });
});

test('a daemon that exits at once shows the reason it wrote', { timeout: 60_000 }, async () => {
  const dirs = freshDirs();
  try {
    const env = agentEnv(dirs);
    mkdirSync(deviceDir(dirs), { recursive: true });
    writeFileSync(join(deviceDir(dirs), 'device.json'), '{}');
    const r = await run(['remote', '--daemon', '--server', 'ftp://nowhere.invalid'], env);
    assert.equal(r.code, 1, r.out + r.err);
    const stderrLog = join(deviceDir(dirs), 'logs', 'agent.stderr.log');
    assert.equal(
      r.err,
      'Daemon exited early. Inspect logs with: kelvor logs -n 50\n' +
        `Its last output, in ${stderrLog}:\n` +
        '  Configuration error: unsafe server URL "ftp://nowhere.invalid": HTTPS required for non-local hosts\n',
    );
  } finally {
    dirs.cleanup();
  }
});

test('-h lists every flag of a command after its help page; stop keeps its own rule', { timeout: 60_000 }, async () => {
  const dirs = freshDirs();
  try {
    const env = agentEnv(dirs);
    const flags = {
      login: ['config', 'name', 'no-open', 'no-proxy', 'server'],
      logout: ['config', 'server'],
      status: ['config', 'json', 'no-proxy', 'server'],
      doctor: ['config', 'no-proxy', 'server'],
      logs: ['clear', 'f', 'file', 'n', 'tool-history'],
      restart: ['no-proxy', 'server'],
      update: ['check', 'force', 'no-proxy', 'no-restart', 'server'],
      service: ['config', 'name', 'no-proxy', 'server'],
      remote: ['_bg', 'config', 'd', 'daemon', 'debug', 'disable-no-sleep', 'force', 'log-file', 'logout', 'name',
        'no-open', 'no-persist-session', 'no-proxy', 'q', 'quiet', 'report', 'report-out', 'server'],
    };
    for (const [word, names] of Object.entries(flags)) {
      const r = await run([word, '-h'], env);
      assert.equal(r.code, 0, `${word}: ${r.err}`);
      assert.equal(r.err, '');
      const at = r.out.indexOf(`\nUsage of ${word}:\n`);
      assert.ok(at > 0 && r.out.startsWith('Kelvor '), `${word}: no page, or no flags after it:\n${r.out}`);
      const listed = [...r.out.slice(at).matchAll(/^ {2}-(\S+)/gm)].map((m) => m[1]);
      assert.deepEqual(listed, names, word);
    }
    const stop = await run(['stop', '-h'], env);
    assert.equal(stop.code, 2);
    assert.equal(stop.out, '');
    assert.equal(stop.err, 'Usage of stop:\n');
  } finally {
    dirs.cleanup();
  }
});
