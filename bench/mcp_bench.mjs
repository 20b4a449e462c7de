// The serving benchmarks: kelvor measured side by side, in one run, against
// a floor server that answers from prepared bytes (captured from kelvor at the
// start), a minimal Node responder and ripgrep. Medians of interleaved runs;
// ratios are kelvor over its reference. Targets are printed beside the
// figures, reported and never enforced: the exit status says only whether
// the run itself worked.
//
// Usage: node mcp_bench.mjs --kelvor BIN --floor BIN [--plain BIN] [--tree DIR] [--results FILE]
//   --results appends the run's targets to FILE for report.mjs's summary.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { parseArgs } from 'node:util';
import { fileURLToPath } from 'node:url';
import { makeFixtures, serverDirs } from './fixtures.mjs';
import { RawPeer, WAIT_MS, connectSdk, connectTap, killAll, runCounting } from './peers.mjs';
import { Targets, median, ms, ratio, sleep, table, verdict } from './report.mjs';

const RUN_BOUND_MS = 15 * 60_000; // the whole run, however slow the machine
const WARM_UP = 5;
const PINGS = 10_000;
const SEARCH_PAGE = 1000;

const { values: opt } = parseArgs({
  options: {
    kelvor: { type: 'string' },
    floor: { type: 'string' },
    plain: { type: 'string' },
    tree: { type: 'string', default: '/usr/include' },
    results: { type: 'string' },
  },
});
if (!opt.kelvor || !opt.floor) {
  console.error('usage: node mcp_bench.mjs --kelvor BIN --floor BIN [--plain BIN] [--tree DIR] [--results FILE]');
  process.exit(2);
}

const toolText = (r) => r.content.map((c) => c.text ?? '').join('');

const targets = new Targets();

// --- the floor's answers --------------------------------------------------

// The floor's answers file from the exchanges of a capture: per request, a
// needle (the request's text before its id, at most 300 characters) and
// kelvor's answer split around the id.
function floorAnswers(exchanges) {
  const byNeedle = new Map();
  for (const { id, request, answer } of exchanges) {
    const tail = request.lastIndexOf(',"jsonrpc":"2.0","id":');
    if (tail < 0) throw new Error(`request not in the SDK's key order: ${request.slice(0, 200)}`);
    const key = `"id":${JSON.stringify(id)}`;
    const at = answer.indexOf(key);
    if (at < 0 || !/[,}]/.test(answer[at + key.length] ?? '')) throw new Error(`no id in answer: ${answer.slice(0, 200)}`);
    const needle = request.slice(0, Math.min(tail, 300));
    byNeedle.set(needle, { needle, request, answer, before: answer.slice(0, at + 5), after: answer.slice(at + key.length) });
  }
  const entries = [...byNeedle.values()];
  return { entries, text: entries.map((e) => `${e.needle}\n${e.before}\n${e.after}\n`).join('') };
}

// Sends each captured request to a floor server and checks that it answers
// with kelvor's bytes.
async function checkFloor(floorCmd, entries) {
  const floor = new RawPeer('floor (check)', floorCmd.command, floorCmd.args, {});
  try {
    for (const e of entries) {
      const { line } = await floor.request(e.request + '\n', 'a prepared answer');
      if (line !== e.answer) throw new Error(`the floor answers ${e.needle.slice(0, 120)} with ${line.slice(0, 200)}`);
    }
  } finally {
    await floor.close();
  }
}

