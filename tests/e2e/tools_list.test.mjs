// The tool catalogue as a client sees it: tools/list of the real server
// against the expected listing in fixtures/tools_list.json, which is kept by
// hand from the catalogue (never generated from the server). Besides the
// decoded values, the raw response line is checked for what JSON.parse
// hides: key order per object and the escaping of <, > and & in strings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { isDeepStrictEqual } from 'node:util';
import { RawServer } from './helpers.mjs';

const FIXTURE = JSON.parse(readFileSync(new URL('./fixtures/tools_list.json', import.meta.url), 'utf8'));
const EXPECTED_NAMES = FIXTURE.tools.map((t) => t.name);

// Key order of the records the server writes (fields in declaration order).
const TOOL_KEYS = ['name', 'description', 'inputSchema', 'outputSchema', 'annotations'];
const ANNOTATION_KEYS = ['title', 'readOnlyHint', 'destructiveHint', 'idempotentHint', 'openWorldHint'];

// Starts the server, does the handshake and returns the raw tools/list line.
async function rawToolsList() {
  const server = new RawServer();
  try {
    const init = await server.request({
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'tools-list', version: '0' } },
    });
    assert.equal(init.error, undefined, JSON.stringify(init));
    server.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    server.send({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
    await server.until(() => server.lines.length > 0, 'the tools/list response');
    const line = server.lines.shift();
    assert.equal(server.stderr(), '');
    return line;
  } finally {
    await server.dispose();
  }
}

// A JSON reader over the raw text that keeps what a parsed value loses: for
// every object its path, its keys in written order and its source span; for
// every string its raw token. Paths look like $.result.tools[3].inputSchema.
function scanJson(text) {
  const objects = [];
  const strings = [];
  let i = 0;
  const fail = (what) => {
    throw new Error(`raw JSON: ${what} at offset ${i}: ${JSON.stringify(text.slice(Math.max(0, i - 40), i + 40))}`);
  };
  const ws = () => {
    while (i < text.length && ' \t\r\n'.includes(text[i])) i++;
  };
  const str = (path) => {
    const start = i;
    if (text[i] !== '"') fail('expected a string');
    i++;
    while (i < text.length && text[i] !== '"') i += text[i] === '\\' ? 2 : 1;
    if (i >= text.length) fail('unterminated string');
    i++;
    const raw = text.slice(start, i);
    strings.push({ path, raw });
    return JSON.parse(raw);
  };
  const value = (path) => {
    ws();
    const c = text[i];
    if (c === '{') {
      const start = i;
      const keys = [];
      const out = {};
      i++;
      ws();
      if (text[i] === '}') i++;
      else {
        for (;;) {
          ws();
          const key = str(`${path}{key}`);
          keys.push(key);
          ws();
          if (text[i] !== ':') fail('expected a colon');
          i++;
          out[key] = value(`${path}.${key}`);
          ws();
          if (text[i] === ',') i++;
          else if (text[i] === '}') {
            i++;
            break;
          } else fail('expected , or }');
        }
      }
      objects.push({ path, keys, span: text.slice(start, i) });
      return out;
    }
    if (c === '[') {
      const out = [];
      i++;
      ws();
      if (text[i] === ']') {
        i++;
        return out;
      }
      for (;;) {
        out.push(value(`${path}[${out.length}]`));
        ws();
        if (text[i] === ',') i++;
        else if (text[i] === ']') {
          i++;
          return out;
        } else fail('expected , or ]');
      }
    }
    if (c === '"') return str(path);
    const m = /^(?:true|false|null|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)/.exec(text.slice(i));
    if (!m) fail('unexpected character');
    i += m[0].length;
    return JSON.parse(m[0]);
  };
  const root = value('$');
  ws();
  if (i !== text.length) fail('trailing text');
  return { root, objects, strings };
}

// The writer's string form: standard JSON with <, > and & as \u escapes.
function writerEncode(value) {
  return JSON.stringify(value)
    .replaceAll('<', '\\u003c')
    .replaceAll('>', '\\u003e')
    .replaceAll('&', '\\u0026')
    .replaceAll('\u2028', '\\u2028')
    .replaceAll('\u2029', '\\u2029');
}

