// The demo application's dialog in headless Chromium against the real
// server and start service: the page logs in, vxdemo draws its dialog and
// runs it, and the driver works it with the keyboard and the popup's
// buttons, through a network loss in the middle of a DO.
//
//   node dialog_e2e.mjs --url URL --login NAME --password PW [--screenshots DIR]
//
// The driver reports each step as one JSON line on standard output
// ({"event": ..., ...}) and then waits for the caller's command line on
// standard input (named in brackets), so that the caller can look at the
// server and the application before the page goes on:
//
//   dialog    the dialog "vxdemo" shows and runs a DO.          ["f2"]
//   renamed   F2 ended the DO; the dialog is "vxdemo, round 2" and runs
//             again.                                            ["enter"]
//   popup     Enter ended the DO; the popup "Close vxdemo?" shows.
//                                                               ["keep"]
//   kept      "Keep working" closed the popup; the dialog runs again.
//                                                               ["offline"]
//   offline   the network is gone in the middle of the DO; the WebSocket
//             closed and the page counts down.                  ["online"]
//   resumed   back online, the page resumed the session: the same dialog
//             runs its DO again.                                ["f2"]
//   renamed   F2, once: the dialog is "vxdemo, round 3".        ["close"]
//   ended     Enter, then "Close": the session ended and the page says so.
//                                                               ["end"]
//   done      the session-start messages, the WebSocket and command code of
//             every message the page sent (WebSockets are numbered from 1), the
//             number of the resumed one, and the page's texts; exit code 0.
//
// On a failure the event is "fail" with the step and what the page showed,
// details go to standard error, and the exit code is 1. Every wait is
// bounded by --timeout.


import { launchChromium, stdinCommands, step } from './chromium.mjs';
import {
  chromiumSession, driverOptions, emit, failedStep, loadPage, pageReport, reportFailure, screenshots, submitLogin,
  until,
} from './driver.mjs';
import { goOffline, goOnline, startRelay } from './relay.mjs';

import { Rec, decodeSessionStart, dispatchMessage } from '../../share/korvan2/htdocs/vx-korvan-protocol.js';

const opt = driverOptions({
  url: { type: 'string' },
  mode: { type: 'string', default: 'dialog' },
  login: { type: 'string', default: '' },
  password: { type: 'string', default: '' },
  'offline-grace': { type: 'string', default: '2000' },
  screenshots: { type: 'string', default: '' },
});
if (!opt.url || opt.mode !== 'dialog') {
  console.error('usage: node dialog_e2e.mjs --url URL --login L --password P [--screenshots DIR] [--timeout MS]');
  process.exit(2);
}
const timeout = Number(opt.timeout);
const grace = Number(opt['offline-grace']);
const TITLE = 'vxdemo';
const POPUP = 'Close vxdemo?';

const log = [];
const sockets = []; // per WebSocket: { closed, starts: [...] }
const sent = []; // per message the page sent: [WebSocket number, command code]
let startSent = false;

// Commands from standard input, one a line.
const command = stdinCommands(3 * timeout);

function sessionStarts() {
  return sockets.flatMap((s) => s.starts);
}

// The dialog window named title, once it runs a DO with the focus inside:
// what it shows.
async function runningDialog(page, title) {
  const win = page.getByRole('dialog', { name: title, exact: true });
  await win.waitFor({ state: 'visible' });
  await page.locator('.vx-dialog.vx-doing').waitFor({ state: 'visible' });
  await page.waitForFunction(() => !!document.activeElement?.closest('.vx-dialog.vx-doing'));
  return {
    // The accessible name, as the window's labelling gives it.
    name: await win.evaluate((el) => el.getAttribute('aria-label')
      ?? el.getAttribute('aria-labelledby')?.split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? '').join(' ')),
    role: await win.getAttribute('role'),
    title: await win.locator('.vx-dialog-title').innerText(),
    text: await win.innerText(),
    keys: await win.getByRole('toolbar', { name: 'Keys' }).getByRole('button').allInnerTexts(),
    windows: await page.getByRole('dialog').count(),
    doing: await page.locator('.vx-dialog.vx-doing').count(),
    state: await page.locator('.vx-korvan-state').getAttribute('data-state'),
    popups: await page.locator('dialog.vx-popup[open]').count(),
  };
}

