// WebSocket test peer on the npm ws package: a server on 127.0.0.1:<port> that
// echoes every message with its type, except for two commands:
//   "fragment:<text>"  sends <text> back as a text message of three frames with a
//                       ping "between" after the first;
//   "close-me"         starts the close handshake (1000, "bye").
// Every pong it receives is reported back as the text message "pong:<payload>".
// When a connection has closed it appends "closed <code> <clean>" to <report>.
// With a PEM certificate chain and key it serves wss through node's https server.
// Usage: node ws_echo_peer.js <port> <report> [<cert> <key>]
'use strict';
const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2]);
const report = process.argv[3];
const [cert, key] = [process.argv[4], process.argv[5]];
const maxPayload = 64 * 1024 * 1024;
let server;
if (cert) {
  const front = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) });
  server = new WebSocketServer({ server: front, maxPayload });
  front.listen(port, '127.0.0.1');
} else {
  server = new WebSocketServer({ host: '127.0.0.1', port, maxPayload });
}

server.on('connection', (socket) => {
  socket.on('message', (data, isBinary) => {
    const text = isBinary ? null : data.toString();
    if (text !== null && text.startsWith('fragment:')) {
      const body = text.slice('fragment:'.length);
      const third = Math.ceil(body.length / 3);
      socket.send(body.slice(0, third), { binary: false, fin: false });
      socket.ping('between');
      socket.send(body.slice(third, 2 * third), { binary: false, fin: false });
      socket.send(body.slice(2 * third), { binary: false, fin: true });
    } else if (text === 'close-me') {
      socket.close(1000, 'bye');
    } else {
      socket.send(data, { binary: isBinary });
    }
  });
  socket.on('pong', (payload) => socket.send('pong:' + payload.toString()));
  socket.on('close', (code) => {
    fs.appendFileSync(report, `closed ${code}\n`);
  });
});