// The calls of the round trips, each made once on a tapped kelvor first.
function roundTripCases(f) {
  const forth = { file_path: f.edit, old_string: f.editFrom, new_string: f.editTo };
  const back = { file_path: f.edit, old_string: f.editTo, new_string: f.editFrom };
  return [
    // Every server of the run has allowed directories set (serverDirs).
    {
      label: 'read_file 5 KB, allowed directories set',
      tool: 'read_file',
      args: () => ({ path: f.small }),
      runs: 400,
      within: 1.2,
      row: 'read-5k',
    },
    { label: 'read_file 1 MB (default window)', tool: 'read_file', args: () => ({ path: f.big }), runs: 80 },
    {
      label: 'read_file 200 lines of 20,000',
      tool: 'read_file',
      args: () => ({ path: f.lines, offset: 10_000, length: 200 }),
      runs: 400,
      within: 2.5,
      row: 'window',
    },
    { label: 'get_file_info', tool: 'get_file_info', args: () => ({ path: f.small }), runs: 400 },
    { label: 'list_directory 1,000 entries', tool: 'list_directory', args: () => ({ path: f.dir, maxEntries: 5000 }), runs: 200 },
    // There and back, so the file is the same every other call; both kinds
    // of call get an answer of their own.
    { label: 'edit_block one line', tool: 'edit_block', args: (i) => (i % 2 ? back : forth), kinds: 2, runs: 200 },
    // The whole call as a client makes it, its encode of 4 MiB included;
    // the floor's answer is that of an overwrite.
    {
      label: 'write_file 4 MiB',
      tool: 'write_file',
      args: () => ({ path: f.written, content: f.writeContent }),
      runs: 20,
      warm: 3,
      within: 2.5,
      row: 'write-4m',
    },
  ];
}

async function call(client, name, args) {
  return client.callTool({ name, arguments: args }, undefined, { timeout: WAIT_MS });
}

async function callOk(who, name, args) {
  const r = await call(who.client, name, args);
  if (r.isError) throw new Error(`${who.name}: ${name} failed: ${toolText(r).slice(0, 300)}`);
  return r;
}

// Runs every call once on a kelvor behind a tap (the write twice) and
// returns the floor's answers and the size of each call's answer.
async function capture(f, kelvor, cases) {
  const tap = await connectTap('kelvor (capture)', kelvor.command, kelvor.args, kelvor.env('capture'));
  try {
    await tap.client.listTools({}, { timeout: WAIT_MS });
    await tap.client.ping({ timeout: WAIT_MS });
    const sizes = new Map();
    const who = { name: 'kelvor (capture)', client: tap.client };
    for (const c of cases) {
      const before = tap.exchanges.length;
      for (let i = 0; i < (c.kinds ?? 1); i++) await callOk(who, c.tool, c.args(i));
      sizes.set(c.label, Buffer.byteLength(tap.exchanges[before].answer));
    }
    // Once more, so that the write's answer is that of an overwrite.
    await callOk(who, 'write_file', { path: f.written, content: f.writeContent });
    const init = tap.exchanges.find((e) => JSON.parse(e.request).method === 'initialize');
    return { answers: floorAnswers(tap.exchanges), sizes, initialize: init.request };
  } finally {
    await tap.close();
  }
}

// --- round trips through the SDK client ----------------------------------

// The minor page faults a process has taken so far (Linux), or null: memory
// handed back to the kernel and touched again shows here.
function minorFaults(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[7]);
  } catch {
    return null;
  }
}

// Every call of the round trips made on both servers, untimed, until the
// client's own code runs warm: the first few hundred calls through a fresh
// SDK client are slower whoever answers, which would otherwise shrink the
// ratios of whichever rows come first.
async function warmClient(servers, cases, rounds = 150) {
  for (let i = 0; i < rounds; i++) {
    for (const c of cases) {
      if (i >= (c.warm ?? rounds)) continue;
      for (const s of servers) await callOk(s, c.tool, c.args(i));
    }
  }
}

