// Echo round trips with the npm ws client, the reference of the WebSocket echo
// benchmark: connects to <url>, sends one binary message of <size> bytes, waits for
// its echo, and repeats <count> times; prints the seconds the round trips took.
// Usage: node ws_echo_bench.js <url> <size> <count>
'use strict';
const WebSocket = require('ws');

const [url, size, count] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
const payload = Buffer.alloc(size, 0x5a);
const socket = new WebSocket(url);
let left = count;
let start;

socket.on('open', () => {
  start = process.hrtime.bigint();
  socket.send(payload, { binary: true });
});
socket.on('message', () => {
  left -= 1;
  if (left > 0) {
    socket.send(payload, { binary: true });
    return;
  }
  console.log(Number(process.hrtime.bigint() - start) / 1e9);
  socket.close(1000);
});
socket.on('error', (error) => { console.log(`error ${error.message}`); process.exit(1); });
