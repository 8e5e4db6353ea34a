// Opens an application page in headless Chromium and checks the web client's
// start of a session against the real server:
//
//   node app_page.mjs --url URL --mode login --login NAME --password PW --expect-error TEXT
//   node app_page.mjs --url URL --mode auto --expect-error TEXT
//   node app_page.mjs --url URL --mode resume
//
// mode login: the page connects and shows the login form; the driver fills
// it in and submits it with the Enter key; START carries the credentials.
// mode auto: the server knows the credentials; START goes out at once with
// an empty login and password, and no login form appears.
// Either way the page must then show the expected error text in its ended
// state.
// mode resume: the page is loaded through a TCP relay of the driver's own;
// once the login form shows, the relay cuts the WebSocket without a closing
// handshake; the page must count down while it reconnects with the session
// id, and then either continue the same session or, when the server answers
// with another session, end.
// Every wait is bounded. On success a JSON summary of what was seen
// goes to standard output; on failure the failed step, its reason and what
// the page showed go to standard error, and the exit code is 1.


import { launchChromium, step } from './chromium.mjs';
import { chromiumSession, driverOptions, loadPage, pageReport, reportFailure, until } from './driver.mjs';
import { startRelay } from './relay.mjs';

import { Reader } from '../../share/korvan2/htdocs/vx-korvan-codec.js';

const opt = driverOptions({
  url: { type: 'string' },
  mode: { type: 'string', default: 'login' },
  login: { type: 'string', default: '' },
  password: { type: 'string', default: '' },
  'expect-error': { type: 'string', default: 'Failed to start application.' },
});
if (!opt.url || !['login', 'auto', 'resume'].includes(opt.mode)) {
  console.error('usage: node app_page.mjs --url URL [--mode login|auto|resume] [--login L --password P] [--expect-error TEXT]');
  process.exit(2);
}
const timeout = Number(opt.timeout);

const RECORDS = { 1: 'SESSION NEW', 2: 'SESSION RESUMED', 3: 'ERROR TEXT', 4: 'LOGIN REQUEST' };
const log = []; // console lines, page errors and WebSocket events, for the failure report
const frames = { sent: [], received: [] };
const sessionIds = []; // of every session-start message, in order
let startFrame = null;
let resolveStart;
const startSent = new Promise((resolve) => { resolveStart = resolve; });

const bytesOf = (payload) => (typeof payload === 'string' ? null : new Uint8Array(payload));
const recordName = (b) => (b && b.length ? RECORDS[b[0]] ?? `record ${b[0]}` : 'text frame');

// The START command: login, password, save-login, plug-in classes, browser
// class names, start arguments, end.
function decodeStart(bytes) {
  const r = new Reader(bytes);
  if (r.getVarint() !== 1) throw new Error('not a START command');
  const text = (b) => new TextDecoder().decode(b);
  const login = text(r.getBytes());
  const password = text(r.getBytes());
  const saveLogin = r.getVarint();
  const pluginClasses = r.getVarint();
  if (pluginClasses !== 0) throw new Error(`unexpected plug-in classes: ${pluginClasses}`);
  const classes = [];
  for (let n = text(r.getBytes()); n !== ''; n = text(r.getBytes())) classes.push(n);
  const args = [];
  for (let n = text(r.getBytes()); n !== ''; n = text(r.getBytes())) args.push([n, text(r.getBytes())]);
  if (r.getVarint() !== 0) throw new Error('START is not followed by the end code');
  if (!r.atEnd) throw new Error(`${r.remaining} bytes after the end code`);
  return { login, password, saveLogin, classes, args };
}

