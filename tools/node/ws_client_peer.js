// WebSocket test client on the npm ws package: connects to <url> offering the
// sub-protocol "chat" with handshake version <version> (13 unless given), sends a
// text message, a 100000-byte binary message and an empty binary message, checks
// that each comes back unchanged and in order, then closes with 1000.
// Prints one line per event: "protocol <name>", "echo <index> ok" or
// "echo <index> bad", "closed <code>"; "status <code> version <field>" when the
// server refuses the upgrade; "error <message>" on any other failure. For a wss
// URL, <ca> names the PEM file of the only CA it trusts.
// Usage: node ws_client_peer.js <url> [version] [ca]
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const url = process.argv[2];
const protocolVersion = Number(process.argv[3] || 13);
const ca = process.argv[4] ? fs.readFileSync(process.argv[4]) : undefined;
const big = Buffer.alloc(100000);
for (let i = 0; i < big.length; i++) big[i] = (i * 7 + 3) & 0xff;
const messages = [
  { data: 'hello from ws', binary: false },
  { data: big, binary: true },
  { data: Buffer.alloc(0), binary: true },
];

const timer = setTimeout(() => { console.log('error timeout'); process.exit(1); }, 10000);
const socket = new WebSocket(url, ['chat'], { protocolVersion, ca });
let next = 0;

socket.on('open', () => {
  console.log(`protocol ${socket.protocol}`);
  for (const m of messages) socket.send(m.data, { binary: m.binary });
});
socket.on('message', (data, isBinary) => {
  const m = messages[next];
  const same = m && isBinary === m.binary && Buffer.compare(Buffer.from(data), Buffer.from(m.data)) === 0;
  console.log(`echo ${next} ${same ? 'ok' : 'bad'}`);
  next += 1;
  if (next === messages.length) socket.close(1000, 'done');
});
socket.on('unexpected-response', (request, response) => {
  console.log(`status ${response.statusCode} version ${response.headers['sec-websocket-version']}`);
  clearTimeout(timer);
  request.destroy();
});
socket.on('close', (code) => {
  console.log(`closed ${code}`);
  clearTimeout(timer);
});
socket.on('error', (error) => {
  console.log(`error ${error.message}`);
  clearTimeout(timer);
});