async function roundTrips(floor, kelvor, cases, sizes) {
  console.log('\nRound trips through the official MCP SDK client, against the floor server, interleaved');
  const rows = [['call', 'answer', 'kelvor', 'floor', 'ratio', 'faults/call', 'target']];
  for (const c of cases) {
    const times = new Map([[floor, []], [kelvor, []]]);
    let faults = null;
    for (let i = 0; i < WARM_UP + c.runs; i++) {
      const args = c.args(i);
      if (i === WARM_UP) faults = minorFaults(kelvor.pid);
      for (const s of i % 2 ? [kelvor, floor] : [floor, kelvor]) {
        const t0 = performance.now();
        await callOk(s, c.tool, args);
        if (i >= WARM_UP) times.get(s).push(performance.now() - t0);
      }
    }
    const after = minorFaults(kelvor.pid);
    const perCall = faults === null || after === null ? '-' : ((after - faults) / c.runs).toFixed(1);
    const k = median(times.get(kelvor));
    const fl = median(times.get(floor));
    let target = '';
    if (c.within) {
      const ok = k / fl <= c.within;
      target = `within ${c.within}x: ${verdict(ok)}`;
      targets.add(c.row, c.label, `${ratio(k / fl)} (${ms(k)} vs ${ms(fl)})`, `within ${c.within}x the local floor`, ok);
    }
    rows.push([c.label, `${sizes.get(c.label)} B`, ms(k), ms(fl), ratio(k / fl), perCall, target]);
  }
  table(rows);
}

// The floor against the plainest responder (plain_responder.c: read a line,
// write prepared bytes), with kelvor, all three through the SDK client on
// one call, rotating which goes first. The floor should cost no more.
async function floorAgainstPlain(floor, plain, kelvor, c) {
  const runs = 400;
  console.log(`\nThe floor server against a plain responder (read a line, write prepared bytes), ${c.label}, rotating`);
  const sides = [floor, plain, kelvor];
  const times = new Map(sides.map((s) => [s, []]));
  for (let i = 0; i < WARM_UP + runs; i++) {
    const args = c.args(i);
    for (let j = 0; j < sides.length; j++) {
      const s = sides[(i + j) % sides.length];
      const t0 = performance.now();
      await callOk(s, c.tool, args);
      if (i >= WARM_UP) times.get(s).push(performance.now() - t0);
    }
  }
  const [fl, pl, k] = sides.map((s) => median(times.get(s)));
  table([
    ['server', 'round trip', 'over the plain responder'],
    ['plain responder', ms(pl), ''],
    ['floor server', ms(fl), ratio(fl / pl)],
    ['kelvor', ms(k), ratio(k / pl)],
  ]);
  const figure = `${ratio(fl / pl)} (${ms(fl)} vs ${ms(pl)})`;
  targets.add(null, `the floor server over a plain responder, ${c.label}`, figure, 'about 1.0x', null);
}

// The plain responder's answers: the floor's for the client's initialize and
// for one call.
function plainAnswers(entries, c) {
  const wanted = JSON.stringify({ name: c.tool, arguments: c.args(0) });
  const init = entries.find((e) => e.needle.startsWith('{"method":"initialize"'));
  const call = entries.find((e) => JSON.stringify(JSON.parse(e.request).params) === wanted);
  if (!init || !call) throw new Error(`no captured answer for the plain responder's ${init ? c.label : 'initialize'}`);
  return `"method":"initialize"\n${init.before}\n${init.after}\n${call.needle}\n${call.before}\n${call.after}\n`;
}

// --- raw lines: the 4 MiB write and the pipelined pings ------------------

const requestLine = (method, params, id) => JSON.stringify({ method, params, jsonrpc: '2.0', id }) + '\n';

// The SDK's own initialize request, then its initialized notification.
async function initialize(peer, request) {
  const r = await peer.request(request + '\n', 'initialize');
  if (!r.line.includes('"result"')) throw new Error(`${peer.name}: initialize failed: ${r.line.slice(0, 300)}`);
  peer.send('{"method":"notifications/initialized","jsonrpc":"2.0"}\n');
}