const chromium = chromiumSession({ launchChromium, step, opt, timeout }, log);
let page = null;
let relay = null;
let status = 1;
try {
  page = await chromium.open();
  page.on('websocket', (ws) => {
    log.push(`WebSocket ${ws.url()}`);
    ws.on('framesent', ({ payload }) => {
      const b = bytesOf(payload);
      frames.sent.push(b && b.length ? b[0] : 'text');
      log.push(`sent ${b ? b.length : payload.length} bytes, command ${b?.[0]}`);
      if (b && b[0] === 1 && !startFrame) {
        startFrame = b;
        resolveStart();
      }
    });
    ws.on('framereceived', ({ payload }) => {
      const b = bytesOf(payload);
      if (b && (b[0] === 1 || b[0] === 2)) {
        const r = new Reader(b, 1);
        r.getString(); // the user-agent tag
        sessionIds.push(r.getString());
      }
      frames.received.push(recordName(b));
      log.push(`received ${recordName(b)} (${b ? b.length : payload.length} bytes)`);
    });
    ws.on('socketerror', (e) => log.push(`WebSocket error: ${e}`));
    ws.on('close', () => log.push('WebSocket closed'));
  });
  // Notes whether a login form ever appears, however briefly.
  await page.addInitScript(() => {
    new MutationObserver(() => {
      if (document.querySelector('form.vx-korvan-login')) window.vxSawLoginForm = true;
    }).observe(document, { childList: true, subtree: true });
  });

  if (opt.mode === 'resume') relay = await step('start the relay', () => startRelay(opt.url));
  const pageUrl = relay ? relay.url(opt.url) : opt.url;
  await loadPage(step, page, pageUrl, 'load the application page');

  const summary = opt.mode === 'resume' ? await resume() : await startAndFail();
  console.log(JSON.stringify(summary));
  status = 0;
} catch (e) {
  reportFailure(e, log, page && await pageReport(page));
} finally {
  await chromium.close();
  relay?.close();
}
process.exit(status);

// The steps of the resume mode; gives the summary.
async function resume() {
  await step('show the login form', () => page.locator('form.vx-korvan-login').waitFor({ state: 'visible' }));
  const first = sessionIds[0];
  await step('cut the WebSocket', async () => {
    if (relay.cut() !== 1) throw new Error('not exactly one WebSocket connection to cut');
  });
  const countdown = await step('count down while reconnecting', async () => {
    const box = page.locator('.vx-korvan-state[data-state="reconnecting"] dialog');
    await box.waitFor({ state: 'visible' });
    return box.locator('.vx-korvan-state-countdown').innerText();
  });
  await step('resume with the session id', () => until(() => relay.protocols.length >= 2, timeout,
    'a second WebSocket handshake'));
  await step('answer the resume', () => until(() => sessionIds.length >= 2, timeout, 'a second session-start message'));
  const resumed = sessionIds[1] === first;
  const outcome = await step(resumed ? 'continue the session' : 'end the session that was not resumed', async () => {
    if (resumed) {
      await page.locator('form.vx-korvan-login').waitFor({ state: 'visible' });
      return { state: await page.locator('.vx-korvan-state').getAttribute('data-state') };
    }
    const box = page.locator('.vx-korvan-state[data-state="ended"] dialog');
    await box.waitFor({ state: 'visible' });
    return { state: 'ended', message: await box.locator('.vx-korvan-state-message').innerText() };
  });
  return { mode: opt.mode, protocols: relay.protocols, sessionIds, countdown, resumed, ...outcome };
}