const byteOrder = (a, b) => Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));

// The first place where two JSON values differ, as "path: expected X, got Y".
function firstDifference(want, got, path) {
  if (isDeepStrictEqual(want, got)) return null;
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  if (Array.isArray(want) && Array.isArray(got)) {
    for (let k = 0; k < Math.max(want.length, got.length); k++) {
      const d = firstDifference(want[k], got[k], `${path}[${k}]`);
      if (d) return d;
    }
  } else if (isObj(want) && isObj(got)) {
    for (const k of Object.keys(want)) {
      if (!(k in got)) return `${path}.${k}: missing (expected ${JSON.stringify(want[k])})`;
      const d = firstDifference(want[k], got[k], `${path}.${k}`);
      if (d) return d;
    }
    for (const k of Object.keys(got)) {
      if (!(k in want)) return `${path}.${k}: unexpected key (value ${JSON.stringify(got[k])})`;
    }
  }
  return `${path}: expected ${JSON.stringify(want)}, got ${JSON.stringify(got)}`;
}

// Offset and context of the first differing character of two texts.
function firstTextDifference(want, got) {
  let k = 0;
  while (k < want.length && k < got.length && want[k] === got[k]) k++;
  if (k === want.length && k === got.length) return null;
  const around = (s) => JSON.stringify(s.slice(Math.max(0, k - 30), k + 30));
  return `offset ${k}: expected ${around(want)}, got ${around(got)}`;
}

// One server run serves every check below.
let listing;
async function listingOnce() {
  if (!listing) {
    const line = await rawToolsList();
    listing = { line, ...scanJson(line) };
  }
  return listing;
}

test('tools/list answers with exactly the 32 tools in catalogue order', { timeout: 30_000 }, async () => {
  const { root } = await listingOnce();
  assert.equal(root.jsonrpc, '2.0');
  assert.equal(root.id, 2);
  assert.equal(root.error, undefined, JSON.stringify(root.error));
  assert.deepEqual(Object.keys(root.result), ['tools'], 'the result holds the tool list alone (no cursor)');
  const names = root.result.tools.map((t) => t.name);
  const missing = EXPECTED_NAMES.filter((n) => !names.includes(n));
  const extra = names.filter((n) => !EXPECTED_NAMES.includes(n));
  assert.deepEqual(
    { missing, extra },
    { missing: [], extra: [] },
    `listed ${names.length} tools; missing ${missing.join(', ') || 'none'}; unexpected ${extra.join(', ') || 'none'}`,
  );
  assert.deepEqual(names, EXPECTED_NAMES, 'tools listed out of catalogue order');
  assert.equal(new Set(names).size, 32);
});

// The tool table of README.md, which says it is in the served order: its
// names in table order, each row's number checked against its place.
function readmeToolTable() {
  const readme = readFileSync(new URL('../../README.md', import.meta.url), 'utf8');
  const claim = readme.indexOf('`tools/list` offers 32 tools, in this order:');
  assert.notEqual(claim, -1, 'README.md no longer says what tools/list offers');
  const rows = [];
  for (const line of readme.slice(claim).split('\n').slice(1)) {
    if (rows.length > 0 && !line.startsWith('|')) break;
    const m = /^\| (\d+) \| `([a-z_]+)` \|/.exec(line);
    if (m) rows.push({ n: Number(m[1]), name: m[2] });
  }
  rows.forEach((r, i) => assert.equal(r.n, i + 1, `README row ${r.name} is numbered ${r.n}`));
  return rows.map((r) => r.name);
}

test("README.md's tool table is the served order", { timeout: 30_000 }, async () => {
  const { root } = await listingOnce();
  assert.deepEqual(readmeToolTable(), root.result.tools.map((t) => t.name));
});

