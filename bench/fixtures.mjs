// The files a benchmark run reads, lists, edits and writes, made in a fresh
// temporary directory: source-like text with quotes, tabs and a little
// non-ASCII, so that reading and encoding it does the work real files need.
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, realpathSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const KIB = 1024;
const MIB = 1024 * KIB;

// Line i of a source-like file.
function sourceLine(i) {
  switch (i % 4) {
    case 0:
      return `\tconst value_${i} = compute("item ${i}", ${i % 97}); // step ${i}`;
    case 1:
      return `    if (count > ${i}) { log.warn("count over ${i}: %d", count); }`;
    case 2:
      return `// naïve path: "${i}" → retry after ${i % 13} ms`;
    default:
      return `    return map[key_${i}] ?? fallback;`;
  }
}

// Source-like text of at least `bytes` bytes (whole lines).
export function sourceText(bytes) {
  const lines = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const line = sourceLine(i) + '\n';
    lines.push(line);
    size += Buffer.byteLength(line);
  }
  return lines.join('');
}

// Source-like text of exactly `count` lines.
function sourceLines(count) {
  let text = '';
  for (let i = 0; i < count; i++) text += sourceLine(i) + '\n';
  return text;
}

// Makes the fixtures under a new temporary directory; `root` is to be
// removed by the caller.
export function makeFixtures() {
  const root = mkdtempSync(join(tmpdir(), 'kelvor-bench-'));
  const work = realpathSync(mkdtempSync(join(root, 'work-')));
  const f = {
    root,
    work,
    small: join(work, 'small.txt'),
    big: join(work, 'big.txt'),
    lines: join(work, 'lines.txt'),
    dir: join(work, 'dir1000'),
    edit: join(work, 'edit.txt'),
    written: join(work, 'written.txt'),
    empty: join(root, 'empty'),
    editFrom: '\tconst answer = 41 // the marked line\n',
    editTo: '\tconst answer = 42 // the marked line\n',
    writeContent: sourceText(4 * MIB),
  };
  writeFileSync(f.small, sourceText(5 * KIB));
  writeFileSync(f.big, sourceText(MIB));
  writeFileSync(f.lines, sourceLines(20_000));
  mkdirSync(f.dir);
  for (let i = 0; i < 1000; i++) writeFileSync(join(f.dir, `entry-${String(i).padStart(4, '0')}.txt`), `${i}\n`);
  const half = sourceText(2 * KIB);
  writeFileSync(f.edit, half + f.editFrom + half);
  mkdirSync(f.empty);
  return f;
}

// A fresh HOME and configuration directory for one kelvor process, with the
// allowed directories written to its configuration file.
export function serverDirs(root, name, allowed) {
  const home = mkdtempSync(join(root, `home-${name}-`));
  const config = join(home, 'config');
  mkdirSync(config);
  writeFileSync(join(config, 'config.json'), JSON.stringify({ allowedDirectories: allowed }));
  return { HOME: home, KELVOR_CONFIG_DIR: config, PATH: process.env.PATH ?? '/usr/bin:/bin' };
}

// Images of random bytes in `dir`, whose read_file results are their whole
// content in base64: `result` bytes of text (a multiple of four) for each
// entry of `results`. Returns { [result]: { path, bytes } }.
export function makeImages(dir, results) {
  const images = {};
  for (const result of results) {
    const bytes = randomBytes((result / 4) * 3);
    const path = join(dir, `image-${result}.png`);
    writeFileSync(path, bytes);
    images[result] = { path, bytes };
  }
  return images;
}
