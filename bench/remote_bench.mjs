// The remote benchmarks: kelvor's agent (`kelvor remote` on a saved session,
// in a temporary HOME) against the bench's own gateway (gateway.mjs, in this
// process), measured at the gateway side by side with a floor device
// (floor_device.mjs) on the same kind of WebSocket that answers every call
// with a prepared sealed result. Medians of interleaved runs; ratios are
// kelvor over the floor. Then, kelvor alone: gateway HTTP connections per
// request, and the agent's resident memory around large results. Targets
// are printed beside the figures, reported and never enforced: the exit
// status says only whether the run itself worked.
//
// Usage: node remote_bench.mjs --kelvor BIN [--keep] [--only PARTS] [--results FILE]
//   --keep leaves the run's directory (the agent's HOME, its log) in place
//   and says where; --only runs the named parts alone, comma-separated, of
//   trips, rates, connections, big, burst; --results appends the run's
//   targets to FILE for report.mjs's summary.
import { readFileSync, readdirSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { BenchGateway } from './gateway.mjs';
import { makeFixtures, makeImages, serverDirs } from './fixtures.mjs';
import { WAIT_MS, bounded, killAll, spawnTracked } from './peers.mjs';
import { Targets, median, ratio, sleep, table, us, verdict } from './report.mjs';
import * as kit from '../tests/gateway/kit.mjs';

const RUN_BOUND_MS = 12 * 60_000; // the whole run, however slow the machine
const AGENT_ID = 'bench-device';
const FLOOR_ID = 'bench-floor';
const MIB = 1024 * 1024;
const KEPT_AFTER_MS = 10_000;
const QUIET_MS = 20_000;

const { values: opt } = parseArgs({
  options: {
    kelvor: { type: 'string' },
    keep: { type: 'boolean', default: false },
    only: { type: 'string' },
    results: { type: 'string' },
  },
});
if (!opt.kelvor) {
  console.error('usage: node remote_bench.mjs --kelvor BIN [--keep] [--only PARTS] [--results FILE]');
  process.exit(2);
}

const mib = (kib) => `${(kib / 1024).toFixed(0)} MiB`;
const load = () => loadavg().map((l) => l.toFixed(2)).join(' ');

const targets = new Targets();

// --- processes seen through /proc ----------------------------------------

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
}

// `pid` and every live process below it.
function tree(pid) {
  const all = readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number);
  const found = [pid];
  for (let frontier = [pid]; frontier.length > 0; ) {
    frontier = all.filter((p) => frontier.includes(parentOf(p)));
    found.push(...frontier);
  }
  return found;
}

// Voluntary and involuntary context switches of every thread of the
// processes (threads that ended are no longer counted by the kernel here).
function contextSwitches(pids) {
  let n = 0;
  for (const pid of pids) {
    let tids = [];
    try {
      tids = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      try {
        const status = readFileSync(`/proc/${pid}/task/${tid}/status`, 'latin1');
        for (const m of status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)/gm)) n += Number(m[1]);
      } catch {
        // the thread ended
      }
    }
  }
  return n;
}

// VmRSS and VmHWM of a process in KiB.
function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'latin1');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)?.[1] ?? NaN);
  return { rss: field('VmRSS'), hwm: field('VmHWM') };
}

// Sets VmHWM back to VmRSS, so that the next peak is that of what follows;
// false when the kernel refuses.
function resetPeak(pid) {
  try {
    writeFileSync(`/proc/${pid}/clear_refs`, '5');
    return true;
  } catch {
    return false;
  }
}

// --- the agent and the floor device --------------------------------------

