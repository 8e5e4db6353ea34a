// Takes an application page in headless Chromium through the ends a user
// meets, against the real server:
//
//   node page_states.mjs --url URL [--timeout MS] [--shots DIR]
//
// One JSON line per step on standard output; where the caller acts on the
// server, the driver waits for a command line on standard input:
//
//   form        the login form shows; its accessibility snapshot. Waits
//               for "stopped" (the caller has stopped the server).
//   away        the page says that the server shut down, offers nothing
//               yet, holds the focus in a modal dialog. Waits for
//               "started" (the server runs again).
//   back        the page found the server and offers to start again.
//               Clicks it (keyboard: Enter on the focused button).
//   again       the login form shows in a fresh session. Waits for
//               "terminated" (the caller ended the session through the
//               status API).
//   terminated  the page says that an administrator ended the session.
//   done        exit code 0.
//
// On a failure: "fail" with the step, details on standard error, exit 1.
// Screenshots of each state go to --shots, to be looked at.

import { tmpdir } from 'node:os';

import { launchChromium, stdinCommands, step } from './chromium.mjs';
import { chromiumSession, driverOptions, emit, failedStep, reportFailure, screenshots } from './driver.mjs';

const opt = driverOptions({
  url: { type: 'string' },
  shots: { type: 'string', default: tmpdir() },
});
if (!opt.url) {
  console.error('usage: node page_states.mjs --url URL [--timeout MS] [--shots DIR]');
  process.exit(2);
}
const timeout = Number(opt.timeout);
const log = [];

// Commands from standard input, one a line.
const command = stdinCommands(3 * timeout);

// The ended dialog: its texts, its button, and where the focus is.
async function dialogView(page) {
  const dialog = page.locator('.vx-korvan-state[data-state="ended"] dialog');
  await dialog.waitFor({ state: 'visible' });
  const button = dialog.locator('.vx-korvan-button').first();
  return {
    message: await dialog.locator('.vx-korvan-state-message').innerText(),
    detail: await dialog.locator('.vx-korvan-state-detail').innerText(),
    action: await button.isVisible() ? await button.innerText() : null,
    modal: await dialog.evaluate((d) => d.matches(':modal')),
    focusInside: await dialog.evaluate((d) => d.contains(document.activeElement)),
    rootClass: await page.evaluate(() => document.documentElement.className),
    snapshot: await dialog.ariaSnapshot(),
    text: await page.locator('#vx-korvan-root').innerText(),
  };
}

// Tab and Shift+Tab several times: the focus must stay in the dialog.
async function focusStaysIn(page) {
  const inside = () => page.evaluate(() => !!document.activeElement?.closest('dialog[open]')
    || document.activeElement === document.body);
  for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Tab']) {
    await page.keyboard.press(key);
    if (!(await inside())) return false;
  }
  // Escape does not close it: the page has nothing to go back to.
  await page.keyboard.press('Escape');
  return page.locator('.vx-korvan-state dialog[open]').count().then((n) => n === 1);
}

const chromium = chromiumSession({ launchChromium, step, opt, timeout }, log);
let page = null;
let status = 1;
try {
  page = await chromium.open();
  // To be looked at; one that fails does not fail the driver.
  const shot = screenshots(page, opt.shots, {}, { prefix: 'vx-', lenient: true });

  await step('load the page', () => page.goto(opt.url, { waitUntil: 'load' }));
  const form = await step('show the login form', async () => {
    const f = page.locator('form.vx-korvan-login');
    await f.waitFor({ state: 'visible' });
    return { snapshot: await f.ariaSnapshot() };
  });
  await shot('form');
  emit('form', form);

  await step('wait for "stopped"', () => command('stopped'));
  const away = await step('say that the server shut down', () => dialogView(page));
  away.focusHeld = await step('hold the focus in the dialog', () => focusStaysIn(page));
  await shot('server-away');
  emit('away', away);

  await step('wait for "started"', () => command('started'));
  const back = await step('offer to start again once the server answers', async () => {
    await page.locator('.vx-korvan-state dialog .vx-korvan-button').first().waitFor({ state: 'visible' });
    return dialogView(page);
  });
  await shot('server-back');
  emit('back', back);

  await step('start again from the keyboard', async () => {
    const focused = await page.evaluate(() => document.activeElement?.textContent ?? '');
    if (focused !== back.action) throw new Error(`the focus is on ${JSON.stringify(focused)}, not the offer`);
    await page.keyboard.press('Enter');
    await page.locator('form.vx-korvan-login').waitFor({ state: 'visible' });
  });
  emit('again', { state: await page.locator('.vx-korvan-state').getAttribute('data-state') });

  await step('wait for "terminated"', () => command('terminated'));
  const terminated = await step('say that an administrator ended the session', () => dialogView(page));
  await shot('terminated');
  emit('terminated', terminated);
  emit('done');
  status = 0;
} catch (e) {
  emit('fail', { step: failedStep(e), error: e.message });
  reportFailure(e, log);
} finally {
  await chromium.close();
}
process.exit(status);
