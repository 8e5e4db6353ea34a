// Opens the status page in headless Chromium against the real server, which
// holds sessions opened by the caller, and drives it:
//
//   node status_page.mjs --url URL --sessions N --markup TEXT --filter-app APP --kill SERIAL
//   node status_page.mjs --mode load --url URL [--url URL ...] --sessions N
//   node status_page.mjs --mode links --url URL --sessions N --connected SERIAL --away SERIAL
//       [--screenshot PATH]
//
// mode full (the default): the statistics and the list show the N sessions,
// a user agent holding markup shows as text, the application filter narrows
// the list, the ID and Application headers sort it (the ID header by
// keyboard), a failing API shows the error line and the page recovers, the
// pause control pauses, and the session SERIAL is terminated through its
// button and the confirmation dialog (cancelled with Escape once first).
// mode load: each URL shows the statistics and the N sessions; the API
// requests the page made are reported.
// mode links: the Connection column names each session's link in words:
// SERIAL connected, the other reconnecting with its time left counting down
// between refreshes (its colour only repeats the text); a session the
// server no longer holds shows as ended; at 390x844 the state is labelled in
// each card and fits; a screenshot of each size goes to PATH (-wide.png,
// -phone.png).
// Every wait is bounded. On success a JSON summary of what was seen goes to
// standard output; on failure the failed step, its reason and what the page
// showed go to standard error, and the exit code is 1.

import { tmpdir } from 'node:os';

import { launchChromium, step } from './chromium.mjs';
import { chromiumSession, driverOptions, loadPage, reportFailure, screenshots } from './driver.mjs';

const opt = driverOptions({
  url: { type: 'string', multiple: true },
  mode: { type: 'string', default: 'full' },
  sessions: { type: 'string', default: '0' },
  markup: { type: 'string', default: '' },
  'filter-app': { type: 'string', default: '' },
  kill: { type: 'string', default: '' },
  connected: { type: 'string', default: '' },
  away: { type: 'string', default: '' },
  screenshot: { type: 'string', default: '' },
});
if (!opt.url?.length || !['full', 'load', 'links'].includes(opt.mode)
    || (opt.mode === 'full' && (!opt.markup || !opt['filter-app'] || !opt.kill))
    || (opt.mode === 'links' && (!opt.connected || !opt.away))) {
  console.error('usage: node status_page.mjs --url URL --sessions N --markup TEXT --filter-app APP --kill SERIAL\n'
    + '       node status_page.mjs --mode load --url URL [--url URL ...] --sessions N\n'
    + '       node status_page.mjs --mode links --url URL --sessions N --connected SERIAL --away SERIAL');
  process.exit(2);
}
const timeout = Number(opt.timeout);
const expected = Number(opt.sessions);

const log = []; // console lines, page errors and API requests, for the failure report
const requests = []; // API requests: { url, path, query, status, site }
const problems = []; // script errors and refused content in the page

async function pageReport(page) {
  try {
    return await page.evaluate(() => ({
      url: location.href,
      updated: document.getElementById('vx-status-updated')?.textContent ?? null,
      error: document.getElementById('vx-status-error')?.textContent ?? null,
      text: document.body?.innerText ?? '',
    }));
  } catch (e) {
    return { error: String(e) };
  }
}

// Waits in the page for fn(arg) to give a true value: that value.
async function waitIn(page, fn, arg, what) {
  try {
    const handle = await page.waitForFunction(fn, arg, { timeout, polling: 50 });
    return await handle.jsonValue();
  } catch (e) {
    throw new Error(`${what}: not within ${timeout} ms (${e.message.split('\n')[0]})`);
  }
}

// The rows of the list as the page shows them.
const rowsOf = (page) => page.evaluate(() => [...document.querySelectorAll('#vx-status-sessions tbody tr')]
  .map((tr) => Object.fromEntries([...tr.querySelectorAll('[data-col]')].map((c) => [c.dataset.col, c.textContent]))));

const statsOf = (page) => page.evaluate(() => Object.fromEntries(
  [...document.querySelectorAll('#vx-status-stats [data-stat]')].map((d) => [d.dataset.stat, {
    label: d.querySelector('dt').textContent,
    value: d.querySelector('.vx-status-value').textContent,
    extras: [...d.querySelectorAll('.vx-status-extra')].map((x) => x.textContent),
  }])));

