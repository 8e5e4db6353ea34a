// Starts an application from its page in headless Chromium against the real
// server and start service, and takes the session through a network loss:
//
//   node app_start.mjs --url URL --mode resume|abandon|wrong --login NAME --password PW
//
// The driver reports each step as one JSON line on standard output
// ({"event": ..., ...}). Where the caller has to look at the server's side
// first, the driver waits for a command line on standard input. The events:
//
//   form          the login form shows while the page is connected.
//   started       (resume, abandon) the form was submitted and START went
//                 out; the page left the login form. Waits for "offline".
//   running       the page is still connected, without a login form, now
//                 that the caller has seen the application start.
//   reconnecting  the network is gone and the page counts down while it
//                 tries to resume. resume: waits for "online".
//   resumed       (resume) back online, the page has resumed the session.
//   ended         (abandon) the countdown ran out and the page ended the
//                 session.
//   refused       (wrong) the start failed: the page shows the login form
//                 again with the login filled in and the server's reason
//                 beside it, and no ended state. With --retry-password the
//                 form is sent again with it, and the page starts a fresh
//                 session by itself: "started" follows.
//   done          after "end": the frames, handshakes and views seen;
//                 exit code 0.
//
// The network goes away with Chromium's emulated offline mode. That mode
// fails new connections but leaves an open WebSocket as it is; when the
// WebSocket has not closed by itself after --offline-grace ms, the driver's
// TCP relay between the page and the server cuts it without a closing
// handshake. While offline the relay also closes new connections at once.
//
// On a failure the event is "fail" with the step and what the page showed,
// details go to standard error, and the exit code is 1. Every wait is
// bounded by --timeout.

import { tmpdir } from 'node:os';

import { launchChromium, stdinCommands, step } from './chromium.mjs';
import {
  chromiumSession, driverOptions, emit, failedStep, loadPage, pageReport, reportFailure, screenshots, submitLogin,
  until,
} from './driver.mjs';
import { goOffline, goOnline, startRelay } from './relay.mjs';

import {
  Rec,
  decodeErrorText,
  decodeLoginRequest,
  decodeSessionStart,
  dispatchMessage,
} from '../../share/korvan2/htdocs/vx-korvan-protocol.js';

const opt = driverOptions({
  url: { type: 'string' },
  mode: { type: 'string', default: 'resume' },
  login: { type: 'string', default: '' },
  password: { type: 'string', default: '' },
  'retry-password': { type: 'string' },
  // How long the WebSocket may take to notice the emulated offline mode
  // by itself before the relay cuts it.
  'offline-grace': { type: 'string', default: '2000' },
});
if (!opt.url || !['resume', 'abandon', 'wrong', 'remember'].includes(opt.mode)) {
  console.error('usage: node app_start.mjs --url URL --mode resume|abandon|wrong|remember --login L --password P'
    + ' [--timeout MS] [--offline-grace MS]');
  process.exit(2);
}
const timeout = Number(opt.timeout);
const grace = Number(opt['offline-grace']);

const log = []; // console lines, page errors, WebSocket events, for the failure report
const sockets = []; // per WebSocket: { url, opened, closed, records: [...] }
const handshakes = []; // per handshake request Chromium sent: { protocol, status }
let startSent = false;

// The session-level records of one server message.
function decodeMessage(bytes) {
  const out = [];
  const handlers = {
    [Rec.SESSION_NEW]: (r) => out.push({ record: 'SESSION NEW', ...pick(decodeSessionStart(r)) }),
    [Rec.SESSION_RESUMED]: (r) => out.push({ record: 'SESSION RESUMED', ...pick(decodeSessionStart(r)) }),
    [Rec.ERROR_TEXT]: (r) => out.push({ record: 'ERROR TEXT', text: decodeErrorText(r).text }),
    [Rec.LOGIN_REQUEST]: (r) => out.push({ record: 'LOGIN REQUEST', login: decodeLoginRequest(r).login }),
  };
  try {
    const result = dispatchMessage(bytes, (code) => handlers[code]);
    if (result.unknown !== undefined) out.push({ record: `record ${result.unknown}` });
  } catch (e) {
    out.push({ record: 'undecodable', error: e.message });
  }
  return out;
}

function pick(info) {
  return { sessionId: info.sessionId, tag: info.tag, appId: info.appId, reconnectTimeout: info.reconnectTimeout };
}

// Commands from standard input, one a line.
const command = stdinCommands(3 * timeout);