async function bigWrite(f, floor, kelvor) {
  const runs = 9;
  console.log('\nwrite_file of 4 MiB as one pre-encoded line (the client\'s encode not charged), interleaved');
  // Encoded once; only the id's few bytes differ between the runs.
  const body = requestLine('tools/call', { name: 'write_file', arguments: { path: f.written, content: f.writeContent } }, 0);
  const head = Buffer.from(body.slice(0, body.lastIndexOf('"id":0}') + 5));
  const times = new Map([[floor, []], [kelvor, []]]);
  for (let i = 0; i <= runs; i++) {
    const id = 100 + i;
    for (const p of i % 2 ? [kelvor, floor] : [floor, kelvor]) {
      const r = await p.request(Buffer.concat([head, Buffer.from(`${id}}\n`)]), 'the 4 MiB write');
      const answer = JSON.parse(r.line);
      if (answer.id !== id || !answer.result || answer.result.isError) {
        throw new Error(`${p.name}: the 4 MiB write failed: ${r.line.slice(0, 300)}`);
      }
      if (i > 0) times.get(p).push(r.ms);
    }
  }
  const k = median(times.get(kelvor));
  const fl = median(times.get(floor));
  const mib = Buffer.byteLength(body) / (1024 * 1024);
  const ok = k <= 100;
  table([
    ['figure', 'kelvor', 'floor', 'kelvor throughput', 'target'],
    [`server time, ${mib.toFixed(2)} MiB line`, ms(k), ms(fl), `${(mib / (k / 1000)).toFixed(0)} MiB/s`, `within 100 ms: ${verdict(ok)}`],
  ]);
  targets.add(null, 'write_file 4 MiB, server time of a pre-encoded line', ms(k), 'within 100 ms', ok);
}

async function pings(floor, responder, kelvor) {
  const runs = 9;
  console.log(`\n${PINGS.toLocaleString('en')} pipelined pings in one write, until the last answer, interleaved`);
  const peers = [floor, responder, kelvor];
  const times = new Map(peers.map((p) => [p, []]));
  let id = 1000;
  for (let i = 0; i <= runs; i++) {
    for (let j = 0; j < peers.length; j++) {
      const p = peers[(i + j) % peers.length];
      let burst = '';
      for (let n = 0; n < PINGS; n++) burst += `{"method":"ping","jsonrpc":"2.0","id":${id++}}\n`;
      const t = await p.burst(Buffer.from(burst), PINGS, `${PINGS} pings`);
      if (i > 0) times.get(p).push(t);
    }
  }
  const [fl, node, k] = peers.map((p) => median(times.get(p)));
  const ok = k / fl <= 1.5;
  table([
    ['server', 'time', 'kelvor ratio', 'target'],
    ['kelvor', ms(k), '', ''],
    ['floor server', ms(fl), ratio(k / fl), `within 1.5x: ${verdict(ok)}`],
    ['minimal Node responder', ms(node), ratio(k / node), ''],
  ]);
  const figure = `${ratio(k / fl)} (${ms(k)} vs ${ms(fl)})`;
  targets.add('pings', `${PINGS.toLocaleString('en')} pipelined pings`, figure, 'within 1.5x the local floor', ok);
}

// --- content search through MCP against rg -------------------------------

const SEARCHES = [
  { pattern: 'EXPORT' },
  { pattern: 'static\\s+inline\\s+\\w+' },
  { pattern: 'deprecated', ignoreCase: true },
  { pattern: 'return' },
];

const header = /^Search session: (srch_[0-9a-f]+) \| Status: (\w+) \| Showing (\d+)-(\d+) of (\d+) match\(es\)\n(Note: .*)?/;

function parsePage(text) {
  const m = header.exec(text);
  if (!m) throw new Error(`not a search page: ${text.slice(0, 200)}`);
  if (m[6]) throw new Error(`search ended early: ${m[6]}`);
  return { id: m[1], done: m[2] === 'completed', end: Number(m[4]), total: Number(m[5]) };
}

