// The scaffolding every browser driver shares: Chromium over a fresh profile
// that is removed at the end, screenshots, bounded waits, the JSON events on
// standard output and the report of a failed step. Nothing here imports
// playwright-core, so that a driver can still skip without it; the drivers
// hand in launchChromium and step from chromium.mjs.

import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

// The values of a driver's options, with the ones every driver takes:
//   --timeout MS   the bound of every wait (20000)
//   --chromium PATH
export function driverOptions(options) {
  return parseArgs({
    options: {
      ...options,
      timeout: { type: 'string', default: '20000' },
      chromium: { type: 'string', default: '/usr/bin/chromium' },
    },
  }).values;
}

// Chromium over a fresh profile. open() launches it and gives its page, whose
// console and errors go to log; close() ends it and removes the profile, also
// after a failure.
export function chromiumSession({ launchChromium, step, opt, timeout }, log) {
  const profile = mkdtempSync(join(tmpdir(), 'vx-chromium-'));
  const session = {
    context: null,
    async open() {
      session.context = await step('launch Chromium', () => launchChromium(opt.chromium, profile, timeout));
      session.context.setDefaultTimeout(timeout);
      const page = session.context.pages()[0] ?? await session.context.newPage();
      page.on('console', (m) => log.push(`console.${m.type()}: ${m.text()}`));
      page.on('pageerror', (e) => log.push(`page error: ${e.message}`));
      return page;
    },
    async close() {
      await session.context?.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
  return session;
}

// Screenshots of page into dir as prefix + name + .png (none without a dir),
// with the screenshot options given. With lenient, a screenshot that fails
// is left out instead of failing the driver.
export function screenshots(page, dir, options = {}, { prefix = '', lenient = false } = {}) {
  if (dir) mkdirSync(dir, { recursive: true });
  return async (name) => {
    if (!dir) return;
    const taken = page.screenshot({ path: join(dir, `${prefix}${name}.png`), ...options });
    await (lenient ? taken.catch(() => {}) : taken);
  };
}

// Fills the login form in and sends it with the Enter key.
export async function submitLogin(page, login, password) {
  await page.getByLabel('Login', { exact: true }).fill(login);
  const field = page.getByLabel('Password', { exact: true });
  await field.fill(password);
  await field.press('Enter');
}

export const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Waits for cond() to hold, checking every 50 ms, at most ms.
export async function until(cond, ms, what) {
  const deadline = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
    await sleep(50);
  }
}

// Loads url into page as the step name; a response that is not a success
// fails the step statusStep.
export async function loadPage(step, page, url, name, statusStep = name) {
  const response = await step(name, () => page.goto(url, { waitUntil: 'load' }));
  if (!response || !response.ok()) throw Object.assign(new Error(`HTTP status ${response?.status()}`), { step: statusStep });
  return response;
}

// One event of a driver as a JSON line on standard output.
export const emit = (event, fields = {}) => console.log(JSON.stringify({ event, ...fields }));

// What an application page shows: its state and text, and its address
// unless withUrl is false.
export async function pageReport(page, { withUrl = true } = {}) {
  try {
    return await page.evaluate((url) => ({
      ...(url ? { url: location.href } : {}),
      state: document.querySelector('.vx-korvan-state')?.dataset.state ?? null,
      text: document.getElementById('vx-korvan-root')?.innerText ?? document.body?.innerText ?? '',
    }), withUrl);
  } catch (e) {
    return { error: String(e) };
  }
}

export const failedStep = (e) => e.step ?? 'driver';

// A failed driver's report on standard error: the step and its reason, what
// the page showed (when given) and the log.
export function reportFailure(e, log, shown = null) {
  console.error(`FAIL: ${failedStep(e)}: ${e.message}`);
  if (shown) console.error(`page: ${JSON.stringify(shown)}`);
  for (const line of log) console.error(`  ${line}`);
}