const stateOf = (page) => page.locator('.vx-korvan-state').getAttribute('data-state');

async function waitState(page, state) {
  const box = page.locator(`.vx-korvan-state[data-state="${state}"]`);
  await box.waitFor({ state: 'attached' });
  return box;
}

const chromium = chromiumSession({ launchChromium, step, opt, timeout }, log);
let page = null;
let relay = null;
let status = 1;
try {
  page = await chromium.open();
  const { context } = chromium;
  // Looked at by hand; one that fails does not fail the driver.
  const shot = screenshots(page, tmpdir(), {}, { lenient: true });
  page.on('websocket', (ws) => {
    const entry = { url: ws.url(), closed: false, records: [] };
    sockets.push(entry);
    const n = sockets.length;
    log.push(`WebSocket ${n} ${ws.url()}`);
    ws.on('framesent', ({ payload }) => {
      const b = typeof payload === 'string' ? null : new Uint8Array(payload);
      log.push(`WebSocket ${n} sent ${b ? b.length : payload.length} bytes, command ${b?.[0]}`);
      if (b && b[0] === 1) startSent = true;
    });
    ws.on('framereceived', ({ payload }) => {
      const records = typeof payload === 'string' ? [{ record: 'text frame' }] : decodeMessage(new Uint8Array(payload));
      entry.records.push(...records);
      log.push(`WebSocket ${n} received ${records.map((r) => r.record).join(', ')}`);
    });
    ws.on('socketerror', (e) => log.push(`WebSocket ${n} error: ${e}`));
    ws.on('close', () => {
      entry.closed = true;
      log.push(`WebSocket ${n} closed`);
    });
  });

  // The handshakes as Chromium sends them, with the sub-protocol offered.
  const cdp = await step('open the DevTools session', async () => {
    const s = await context.newCDPSession(page);
    await s.send('Network.enable');
    return s;
  });
  const byRequest = new Map();
  cdp.on('Network.webSocketWillSendHandshakeRequest', ({ requestId, request }) => {
    const headers = Object.fromEntries(Object.entries(request.headers).map(([k, v]) => [k.toLowerCase(), v]));
    const h = { protocol: headers['sec-websocket-protocol'] ?? null, status: null };
    byRequest.set(requestId, h);
    handshakes.push(h);
  });
  cdp.on('Network.webSocketHandshakeResponseReceived', ({ requestId, response }) => {
    const h = byRequest.get(requestId);
    if (h) h.status = response.status;
  });

  // What the page shows, noted as it changes: the texts of its root, and
  // the views of the state box (state, message, detail, countdown).
  await page.addInitScript(() => {
    window.vxTexts = [];
    window.vxViews = [];
    window.vxAnnounced = []; // what the live regions said, in order
    new MutationObserver(() => {
      const root = document.getElementById('vx-korvan-root');
      if (!root) return;
      for (const live of root.querySelectorAll('.vx-korvan-live')) {
        if (live.textContent && live.dataset.said !== live.textContent) {
          live.dataset.said = live.textContent;
          window.vxAnnounced.push(live.textContent);
        }
      }
      const text = root.innerText;
      if (window.vxTexts.at(-1) !== text) window.vxTexts.push(text);
      const box = root.querySelector('.vx-korvan-state');
      if (!box) return;
      const shown = (c) => { const e = box.querySelector(c); return e && !e.hidden ? e.textContent : ''; };
      const view = {
        state: box.dataset.state,
        shown: !box.hidden,
        message: shown('.vx-korvan-state-message'),
        detail: shown('.vx-korvan-state-detail'),
        countdown: shown('.vx-korvan-state-countdown'),
      };
      if (JSON.stringify(window.vxViews.at(-1)) !== JSON.stringify(view)) window.vxViews.push(view);
    }).observe(document, { childList: true, subtree: true, characterData: true, attributes: true });
  });

  relay = await step('start the relay', () => startRelay(opt.url));
  await loadPage(step, page, relay.url(opt.url), 'load the application page');

  await step('show the login form', async () => {
    await page.locator('form.vx-korvan-login').waitFor({ state: 'visible' });
    const state = await stateOf(page);
    if (state !== 'connected') throw new Error(`state is ${state} while the login form shows`);
  });
  emit('form', { state: 'connected', records: sockets[0]?.records ?? [] });

  await step('submit the login form', async () => {
    if (opt.mode === 'remember') await page.getByLabel('Remember my login').check();
    await submitLogin(page, opt.login, opt.password);
    await until(() => startSent, timeout, 'START');
  });

  if (opt.mode === 'remember') {
    // The login is remembered: once the session has been ended (by the
    // caller, through the status API), starting again needs no form; the
    // ended dialog offers to forget it, after which the form asks again.
    await step('leave the login form', () => page.locator('form.vx-korvan-login').waitFor({ state: 'detached' }));
    emit('started', { sessionId: sessionStarts().at(-1)?.sessionId ?? null });
    const offers = async () => {
      await command('terminated');
      const dialog = page.locator('.vx-korvan-state[data-state="ended"] dialog');
      await dialog.waitFor({ state: 'visible' });
      return {
        message: await dialog.locator('.vx-korvan-state-message').innerText(),
        buttons: await dialog.getByRole('button').allInnerTexts(),
        flag: await page.evaluate(() => Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)])),
      };
    };
    const first = await step('offer to forget the remembered login', offers);
    startSent = false;
    await step('start again without the form', async () => {
      await page.getByRole('button', { name: 'Start again' }).click();
      await until(() => startSent, timeout, 'START');
      await waitState(page, 'connected');
    });
    emit('remembered', { ...first, form: await page.locator('form.vx-korvan-login').count() });
    const second = await step('offer again', offers);
    const forgot = await step('forget the login: the form asks again', async () => {
      await page.getByRole('button', { name: 'Forget my login' }).click();
      const form = page.locator('form.vx-korvan-login');
      await form.waitFor({ state: 'visible' });
      return {
        ...second,
        save: await page.getByLabel('Remember my login').isChecked(),
        note: await form.locator('.vx-korvan-login-info').innerText(),
        flagAfter: await page.evaluate(() => Object.keys(localStorage).length),
      };
    });
    await shot('vx-login-forget');
    startSent = false;
    await step('sign in without Remember', async () => {
      await submitLogin(page, opt.login, opt.password);
      await until(() => startSent, timeout, 'START');
      await page.locator('form.vx-korvan-login').waitFor({ state: 'detached' });
    });
    emit('forgot', forgot);
  } else if (opt.mode === 'wrong') {
    const refused = await step('show the start failure beside the form', async () => {
      const note = page.locator('form.vx-korvan-login .vx-korvan-login-note');
      await note.waitFor({ state: 'visible' });
      const form = page.locator('form.vx-korvan-login');
      return {
        reason: await note.innerText(),
        noteRole: await note.getAttribute('role'),
        formDescribedBy: await form.getAttribute('aria-describedby') === await note.getAttribute('id'),
        forms: await form.count(),
        login: await page.getByLabel('Login', { exact: true }).inputValue(),
        password: await page.getByLabel('Password', { exact: true }).inputValue(),
        passwordFocused: await page.getByLabel('Password', { exact: true }).evaluate((e) => e === document.activeElement),
        state: await stateOf(page),
        stateShown: await page.locator('.vx-korvan-state dialog').isVisible(),
        errorTexts: sockets.flatMap((s) => s.records.filter((r) => r.record === 'ERROR TEXT').map((r) => r.text)),
        text: await page.locator('#vx-korvan-root').innerText(),
      };
    });
    await shot('vx-login-refused');
    emit('refused', refused);
    if (opt['retry-password'] !== undefined) {
      const before = sockets.length;
      startSent = false;
      await step('submit the form again', async () => {
        const password = page.getByLabel('Password', { exact: true });
        await password.fill(opt['retry-password']);
        await password.press('Enter');
      });
      const started = await step('start a fresh session and leave the form', async () => {
        await page.locator('form.vx-korvan-login').waitFor({ state: 'detached' });
        await until(() => sessionStarts().length >= 2, timeout, 'a second session-start message');
        await waitState(page, 'connected');
        return { state: await stateOf(page), newSockets: sockets.length - before };
      });
      emit('started', { ...started, sessionId: sessionStarts().at(-1)?.sessionId ?? null });
    }
  } else {
    const started = await step('leave the login form', async () => {
      await page.locator('form.vx-korvan-login').waitFor({ state: 'detached' });
      const state = await stateOf(page);
      if (state !== 'connected') throw new Error(`state is ${state} after START`);
      return { state, text: await page.locator('#vx-korvan-root').innerText() };
    });
    emit('started', { ...started, sessionId: sessionStarts()[0]?.sessionId ?? null });
    await step('wait for "offline"', () => command('offline'));
    // By now the caller has seen the application start: the page is still
    // connected, with no login form, and has not been anything else.
    const running = await step('stay connected while the application runs', async () => {
      const state = await stateOf(page);
      if (state !== 'connected') throw new Error(`state is ${state} while the application runs`);
      return {
        state,
        stateShown: await page.locator('.vx-korvan-state').isVisible(),
        loginForm: await page.locator('form.vx-korvan-login').count(),
        states: await page.evaluate(() => [...new Set(window.vxViews.map((v) => v.state))]),
        errorTexts: sockets.flatMap((s) => s.records.filter((r) => r.record === 'ERROR TEXT').map((r) => r.text)),
      };
    });
    emit('running', running);

    const cut = await step('go offline', () => goOffline(context, relay, sockets.at(-1), grace, timeout));
    // Noted by the page's observer: the countdown of ReconnectTimeout may
    // be short enough to run out before a look from here.
    const reconnecting = await step('count down while reconnecting', async () => {
      const first = () => window.vxViews.find((v) => v.state === 'reconnecting' && v.countdown);
      await page.waitForFunction(first);
      return page.evaluate(first);
    });
    emit('reconnecting', { ...cut, ...reconnecting });

    if (opt.mode === 'resume') {
      await step('wait for "online"', () => command('online'));
      const resumed = await step('resume the session', async () => {
        const before = sockets.length;
        await goOnline(context, relay);
        await until(() => sessionStarts().length >= 2, timeout, 'a second session-start message');
        await waitState(page, 'connected');
        const box = page.locator('.vx-korvan-state');
        return {
          state: await box.getAttribute('data-state'),
          stateShown: await box.isVisible(),
          loginForm: await page.locator('form.vx-korvan-login').count(),
          newSockets: sockets.length - before,
          text: await page.locator('#vx-korvan-root').innerText(),
        };
      });
      emit('resumed', {
        ...resumed,
        sessionStarts: sessionStarts(),
        protocols: handshakes.map((h) => h.protocol),
        relayProtocols: relay.protocols,
        refusedWhileOffline: relay.refused,
      });
    } else {
      const ended = await step('end when the countdown has run out', async () => {
        // Once ended and back online, the page asks the server in the
        // background and offers to start again once it answers.
        await waitState(page, 'ended');
        await goOnline(context, relay);
        await page.locator('.vx-korvan-state[data-state="ended"] dialog .vx-korvan-button').first()
          .waitFor({ state: 'visible' });
        return endedView(page);
      });
      emit('ended', { ...ended, refusedWhileOffline: relay.refused });
    }
  }
  await step('wait for "end"', () => command('end'));

  emit('done', {
    mode: opt.mode,
    handshakes,
    sockets: sockets.map((s) => ({ url: s.url, closed: s.closed, records: s.records })),
    texts: await page.evaluate(() => window.vxTexts),
    views: await page.evaluate(() => window.vxViews),
    announced: await page.evaluate(() => window.vxAnnounced),
    title: await page.title(),
  });
  status = 0;
} catch (e) {
  const report = page ? await pageReport(page) : null;
  emit('fail', { step: failedStep(e), error: e.message, page: report });
  reportFailure(e, log, report);
} finally {
  await chromium.close();
  relay?.close();
}
process.exit(status);

// The session-start messages received, in order.
function sessionStarts() {
  return sockets.flatMap((s) => s.records.filter((r) => r.record === 'SESSION NEW' || r.record === 'SESSION RESUMED'));
}

// The ended state: its texts, and the error texts the server sent.
async function endedView(p) {
  const box = await waitState(p, 'ended');
  const dialog = box.locator('dialog');
  if (!(await dialog.isVisible())) throw new Error('the ended state is not shown');
  const button = dialog.getByRole('button').first();
  return {
    message: await box.locator('.vx-korvan-state-message').innerText(),
    detail: await box.locator('.vx-korvan-state-detail').innerText(),
    action: await button.isVisible() ? await button.innerText() : null,
    modal: await dialog.evaluate((d) => d.open && d.matches(':modal')),
    loginForm: await p.locator('form.vx-korvan-login').count(),
    text: await p.locator('#vx-korvan-root').innerText(),
    errorTexts: sockets.flatMap((s) => s.records.filter((r) => r.record === 'ERROR TEXT').map((r) => r.text)),
  };
}
