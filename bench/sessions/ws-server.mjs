// The reference peer of the idle-session benchmark: a WebSocketServer of the
// ws package on 127.0.0.1:PORT that answers every new connection with one
// small binary message, as the server answers a new session with its
// session-start message, and then leaves the connection idle.
//   node ws-server.mjs PORT [MESSAGE_BYTES]   (default 60)
import { WebSocketServer } from 'ws';

const port = Number(process.argv[2]);
const size = Number(process.argv[3] ?? 60);
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  console.error('usage: node ws-server.mjs PORT [MESSAGE_BYTES]');
  process.exit(2);
}
const hello = Buffer.alloc(size, 0x2a);

// Any sub-protocol is accepted: the first one the client offers is chosen.
const wss = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false });
wss.on('connection', (ws) => {
  ws.on('error', () => {});
  ws.send(hello, { binary: true });
});
wss.on('listening', () => console.log(`listening on 127.0.0.1:${port}`));
wss.on('error', (e) => {
  console.error(e.message);
  process.exit(1);
});
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));
