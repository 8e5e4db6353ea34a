// The web client's dialogs in headless Chromium, against a server played by
// this driver: the page and its scripts are served from htdocs through
// Playwright's request routing, and the WebSocket is answered by a routed
// socket that speaks the browser protocol byte for byte. The driver:
//
//   1. greets the page (SESSION NEW with known credentials) and checks that
//      START announces the Dialog class;
//   2. draws a dialog (application state, dialog header, NEW OBJECT, DRAW
//      SYNC) and expects SYNCED with the sequence number; the dialog is a
//      region named by its title, and the application's texts and URLs are
//      shown as text or refused;
//   3. runs a DO: Enter ends it with the dialog's Enter rule, and after an
//      update a second DO ends with F5 and its rule; keys without rule end
//      nothing;
//   4. shows a popup with two buttons: Escape picks the escape button; a
//      second popup is answered with a click;
//   5. cuts the WebSocket mid-DO: the page resumes the session, asks for a
//      resync, shows the same dialog again and answers the repeated DO once;
//   6. takes screenshots at 1280x800 and 390x844.
//
//   node dialog_page.mjs [--screenshots DIR] [--chromium PATH] [--timeout MS]
//
// Exit code 0 on success, 1 on failure (the failed step and the page's
// report on standard error), 77 when Chromium or playwright-core is missing.

import { Reader, Writer } from '../../share/korvan2/htdocs/vx-korvan-codec.js';
import {
  ORIGIN, driverSetup, expect, readStart, routedServer, serveHtdocs, sessionStart,
} from './routed_server.mjs';
import { chromiumSession, screenshots } from './driver.mjs';

const driver = await driverSetup();
const { opt, timeout, step } = driver;

const APP = 'desk';
const TITLE = 'Front Desk';

// ---- the wire: what the server sends

const w = () => new Writer(256);

// A background image: an inline SVG, as an application may send one.
const ILLUSTRATION = `data:image/svg+xml,${encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="220" height="120" viewBox="0 0 220 120">'
  + '<rect x="10" y="14" width="200" height="92" rx="10" fill="#e8eef5"/>'
  + '<circle cx="52" cy="60" r="22" fill="#1f5f99" opacity=".85"/>'
  + '<rect x="88" y="42" width="100" height="10" rx="5" fill="#9bb5cf"/>'
  + '<rect x="88" y="60" width="78" height="10" rx="5" fill="#c9d6e4"/>'
  + '<rect x="88" y="78" width="56" height="10" rx="5" fill="#c9d6e4"/></svg>')}`;

const DIALOG_ID = 2;
const CSSID = 'customer';

// Application state, dialog header and the dialog as a new object; the
// dialog's title holds markup that must show as text, its icon a script
// address that must be refused, its background colour a url().
function drawDialog(m, { title = 'Customer <b>record</b>' } = {}) {
  m.putVarint(5).putVarint(101).putVarint(0x1c).putVarint(102).putString('/app/')
    .putVarint(105).putVarint(4).putVarint(106).putVarint(1).putVarint(107).putVarint(0).putVarint(0);
  m.putVarint(6).putVarint(DIALOG_ID).putString('sans-serif').putVarint(0).putVarint(0);
  m.putVarint(7).putVarint(DIALOG_ID).putString('');
  m.putVarint(1).putString(CSSID);
  m.putVarint(30).putVarint(1); // resize policy layout, not maximized
  m.putVarint(6).putVarint(3);
  m.putVarint(31).putSigned(0).putSigned(0).putSigned(56).putSigned(7);
  m.putVarint(37).putVarint(15);
  m.putVarint(33).putVarint(13).putSigned(1).putSigned(-1);
  for (let i = 2; i <= 12; i++) m.putSigned(i === 5 ? 5 : 0);
  m.putVarint(45).putString(title);
  m.putVarint(38).putString(ILLUSTRATION).putVarint(2); // centred
  m.putVarint(32).putString('javascript:alert(1)');
  m.putVarint(5).putString('sans-serif').putVarint(0).putVarint(0);
  m.putVarint(9).putVarint(1);
  m.putVarint(12).putVarint(0);
  m.putVarint(17).putString('url(http://vx.test/leak)');
  m.putVarint(23).putString('Enter saves the record; F5 reloads it.');
  m.putVarint(0);
  return m;
}

