// The demo form "Customer record" in headless Chromium against the real
// server, the start service and vxform: the page logs in, the form shows,
// and the driver fills it in with the keyboard alone.
//
//   node form_e2e.mjs --url URL --login NAME --password PW [--screenshots DIR]
//
// The driver reports each step as one JSON line on standard output
// ({"event": ..., ...}) and then waits for the caller's command line on
// standard input (named in brackets):
//
//   form      the form shows and runs a DO: its accessibility snapshot, the
//             focused control, and the controls Tab visits in order from
//             there (each as its one-line accessibility snapshot).  ["fill"]
//   popup     the fields were filled in by keyboard alone and OK pressed
//             with Enter: the popup "Customer record" shows what vxform
//             read back.                                        ["ok"]
//   again     the popup's OK closed it; the form runs again with the
//             progress bar at its new value.                    ["cancel"]
//   ended     Cancel ended the application and the session.     ["end"]
//   done      exit code 0.
//
// On a failure the event is "fail" with the step and what the page showed,
// details go to standard error, and the exit code is 1. Every wait is
// bounded by --timeout.


import { launchChromium, stdinCommands, step } from './chromium.mjs';
import {
  chromiumSession, driverOptions, emit, failedStep, loadPage, reportFailure, screenshots, submitLogin,
} from './driver.mjs';

const opt = driverOptions({
  url: { type: 'string' },
  mode: { type: 'string', default: 'form' },
  login: { type: 'string', default: '' },
  password: { type: 'string', default: '' },
  screenshots: { type: 'string', default: '' },
});
if (!opt.url || opt.mode !== 'form') {
  console.error('usage: node form_e2e.mjs --url URL --login L --password P [--screenshots DIR] [--timeout MS]');
  process.exit(2);
}
const timeout = Number(opt.timeout);
const TITLE = 'Customer record';

const log = [];
const command = stdinCommands(3 * timeout);

// The focused element as its one-line accessibility snapshot, such as
// '- textbox "Name"'.
async function focused(page) {
  const snap = await page.locator(':focus').ariaSnapshot().catch(() => '');
  return snap.split('\n')[0];
}

async function runningForm(page) {
  const win = page.getByRole('dialog', { name: TITLE, exact: true });
  await win.waitFor({ state: 'visible' });
  await page.locator('.vx-dialog.vx-doing').waitFor({ state: 'visible' });
  await page.waitForFunction(() => !!document.activeElement?.closest('.vx-dialog.vx-doing'));
  return win;
}

const chromium = chromiumSession({ launchChromium, step, opt, timeout }, log);
let page = null;
let status = 1;
try {
  page = await chromium.open();
  const shoot = screenshots(page, opt.screenshots);
  await page.setViewportSize({ width: 1280, height: 800 });
  // Screenshots show controls at rest, not in a transition.
  await page.emulateMedia({ reducedMotion: 'reduce' });

  await loadPage(step, page, opt.url, 'load the application page', 'load');
  await step('log in', async () => {
    await page.locator('form.vx-korvan-login').waitFor({ state: 'visible' });
    await submitLogin(page, opt.login, opt.password);
  });

  const form = await step('show the form', async () => {
    const win = await runningForm(page);
    const start = await focused(page);
    const order = [];
    for (let i = 0; i < 10; i++) {
      await page.keyboard.press('Tab');
      order.push(await focused(page));
    }
    // Back to the first field the way Tab came.
    for (let i = 0; i < 10; i++) await page.keyboard.press('Shift+Tab');
    return { snapshot: await win.ariaSnapshot(), focused: start, back: await focused(page), order };
  });
  await shoot('form-1280x800');
  await page.setViewportSize({ width: 390, height: 844 });
  await shoot('form-390x844');
  await page.setViewportSize({ width: 1280, height: 800 });
  emit('form', form);

  await step('wait for "fill"', () => command('fill'));
  const popup = await step('fill the form in by keyboard and press OK', async () => {
    const kb = page.keyboard;
    await kb.type('Ada Lovelace');
    await kb.press('Enter'); // on to the next field
    await kb.type('ada@example.org');
    await kb.press('Tab');
    await kb.press('End'); // the last country
    await kb.press('Home');
    await kb.press('ArrowDown'); // the second one
    await kb.press('Tab');
    await kb.type('Prefers letters.');
    await kb.press('Enter'); // a new line in the note
    await kb.type('Call after 10 \u{1F600}.');
    await kb.press('Tab');
    await kb.press('Space'); // the newsletter
    await kb.press('Tab');
    await kb.press('ArrowRight'); // Business
    await kb.press('Tab');
    const onOk = await focused(page);
    await shoot('form-filled-1280x800');
    await kb.press('Enter');
    const box = page.getByRole('dialog', { name: 'Customer record', exact: true }).and(page.locator('dialog.vx-popup'));
    await box.waitFor({ state: 'visible' });
    return { onOk, text: await box.locator('.vx-popup-text').innerText() };
  });
  await shoot('form-popup-1280x800');
  emit('popup', popup);

  await step('wait for "ok"', () => command('ok'));
  const again = await step('OK closes the popup; the form runs again', async () => {
    await page.keyboard.press('Enter');
    await page.locator('dialog.vx-popup[open]').waitFor({ state: 'hidden' });
    await runningForm(page);
    const bar = page.getByRole('progressbar');
    await page.waitForFunction(() => document.querySelector('progress')?.getAttribute('aria-valuetext') === '100%');
    return {
      progress: await bar.getAttribute('aria-valuetext'),
      description: await bar.evaluate((el) => el.getAttribute('aria-describedby')?.split(/\s+/)
        .map((id) => document.getElementById(id)?.textContent ?? '').join(' ')),
      focused: await focused(page),
    };
  });
  await shoot('form-again-1280x800');
  emit('again', again);

  await step('wait for "cancel"', () => command('cancel'));
  const ended = await step('Cancel ends the application', async () => {
    await page.getByRole('button', { name: 'Cancel', exact: true }).click();
    const state = page.locator('.vx-korvan-state[data-state="ended"] dialog');
    await state.waitFor({ state: 'visible' });
    return { message: await state.locator('.vx-korvan-state-message').innerText() };
  });
  emit('ended', ended);

  await step('wait for "end"', () => command('end'));
  emit('done');
  status = 0;
} catch (e) {
  const text = page ? await page.locator('body').innerText().catch(() => '') : '';
  emit('fail', { step: failedStep(e), error: e.message, page: text.slice(0, 2000) });
  reportFailure(e, log);
} finally {
  await chromium.close();
}
process.exit(status);