// One content search through MCP: start_search, then pages of SEARCH_PAGE
// results until the search has completed and every result has been fetched.
// Returns the result count and the wall milliseconds.
async function mcpSearch(who, tree, s) {
  const t0 = performance.now();
  const first = await callOk(who, 'start_search', {
    path: tree,
    pattern: s.pattern,
    searchType: 'content',
    ignoreCase: !!s.ignoreCase,
    includeHidden: true,
    includeIgnored: true,
    maxResults: 1_000_000_000,
    timeout_ms: WAIT_MS,
  });
  let page = parsePage(toolText(first));
  const id = page.id;
  let offset = page.end;
  while (!(page.done && offset >= page.total)) {
    page = parsePage(toolText(await callOk(who, 'get_more_search_results', { sessionId: id, offset, length: SEARCH_PAGE })));
    if (page.end === offset && !page.done) await sleep(1); // nothing new yet
    offset = page.end;
  }
  return { count: page.total, ms: performance.now() - t0 };
}

const rgArgs = (tree, s) => ['-n', '--hidden', '--no-ignore', '--no-config', ...(s.ignoreCase ? ['-i'] : []), '-e', s.pattern, tree];

// rg, after `prefix` (such as taskset) when given.
async function rgSearch(prefix, tree, s) {
  const argv = [...prefix, 'rg', ...rgArgs(tree, s)];
  const r = await runCounting(argv[0], argv.slice(1));
  if (r.code !== 0 && r.code !== 1) throw new Error(`rg exited with ${r.code} for ${s.pattern}`);
  return { count: r.lines, ms: r.ms };
}

// rg's own start-up, as the same spawn would see it: rg on an empty directory.
async function rgStartup(prefix, empty) {
  const t = [];
  for (let i = 0; i < 21; i++) t.push((await rgSearch(prefix, empty, SEARCHES[0])).ms);
  return median(t);
}

async function searches(title, who, prefix, tree, empty, runs) {
  const startup = await rgStartup(prefix, empty);
  console.log(`\n${title}`);
  console.log(`  rg's start-up (${ms(startup)}, the median of rg on an empty directory) is subtracted from its times`);
  const rows = [['pattern', 'results', 'through MCP', 'rg', 'ratio', 'target']];
  for (const s of SEARCHES) {
    const mcp = [];
    const rg = [];
    let counts;
    for (let i = 0; i <= runs; i++) {
      let m;
      let r;
      if (i % 2) {
        r = await rgSearch(prefix, tree, s);
        m = await mcpSearch(who, tree, s);
      } else {
        m = await mcpSearch(who, tree, s);
        r = await rgSearch(prefix, tree, s);
      }
      counts = { mcp: m.count, rg: r.count };
      if (i > 0) {
        mcp.push(m.ms);
        rg.push(Math.max(r.ms - startup, 0.001));
      }
    }
    const label = (s.ignoreCase ? '(i) ' : '') + s.pattern;
    const k = median(mcp);
    const g = median(rg);
    const work = `content search ${label} through MCP${prefix.length ? ', one CPU' : ''}`;
    if (counts.mcp !== counts.rg) {
      rows.push([label, `${counts.mcp} vs rg ${counts.rg}`, ms(k), ms(g), '-', 'counts differ: not compared']);
      targets.add(null, work, `counts differ (${counts.mcp} vs rg ${counts.rg}): not compared`, 'at or below rg', null);
      continue;
    }
    const ok = k <= g;
    rows.push([label, counts.mcp, ms(k), ms(g), ratio(k / g), `at or below rg: ${verdict(ok)}`]);
    targets.add(null, work, ratio(k / g), 'at or below rg', ok);
  }
  table(rows);
}

// --- the run --------------------------------------------------------------

function describe(cmd, args) {
  try {
    return execFileSync(cmd, args, { encoding: 'utf8', timeout: 10_000 }).split('\n')[0];
  } catch {
    return null;
  }
}

