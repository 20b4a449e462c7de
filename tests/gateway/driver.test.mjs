// The test driver itself: bounded waits, matching, and a gateway that never
// outlives its test (stopped by pid, or ending with its standard input).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { matches, startGateway } from './driver.mjs';

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

test('matching by partial pattern, nested objects and predicates', () => {
  const ev = { event: 'request', endpoint: 'token', signature: { verdict: 'ok', device_id: 'd' }, n: 3 };
  assert.ok(matches(ev, { event: 'request', signature: { verdict: 'ok' } }));
  assert.ok(matches(ev, { n: (v) => v > 2 }));
  assert.ok(matches(ev, (e) => e.endpoint === 'token'));
  assert.ok(!matches(ev, { signature: { verdict: 'bad' } }));
  assert.ok(!matches(ev, { missing: 'x' }));
});

test('waits are bounded; stop ends the process; end of input ends it too', async () => {
  const gw = await startGateway();
  const t0 = Date.now();
  await assert.rejects(gw.waitFor({ event: 'never' }, { timeoutMs: 200 }), /timed out after 200 ms waiting for 1 x \{"event":"never"\}/);
  assert.ok(Date.now() - t0 < 2000);
  const status = await gw.stop();
  assert.equal(status.code, 0);
  assert.equal(alive(gw.pid), false);

  const other = await startGateway();
  other.child.stdin.end();
  const st = await Promise.race([other.exited, new Promise((_, reject) => setTimeout(() => reject(new Error('still running')), 5000))]);
  assert.equal(st.code, 0);
  assert.ok(other.find({ event: 'stopped' }).length === 1);
  await assert.rejects(other.waitFor({ event: 'never' }, { timeoutMs: 5000 }), /exited/);
});
