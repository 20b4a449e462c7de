// Release downloads: manifest, checksum list and artifact, plain and gzip.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import zlib from 'node:zlib';
import { request, withGateway } from './test_device.mjs';

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

test('nothing is published until a release is set', () =>
  withGateway(async (gw) => {
    for (const path of ['/dl/index.json', '/dl/SHA256SUMS', '/dl/kelvor-linux-amd64']) {
      assert.equal((await request(gw.origin, { path })).status, 404, path);
    }
  }));

test('manifest, checksums and artifact, plain and gzip-compressed', () =>
  withGateway(async (gw) => {
    const ack = await gw.send({ cmd: 'release', version: '2.0.0', commit: 'abc1234', artifact_repeat: { text: 'ELF', count: 4096 }, gzip: true });
    const body = Buffer.alloc(4096, 'ELF');
    assert.equal(ack.sha256, sha(body));
    const index = await request(gw.origin, { path: '/dl/index.json' });
    assert.deepEqual(index.json, {
      version: '2.0.0',
      full_version: '',
      commit: 'abc1234',
      build_time: '',
      binaries: [
        {
          name: 'kelvor-linux-amd64',
          url: `${gw.origin}/dl/kelvor-linux-amd64`,
          gzip_url: `${gw.origin}/dl/kelvor-linux-amd64.gz`,
          sha256: sha(body),
          size_bytes: 4096,
          gzip_size_bytes: ack.gzip_size_bytes,
        },
      ],
    });
    const plain = await request(gw.origin, { path: '/dl/kelvor-linux-amd64' });
    assert.deepEqual(plain.raw, body);
    const gz = await request(gw.origin, { path: '/dl/kelvor-linux-amd64.gz', headers: { 'Accept-Encoding': 'gzip' } });
    assert.deepEqual([gz.raw[0], gz.raw[1]], [0x1f, 0x8b]);
    assert.equal(gz.headers['content-encoding'], undefined);
    assert.deepEqual(zlib.gunzipSync(gz.raw), body);
    assert.equal((await gw.waitFor({ event: 'request', endpoint: 'dl-artifact', params: { name: 'kelvor-linux-amd64.gz' } })).headers['accept-encoding'], 'gzip');
    const sums = await request(gw.origin, { path: '/dl/SHA256SUMS' });
    assert.equal(sums.body, `${sha(body)}  kelvor-linux-amd64\n`);
  }));

test('variants: checksums only, a starred name, a wrong hash, an encoded body, no manifest', () =>
  withGateway(async (gw) => {
    await gw.send({ cmd: 'release', artifact: 'x'.repeat(2000), list_artifact: false, checksums_star: true, checksums_in_index: true, checksums_lines: [`${'0'.repeat(63)}  kelvor-linux-amd64`] });
    const index = (await request(gw.origin, { path: '/dl/index.json' })).json;
    assert.deepEqual(index.binaries, []);
    assert.equal(index.checksums, `${gw.origin}/dl/SHA256SUMS`);
    const sums = (await request(gw.origin, { path: '/dl/SHA256SUMS' })).body.split('\n');
    assert.equal(sums[0], `${sha(Buffer.from('x'.repeat(2000)))}  *kelvor-linux-amd64`);
    assert.equal(sums[1].split(' ')[0].length, 63);

    await gw.send({ cmd: 'release', artifact: 'y'.repeat(2000), sha256: 'F'.repeat(64), gzip: true, gzip_content_encoding: true, index: false });
    assert.equal((await request(gw.origin, { path: '/dl/index.json' })).status, 404);
    const gz = await request(gw.origin, { path: '/dl/kelvor-linux-amd64.gz' });
    assert.equal(gz.headers['content-encoding'], 'gzip');
    assert.equal((await request(gw.origin, { path: '/dl/SHA256SUMS' })).body, `${'F'.repeat(64)}  kelvor-linux-amd64\n`);
    await gw.send({ cmd: 'release', clear: true });
    assert.equal((await request(gw.origin, { path: '/dl/SHA256SUMS' })).status, 404);
  }));