test('every listed tool equals its catalogue entry', { timeout: 30_000 }, async () => {
  const { root } = await listingOnce();
  const byName = new Map(FIXTURE.tools.map((t) => [t.name, t]));
  const problems = [];
  for (const got of root.result.tools) {
    const want = byName.get(got.name);
    if (!want) continue; // reported by the listing test
    const d = firstDifference(want, got, got.name);
    if (d) problems.push(d);
  }
  assert.deepEqual(problems, [], `tools differing from the catalogue:\n${problems.join('\n')}`);
  // With every tool present the whole result must equal the fixture.
  if (root.result.tools.length === FIXTURE.tools.length) {
    assert.deepEqual(root.result, FIXTURE, firstDifference(FIXTURE, root.result, 'result') ?? '');
  }
});

test('the raw listing writes keys in the writer order', { timeout: 30_000 }, async () => {
  const { root, objects } = await listingOnce();
  const problems = [];
  const seen = { tool: 0, annotations: 0, schema: 0 };
  for (const { path, keys } of objects) {
    if (path === '$') {
      if (!isDeepStrictEqual(keys, ['jsonrpc', 'id', 'result'])) problems.push(`${path}: keys ${keys}`);
    } else if (/^\$\.result\.tools\[\d+\]$/.test(path)) {
      seen.tool++;
      // Record fields in declaration order; absent ones are simply skipped.
      const order = keys.map((k) => TOOL_KEYS.indexOf(k));
      if (order.includes(-1) || order.some((v, k) => k > 0 && v <= order[k - 1])) {
        problems.push(`${path}: keys ${keys.join(',')} not in the order ${TOOL_KEYS.join(',')}`);
      }
    } else if (/^\$\.result\.tools\[\d+\]\.annotations$/.test(path)) {
      seen.annotations++;
      if (!isDeepStrictEqual(keys, ANNOTATION_KEYS)) problems.push(`${path}: keys ${keys.join(',')}`);
    } else if (/^\$\.result\.tools\[\d+\]\.inputSchema/.test(path)) {
      seen.schema++;
      // Schemas are maps: keys in ascending byte order, at every depth.
      const sorted = [...keys].sort(byteOrder);
      if (!isDeepStrictEqual(keys, sorted)) {
        problems.push(`${path}: keys ${keys.join(',')}, expected ${sorted.join(',')}`);
      }
    }
  }
  assert.deepEqual(problems, [], problems.join('\n'));
  assert.ok(seen.tool === root.result.tools.length && seen.annotations === seen.tool, JSON.stringify(seen));
  // Nested schemas were scanned too (properties, items, additionalProperties).
  assert.ok(seen.schema > 3 * seen.tool, JSON.stringify(seen));
});

test('the raw listing escapes <, > and & inside strings', { timeout: 30_000 }, async () => {
  const { line, strings } = await listingOnce();
  for (const ch of ['<', '>', '&']) {
    const at = line.indexOf(ch);
    assert.equal(at, -1, `raw ${ch} in the line: ${JSON.stringify(line.slice(Math.max(0, at - 40), at + 40))}`);
  }
  // The descriptions do hold such characters (">500 lines", "CRLF & chmod"), so
  // the escapes must be there.
  assert.ok(line.includes('\\u003e'), 'no \\u003e in the line');
  assert.ok(line.includes('\\u0026'), 'no \\u0026 in the line');
  const bad = [];
  for (const { path, raw } of strings) {
    const want = writerEncode(JSON.parse(raw));
    if (raw !== want) bad.push(`${path}: wrote ${raw}, expected ${want}`);
  }
  assert.deepEqual(bad, [], bad.join('\n'));
});

test('each tool is written byte for byte as its catalogue entry', { timeout: 30_000 }, async () => {
  // The fixture is kept in the writer's key order, so its compact form with
  // the writer's escapes is the exact text of each tool object.
  const { objects } = await listingOnce();
  const byName = new Map(FIXTURE.tools.map((t) => [t.name, t]));
  const problems = [];
  for (const { path, span } of objects) {
    if (!/^\$\.result\.tools\[\d+\]$/.test(path)) continue;
    const name = JSON.parse(span).name;
    if (!byName.has(name)) continue;
    const d = firstTextDifference(writerEncode(byName.get(name)), span);
    if (d) problems.push(`${name}: ${d}`);
  }
  assert.deepEqual(problems, [], problems.join('\n'));
});