const drawMessage = (seq) => drawDialog(w()).putVarint(12).putVarint(seq).putVarint(DIALOG_ID).putVarint(0).finish();
const doMessage = (seq, focus = '') => w().putVarint(13).putVarint(seq).putVarint(DIALOG_ID).putString(focus).putVarint(0).finish();
const retitle = (seq, title) => w().putVarint(8).putVarint(DIALOG_ID).putString(CSSID).putVarint(45).putString(title)
  .putVarint(0).putVarint(13).putVarint(seq).putVarint(DIALOG_ID).putString('').putVarint(0).finish();
// A second, smaller dialog drawn and run.
function secondDialog(seq) {
  const m = w().putVarint(6).putVarint(3).putString('').putVarint(0).putVarint(0);
  m.putVarint(7).putVarint(3).putString('').putVarint(1).putString('vx-i3');
  m.putVarint(30).putVarint(0).putVarint(6).putVarint(3).putVarint(31).putSigned(0).putSigned(0).putSigned(36).putSigned(3);
  m.putVarint(33).putVarint(13).putSigned(0);
  for (let i = 1; i <= 12; i++) m.putSigned(i === 10 ? 10 : 0);
  m.putVarint(45).putString('Find customer').putVarint(0);
  return m.putVarint(13).putVarint(seq).putVarint(3).putString('').putVarint(0).finish();
}

function popupMessage(seq, { kind = 4, def = 1, esc = 2, title, text, buttons }) {
  const m = w().putVarint(14).putVarint(seq).putSigned(kind).putSigned(def).putString(title).putString(text).putSigned(esc);
  for (const b of buttons) m.putString(b);
  return m.putVarint(0).putVarint(0).finish();
}

// ---- the wire: what the browser sends

function decodeCommand(bytes) {
  const r = new Reader(bytes);
  const out = [];
  for (let code = r.getVarint(); code !== 0; code = r.getVarint()) {
    if (code === 1) out.push(readStart(r));
    else if (code === 2) out.push({ cmd: 'RESYNC' });
    else if (code === 3) out.push({ cmd: 'SYNCED', seq: r.getVarint() });
    else if (code === 4) {
      const a = { cmd: 'DO', seq: r.getVarint(), event1: r.getString(), event2: r.getString(), objects: [] };
      for (let cssid = r.getString(); cssid; cssid = r.getString()) {
        const items = {};
        for (let c = r.getVarint(); c !== 0; c = r.getVarint()) {
          if (c === 1 || c === 24) items[c] = r.getString();
          else if (c === 2 || c === 22 || c === 23) items[c] = c === 2 ? r.getSigned() : [r.getSigned(), r.getSigned()];
          else items[c] = r.getVarint();
        }
        a.objects.push({ cssid, items });
      }
      out.push(a);
    } else if (code === 5) out.push({ cmd: 'POPUP BOX', seq: r.getVarint(), button: r.getSigned() });
    else if (code === 7) {
      const u = { cmd: 'UPDATE REQUEST', dialogId: r.getVarint(), cssid: r.getString(), tag: r.getVarint() };
      if (u.tag === 1) {
        u.objects = [];
        for (let cssid = r.getString(); cssid; cssid = r.getString()) {
          const items = {};
          for (let c = r.getVarint(); c !== 0; c = r.getVarint()) items[c] = c === 2 ? r.getSigned() : c === 1 ? r.getString() : r.getVarint();
          u.objects.push({ cssid, items });
        }
      }
      out.push(u);
    } else if (code === 9) out.push({ cmd: 'DIALOG POLL', dialogId: r.getVarint() });
    else throw new Error(`command ${code}`);
  }
  if (!r.atEnd) throw new Error(`${r.remaining} bytes after the end of a message`);
  return out;
}

// ---- the routed server

// Every command of every connection, in order.
const { received, log, connections, next, send, routeSocket } = routedServer(timeout);

