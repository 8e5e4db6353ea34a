// What the drivers share that play the server for the web client in
// headless Chromium: their options (and the skip when Chromium or
// playwright-core is missing), the session start that greets the page, the
// START command, the routed server that queues the page's commands, and the
// page and its scripts served from htdocs.
// Nothing here imports playwright-core, so that a driver can still skip
// without it.

import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Writer } from '../../share/korvan2/htdocs/vx-korvan-codec.js';
import { driverOptions } from './driver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const HTDOCS = resolve(here, '../../share/korvan2/htdocs');
const MIME = { html: 'text/html', js: 'text/javascript', css: 'text/css', ico: 'image/x-icon' };

export const ORIGIN = 'http://vx.test';

// The driver's options and Chromium's helpers; exits with 77 when Chromium
// or playwright-core is missing.
//   --screenshots DIR  --chromium PATH  --timeout MS
export async function driverSetup() {
  const opt = driverOptions({ screenshots: { type: 'string', default: '' } });
  if (!existsSync(opt.chromium)) {
    console.error(`SKIP: ${opt.chromium} is missing`);
    process.exit(77);
  }
  try {
    const { launchChromium, step } = await import('./chromium.mjs');
    return { opt, timeout: Number(opt.timeout), launchChromium, step };
  } catch (e) {
    console.error(`SKIP: playwright-core is missing (${e.message})`);
    process.exit(77);
  }
}

// ---- the wire

const TAG = 'Ab3dEf9Z';
const SID = 'S1d2E3f4';

// SESSION NEW (code 1) or SESSION RESUMED (2) of application app with its
// title, with known credentials.
export function sessionStart(code, app, title) {
  const m = new Writer(256).putVarint(code).putString(TAG).putString(SID).putString(app).putString(title)
    .putString('en').putString('1').putString('').putString('').putString('')
    .putVarint(0x1c).putVarint(0).putVarint(30).putVarint(1).putVarint(0).putVarint(0);
  return m.putString('').putVarint(0).finish();
}

// The rest of a START command (its code read): the class names it announces.
export function readStart(r) {
  const text = () => new TextDecoder().decode(r.getBytes());
  text(); text(); r.getVarint();
  if (r.getVarint() !== 0) throw new Error('plug-in classes in START');
  const classes = [];
  for (let n = text(); n; n = text()) classes.push(n);
  for (let n = text(); n; n = text()) text();
  return { cmd: 'START', classes };
}

export function expect(cond, what) {
  if (!cond) throw new Error(what);
}

// ---- the routed server

// The commands of every connection, in order, as decode reads them; what the
// server sent and the page logged goes to log.
export function routedServer(timeout) {
  const received = [];
  const log = [];
  const connections = [];
  let waiters = [];

  function onCommand(c) {
    received.push(c);
    log.push(`browser: ${JSON.stringify(c)}`);
    waiters = waiters.filter((wt) => !(wt.match(c) && (wt.resolve(c), true)));
  }

  // The next command that matches (also one that came already and was not
  // taken yet).
  function next(match, what) {
    const seen = received.find((c) => !c.taken && match(c));
    if (seen) {
      seen.taken = true;
      return Promise.resolve(seen);
    }
    return new Promise((resolveIt, reject) => {
      const timer = setTimeout(() => reject(new Error(`${what}: nothing within ${timeout} ms`)), timeout);
      waiters.push({
        match: (c) => !c.taken && match(c),
        resolve: (c) => { clearTimeout(timer); c.taken = true; resolveIt(c); },
      });
    });
  }

  function send(ws, bytes) {
    log.push(`server: ${bytes.length} bytes, record ${bytes[0]}`);
    ws.send(Buffer.from(bytes));
  }

  // Answers the WebSocket of app: every message is read with decode (one
  // that cannot be read is a BAD command), and greet(ws, n) greets the n-th
  // connection. traceConnections logs their opening and closing.
  function routeSocket(context, app, decode, greet, { traceConnections = false } = {}) {
    return context.routeWebSocket(`ws://vx.test/${app}`, (ws) => {
      const n = connections.length;
      connections.push(ws);
      if (traceConnections) log.push(`WebSocket ${n} opened`);
      ws.onMessage((data) => {
        try {
          for (const c of decode(typeof data === 'string' ? Buffer.from(data) : data)) onCommand({ ...c, conn: n });
        } catch (e) {
          log.push(`undecodable message: ${e.message}`);
          onCommand({ cmd: 'BAD', error: e.message, conn: n });
        }
      });
      if (traceConnections) ws.onClose(() => log.push(`WebSocket ${n} closed`));
      greet(ws, n);
    });
  }

  return { received, log, connections, onCommand, next, send, routeSocket };
}

// Serves the application's page (its title and name put in) and the files
// of htdocs by name; anything else is recorded in leaks and answered 404.
export function serveHtdocs(route, url, app, title, leaks) {
  if (url.pathname === `/${app}`) {
    const html = readFileSync(join(HTDOCS, 'vx-korvan-app.html'), 'utf8')
      .replace('$((TITLE))', title).replace('$((APP))', app);
    return route.fulfill({ status: 200, contentType: 'text/html', body: html });
  }
  const name = url.pathname.slice(1);
  const file = join(HTDOCS, name === 'favicon.ico' ? 'vx-korvan-favicon.ico' : name);
  if (/^[\w.-]+$/.test(name) && existsSync(file)) {
    return route.fulfill({ status: 200, contentType: MIME[name.split('.').pop()] ?? 'application/octet-stream', body: readFileSync(file) });
  }
  leaks.push(url.href);
  return route.fulfill({ status: 404, body: '' });
}
