// What every benchmark driver prints with: medians, ratios, verdicts, plain
// text tables, and the targets of a run. Run on its own, it prints the
// summary of a whole `make bench`:
//
//   node report.mjs FILE   (FILE: the targets the drivers appended, one JSON
//                           object a line)
import { appendFileSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

export const ms = (v) => `${v < 1 ? v.toFixed(3) : v < 10 ? v.toFixed(2) : v < 100 ? v.toFixed(1) : v.toFixed(0)} ms`;
export const us = (v) => `${(v * 1000).toFixed(0)} us`; // from milliseconds
export const ratio = (v) => `${v.toFixed(2)}x`;
export const verdict = (ok) => (ok === null ? '-' : ok ? 'reached' : 'not reached');
export const sleep = (n) => new Promise((resolve) => setTimeout(resolve, n));

// Rows of cells in columns as wide as their widest cell.
export function table(rows) {
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => String(r[i]).length)));
  for (const r of rows) console.log('  ' + r.map((c, i) => String(c).padEnd(widths[i])).join('  ').trimEnd());
}

// The rows of the summary, in its order: the work whose targets the bench
// exists for. A driver records a figure under one of these keys; whatever
// it records under no key is listed after them.
const SUMMARY = [
  ['read-5k', 'read_file 5 KB, allowed directories set, sequential round trip'],
  ['window', 'read_file 200-line window of 20,000 lines'],
  ['write-4m', 'write_file 4 MiB'],
  ['pings', '10,000 pipelined pings'],
  ['remote-trip', 'remote read_file 5 KB, inline sealed call, round trip at the gateway'],
  ['remote-switches', 'remote read_file 5 KB, context switches per call'],
  ['rate-1', 'remote calls per second, 1 in flight'],
  ['rate-8', 'remote calls per second, 8 in flight'],
  ['rate-64', 'remote calls per second, 64 in flight'],
  ['rate-256', 'remote calls per second, 256 in flight'],
  ['connections-1', 'gateway HTTP connections per request, one at a time'],
  ['connections-16', 'gateway HTTP connections per request, 16 in flight'],
  ['big-kept', 'agent RSS 10 s after four 16 MiB results'],
  ['big-rise', 'agent peak RSS rise during one 16 MiB result, image of random bytes'],
  ['big-rise-repeated', 'agent peak RSS rise during one 16 MiB result, image of repeated bytes'],
  ['burst-peak', 'agent peak RSS, 240 concurrent mixed calls, results up to 8 MiB'],
  ['burst-kept', 'agent RSS 10 s after the 240 calls'],
  ['base64url', 'base64url encode / decode, 1 and 16 MiB'],
];

// The targets of one driver's run: printed at its end, and appended to the
// run's file for the summary when there is one.
export class Targets {
  constructor() {
    this.entries = [];
  }

  // `row` is a key of the summary or null; `reached` is true, false or null
  // (a figure without a target).
  add(row, work, figure, target, reached) {
    this.entries.push({ row, work, figure, target, reached });
  }

  finish(file) {
    console.log('\nTargets');
    table([['work', 'figure', 'target', 'reached'], ...this.entries.map((e) => [e.work, e.figure, e.target, verdict(e.reached)])]);
    if (file) appendFileSync(file, this.entries.map((e) => JSON.stringify(e) + '\n').join(''));
  }
}

function summary(file) {
  const entries = readFileSync(file, 'utf8')
    .split('\n')
    .filter((l) => l.trim())
    .map((l) => JSON.parse(l));
  const rows = [['work', 'figure', 'target', 'reached']];
  for (const [key, work] of SUMMARY) {
    const found = entries.filter((e) => e.row === key);
    if (found.length === 0) rows.push([work, 'not measured', '', '']);
    for (const e of found) rows.push([e.work, e.figure, e.target, verdict(e.reached)]);
  }
  const others = entries.filter((e) => !SUMMARY.some(([key]) => key === e.row));
  if (others.length) rows.push(['(other targets of the bench)', '', '', '']);
  for (const e of others) rows.push([e.work, e.figure, e.target, verdict(e.reached)]);
  const measured = entries.filter((e) => e.reached !== null);
  console.log('\nSummary of the run: every figure against its target (ratios are kelvor over the floor of the same run)');
  table(rows);
  const missed = measured.filter((e) => !e.reached).length;
  console.log(`  ${measured.length - missed} of ${measured.length} targets reached`);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  if (process.argv.length !== 3) {
    console.error('usage: node report.mjs FILE');
    process.exit(2);
  }
  summary(process.argv[2]);
}