async function main() {
  const started = performance.now();
  const f = makeFixtures();
  const closers = [];
  const finish = () => {
    killAll();
    rmSync(f.root, { recursive: true, force: true });
  };
  for (const sig of ['SIGINT', 'SIGTERM']) {
    process.on(sig, () => {
      finish();
      process.exit(130);
    });
  }
  setTimeout(() => {
    console.error(`bench: the run took over ${RUN_BOUND_MS / 60_000} minutes; stopped`);
    finish();
    process.exit(1);
  }, RUN_BOUND_MS).unref();

  try {
    const tree = existsSync(opt.tree) ? realpathSync(opt.tree) : null;
    const rg = describe('rg', ['--version']);
    const pinned = describe('taskset', ['-c', '0', 'true']) !== null;
    const kelvor = {
      command: opt.kelvor,
      args: [],
      env: (name) => serverDirs(f.root, name, tree ? [f.work, tree] : [f.work]),
    };
    console.log('kelvor serving benchmarks: medians, kelvor over its reference; targets reported, never enforced');
    console.log(`  ${describe(opt.kelvor, ['version'])}; ${cpus().length} CPUs (${cpus()[0]?.model ?? '?'}), ` +
      `load ${loadavg().map((l) => l.toFixed(2)).join(' ')}; node ${process.version}; ${rg ?? 'rg missing'}`);

    const cases = roundTripCases(f);
    const { answers, sizes, initialize: initRequest } = await capture(f, kelvor, cases);
    const answersFile = join(f.root, 'floor-answers.txt');
    writeFileSync(answersFile, answers.text);
    const floorCmd = { command: opt.floor, args: [answersFile] };
    await checkFloor(floorCmd, answers.entries);

    const sdkFloor = await connectSdk('floor', floorCmd.command, floorCmd.args, {});
    closers.push(sdkFloor);
    const sdkKelvor = await connectSdk('kelvor', kelvor.command, kelvor.args, kelvor.env('sdk'));
    closers.push(sdkKelvor);
    for (const s of [sdkFloor, sdkKelvor]) await s.client.listTools({}, { timeout: WAIT_MS });
    let sdkPlain = null;
    if (opt.plain) {
      const plainFile = join(f.root, 'plain-answers.txt');
      writeFileSync(plainFile, plainAnswers(answers.entries, cases[0]));
      sdkPlain = await connectSdk('plain responder', opt.plain, [plainFile], {});
      closers.push(sdkPlain);
    }
    await warmClient([sdkFloor, sdkKelvor], cases);
    await roundTrips(sdkFloor, sdkKelvor, cases, sizes);
    if (sdkPlain) await floorAgainstPlain(sdkFloor, sdkPlain, sdkKelvor, cases[0]);

    const responder = fileURLToPath(new URL('./ping_responder.mjs', import.meta.url));
    const rawFloor = new RawPeer('floor', floorCmd.command, floorCmd.args, {});
    const rawNode = new RawPeer('node responder', process.execPath, [responder], {});
    const rawKelvor = new RawPeer('kelvor', kelvor.command, kelvor.args, kelvor.env('raw'));
    closers.push(rawFloor, rawNode, rawKelvor);
    for (const p of [rawFloor, rawNode, rawKelvor]) await initialize(p, initRequest);
    await bigWrite(f, rawFloor, rawKelvor);
    await pings(rawFloor, rawNode, rawKelvor);

    if (!tree || !rg) {
      console.log(`\ncontent search skipped: ${tree ? 'rg is not installed' : `no tree at ${opt.tree}`}`);
    } else {
      const title = `Content search of ${tree} through MCP (start_search, pages of ${SEARCH_PAGE}) against rg, alternating`;
      await searches(title, sdkKelvor, [], tree, f.empty, 7);
      if (pinned) {
        const one = await connectSdk('kelvor (one CPU)', 'taskset', ['-c', '0', kelvor.command], kelvor.env('pinned'));
        closers.push(one);
        await searches(`The same, kelvor and rg pinned to CPU 0 (taskset -c 0)`, one, ['taskset', '-c', '0'], tree, f.empty, 5);
      } else {
        console.log('\npinned search skipped: taskset is not usable');
      }
    }

    targets.finish(opt.results);
    console.log(`\nbench took ${((performance.now() - started) / 1000).toFixed(0)} s; load now ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  } finally {
    for (const c of closers.reverse()) await c.close().catch(() => {});
    finish();
  }
}

main().catch((e) => {
  console.error(`bench: ${e.stack ?? e}`);
  process.exitCode = 1;
});
