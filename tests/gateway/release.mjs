// Release downloads of the fake gateway for self-update tests: the manifest
// /dl/index.json, the checksum list /dl/SHA256SUMS and the artifact itself,
// plain or gzip-compressed, all set by the "release" command.
import { readFileSync } from 'node:fs';
import zlib from 'node:zlib';
import { sha256Hex } from './kit.mjs';

export function installRelease(gw) {
  let release = null;
  gw.resetters.push(() => {
    release = null;
  });

  const absolute = (ctx, url) => (url && url.startsWith('/') ? `${ctx.origin}${url}` : url);

  gw.handlers.set('dl-index', (ctx) => {
    if (!release || !release.index) return { status: 404, body: { error: 'no release' } };
    const r = release;
    const entry = {
      name: r.name,
      url: absolute(ctx, r.url ?? `/dl/${r.name}`),
      ...(r.gzipBytes ? { gzip_url: absolute(ctx, r.gzip_url ?? `/dl/${r.name}.gz`) } : {}),
      sha256: r.sha256,
      size_bytes: r.size_bytes ?? r.bytes.length,
      ...(r.gzipBytes ? { gzip_size_bytes: r.gzipBytes.length } : {}),
    };
    const manifest = {
      version: r.version,
      full_version: r.full_version,
      commit: r.commit,
      build_time: r.build_time,
      ...(r.checksums_in_index ? { checksums: absolute(ctx, r.checksums_url ?? '/dl/SHA256SUMS') } : {}),
      binaries: [...(r.list_artifact ? [entry] : []), ...r.extra_binaries],
    };
    return { status: 200, body: manifest };
  });

  gw.handlers.set('dl-checksums', () => {
    if (!release || !release.checksums) return { status: 404, body: 'no checksums' };
    const r = release;
    const lines = r.checksums_text ?? [`${r.checksums_sha256 ?? r.sha256}  ${r.checksums_star ? '*' : ''}${r.name}`, ...r.checksums_lines].join('\n') + '\n';
    return { status: 200, body: lines };
  });

  gw.handlers.set('dl-artifact', (ctx) => {
    const name = ctx.params.name;
    if (!release) return { status: 404, body: { error: 'no release' } };
    if (name === release.name) return { status: 200, body: release.bytes };
    if (release.gzipBytes && name === `${release.name}.gz`) {
      return {
        status: 200,
        body: release.gzipBytes,
        headers: { 'Content-Type': 'application/gzip', ...(release.gzip_content_encoding ? { 'Content-Encoding': 'gzip' } : {}) },
      };
    }
    return { status: 404, body: { error: `no artifact ${name}` } };
  });

  gw.commands.set('release', (cmd) => {
    if (cmd.clear) {
      release = null;
      return {};
    }
    const bytes = artifactBytes(cmd);
    const r = {
      name: cmd.artifact_name ?? 'kelvor-linux-amd64',
      version: cmd.version ?? '9.9.9',
      full_version: cmd.full_version ?? '',
      commit: cmd.commit ?? '',
      build_time: cmd.build_time ?? '',
      bytes,
      gzipBytes: cmd.gzip ? zlib.gzipSync(bytes) : null,
      gzip_content_encoding: Boolean(cmd.gzip_content_encoding),
      url: cmd.url,
      gzip_url: cmd.gzip_url,
      sha256: cmd.sha256 ?? sha256Hex(bytes),
      size_bytes: cmd.size_bytes,
      index: cmd.index ?? true,
      list_artifact: cmd.list_artifact ?? true,
      extra_binaries: cmd.extra_binaries ?? [],
      checksums: cmd.checksums ?? true,
      checksums_in_index: Boolean(cmd.checksums_in_index),
      checksums_url: cmd.checksums_url,
      checksums_star: Boolean(cmd.checksums_star),
      checksums_sha256: cmd.checksums_sha256,
      checksums_lines: cmd.checksums_lines ?? [],
      checksums_text: cmd.checksums_text,
    };
    release = r;
    return { artifact_name: r.name, sha256: sha256Hex(bytes), size_bytes: bytes.length, ...(r.gzipBytes ? { gzip_size_bytes: r.gzipBytes.length } : {}) };
  });
}

function artifactBytes(cmd) {
  if (cmd.artifact_b64 !== undefined) return Buffer.from(cmd.artifact_b64, 'base64');
  if (cmd.artifact_path !== undefined) return readFileSync(cmd.artifact_path);
  if (cmd.artifact_repeat) {
    const { text = 'x', count = 0 } = cmd.artifact_repeat;
    return Buffer.alloc(count, text || 'x', 'utf8');
  }
  if (typeof cmd.artifact === 'string') return Buffer.from(cmd.artifact, 'utf8');
  throw new Error('release needs artifact, artifact_b64, artifact_path or artifact_repeat');
}
