// A TCP relay between a page in Chromium and the server, for the drivers
// that take the network away: Chromium's emulated offline mode fails new
// connections but may leave an open WebSocket as it is.
import net from 'node:net';

import { sleep, until } from './driver.mjs';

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

// Takes the network away from the page in context: Chromium's emulated
// offline mode first; when the page's open WebSocket (socket, whose closed
// its driver sets) has not closed by itself after grace ms, the relay cuts
// it. Waits at most timeout ms for the page to notice.
export async function goOffline(context, relay, socket, grace, timeout) {
  await context.setOffline(true);
  // Does the emulated offline mode end the open WebSocket by itself?
  const deadline = Date.now() + grace;
  while (Date.now() < deadline && !socket.closed) await sleep(50);
  const offlineClosed = socket.closed;
  relay.offline = true;
  const cutByRelay = offlineClosed ? 0 : relay.cut();
  if (!offlineClosed && cutByRelay !== 1) throw new Error(`${cutByRelay} WebSocket connections to cut, expected 1`);
  await until(() => socket.closed, timeout, 'the page noticing the lost WebSocket');
  return { offlineClosed, cutByRelay };
}

// Gives the network back.
export async function goOnline(context, relay) {
  await context.setOffline(false);
  relay.offline = false;
}