// The steps of the login and auto modes; gives the summary.
async function startAndFail() {
  let form = null;
  if (opt.mode === 'login') {
    form = await step('show the login form', async () => {
      const f = page.locator('form.vx-korvan-login');
      await f.waitFor({ state: 'visible' });
      const state = await page.locator('.vx-korvan-state').getAttribute('data-state');
      if (state !== 'connected') throw new Error(`state is ${state} while the login form shows`);
      const login = page.getByLabel('Login', { exact: true });
      const password = page.getByLabel('Password', { exact: true });
      const focused = await page.evaluate(() => document.activeElement?.name ?? null);
      // Sent empty, the form says what is missing beside each field, and
      // sends nothing.
      await password.press('Enter');
      const fieldError = (input) => input.evaluate((e) => {
        const id = e.getAttribute('aria-describedby');
        const d = id && document.getElementById(id);
        return { invalid: e.getAttribute('aria-invalid'), error: d && !d.hidden ? d.textContent : null };
      });
      const empty = {
        login: await fieldError(login),
        password: await fieldError(password),
        focused: await page.evaluate(() => document.activeElement?.name ?? null),
        sent: frames.sent.filter((c) => c === 1).length,
      };
      return {
        empty,
        prefilled: await login.inputValue(),
        saveShown: await page.getByLabel('Remember my login').isVisible(),
        saveChecked: await page.getByLabel('Remember my login').isChecked(),
        focused,
        fill: async () => {
          await login.fill(opt.login);
          await password.fill(opt.password);
          await password.press('Enter');
        },
      };
    });
    await step('submit the login form', () => form.fill());
  }

  const start = await step('send START', async () => {
    let timer;
    const timedOut = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no START within ${timeout} ms`)), timeout);
    });
    try {
      await Promise.race([startSent, timedOut]);
    } finally {
      clearTimeout(timer);
    }
    const s = decodeStart(startFrame);
    const want = opt.mode === 'login' ? [opt.login, opt.password] : ['', ''];
    if (s.login !== want[0]) throw new Error(`START login ${JSON.stringify(s.login)}, expected ${JSON.stringify(want[0])}`);
    if (s.password !== want[1]) throw new Error('START password differs from the one typed in');
    return s;
  });

  if (opt.mode === 'login') {
    await step('clear the password after sending', async () => {
      const left = await page.evaluate(() => [...document.querySelectorAll('input[type=password]')].map((i) => i.value));
      if (left.some((v) => v !== '')) throw new Error('a password field still holds text');
    });
  }

  // A start sent from the form fails beside the form, which comes back;
  // one sent by itself ends in the ended dialog.
  const ended = opt.mode === 'login' ? await step('show the start failure beside the form', async () => {
    const note = page.locator('form.vx-korvan-login .vx-korvan-login-note');
    await note.waitFor({ state: 'visible' });
    const message = await note.innerText();
    if (message !== opt['expect-error'])
      throw new Error(`failed with ${JSON.stringify(message)}, expected ${JSON.stringify(opt['expect-error'])}`);
    return {
      message,
      login: await page.getByLabel('Login', { exact: true }).inputValue(),
      dialogShown: await page.locator('.vx-korvan-state dialog').isVisible(),
      formLeft: await page.locator('form.vx-korvan-login').count(),
    };
  }) : await step('show the start failure and the ended state', async () => {
    const box = page.locator('.vx-korvan-state[data-state="ended"] dialog');
    await box.waitFor({ state: 'visible' });
    const message = await box.locator('.vx-korvan-state-message').innerText();
    if (message !== opt['expect-error'])
      throw new Error(`ended with ${JSON.stringify(message)}, expected ${JSON.stringify(opt['expect-error'])}`);
    const button = box.getByRole('button').first();
    return {
      message,
      detail: await box.locator('.vx-korvan-state-detail').innerText(),
      action: await button.isVisible() ? await button.innerText() : null,
      modal: await box.evaluate((d) => d.matches(':modal')),
      focusInside: await box.evaluate((d) => d.contains(document.activeElement)),
      formLeft: await page.locator('form.vx-korvan-login').count(),
    };
  });

  const sawLoginForm = await page.evaluate(() => window.vxSawLoginForm === true);
  if (opt.mode === 'auto' && sawLoginForm)
    throw Object.assign(new Error('a login form appeared although the credentials are known'), { step: 'start without a login form' });

  const { password, ...startShown } = start;
  return {
    mode: opt.mode,
    received: frames.received,
    sent: frames.sent,
    loginForm: form ? {
      prefilled: form.prefilled, saveShown: form.saveShown, saveChecked: form.saveChecked, focused: form.focused,
      empty: form.empty,
    } : null,
    sawLoginForm,
    start: { ...startShown, passwordLength: password.length },
    ended,
    title: await page.title(),
  };
}