const sortOf = (page) => page.evaluate(() => Object.fromEntries(
  [...document.querySelectorAll('#vx-status-sessions thead th[aria-sort]')].map((th) => [th.dataset.col, th.getAttribute('aria-sort')])));

// Waits until the page shows n sessions in the statistics and n rows.
async function shown(page, n) {
  await waitIn(page, (k) => document.querySelector('[data-stat="num_sessions"] .vx-status-value')?.textContent === String(k),
    n, `the statistics showing ${n} active sessions`);
  await waitIn(page, (k) => document.querySelectorAll('#vx-status-sessions tbody tr').length === k,
    n, `${n} rows in the list`);
}

const chromium = chromiumSession({ launchChromium, step, opt, timeout }, log);
let page = null;
let status = 1;
try {
  page = await chromium.open();
  page.on('console', (m) => {
    if (/Content Security Policy|Uncaught/i.test(m.text())) problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('dialog', (d) => {
    // window.alert/confirm/prompt must not be used: note it and refuse.
    log.push(`browser dialog: ${d.type()} ${d.message()}`);
    requests.push({ browserDialog: d.type() });
    d.dismiss().catch(() => {});
  });
  page.on('response', async (res) => {
    const u = new URL(res.url());
    if (!u.pathname.includes('/api/')) return;
    const entry = { url: res.url(), path: u.pathname, query: u.search, status: res.status(), site: null };
    requests.push(entry);
    log.push(`API ${entry.path}${entry.query} -> ${entry.status}`);
    try {
      entry.site = (await res.request().allHeaders())['sec-fetch-site'] ?? null;
    } catch (e) {
      entry.site = `unknown: ${e.message}`;
    }
  });
  page.on('requestfailed', (req) => log.push(`request failed: ${req.url()} ${req.failure()?.errorText}`));

  // Notes whether the user-agent markup ever ran.
  await page.addInitScript(() => { window.vxInjected = false; });

  const summary = opt.mode === 'load' ? await loadOnly() : opt.mode === 'links' ? await links() : await full();
  console.log(JSON.stringify(summary));
  status = 0;
} catch (e) {
  reportFailure(e, log, page && await pageReport(page));
} finally {
  await chromium.close();
}
process.exit(status);

async function load(url) {
  await loadPage(step, page, url, `load ${url}`);
}

async function loadOnly() {
  const pages = [];
  for (const url of opt.url) {
    const first = requests.length;
    await load(url);
    await step(`show the status at ${url}`, () => shown(page, expected));
    pages.push({
      url,
      path: new URL(page.url()).pathname,
      rows: (await rowsOf(page)).map((r) => r.id),
      requests: requests.slice(first).map(({ path, query, status: s }) => ({ path, query, status: s })),
    });
  }
  return { mode: opt.mode, pages, problems };
}

async function full() {
  await load(opt.url[0]);
  await step('show the statistics and the sessions', () => shown(page, expected));
  const stats = await statsOf(page);
  const rows = await rowsOf(page);
  const initialSort = await sortOf(page);

  const markup = await step('show the user agent with markup as text', async () => {
    const seen = await page.evaluate((text) => {
      // Shown short; the full text is the cell's title.
      const cells = [...document.querySelectorAll('#vx-status-sessions tbody td[data-col="user_agent"]')];
      const cell = cells.find((c) => c.title === text);
      return {
        found: !!cell,
        shown: cell ? cell.textContent : null,
        childElements: cell ? cell.children.length : null,
        html: cell ? cell.innerHTML : null,
        // Elements in the list that are not the page's own.
        foreign: document.querySelectorAll('#vx-status-sessions tbody :not(tr, th, td, button, .vx-status-link, .vx-status-link-mark)').length,
        injected: window.vxInjected,
      };
    }, opt.markup);
    if (!seen.found) throw new Error(`no user-agent cell has the title ${JSON.stringify(opt.markup)}`);
    return seen;
  });
  const updated = await page.locator('#vx-status-updated').textContent();

  const filter = await step(`filter by the application ${opt['filter-app']}`, async () => {
    const input = page.getByLabel('Application', { exact: true });
    await input.pressSequentially(opt['filter-app']);
    await waitIn(page, (app) => {
      const apps = [...document.querySelectorAll('#vx-status-sessions tbody td[data-col="app"]')].map((c) => c.textContent);
      return apps.length > 0 && apps.every((a) => a === app);
    }, opt['filter-app'], 'a list of that application only');
    const result = {
      rows: (await rowsOf(page)).map((r) => r.id),
      count: await page.locator('#vx-status-count').textContent(),
      lastQuery: requests.filter((r) => r.path.endsWith('/sessions')).at(-1)?.query ?? null,
    };
    await page.getByRole('button', { name: 'Clear filters' }).click();
    await waitIn(page, (k) => document.querySelectorAll('#vx-status-sessions tbody tr').length === k,
      expected, 'the whole list again after clearing the filter');
    result.focusAfterClear = await page.evaluate(() => document.activeElement?.id ?? null);
    return result;
  });

  const sortById = await step('sort by ID, descending, with the keyboard', async () => {
    const button = page.getByRole('button', { name: 'ID', exact: true });
    await button.focus();
    await page.keyboard.press('Enter');
    const ids = rows.map((r) => Number(r.id)).sort((a, b) => b - a).map(String);
    await waitIn(page, (want) => JSON.stringify([...document.querySelectorAll('#vx-status-sessions tbody tr')]
      .map((tr) => tr.dataset.id)) === JSON.stringify(want), ids, 'the rows in descending ID order');
    return {
      rows: (await rowsOf(page)).map((r) => r.id),
      sort: await sortOf(page),
      lastQuery: requests.filter((r) => r.path.endsWith('/sessions')).at(-1)?.query ?? null,
    };
  });

  const sortByApp = await step('sort by application', async () => {
    await page.getByRole('button', { name: 'Application', exact: true }).click();
    await waitIn(page, () => document.querySelector('#vx-status-sessions th[data-col="app"]')?.getAttribute('aria-sort'),
      null, 'aria-sort on the Application header');
    const apps = rows.map((r) => r.app).sort();
    await waitIn(page, (want) => JSON.stringify([...document.querySelectorAll('#vx-status-sessions tbody td[data-col="app"]')]
      .map((c) => c.textContent)) === JSON.stringify(want), apps, 'the rows in application order');
    return {
      rows: (await rowsOf(page)).map((r) => ({ id: r.id, app: r.app })),
      sort: await sortOf(page),
      lastQuery: requests.filter((r) => r.path.endsWith('/sessions')).at(-1)?.query ?? null,
    };
  });

  const failure = await step('show a failed refresh, then recover', async () => {
    await page.route('**/api/**', (route) => route.fulfill({ status: 500, contentType: 'text/html', body: '<h1>x</h1>' }));
    await page.getByRole('button', { name: 'Refresh now' }).click();
    const error = page.locator('#vx-status-error');
    await error.waitFor({ state: 'visible' });
    const seen = {
      text: await error.textContent(),
      role: await error.getAttribute('role'),
      rowsKept: (await rowsOf(page)).length,
      stale: await page.locator('#vx-status').getAttribute('data-stale'),
    };
    await page.unroute('**/api/**');
    await page.route('**/api/**', (route) => route.abort('connectionrefused'));
    await page.getByRole('button', { name: 'Refresh now' }).click();
    await waitIn(page, (before) => {
      const t = document.getElementById('vx-status-error').textContent;
      return t !== before && t.includes('could not be reached') ? t : false;
    }, seen.text, 'the error line of an unreachable server');
    seen.unreachable = await error.textContent();
    await page.unroute('**/api/**');
    await page.getByRole('button', { name: 'Refresh now' }).click();
    await error.waitFor({ state: 'hidden' });
    seen.recovered = await page.locator('#vx-status-updated').textContent();
    seen.staleAfter = await page.locator('#vx-status').getAttribute('data-stale');
    return seen;
  });

  const pause = await step('pause and resume the refresh', async () => {
    const button = page.getByRole('button', { name: 'Pause' });
    await button.click();
    const paused = { pressed: await button.getAttribute('aria-pressed'), text: await page.locator('#vx-status-updated').textContent() };
    await button.click();
    const resumed = { pressed: await button.getAttribute('aria-pressed'), text: await page.locator('#vx-status-updated').textContent() };
    return { paused, resumed };
  });

  const kill = await step(`terminate session ${opt.kill}`, async () => {
    const button = page.getByRole('button', { name: `Terminate session ${opt.kill}`, exact: true });
    const dialog = page.getByRole('dialog');
    const killsBefore = () => requests.filter((r) => r.query.includes('kill=')).length;

    await button.click();
    await dialog.waitFor({ state: 'visible' });
    const asked = {
      title: await dialog.getByRole('heading').textContent(),
      text: await page.locator('#vx-status-confirm-text').textContent(),
      details: await page.locator('#vx-status-confirm-details').textContent(),
      focused: await page.evaluate(() => document.activeElement?.textContent ?? null),
    };
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    const cancelled = {
      killRequests: killsBefore(),
      rowKept: await page.locator(`#vx-status-sessions tbody tr[data-id="${opt.kill}"]`).count(),
      focused: await page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? null),
    };

    await button.click();
    await dialog.waitFor({ state: 'visible' });
    await dialog.getByRole('button', { name: 'Terminate', exact: true }).click();
    await dialog.waitFor({ state: 'hidden' });
    await waitIn(page, (id) => !document.querySelector(`#vx-status-sessions tbody tr[data-id="${id}"]`),
      opt.kill, 'the terminated session out of the list');
    const request = requests.find((r) => r.query.includes('kill='));
    const done = {
      rows: (await rowsOf(page)).map((r) => r.id),
      notice: await page.locator('#vx-status-notice').textContent(),
      request: request ? { query: request.query, status: request.status, site: request.site } : null,
      focused: await page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.id ?? null),
    };
    // The next refreshes count the session out.
    await waitIn(page, (k) => document.querySelector('[data-stat="num_sessions"] .vx-status-value')?.textContent === String(k),
      expected - 1, `the statistics showing ${expected - 1} active sessions`);
    done.rowsLater = (await rowsOf(page)).map((r) => r.id);
    return { asked, cancelled, done };
  });

  // The sort order is in the address: a reload (here at phone size)
  // shows the same list. On the phone every session's Terminate button is
  // reachable without sideways scrolling, and the dialog fits.
  const phone = await step('keep the order in the address; reach Terminate at 390x844', async () => {
    const address = page.url();
    await page.setViewportSize({ width: 390, height: 844 });
    await page.reload({ waitUntil: 'load' });
    await shown(page, expected - 1);
    const sort = await sortOf(page);
    const first = page.locator('#vx-status-sessions tbody tr').first().locator('.vx-status-kill');
    await first.scrollIntoViewIfNeeded();
    const box = await first.boundingBox();
    const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
    await screenshots(page, tmpdir(), { fullPage: true }, { lenient: true })('vx-status-phone');
    await first.click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor({ state: 'visible' });
    const dialogBox = await dialog.boundingBox();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    return {
      address: new URL(address).search,
      sort,
      button: box && { left: box.x, right: box.x + box.width, height: box.height },
      scrollWidth,
      dialog: dialogBox && { left: dialogBox.x, right: dialogBox.x + dialogBox.width },
      snapshot: await page.locator('body').ariaSnapshot(),
    };
  });

  return {
    mode: opt.mode,
    phone,
    stats,
    rows,
    initialSort,
    updated,
    markup: { ...markup, injectedAtEnd: await page.evaluate(() => window.vxInjected) },
    filter,
    sortById,
    sortByApp,
    failure,
    pause,
    kill,
    browserDialogs: requests.filter((r) => r.browserDialog).length,
    problems,
    apiPaths: [...new Set(requests.filter((r) => r.path).map((r) => r.path))],
  };
}