// `kelvor remote` on the saved session of `home`, quiet on its console.
class Agent {
  constructor(bin, gw, env) {
    this.out = '';
    this.child = spawnTracked(bin, ['remote', '--server', gw.origin, '--no-open', '--quiet'], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.pid = this.child.pid;
    for (const s of [this.child.stdout, this.child.stderr]) {
      s.setEncoding('utf8').on('data', (c) => (this.out = (this.out + c).slice(-8192)));
    }
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.gone = false;
    this.exited.then(() => (this.gone = true));
  }

  // Until the tunnel is subscribed and the device reported online.
  async ready(gw, since) {
    const deadline = performance.now() + WAIT_MS;
    while (!(gw.connected(AGENT_ID) && gw.statusPosts.slice(since).includes('online'))) {
      if (this.gone) throw new Error(`the agent exited before it was ready: ${this.out}`);
      if (performance.now() > deadline) throw new Error(`the agent was not ready within ${WAIT_MS} ms: ${this.out}`);
      await sleep(20);
    }
    await sleep(500); // the policy fetch and the pending-call recovery that follow
  }

  pids() {
    return tree(this.pid);
  }

  async stop() {
    const pids = this.pids();
    this.child.kill('SIGTERM');
    await bounded(this.exited, 20_000, 'the agent to stop').catch(() => {});
    for (const pid of pids) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }
}

async function startAgent(gw, env) {
  const since = gw.statusPosts.length;
  const agent = new Agent(opt.kelvor, gw, env);
  await agent.ready(gw, since);
  return agent;
}

async function startFloor(gw, resultFile) {
  const script = fileURLToPath(new URL('./floor_device.mjs', import.meta.url));
  const child = spawnTracked(process.execPath, [script, gw.wsUrl, FLOOR_ID, resultFile], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stderr.setEncoding('utf8').on('data', (c) => (out += c));
  await bounded(
    new Promise((resolve, reject) => {
      child.stdout.setEncoding('utf8').on('data', (c) => c.includes('ready') && resolve());
      child.on('exit', (code) => reject(new Error(`the floor device exited (${code}): ${out}`)));
    }),
    WAIT_MS,
    'the floor device to subscribe',
  );
  return {
    pid: child.pid,
    async stop() {
      child.stdin.end();
      await bounded(new Promise((r) => child.on('close', r)), 5_000, 'the floor device to stop').catch(() => child.kill('SIGKILL'));
    },
  };
}

// --- the figures -----------------------------------------------------------

// Sequential round trips of one call, kelvor and the floor alternating which
// goes first; context switches per call of each side over the timed runs.
async function roundTrips(gw, agent, floor, args, sizes) {
  const warm = 200; // the gateway's and the floor's own code warm as well
  const runs = 400;
  console.log('\nRound trips at the gateway, one call at a time, kelvor and the floor device interleaved');
  const sides = [
    { name: 'kelvor', device: AGENT_ID, pids: () => agent.pids(), times: [] },
    { name: 'floor', device: FLOOR_ID, pids: () => [floor.pid], times: [] },
  ];
  for (let i = 0; i < warm + runs; i++) {
    if (i === warm) for (const s of sides) s.switches = contextSwitches(s.pids());
    for (const s of i % 2 ? [sides[0], sides[1]] : [sides[1], sides[0]]) {
      const r = await gw.send(gw.prepare(s.device, 'read_file', args));
      if (r.via !== 'ws') throw new Error(`${s.name}: the 5 KB result came over HTTP`);
      if (i >= warm) s.times.push(r.ms);
    }
  }
  for (const s of sides) s.switches = (contextSwitches(s.pids()) - s.switches) / runs;
  const [k, f] = sides.map((s) => median(s.times));
  const ok = k / f <= 1.15;
  table([
    ['call', 'result frame', 'kelvor', 'floor', 'ratio', 'switches/call kelvor', 'floor', 'target'],
    ['read_file 5 KB, inline sealed call', `${sizes.kelvor} B (floor ${sizes.floor} B)`, us(k), us(f), ratio(k / f),
      sides[0].switches.toFixed(1), sides[1].switches.toFixed(1), `within 1.15x: ${verdict(ok)}`],
  ]);
  console.log('  switches/call: voluntary and involuntary context switches of every thread, agent and child server');
  const work = 'remote read_file 5 KB, inline sealed call, round trip at the gateway';
  targets.add('remote-trip', work, `${ratio(k / f)} (${us(k)} vs ${us(f)})`, 'within 1.15x the remote floor', ok);
  const [sk, sf] = sides.map((s) => s.switches.toFixed(1));
  const switches = 'remote read_file 5 KB, context switches per call, agent and child';
  targets.add('remote-switches', switches, `${sk} (floor ${sf})`, 'none set', null);
}

// Calls kept in flight: `depth` lanes, each sending its next call when its
// last one has its result. Returns calls per second.
async function pump(gw, prepared, depth) {
  let next = 0;
  const t0 = performance.now();
  const lane = async () => {
    while (next < prepared.length) await gw.send(prepared[next++]);
  };
  await Promise.all(Array.from({ length: depth }, lane));
  return prepared.length / ((performance.now() - t0) / 1000);
}

async function throughput(gw, args) {
  const rounds = 5;
  console.log(`\nCalls per second at the gateway, read_file 5 KB kept in flight, median of ${rounds} rounds, alternating`);
  const rows = [['in flight', 'calls a round', 'kelvor', 'floor', 'ratio', 'target']];
  for (const depth of [1, 8, 64, 256]) {
    const total = depth === 1 ? 300 : Math.max(2000, depth * 16);
    const rates = { [AGENT_ID]: [], [FLOOR_ID]: [] };
    for (let round = 0; round <= rounds; round++) {
      for (const device of round % 2 ? [AGENT_ID, FLOOR_ID] : [FLOOR_ID, AGENT_ID]) {
        const count = round === 0 ? Math.min(total, 200) : total;
        const prepared = Array.from({ length: count }, () => gw.prepare(device, 'read_file', args));
        const rate = await pump(gw, prepared, depth);
        if (round > 0) rates[device].push(rate);
      }
    }
    const k = median(rates[AGENT_ID]);
    const f = median(rates[FLOOR_ID]);
    // One in flight is the round trip again; the target is for the others.
    const ok = depth > 1 ? k / f >= 0.9 : null;
    const figure = `${ratio(k / f)} (${k.toFixed(0)} vs ${f.toFixed(0)} calls/s)`;
    const target = depth > 1 ? 'at least 0.9x the remote floor' : 'none set';
    targets.add(`rate-${depth}`, `remote calls per second, ${depth} in flight`, figure, target, ok);
    rows.push([depth, total, k.toFixed(0), f.toFixed(0), ratio(k / f), ok === null ? '' : `at least 0.9x: ${verdict(ok)}`]);
  }
  table(rows);
}

// Claimed calls (doorbells without the call, so that each is claimed over
// HTTP): TCP connections the gateway accepted over HTTP requests it served.
async function connectionsPerRequest(gw, args) {
  console.log('\nGateway HTTP connections per request, claimed calls (each claim one HTTP request), kelvor');
  const rows = [['load', 'requests', 'connections', 'per request', 'target']];
  for (const [label, count, depth] of [['one at a time', 200, 1], ['16 in flight', 400, 16]]) {
    const prepared = Array.from({ length: count }, () => gw.prepare(AGENT_ID, 'read_file', args, { inline: false }));
    const before = gw.counts();
    await pump(gw, prepared, depth);
    await sleep(200); // the last requests' own bookkeeping
    const after = gw.counts();
    const requests = after.requests - before.requests;
    const conns = after.connections - before.connections;
    const per = conns / Math.max(requests, 1);
    const ok = per <= 0.1;
    rows.push([label, requests, conns, per.toFixed(2), `at most 0.1: ${verdict(ok)}`]);
    const work = `gateway HTTP connections per request, claimed calls ${label}`;
    targets.add(`connections-${depth}`, work, `${per.toFixed(2)} (${conns} for ${requests})`, 'at most 0.1', ok);
  }
  table(rows);
}

// Checks an image result: one image block holding the file in base64.
function checkImage(result, bytes, what) {
  const data = result?.content?.[0]?.data;
  if (result?.isError || result?.content?.[0]?.type !== 'image' || data !== bytes.toString('base64')) {
    throw new Error(`${what}: the result is not the image: ${JSON.stringify(result).slice(0, 300)}`);
  }
}

// The peak rise of each of four 16 MiB results one after another over the
// resident size before it, in KiB: the largest (later results reuse what
// the allocator kept of earlier ones, so the first on a fresh agent costs
// the most) and each, and whether the peak could be reset before each.
async function riseOfResults(gw, agent, image) {
  const rises = [];
  let resettable = true;
  for (let i = 0; i < 4; i++) {
    const before = memory(agent.pid).rss;
    resettable = resetPeak(agent.pid) && resettable;
    const p = gw.prepare(AGENT_ID, 'read_file', { path: image.path }, { keep: i === 0 });
    const r = await gw.send(p, 120_000);
    // Deflated small enough, it comes over the tunnel (its status unread).
    if (r.via !== 'ws' && r.status !== 'completed') throw new Error(`the 16 MiB result was ${r.status}`);
    if (i === 0) checkImage(gw.open(AGENT_ID, p.id, r), image.bytes, 'the 16 MiB result');
    rises.push(memory(agent.pid).hwm - before);
  }
  return { rise: Math.max(...rises), each: rises, resettable };
}

// 16 MiB results on a fresh agent, four of an image of random bytes (its
// base64 deflates by a quarter at most), then four of one of repeated bytes
// (it deflates to almost nothing): the peak rise of one over the resident
// size before it, and the resident size 10 s after the random ones.
async function bigResults(gw, agent, random, repeated) {
  const size = 16 * MIB;
  console.log('\nAgent memory around 16 MiB results (read_file of a 12 MiB image), one at a time, fresh agent');
  await sleep(1000);
  const idle = memory(agent.pid).rss;
  const rnd = await riseOfResults(gw, agent, random);
  await sleep(KEPT_AFTER_MS);
  const kept = memory(agent.pid).rss;
  const rep = await riseOfResults(gw, agent, repeated);
  const keptOk = kept <= 64 * 1024;
  const rows = [['figure', 'agent', 'target'], ['resident when idle, before', mib(idle), '']];
  for (const [what, key, m] of [['random bytes', 'big-rise', rnd], ['repeated bytes', 'big-rise-repeated', rep]]) {
    const x = (m.rise * 1024) / size;
    const ok = x <= 4;
    rows.push([
      `peak rise during one result, ${what} (largest of 4)${m.resettable ? '' : ' (peak not resettable: since start)'}`,
      `${mib(m.rise)} (${x.toFixed(1)}x the result; each ${m.each.map((k) => (k / 1024).toFixed(0)).join(', ')})`,
      `4x: ${verdict(ok)}`,
    ]);
    const work = `agent peak RSS rise during one 16 MiB result, image of ${what}`;
    targets.add(key, work, `${x.toFixed(1)}x the result (${mib(m.rise)})`, '4x the result', ok);
  }
  rows.push(['resident 10 s after the fourth of random bytes', mib(kept), `64 MiB: ${verdict(keptOk)}`]);
  table(rows);
  targets.add('big-kept', 'agent RSS 10 s after four 16 MiB results', mib(kept), '64 MiB', keptOk);
}

// The outcomes of calls sent at once, in order, and the milliseconds to the
// last result; null for a call whose result had not come when none had come
// for QUIET_MS (an agent may drop a result it cannot keep) or the wait's
// bound was reached.
async function settle(gw, sent, boundMs = 180_000) {
  const outcomes = new Array(sent.length).fill(null);
  let pending = sent.length;
  let last = performance.now();
  const start = last;
  sent.forEach((p, i) =>
    p.then(
      (o) => {
        outcomes[i] = o;
        pending--;
        last = performance.now();
      },
      () => {}, // reported as missing
    ),
  );
  while (pending > 0 && performance.now() - last < QUIET_MS && performance.now() - start < boundMs) await sleep(50);
  gw.forgetAll();
  return { outcomes, ms: last - start };
}

// 240 calls at once on a fresh agent, results of 5 KB to 8 MiB.
async function mixedBurst(gw, agent, args, images) {
  console.log('\nAgent memory, 240 calls at once, a quarter each: read_file 5 KB and images of 1, 4 and 8 MiB of base64');
  await sleep(1000);
  const idle = memory(agent.pid).rss;
  const resettable = resetPeak(agent.pid);
  const kinds = [args, { path: images[1 * MIB].path }, { path: images[4 * MIB].path }, { path: images[8 * MIB].path }];
  const prepared = Array.from({ length: 240 }, (_, i) => gw.prepare(AGENT_ID, 'read_file', kinds[i % 4]));
  const { outcomes, ms } = await settle(gw, prepared.map((p) => gw.send(p, 180_000)));
  const seconds = ms / 1000;
  const peak = memory(agent.pid).hwm;
  const completed = outcomes.filter((o) => o && (o.via === 'ws' || o.status === 'completed')).length;
  const missing = outcomes.filter((o) => !o).length;
  await sleep(KEPT_AFTER_MS);
  const kept = memory(agent.pid).rss;
  const peakOk = peak < 1024 * 1024;
  const keptOk = kept < 64 * 1024;
  table([
    ['figure', 'agent', 'target'],
    ['resident when idle, before', mib(idle), ''],
    [`peak resident during the burst${resettable ? '' : ' (since start)'}`, mib(peak), `under 1 GiB: ${verdict(peakOk)}`],
    ['resident 10 s after', mib(kept), `under 64 MiB: ${verdict(keptOk)}`],
    [
      'results completed, time to the last',
      `${completed} of 240 in ${seconds.toFixed(1)} s${missing ? `; ${missing} never came` : ''}`,
      '',
    ],
  ]);
  const done = `${completed} of 240 results${missing ? `, ${missing} never came` : ''}`;
  const burst = 'agent peak RSS, 240 concurrent mixed calls, results up to 8 MiB';
  targets.add('burst-peak', burst, `${mib(peak)} (${done})`, 'under 1 GiB', peakOk);
  targets.add('burst-kept', 'agent RSS 10 s after the 240 calls', mib(kept), 'under 64 MiB', keptOk);
}

// --- the run --------------------------------------------------------------

async function main() {
  const started = performance.now();
  const f = makeFixtures();
  const gw = new BenchGateway();
  const stops = [];
  const finish = () => {
    killAll();
    if (opt.keep) console.log(`the run's directory is kept: ${f.root}`);
    else rmSync(f.root, { recursive: true, force: true });
  };
  const parts = new Set((opt.only ?? 'trips,rates,connections,big,burst').split(','));
  for (const sig of ['SIGINT', 'SIGTERM']) {
    process.on(sig, () => {
      finish();
      process.exit(130);
    });
  }
  setTimeout(() => {
    console.error(`remote bench: the run took over ${RUN_BOUND_MS / 60_000} minutes; stopped`);
    finish();
    process.exit(1);
  }, RUN_BOUND_MS).unref();

  try {
    await gw.listen();
    const images = makeImages(f.work, [1 * MIB, 4 * MIB, 8 * MIB, 16 * MIB]);
    const repeated = { path: join(f.work, 'image-repeated.png'), bytes: Buffer.alloc(12 * MIB, 'kelvor ') };
    writeFileSync(repeated.path, repeated.bytes);
    const env = serverDirs(f.root, 'agent', [f.work]);
    const deviceDir = join(env.HOME, '.kelvor-device');
    mkdirSync(deviceDir, { recursive: true });
    const session = {
      deviceId: AGENT_ID,
      authContext: { serverOrigin: gw.origin },
      session: { access_token: 'bench-access', refresh_token: 'bench-refresh' },
    };
    writeFileSync(join(deviceDir, 'device.json'), JSON.stringify(session, null, 2), { mode: 0o600 });

    console.log('kelvor remote benchmarks: medians at the gateway, kelvor over the floor device; targets reported, never enforced');
    console.log(`  ${cpus().length} CPUs (${cpus()[0]?.model ?? '?'}), load ${load()}; node ${process.version}`);

    let agent = await startAgent(gw, env);
    stops.push(() => agent.stop());

    // kelvor's answer, opened and checked; the floor's is the same result
    // sealed once under the floor's own key.
    const args = { path: f.small };
    const probe = gw.prepare(AGENT_ID, 'read_file', args);
    const answer = await gw.send(probe);
    const result = gw.open(AGENT_ID, probe.id, answer);
    const firstLine = readFileSync(f.small, 'utf8').split('\n')[0];
    if (result.isError || !result.content?.[0]?.text?.includes(firstLine)) {
      throw new Error(`kelvor's read_file answer: ${JSON.stringify(result).slice(0, 300)}`);
    }
    const floorKey = kit.sha256('bench floor device key');
    gw.addDevice(FLOOR_ID, floorKey);
    const resultFile = join(f.root, 'floor-result.txt');
    writeFileSync(resultFile, kit.seal(floorKey, Buffer.from(JSON.stringify(result)), kit.resultAad('floor', FLOOR_ID, 'completed')));
    const floor = await startFloor(gw, resultFile);
    stops.push(() => floor.stop());
    const floorAnswer = await gw.send(gw.prepare(FLOOR_ID, 'read_file', args));
    const floorPayload = JSON.parse(floorAnswer.frame.toString('utf8')).payload;
    const floorAad = kit.resultAad('floor', FLOOR_ID, 'completed');
    const reopened = kit.open(floorKey, floorPayload.encrypted_result, floorAad).plaintext.toString('utf8');
    if (reopened !== JSON.stringify(result)) throw new Error('the floor device does not answer with the prepared result');

    if (parts.has('trips')) await roundTrips(gw, agent, floor, args, { kelvor: answer.frame.length, floor: floorAnswer.frame.length });
    if (parts.has('rates')) await throughput(gw, args);
    if (parts.has('connections')) await connectionsPerRequest(gw, args);

    // The memory figures each on an agent of their own, started afresh.
    const memoryParts = [
      ['big', () => bigResults(gw, agent, images[16 * MIB], repeated)],
      ['burst', () => mixedBurst(gw, agent, args, images)],
    ];
    for (const [part, run] of memoryParts) {
      if (!parts.has(part)) continue;
      await agent.stop();
      agent = await startAgent(gw, env);
      await run();
    }

    targets.finish(opt.results);
    console.log(`\nremote bench took ${((performance.now() - started) / 1000).toFixed(0)} s; load now ${load()}`);
  } finally {
    for (const stop of stops.reverse()) await stop().catch(() => {});
    await gw.close().catch(() => {});
    finish();
  }
}

main().catch((e) => {
  console.error(`remote bench: ${e.stack ?? e}`);
  process.exitCode = 1;
});