const chromium = chromiumSession(driver, log);
let page = null;
let status = 1;
try {
  page = await chromium.open();
  const { context } = chromium;
  const leaks = [];
  await context.route(`${ORIGIN}/**`, (route) => serveHtdocs(route, new URL(route.request().url()), APP, TITLE, leaks));
  await routeSocket(context, APP, decodeCommand, (ws, n) => send(ws, sessionStart(n === 0 ? 1 : 2, APP, TITLE)),
    { traceConnections: true });

  const shots = opt.screenshots;
  const shoot = screenshots(page, shots);

  await page.setViewportSize({ width: 1280, height: 800 });
  await step('load the page', () => page.goto(`${ORIGIN}/${APP}`, { waitUntil: 'load' }));
  const start = await step('START announces the Dialog class', async () => {
    const s = await next((c) => c.cmd === 'START', 'START');
    expect(s.classes[0] === 'Dialog', `START classes ${JSON.stringify(s.classes)}`);
    return s;
  });
  const ws = () => connections[connections.length - 1];

  const drawn = await step('draw the dialog and answer SYNCED', async () => {
    send(ws(), drawMessage(1));
    const synced = await next((c) => c.cmd === 'SYNCED', 'SYNCED');
    expect(synced.seq === 1, `SYNCED ${synced.seq}`);
    const region = page.getByRole('dialog', { name: 'Customer <b>record</b>' });
    await region.waitFor({ state: 'visible' });
    return page.evaluate(() => {
      const d = document.querySelector('.vx-dialog');
      const title = d.querySelector('.vx-dialog-title');
      return {
        id: d.id,
        titleText: title.textContent,
        markupInTitle: title.children.length,
        iconShown: !d.querySelector('.vx-dialog-icon').hidden,
        iconSrc: d.querySelector('.vx-dialog-icon').getAttribute('src'),
        background: d.style.backgroundColor,
        labelledBy: document.getElementById(d.getAttribute('aria-labelledby'))?.textContent,
        keys: [...d.querySelectorAll('.vx-dialog-key')].map((b) => b.textContent),
        docTitle: document.title,
      };
    });
  });
  expect(drawn.id === CSSID, `dialog id ${drawn.id}`);
  expect(drawn.markupInTitle === 0 && drawn.titleText === 'Customer <b>record</b>', 'the title was not put in as text');
  expect(!drawn.iconShown && drawn.iconSrc === null, 'a javascript: icon was shown');
  expect(drawn.background === '', `a url() colour was applied: ${drawn.background}`);
  expect(JSON.stringify(drawn.keys) === '["Enter","F5"]', `key bar ${JSON.stringify(drawn.keys)}`);

  await step('a key without rule and F2 end nothing without a DO', async () => {
    await page.keyboard.press('Enter');
    await page.waitForTimeout(200);
    expect(!received.some((c) => c.cmd === 'DO' || c.cmd === 'UPDATE REQUEST'), 'Enter without a DO sent something');
  });

  const enter = await step('Enter ends the DO with the Enter rule', async () => {
    send(ws(), doMessage(2));
    await page.waitForFunction(() => document.activeElement?.classList.contains('vx-dialog'));
    await shoot('dialog-1280x800');
    await page.keyboard.press('F2'); // no rule: the DO goes on
    await page.keyboard.press('Enter');
    return next((c) => c.cmd === 'DO', 'the DO answer to Enter');
  });
  expect(enter.seq === 2 && enter.event1 === CSSID && enter.event2 === '', `DO answer ${JSON.stringify(enter)}`);
  expect(enter.objects.length === 1 && enter.objects[0].cssid === CSSID, `objects ${JSON.stringify(enter.objects)}`);
  expect(enter.objects[0].items[2] === 1 && enter.objects[0].items[17] === 13, `Enter items ${JSON.stringify(enter.objects[0].items)}`);

  const f5 = await step('F5 ends the next DO with its rule', async () => {
    send(ws(), retitle(3, 'Customer 10442'));
    await page.getByRole('dialog', { name: 'Customer 10442' }).waitFor();
    // F1 with the rule -1: the help text, and the DO goes on.
    await page.keyboard.press('F1');
    const help = page.locator('dialog.vx-popup');
    await help.waitFor();
    const text = await help.locator('.vx-popup-text').textContent();
    expect(text === 'Enter saves the record; F5 reloads it.', `help box ${JSON.stringify(text)}`);
    await page.keyboard.press('Escape');
    await help.waitFor({ state: 'detached' });
    await page.keyboard.press('F5');
    return next((c) => c.cmd === 'DO', 'the DO answer to F5');
  });
  expect(f5.seq === 3 && f5.objects[0].items[2] === 5 && f5.objects[0].items[17] === 116, `F5 answer ${JSON.stringify(f5)}`);
  const maximize = await step('maximize goes to the server as a changed value', async () => {
    await page.getByRole('button', { name: 'Maximize' }).click();
    const u = await next((c) => c.cmd === 'UPDATE REQUEST', 'the CHANGED update');
    await page.getByRole('button', { name: 'Restore' }).click();
    await next((c) => c.cmd === 'UPDATE REQUEST', 'the second CHANGED update');
    return u;
  });
  expect(maximize.tag === 1 && maximize.objects[0].items[21] === 1, `maximize ${JSON.stringify(maximize)}`);

  const popup = await step('a popup answers Escape with its escape button', async () => {
    send(ws(), popupMessage(4, {
      title: 'Close the record?', text: 'The changes to customer 10442 are saved.\nClose it now?', buttons: ['Close', 'Keep working'],
    }));
    const box = page.getByRole('dialog', { name: 'Close the record?' });
    await box.waitFor();
    const info = await page.evaluate(() => {
      const b = document.querySelector('dialog.vx-popup');
      return { modal: b.matches(':modal'), focused: document.activeElement?.textContent, describedBy: document.getElementById(b.getAttribute('aria-describedby'))?.textContent };
    });
    await shoot('popup-1280x800');
    await page.setViewportSize({ width: 390, height: 844 });
    await shoot('popup-390x844');
    await page.keyboard.press('Tab'); // the focus stays in the box
    const inBox = await page.evaluate(() => !!document.activeElement?.closest('dialog.vx-popup'));
    await page.keyboard.press('Escape');
    const a = await next((c) => c.cmd === 'POPUP BOX', 'the POPUP BOX after Escape');
    await box.waitFor({ state: 'detached' });
    return { ...info, inBox, answer: a };
  });
  expect(popup.modal && popup.focused === 'Close' && popup.inBox, `popup ${JSON.stringify(popup)}`);
  expect(popup.answer.seq === 4 && popup.answer.button === 2, `Escape answer ${JSON.stringify(popup.answer)}`);

  const click = await step('a click chooses a button', async () => {
    send(ws(), popupMessage(5, { kind: 2, def: 2, esc: 0, title: 'Discard?', text: 'Discard the draft?', buttons: ['Discard', 'Cancel'] }));
    await page.getByRole('alertdialog', { name: 'Discard?' }).waitFor();
    await page.keyboard.press('Escape'); // no escape button: the box stays
    await page.waitForTimeout(150);
    expect(await page.getByRole('alertdialog', { name: 'Discard?' }).isVisible(), 'Escape closed a box without escape button');
    await page.getByRole('button', { name: 'Discard' }).click();
    return next((c) => c.cmd === 'POPUP BOX', 'the POPUP BOX after a click');
  });
  expect(click.seq === 5 && click.button === 1, `click answer ${JSON.stringify(click)}`);

  await step('phone screenshot of the dialog', async () => {
    send(ws(), doMessage(6));
    await page.waitForFunction(() => document.activeElement?.classList.contains('vx-dialog'));
    await shoot('dialog-390x844');
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.emulateMedia({ colorScheme: 'dark' });
    await shoot('dialog-dark-1280x800');
    await page.emulateMedia({ colorScheme: 'light' });
  });

  const resumed = await step('a cut WebSocket mid-DO resumes and the DO is answered once', async () => {
    const before = connections.length;
    await page.evaluate(() => window.dispatchEvent(new Event('offline')));
    await page.locator('.vx-korvan-state[data-state="reconnecting"] dialog').waitFor({ state: 'visible' });
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await next((c) => c.cmd === 'RESYNC' && c.conn === before, 'RESYNC on the new connection');
    // Everything again, with the pending DO repeated under its sequence.
    const m = drawDialog(w(), { title: 'Customer 10442' }).putVarint(13).putVarint(6).putVarint(DIALOG_ID).putString('').putVarint(0).finish();
    send(ws(), m);
    await page.locator('.vx-korvan-state').waitFor({ state: 'hidden' });
    await page.getByRole('dialog', { name: 'Customer 10442' }).waitFor();
    await page.waitForFunction(() => document.activeElement?.classList.contains('vx-dialog'));
    const count = await page.locator('.vx-dialog').count();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    const a = await next((c) => c.cmd === 'DO', 'the DO answer after the resume');
    await page.waitForTimeout(300);
    const dos = received.filter((c) => c.cmd === 'DO' && c.seq === 6).length;
    return { connections: connections.length - before, count, answer: a, dos };
  });
  expect(resumed.count === 1, `${resumed.count} dialogs after the resync`);
  expect(resumed.answer.seq === 6 && resumed.dos === 1, `DO answers after the resume: ${resumed.dos}`);

  const requested = await step('with do requested, Enter reports DIALOG_DO', async () => {
    send(ws(), w().putVarint(8).putVarint(DIALOG_ID).putString(CSSID).putVarint(36).putVarint(1).putString('').putString('')
      .putString('').putVarint(0).putVarint(12).putVarint(7).putVarint(DIALOG_ID).putVarint(0).finish());
    const synced = await next((c) => c.cmd === 'SYNCED', 'SYNCED after do requested');
    expect(synced.seq === 7, `SYNCED ${synced.seq}`);
    await page.locator('.vx-dialog').focus();
    await page.keyboard.press('Enter');
    const changed = await next((c) => c.cmd === 'UPDATE REQUEST' && c.tag === 1, 'the CHANGED update');
    const dialogDo = await next((c) => c.cmd === 'UPDATE REQUEST' && c.tag === 2, 'the DIALOG_DO update');
    return { changed, dialogDo };
  });
  expect(requested.changed.objects[0].items[2] === 1 && requested.dialogDo.dialogId === DIALOG_ID
    && requested.dialogDo.cssid === '', `do requested ${JSON.stringify(requested)}`);

  const stacked = await step('a second dialog comes to the front; closed, it is removed', async () => {
    send(ws(), secondDialog(8));
    await page.getByRole('dialog', { name: 'Find customer' }).waitFor();
    await page.waitForFunction(() => document.activeElement?.dataset.vxDialog === '3');
    const order = await page.evaluate(() => [...document.querySelectorAll('.vx-dialog')].map((d) => ({
      id: d.dataset.vxDialog, front: d.classList.contains('vx-front'), inert: d.inert, z: Number(d.style.zIndex),
    })));
    await shoot('two-dialogs-1280x800');
    await page.keyboard.press('F10');
    const a = await next((c) => c.cmd === 'DO', 'the DO answer to F10');
    send(ws(), w().putVarint(11).putVarint(3).putVarint(0).putVarint(0).finish());
    await page.getByRole('dialog', { name: 'Find customer' }).waitFor({ state: 'detached' });
    const front = await page.evaluate(() => document.querySelector('.vx-dialog.vx-front')?.dataset.vxDialog);
    return { order, answer: a, front };
  });
  expect(stacked.order.length === 2 && stacked.order[1].front && stacked.order[0].inert && stacked.order[1].z > stacked.order[0].z,
    `stacking ${JSON.stringify(stacked.order)}`);
  expect(stacked.answer.seq === 8 && stacked.answer.event1 === 'vx-i3' && stacked.answer.objects[0].items[2] === 10
    && stacked.answer.objects[0].items[17] === 121, `F10 answer ${JSON.stringify(stacked.answer)}`);
  expect(stacked.front === String(DIALOG_ID), `front after closing: ${stacked.front}`);

  await step('closed dialogs are removed', async () => {
    send(ws(), w().putVarint(11).putVarint(DIALOG_ID).putVarint(0).putVarint(0).finish());
    await page.locator('.vx-dialog').waitFor({ state: 'detached' });
  });

  expect(!received.some((c) => c.cmd === 'BAD'), 'the page sent a message that could not be decoded');
  expect(leaks.length === 0, `the page fetched ${JSON.stringify(leaks)}`);
  console.log(JSON.stringify({ classes: start.classes, drawn, enter, f5, popup, click, resumed, requested, stacked, screenshots: shots || null }));
  status = 0;
} catch (e) {
  console.error(`FAIL: ${e.step ?? 'driver'}: ${e.message}`);
  try {
    if (page) console.error(`page: ${await page.evaluate(() => document.body.innerText)}`);
  } catch {
    // the page is gone
  }
  for (const line of log) console.error(`  ${line}`);
} finally {
  await chromium.close();
}
process.exit(status);
