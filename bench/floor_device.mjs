// The remote floor: a device on the same kind of WebSocket as kelvor's agent
// that does no work. It answers every doorbell with a prepared call_result
// frame: a sealed result made once before the run (the same size as
// kelvor's answer to the same call), with the doorbell's call id and a frame
// reference of its own copied in. It neither opens the arguments nor seals
// anything per call, so a figure measured against it is the cost of the
// socket, the framing and the gateway, and what kelvor takes beyond it is
// kelvor's own work. Acknowledgements are read and dropped.
//
// Usage: node floor_device.mjs WS_URL DEVICE_ID RESULT_FILE
//   RESULT_FILE holds the sealed result text (an envelope). The device
//   prints "ready" on its standard output once subscribed, and ends when
//   its standard input closes or the socket does.
import { readFileSync } from 'node:fs';
import WebSocket from 'ws';

const [url, deviceId, resultFile] = process.argv.slice(2);
if (!url || !deviceId || !resultFile) {
  console.error('usage: node floor_device.mjs WS_URL DEVICE_ID RESULT_FILE');
  process.exit(2);
}
const sealed = readFileSync(resultFile, 'utf8').trim();
const head = Buffer.from('{"type":"call_result","ref":"res_');
const middle = Buffer.from('","payload":{"call_id":"');
const tail = Buffer.from(`","status":"completed","encrypted_result":${JSON.stringify(sealed)}}}`);
const CALL_ID = Buffer.from('"call_id":"');
const QUOTE = 0x22;
const NEW_CALL = Buffer.from('{"type":"new_call"');
const SUBSCRIBED = Buffer.from('{"type":"subscribed"');
const startsWith = (data, prefix) => data.length >= prefix.length && data.compare(prefix, 0, prefix.length, 0, prefix.length) === 0;

const ws = new WebSocket(`${url}?device_id=${encodeURIComponent(deviceId)}&fast_path=1`, {
  perMessageDeflate: false,
  maxPayload: 64 * 1024 * 1024,
  headers: { Authorization: 'Bearer floor' },
});
let seq = 0;
ws.on('message', (data) => {
  // A doorbell names its call first: {"type":"new_call","payload":{"call_id":"...
  if (!startsWith(data, NEW_CALL)) {
    if (startsWith(data, SUBSCRIBED)) process.stdout.write('ready\n');
    return;
  }
  const at = data.indexOf(CALL_ID, NEW_CALL.length);
  if (at < 0) return;
  const from = at + CALL_ID.length;
  const to = data.indexOf(QUOTE, from);
  ws.send(Buffer.concat([head, Buffer.from(String(++seq)), middle, data.subarray(from, to), tail]));
});
ws.on('close', () => process.exit(0));
ws.on('error', (e) => {
  console.error(`floor device: ${e.message}`);
  process.exit(1);
});
process.stdin.on('end', () => ws.terminate()).resume();
