// A TCP relay between a page in Chromium and the server, for the drivers
// that take the network away: Chromium's emulated offline mode fails new
// connections but may leave an open WebSocket as it is.
import net from 'node:net';

// A TCP relay to the server. It can cut the WebSocket connections without a
// closing handshake, and while it is offline it closes every new
// connection at once.
export async function startRelay(target) {
  const { hostname, port } = new URL(target);
  const pairs = new Set();
  const relay = {
    offline: false,
    refused: 0,
    protocols: [],
  };
  const server = net.createServer((client) => {
    if (relay.offline) {
      relay.refused++;
      client.destroy();
      return;
    }
    const upstream = net.connect(Number(port), hostname);
    const pair = { client, upstream, ws: false };
    pairs.add(pair);
    const end = () => {
      client.destroy();
      upstream.destroy();
      pairs.delete(pair);
    };
    client.once('data', (chunk) => {
      const head = chunk.toString('latin1');
      if (/^upgrade:\s*websocket\s*$/im.test(head)) {
        pair.ws = true;
        relay.protocols.push(/^sec-websocket-protocol:[ \t]*(.*?)\r?$/im.exec(head)?.[1] ?? null);
      }
    });
    client.pipe(upstream);
    upstream.pipe(client);
    for (const s of [client, upstream]) {
      s.on('error', end);
      s.on('close', end);
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return Object.assign(relay, {
    url: (u) => { const x = new URL(u); x.host = `127.0.0.1:${server.address().port}`; return x.href; },
    cut() {
      let n = 0;
      for (const p of pairs) {
        if (!p.ws) continue;
        p.client.destroy();
        p.upstream.destroy();
        n++;
      }
      return n;
    },
    close() {
      for (const p of pairs) { p.client.destroy(); p.upstream.destroy(); }
      server.close();
    },
  });
}