// The Connection cell of a session as the page shows it.
function linkOf(page, id) {
  return page.evaluate((sid) => {
  const cell = document.querySelector(`#vx-status-sessions tbody tr[data-id="${sid}"] td[data-col="state"]`);
  if (!cell) return null;
  const badge = cell.querySelector('.vx-status-link');
  const mark = cell.querySelector('.vx-status-link-mark');
  const box = cell.getBoundingClientRect();
  return {
    text: cell.textContent,
    title: cell.title,
    kind: cell.dataset.kind ?? null,
    label: cell.dataset.label ?? null,
    badgeClass: badge?.className ?? null,
    color: badge ? getComputedStyle(badge).color : null,
    background: badge ? getComputedStyle(badge).backgroundColor : null,
    markHidden: mark?.getAttribute('aria-hidden') ?? null,
    labelShown: getComputedStyle(cell, '::before').content,
    right: box.right,
  };
  }, String(id));
}

async function links() {
  const away = opt.away;
  // "reconnecting — 42 s left", "reconnecting — 1 min 5 s left" or "... 2 min left": the seconds.
  const LEFT = /^reconnecting \u2014 (?:(\d+) min ?)?(?:(\d+) s )?left$/;
  const left = (text) => {
    const m = LEFT.exec(text ?? '');
    return m && (m[1] || m[2]) ? Number(m[1] ?? 0) * 60 + Number(m[2] ?? 0) : NaN;
  };
  await load(opt.url[0]);
  await step('show the statistics and the sessions', () => shown(page, expected));
  const header = await page.locator('#vx-status-sessions thead th[data-col="state"]').textContent();

  const wide = await step('name each link in words', async () => {
    await waitIn(page, ([id, re]) => new RegExp(re).test(document.querySelector(
      `#vx-status-sessions tbody tr[data-id="${id}"] td[data-col="state"]`)?.textContent ?? ''), [away, LEFT.source],
    'the away session reconnecting');
    const seen = { connected: await linkOf(page, opt.connected), away: await linkOf(page, away) };
    // Between refreshes the page counts the time left down by itself.
    const before = left(seen.away.text);
    const apiBefore = requests.filter((r) => r.path?.endsWith('/connections')).length;
    await waitIn(page, ([id, n, re]) => {
      const m = new RegExp(re).exec(document.querySelector(
        `#vx-status-sessions tbody tr[data-id="${id}"] td[data-col="state"]`)?.textContent ?? '');
      return m && Number(m[1] ?? 0) * 60 + Number(m[2] ?? 0) < n;
    }, [away, before, LEFT.source], 'the time left counting down');
    seen.later = await linkOf(page, away);
    seen.leftBefore = before;
    seen.leftLater = left(seen.later.text);
    seen.connectionsRequests = requests.filter((r) => r.path?.endsWith('/connections')).length - apiBefore;
    if (opt.screenshot) await page.screenshot({ path: `${opt.screenshot}-wide.png`, fullPage: true });
    seen.snapshot = await page.locator('#vx-status-sessions').ariaSnapshot();
    return seen;
  });

  const phone = await step('show the links at 390x844', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await waitIn(page, (id) => document.querySelector(`#vx-status-sessions tbody tr[data-id="${id}"]`), away,
      'the away session at phone size');
    const cell = page.locator(`#vx-status-sessions tbody tr[data-id="${away}"] td[data-col="state"]`);
    await cell.scrollIntoViewIfNeeded();
    if (opt.screenshot) await page.screenshot({ path: `${opt.screenshot}-phone.png`, fullPage: true });
    return {
      away: await linkOf(page, away),
      scrollWidth: await page.evaluate(() => document.documentElement.scrollWidth),
    };
  });

  // A session the server no longer holds, while its row is still listed
  // (its end not yet recorded): ended.
  const ended = await step('show a session that is gone as ended', async () => {
    await page.route('**/api/connections', async (route) => {
      const res = await route.fetch();
      const list = (await res.json()).filter((l) => l.id !== opt.connected);
      await route.fulfill({ response: res, body: JSON.stringify(list) });
    });
    await page.getByRole('button', { name: 'Refresh now' }).click();
    await waitIn(page, (id) => document.querySelector(
      `#vx-status-sessions tbody tr[data-id="${id}"] td[data-col="state"]`)?.textContent === 'ended', opt.connected,
    'the connected session shown as ended');
    const seen = await linkOf(page, opt.connected);
    await page.unroute('**/api/connections');
    return seen;
  });

  return {
    mode: opt.mode,
    header,
    wide,
    phone,
    ended,
    problems,
    apiPaths: [...new Set(requests.filter((r) => r.path).map((r) => r.path))],
  };
}