const chromium = chromiumSession({ launchChromium, step, opt, timeout }, log);
let page = null;
let relay = null;
let status = 1;
try {
  page = await chromium.open();
  const { context } = chromium;
  const shoot = screenshots(page, opt.screenshots);
  await page.setViewportSize({ width: 1280, height: 800 });
  page.on('websocket', (ws) => {
    const entry = { closed: false, starts: [] };
    sockets.push(entry);
    const n = sockets.length;
    log.push(`WebSocket ${n} ${ws.url()}`);
    ws.on('framesent', ({ payload }) => {
      const b = typeof payload === 'string' ? null : new Uint8Array(payload);
      log.push(`WebSocket ${n} sent ${b ? b.length : payload.length} bytes, command ${b?.[0]}`);
      if (b && b[0] === 1) startSent = true;
      if (b) sent.push([n, b[0]]);
    });
    ws.on('framereceived', ({ payload }) => {
      if (typeof payload === 'string') return;
      const handlers = {
        [Rec.SESSION_NEW]: (r) => entry.starts.push({ record: 'SESSION NEW', sessionId: decodeSessionStart(r).sessionId }),
        [Rec.SESSION_RESUMED]: (r) => entry.starts.push({ record: 'SESSION RESUMED', sessionId: decodeSessionStart(r).sessionId }),
      };
      try {
        dispatchMessage(new Uint8Array(payload), (code) => handlers[code]);
      } catch (e) {
        log.push(`WebSocket ${n} undecodable message: ${e.message}`);
      }
      log.push(`WebSocket ${n} received ${payload.length} bytes`);
    });
    ws.on('close', () => {
      entry.closed = true;
      log.push(`WebSocket ${n} closed`);
    });
  });
  // The page's texts as they change, for the report.
  await page.addInitScript(() => {
    window.vxTexts = [];
    new MutationObserver(() => {
      const root = document.getElementById('vx-korvan-root');
      const text = root?.innerText;
      if (text !== undefined && window.vxTexts.at(-1) !== text) window.vxTexts.push(text);
    }).observe(document, { childList: true, subtree: true, characterData: true });
  });

  relay = await step('start the relay', () => startRelay(opt.url));
  await loadPage(step, page, relay.url(opt.url), 'load the application page', 'load');

  await step('log in', async () => {
    await page.locator('form.vx-korvan-login').waitFor({ state: 'visible' });
    await submitLogin(page, opt.login, opt.password);
    await until(() => startSent, timeout, 'START');
  });

  const first = await step('show the dialog and run it', () => runningDialog(page, TITLE));
  await shoot('vxdemo-1280x800');
  emit('dialog', first);

  await step('wait for "f2"', () => command('f2'));
  const renamed = await step('F2 ends the DO; the dialog runs again renamed', async () => {
    await page.keyboard.press('F2');
    return runningDialog(page, `${TITLE}, round 2`);
  });
  emit('renamed', renamed);

  await step('wait for "enter"', () => command('enter'));
  const popup = await step('Enter ends the DO; the popup asks', async () => {
    await page.keyboard.press('Enter');
    const box = page.getByRole('dialog', { name: POPUP, exact: true });
    await box.waitFor({ state: 'visible' });
    return {
      buttons: await box.getByRole('button').allInnerTexts(),
      text: await box.locator('.vx-popup-text').innerText(),
      modal: await box.evaluate((d) => d.open && d.matches(':modal')),
      focused: await page.evaluate(() => document.activeElement?.textContent ?? null),
      doing: await page.locator('.vx-dialog.vx-doing').count(),
    };
  });
  await page.setViewportSize({ width: 390, height: 844 });
  await shoot('vxdemo-popup-390x844');
  await page.setViewportSize({ width: 1280, height: 800 });
  emit('popup', popup);

  await step('wait for "keep"', () => command('keep'));
  const kept = await step('"Keep working" closes the popup; the dialog runs again', async () => {
    await page.getByRole('dialog', { name: POPUP, exact: true }).getByRole('button', { name: 'Keep working' }).click();
    await page.getByRole('dialog', { name: POPUP, exact: true }).waitFor({ state: 'hidden' });
    return runningDialog(page, `${TITLE}, round 2`);
  });
  emit('kept', kept);

  await step('wait for "offline"', () => command('offline'));
  const cut = await step('go offline in the middle of the DO', async () => {
    const { offlineClosed, cutByRelay } = await goOffline(context, relay, sockets.at(-1), grace, timeout);
    await page.locator('.vx-korvan-state[data-state="reconnecting"]').waitFor({ state: 'attached' });
    return { offlineClosed, cutByRelay, dialogsKept: await page.getByRole('dialog', { name: `${TITLE}, round 2` }).count() };
  });
  await shoot('vxdemo-offline-1280x800');
  emit('offline', cut);

  await step('wait for "online"', () => command('online'));
  const resumed = await step('resume: the same dialog runs its DO again', async () => {
    await goOnline(context, relay);
    await until(() => sessionStarts().length >= 2, timeout, 'a second session-start message');
    await page.locator('.vx-korvan-state[data-state="connected"]').waitFor({ state: 'attached' });
    await page.locator('.vx-korvan-state').waitFor({ state: 'hidden' });
    return runningDialog(page, `${TITLE}, round 2`);
  });
  await shoot('vxdemo-resumed-1280x800');
  emit('resumed', { ...resumed, sessionStarts: sessionStarts() });

  await step('wait for "f2"', () => command('f2'));
  const again = await step('F2 once after the resume', async () => {
    await page.keyboard.press('F2');
    return runningDialog(page, `${TITLE}, round 3`);
  });
  emit('renamed', again);

  await step('wait for "close"', () => command('close'));
  const ended = await step('Enter, then "Close": the session ends', async () => {
    await page.keyboard.press('Enter');
    const box = page.getByRole('dialog', { name: POPUP, exact: true });
    await box.getByRole('button', { name: 'Close', exact: true }).click();
    const state = page.locator('.vx-korvan-state[data-state="ended"] dialog');
    await state.waitFor({ state: 'visible' });
    return {
      message: await state.locator('.vx-korvan-state-message').innerText(),
      buttons: await state.getByRole('button').allInnerTexts(),
      windows: await page.locator('.vx-dialog').count(),
      popups: await page.locator('dialog.vx-popup[open]').count(),
      text: await page.locator('#vx-korvan-root').innerText(),
    };
  });
  await shoot('vxdemo-ended-1280x800');
  emit('ended', ended);

  await step('wait for "end"', () => command('end'));
  const resumedSocket = 1 + sockets.findIndex((w) => w.starts.some((r) => r.record === 'SESSION RESUMED'));
  emit('done', { sessionStarts: sessionStarts(), sent, resumedSocket, texts: await page.evaluate(() => window.vxTexts) });
  status = 0;
} catch (e) {
  const report = page ? await pageReport(page, { withUrl: false }) : null;
  emit('fail', { step: failedStep(e), error: e.message, page: report });
  reportFailure(e, log, report);
} finally {
  await chromium.close();
  relay?.close();
}
process.exit(status);
