// The web client's controls in headless Chromium, against a server played by
// this driver (the page and its scripts come from htdocs through
// Playwright's request routing; the WebSocket is a routed socket that speaks
// the browser protocol byte for byte). One dialog holds every simple control
// and entry field. The driver checks that
//
//   1. START announces every control class;
//   2. each control is a native element with its role and name in the
//      accessibility tree, and texts and addresses from the server are put
//      in as text or refused (the HtmlView frame is sandboxed, its script
//      does not run, a javascript: address is not loaded);
//   3. Tab visits the controls in the model's order, skipping what has no
//      tab stop, is insensitive, and all but the checked radio button;
//   4. the keyboard alone fills in the form (typing, choosing with the arrow
//      keys, Space, Enter) and the DO answer carries exactly the bytes
//      expected, with the caret in UTF-16 units;
//   5. clicks on a check box, a push button and an image with a rule end
//      the DO with the exact answer; a change outside a DO goes out as a
//      CHANGED update request;
//   6. CHANGED records update the controls (text, state, lines, editable,
//      percentage, address); a type-ahead rule ends the DO after a pause;
//      Enter on a push button without rule is the dialog's Enter key;
//   7. the typed password is in no JavaScript-visible state but its field;
//   8. screenshots at 1280x800 and 390x844 (and dark) are left to be
//      looked at.
//
//   node controls_page.mjs [--screenshots DIR] [--chromium PATH] [--timeout MS]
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

const APP = 'forms';
const TITLE = 'Orders';
const CLASSES = ['Dialog', 'PushButton', 'CheckBox', 'RadioButton', 'StaticText', 'Separator', 'Image',
  'ProgressBar', 'ComboBox', 'PopText', 'EditText', 'HtmlView'];
const num = (name) => CLASSES.indexOf(name) + 1;

// ---- the wire: what the server sends

const w = () => new Writer(1024);

const svg = (body) => `data:image/svg+xml,${encodeURIComponent(
  `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">${body}</svg>`)}`;
const LOGO = svg('<rect x="4" y="4" width="56" height="56" rx="14" fill="#1f5f99"/>'
  + '<path d="M18 34l9 9 19-21" fill="none" stroke="#fff" stroke-width="6" stroke-linecap="round" stroke-linejoin="round"/>');
const PRINTER = svg('<rect x="16" y="6" width="32" height="16" rx="2" fill="none" stroke="#4a5561" stroke-width="5"/>'
  + '<rect x="6" y="22" width="52" height="24" rx="5" fill="#4a5561"/><rect x="16" y="38" width="32" height="20" rx="2" fill="#fff" stroke="#4a5561" stroke-width="5"/>');
const PHOTO = svg('<rect x="2" y="8" width="60" height="48" rx="6" fill="#e3edf7"/><circle cx="22" cy="24" r="7" fill="#f0b35a"/>'
  + '<path d="M2 50l18-18 14 14 10-10 18 18v2H2z" fill="#1f5f99"/>');

const DIALOG_ID = 2;
const FORM = 'form';
const NAME_TEXT = 'Ada \u{1D50F}ovelace'; // a letter outside the BMP: two UTF-16 units
const HTML = '<h3 style="margin:0 0 4px">Terms</h3><p style="margin:0">Orders ship in <b>two</b> days.</p>'
  + '<script>parent.document.title = "pwned"; document.title = "ran"</script>';

// Object data of a child: class, cssid, then item writers; geometry
// (x, y, width, height) in raster cells.
function child(m, cls, cssid, [x, y, cw, ch], put = () => {}) {
  m.putVarint(1).putVarint(num(cls)).putString(cssid);
  put(m);
  // The common items of a first draw: font, raster, geometry, border.
  m.putVarint(5).putString('').putVarint(0).putVarint(0);
  m.putVarint(6).putVarint(3);
  m.putVarint(7).putSigned(1).putSigned(x).putSigned(cw).putSigned(1).putSigned(y).putSigned(ch);
  m.putVarint(9).putVarint(cls === 'Image' ? 0 : 1);
  // Tab-on-enter is on only for the classes that start with it.
  if (!['EditText', 'ComboBox', 'PopText'].includes(cls)) m.putVarint(12).putVarint(0);
  return m;
}
const end = (m) => m.putVarint(0);
const rule = (n) => (m) => m.putVarint(10).putSigned(n);
const text = (code, t) => (m) => m.putVarint(code).putString(t);
const lines = (code, list) => (m) => { m.putVarint(code).putVarint(list.length); for (const l of list) m.putString(l); };
const all = (...fns) => (m) => { for (const f of fns) f(m); };
const item = (code, ...vs) => (m) => { m.putVarint(code); for (const v of vs) m.putVarint(v); };

function drawForm(m) {
  m.putVarint(5).putVarint(101).putVarint(0x1c).putVarint(102).putString('/app/')
    .putVarint(105).putVarint(4).putVarint(106).putVarint(0).putVarint(107).putVarint(0).putVarint(0);
  m.putVarint(6).putVarint(DIALOG_ID).putString('sans-serif').putVarint(0).putVarint(0);
  m.putVarint(7).putVarint(DIALOG_ID).putString('');
  m.putVarint(num('Dialog')).putString(FORM);
  m.putVarint(30).putVarint(0);
  m.putVarint(6).putVarint(3);
  m.putVarint(31).putSigned(0).putSigned(0).putSigned(92).putSigned(14);
  m.putVarint(37).putVarint(15);
  m.putVarint(33).putVarint(13).putSigned(1);
  for (let i = 1; i <= 12; i++) m.putSigned(0);
  m.putVarint(45).putString('New order');
  m.putVarint(5).putString('sans-serif').putVarint(0).putVarint(0);
  m.putVarint(9).putVarint(1);
  m.putVarint(12).putVarint(0);

  // Left column: the entry fields and choices, each after its label.
  const L = 2; const F = 14; const FW = 28;
  end(child(m, 'StaticText', 'lname', [L, 0, 11, 1], text(45, 'Name')));
  end(child(m, 'EditText', 'name', [F, 0, FW, 1], all(item(56, 0), text(60, NAME_TEXT), item(59, 40))));
  end(child(m, 'StaticText', 'lpw', [L, 1, 11, 1], text(45, 'Password')));
  end(child(m, 'EditText', 'pw', [F, 1, FW, 1], all(item(56, 0), item(61, 1))));
  end(child(m, 'StaticText', 'lcountry', [L, 2, 11, 1], text(45, 'Country')));
  end(child(m, 'ComboBox', 'country', [F, 2, FW, 1],
    all(lines(94, ['Austria', 'Belgium', 'Chile']), item(95, 0, 0), text(60, 'Austria'))));
  end(child(m, 'StaticText', 'lsize', [L, 3, 11, 1], text(45, 'Size')));
  end(child(m, 'PopText', 'size', [F, 3, FW, 1], all(lines(60, ['Small', 'Medium', 'Large']), item(71, 2), item(95, 0, 0))));
  end(child(m, 'StaticText', 'lmethod', [L, 4, 11, 1], text(45, 'Shipping')));
  end(child(m, 'ComboBox', 'method', [F, 4, FW, 1],
    all(lines(94, ['Post', 'Courier']), item(95, 0, 0), item(57, 1), text(60, 'Post'))));
  end(child(m, 'StaticText', 'lnotes', [L, 5, 11, 1], text(45, 'Notes')));
  end(child(m, 'EditText', 'notes', [F, 5, FW, 3], all(item(56, 1), item(58, 1), text(60, 'Leave at the door.\nRing twice.'))));
  // Options.
  end(child(m, 'CheckBox', 'news', [F, 8, FW, 1], all(item(46, 0), text(45, 'Send me the newsletter'))));
  end(child(m, 'CheckBox', 'terms', [F, 9, FW, 1], all(item(46, 0), rule(21), text(45, 'I accept the terms'))));
  end(child(m, 'CheckBox', 'locked', [F, 10, FW, 1], all(item(46, 0), text(45, 'Gift wrap (sold out)'), item(14, 0))));
  end(child(m, 'RadioButton', 'invoice', [F, 11, 13, 1], all(item(46, 0), text(49, '9'), text(45, 'Invoice'), item(48, 1))));
  end(child(m, 'RadioButton', 'card', [F + 14, 11, 14, 1], all(item(46, 0), text(49, '9'), text(45, 'Card'))));

  // Right column: progress, the terms, images.
  const R = 48; const RW = 42;
  end(child(m, 'StaticText', 'lupload', [R, 0, 12, 1], text(45, 'Attachment')));
  end(child(m, 'ProgressBar', 'upload', [R + 13, 0, RW - 13, 1], all(item(86, 0), text(89, '33.333%'), text(45, 'Sent 33.333%'))));
  end(child(m, 'StaticText', 'lcheck', [R, 1, 12, 1], text(45, 'Checking')));
  end(child(m, 'ProgressBar', 'check', [R + 13, 1, RW - 13, 1], all(item(86, 0), text(89, ''))));
  end(child(m, 'Separator', 'sep', [R, 2, RW, 1]));
  end(child(m, 'HtmlView', 'terms-text', [R, 3, RW, 4], (x) => x.putVarint(60).putVarint(0).putString(HTML)));
  end(child(m, 'HtmlView', 'web', [R, 8, RW - 11, 4], all(text(22, 'javascript:alert(1)'), text(24, 'Carrier page'))));
  end(child(m, 'Image', 'logo', [R + RW - 9, 8, 9, 2], all(text(22, LOGO), (x) => x.putVarint(97).putSigned(64).putSigned(64), text(24, 'Company logo'))));
  end(child(m, 'Image', 'photo', [R + RW - 9, 10, 9, 2], all(text(22, PHOTO), (x) => x.putVarint(97).putSigned(64).putSigned(64), rule(31), text(24, 'Open the parcel photo'))));

  // Buttons along the bottom; Cancel has no tab stop.
  end(child(m, 'PushButton', 'print', [L, 13, 14, 1],
    all(item(46, 1), rule(3), text(45, 'Print'), text(50, PRINTER), text(51, ''))));
  end(child(m, 'PushButton', 'cancel', [R + RW - 27, 13, 12, 1],
    all(item(46, 0), rule(2), text(45, 'Cancel'), text(50, ''), text(51, ''), item(16, 0))));
  end(child(m, 'PushButton', 'ok', [R + RW - 14, 13, 14, 1],
    all(item(46, 0), rule(1), text(45, 'Place order'), text(50, ''), text(51, ''))));
  m.putVarint(0); // end of the dialog's object data
  return m;
}

const drawMessage = (seq) => drawForm(w()).putVarint(12).putVarint(seq).putVarint(DIALOG_ID).putVarint(0).finish();
const doMessage = (seq, focus = '') => w().putVarint(13).putVarint(seq).putVarint(DIALOG_ID).putString(focus).putVarint(0).finish();

// ---- the wire: what the browser sends

function decodeCommand(bytes) {
  const r = new Reader(bytes);
  const out = [];
  for (let code = r.getVarint(); code !== 0; code = r.getVarint()) {
    if (code === 1) out.push(readStart(r));
    else if (code === 3) out.push({ cmd: 'SYNCED', seq: r.getVarint() });
    else if (code === 4) {
      // Kept whole: the answers are compared byte for byte.
      const seq = r.getVarint();
      out.push({ cmd: 'DO', seq, bytes: Buffer.from(bytes).toString('hex') });
      return out;
    } else if (code === 7) {
      out.push({ cmd: 'UPDATE REQUEST', bytes: Buffer.from(bytes).toString('hex') });
      return out;
    } else throw new Error(`command ${code}`);
  }
  if (!r.atEnd) throw new Error(`${r.remaining} bytes after the end of a message`);
  return out;
}

// The bytes a DO answer must have: objects [[cssid, item writers]].
function doAnswer(seq, event1, objects) {
  const m = w().putVarint(4).putVarint(seq).putString(event1).putString('');
  for (const [cssid, put] of objects) {
    m.putString(cssid);
    put(m);
    m.putVarint(0);
  }
  return Buffer.from(m.putString('').putVarint(0).finish()).toString('hex');
}
function changedUpdate(objects) {
  const m = w().putVarint(7).putVarint(DIALOG_ID).putString('').putVarint(1);
  for (const [cssid, put] of objects) {
    m.putString(cssid);
    put(m);
    m.putVarint(0);
  }
  return Buffer.from(m.putString('').putVarint(0).finish()).toString('hex');
}
const u = (code, v) => (m) => m.putVarint(code).putVarint(v);
const sg = (code, v) => (m) => m.putVarint(code).putSigned(v);
const st = (code, v) => (m) => m.putVarint(code).putString(v);

// ---- the routed server

const { received, log, connections, next, send, routeSocket } = routedServer(timeout);

function expectBytes(got, want, what) {
  expect(got === want, `${what}:\n    got  ${got}\n    want ${want}`);
}

// Walks what JavaScript reaches from the page's globals (without the DOM)
// and reports the paths at which a text occurs.
function findText(needle) {
  const hits = [];
  const seen = new WeakSet();
  const isNode = (v) => typeof Node !== 'undefined' && v instanceof Node;
  const visit = (v, path, depth) => {
    if (typeof v === 'string') {
      if (v.includes(needle)) hits.push(path);
      return;
    }
    if (v === null || (typeof v !== 'object' && typeof v !== 'function') || depth > 12 || isNode(v) || seen.has(v)) return;
    seen.add(v);
    if (v instanceof Map) {
      for (const [k, x] of v) { visit(k, `${path}<key>`, depth + 1); visit(x, `${path}.get(${String(k)})`, depth + 1); }
      return;
    }
    if (v instanceof Set) {
      for (const x of v) visit(x, `${path}<set>`, depth + 1);
      return;
    }
    if (ArrayBuffer.isView(v)) {
      if (new TextDecoder().decode(v).includes(needle)) hits.push(path);
      return;
    }
    for (const k of Object.getOwnPropertyNames(v)) {
      let x;
      try { x = v[k]; } catch { continue; }
      visit(x, `${path}.${k}`, depth + 1);
    }
  };
  visit(window.vxKorvan, 'vxKorvan', 0);
  for (const store of [localStorage, sessionStorage]) {
    for (let i = 0; i < store.length; i++) {
      const k = store.key(i);
      if (`${k}=${store.getItem(k)}`.includes(needle)) hits.push(`storage ${k}`);
    }
  }
  if (document.cookie.includes(needle)) hits.push('cookie');
  if (document.documentElement.outerHTML.includes(needle)) hits.push('markup');
  // The one place it may be: the value of the password field.
  const fields = [...document.querySelectorAll('input')].filter((i) => i.value.includes(needle)).map((i) => i.type);
  return { hits, fields };
}

const chromium = chromiumSession(driver, log);
let status = 1;
try {
  const page = await chromium.open();
  const { context } = chromium;
  page.on('dialog', (d) => { log.push(`page dialog: ${d.message()}`); d.dismiss().catch(() => {}); });
  const leaks = [];
  const served = [];
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      leaks.push(url.href);
      return route.abort();
    }
    if (url.pathname === '/app/carrier.html') {
      served.push(url.pathname);
      return route.fulfill({
        status: 200, contentType: 'text/html',
        body: '<!DOCTYPE html><title>Carrier</title><body style="font:14px system-ui;margin:8px">Parcel <b>4711</b> is on its way.</body>',
      });
    }
    return serveHtdocs(route, url, APP, TITLE, leaks);
  });
  await routeSocket(context, APP, decodeCommand, (socket) => send(socket, sessionStart(1, APP, TITLE)));
  const ws = () => connections[connections.length - 1];

  const shots = opt.screenshots;
  const shoot = screenshots(page, shots, { fullPage: true });
  // The cssid of the object that holds the focus.
  const focused = () => page.evaluate(() => document.activeElement?.closest('[data-vx-cssid]')?.dataset.vxCssid ?? null);

  await page.setViewportSize({ width: 1280, height: 800 });
  await step('load the page', () => page.goto(`${ORIGIN}/${APP}`, { waitUntil: 'load' }));
  const start = await step('START announces every control class', () => next((c) => c.cmd === 'START', 'START'));
  expect(JSON.stringify(start.classes) === JSON.stringify(CLASSES), `START classes ${JSON.stringify(start.classes)}`);

  await step('draw the form and answer SYNCED', async () => {
    send(ws(), drawMessage(1));
    const synced = await next((c) => c.cmd === 'SYNCED', 'SYNCED');
    expect(synced.seq === 1, `SYNCED ${synced.seq}`);
    await page.getByRole('dialog', { name: 'New order' }).waitFor();
  });

  await step('a DO puts the focus where the server says', async () => {
    send(ws(), doMessage(2, 'name'));
    await page.waitForFunction(() => document.activeElement?.id && document.activeElement.closest('[data-vx-cssid="name"]'));
  });

  const snapshot = await step('every control has its role and name', async () => {
    const snap = await page.locator('body').ariaSnapshot();
    log.push(`snapshot:\n${snap}`);
    const want = [
      'textbox "Name"', 'textbox "Password"', 'combobox "Country"', 'combobox "Size"', 'combobox "Shipping"',
      'textbox "Notes"', 'checkbox "Send me the newsletter"', 'checkbox "I accept the terms"',
      'checkbox "Gift wrap (sold out)" [disabled]', 'radio "Invoice" [checked]', 'radio "Card"',
      'progressbar "Attachment"', 'progressbar "Checking"', 'separator', 'iframe', 'img "Company logo"',
      'button "Open the parcel photo"', 'button "Print"', 'button "Cancel"', 'button "Place order"',
    ];
    for (const line of want) expect(snap.includes(`- ${line}`), `no "${line}" in the accessibility tree:\n${snap}`);
    expect(snap.includes('Name') && snap.includes('Attachment'), 'the labels are not in the tree');
    return snap;
  });

  const dom = await step('texts go in as text, addresses through the allow-list', () => page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const terms = q('[data-vx-cssid="terms-text"] iframe');
    const web = q('[data-vx-cssid="web"] iframe');
    const bar = q('[data-vx-cssid="upload"] progress');
    return {
      termsSandbox: terms.getAttribute('sandbox'),
      termsTitle: terms.title,
      termsDocHasScript: terms.srcdoc.includes('<script>'),
      termsDocPolicy: /Content-Security-Policy/.test(terms.srcdoc),
      termsReachable: (() => { try { return terms.contentDocument !== null; } catch { return false; } })(),
      webSandbox: web.getAttribute('sandbox'),
      webSrc: web.getAttribute('src'),
      webTitle: web.title,
      barValue: bar.value,
      barText: bar.getAttribute('aria-valuetext'),
      busyIndeterminate: q('[data-vx-cssid="check"] progress').matches(':indeterminate'),
      nameValue: q('[data-vx-cssid="name"] input').value,
      notesValue: q('[data-vx-cssid="notes"] textarea').value,
      pwType: q('[data-vx-cssid="pw"] input').type,
      radioNames: [...document.querySelectorAll('input[type=radio]')].map((r) => r.name),
      title: document.title,
    };
  }));
  expect(dom.termsSandbox === '' && dom.webSandbox === '', `sandbox ${dom.termsSandbox} / ${dom.webSandbox}`);
  expect(dom.termsDocHasScript && dom.termsDocPolicy && !dom.termsReachable, `terms frame ${JSON.stringify(dom)}`);
  expect(dom.webSrc === null, `a javascript: address was loaded: ${dom.webSrc}`);
  expect(dom.webTitle === 'Carrier page' && dom.termsTitle === 'Content', `frame titles ${dom.webTitle} / ${dom.termsTitle}`);
  expect(Math.abs(dom.barValue - 33.333) < 1e-9 && dom.barText === '33.333%' && dom.busyIndeterminate, `progress ${JSON.stringify(dom)}`);
  expect(dom.nameValue === NAME_TEXT && dom.notesValue === 'Leave at the door.\nRing twice.' && dom.pwType === 'password', `fields ${JSON.stringify(dom)}`);
  expect(dom.radioNames[0] === dom.radioNames[1] && dom.radioNames[0], `radio groups ${dom.radioNames}`);
  expect(!/pwned/.test(dom.title), 'the HtmlView script ran');

  await shoot('controls-1280x800');

  const order = await step('Tab visits the controls in the model order', async () => {
    const seen = [await focused()];
    for (let i = 0; i < 18; i++) {
      await page.keyboard.press('Tab');
      // The focus may pass through a frame (a stop when its content takes
      // the focus, which is the browser's choice): wait until it settles.
      await page.waitForTimeout(60);
      seen.push(await focused());
    }
    // Back to the first field for the keyboard run.
    await page.locator('[data-vx-cssid="name"] input').focus();
    return seen;
  });
  log.push(`tab order: ${order.join(' ')}`);
  const stops = order.filter((x) => x !== null && x !== 'terms-text' && x !== 'web');
  // Not the image without rule, the insensitive check box, Cancel (no tab
  // stop), the second radio button; after the form the dialog's key bar.
  // The frames are left out of the comparison.
  const wantOrder = ['name', 'pw', 'country', 'size', 'method', 'notes', 'news', 'terms', 'invoice',
    'photo', 'print', 'ok', FORM];
  expect(JSON.stringify(stops.slice(0, wantOrder.length)) === JSON.stringify(wantOrder), `Tab order ${order.join(' ')}`);

  const PASSWORD = 'pw-\u00e9t\u00e9-9431';
  const keyboard = await step('the keyboard alone fills in the form and ends the DO', async () => {
    await page.keyboard.press('End');
    await page.keyboard.type('!');
    await page.keyboard.press('Enter'); // tab-on-enter: to the password
    expect(await focused() === 'pw', `Enter moved to ${await focused()}`);
    await page.keyboard.type(PASSWORD);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('Chile');
    await page.keyboard.press('Tab');
    await page.keyboard.press('ArrowDown'); // Medium -> Large
    await page.keyboard.press('Enter'); // tab-on-enter: to the shipping choice
    expect(await focused() === 'method', `Enter on the size moved to ${await focused()}`);
    await page.keyboard.press('ArrowDown'); // Post -> Courier
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Space'); // the newsletter
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.press('ArrowRight'); // Invoice -> Card
    expect(await focused() === 'card', `the arrow key moved to ${await focused()}`);
    const state = await page.evaluate(findText, PASSWORD);
    await page.keyboard.press('Enter'); // no tab-on-enter: the dialog's Enter rule
    const a = await next((c) => c.cmd === 'DO', 'the DO answer to Enter');
    return { answer: a, state };
  });
  expect(keyboard.state.hits.length === 0 && JSON.stringify(keyboard.state.fields) === '["password"]',
    `the password is kept elsewhere: ${JSON.stringify(keyboard.state)}`);
  const typedName = `${NAME_TEXT}!`;
  expectBytes(keyboard.answer.bytes, doAnswer(2, 'card', [
    ['card', (m) => { u(4, 1)(m); sg(2, 1)(m); }],
    [FORM, (m) => { st(1, 'card')(m); u(17, 13)(m); u(20, 0)(m); }],
    ['name', (m) => { st(3, typedName)(m); u(5, typedName.length)(m); }],
    ['pw', (m) => { st(3, PASSWORD)(m); u(5, PASSWORD.length)(m); }],
    ['country', st(3, 'Chile')],
    ['size', u(6, 3)],
    ['method', st(3, 'Courier')],
    ['news', u(4, 1)],
    ['invoice', u(4, 0)],
  ]), 'the DO answer of the keyboard run');
  expect(typedName.length === 14, 'the caret counts UTF-16 units');

  const afterAnswer = await step('the password is only in its field after the answer', () => page.evaluate(findText, PASSWORD));
  expect(afterAnswer.hits.length === 0, `the password is kept elsewhere: ${JSON.stringify(afterAnswer)}`);

  const clicks = await step('clicks with a rule end the DO', async () => {
    send(ws(), doMessage(3, ''));
    await page.waitForFunction(() => document.activeElement?.classList.contains('vx-dialog'));
    await page.getByRole('checkbox', { name: 'I accept the terms' }).click();
    const check = await next((c) => c.cmd === 'DO', 'the DO answer to the check box');
    send(ws(), doMessage(4, 'terms'));
    await page.waitForFunction(() => document.activeElement?.closest('[data-vx-cssid="terms"]'));
    await page.getByRole('button', { name: 'Print' }).click();
    const print = await next((c) => c.cmd === 'DO', 'the DO answer to Print');
    send(ws(), doMessage(5, 'print'));
    await page.waitForFunction(() => document.activeElement?.closest('[data-vx-cssid="print"]'));
    await page.getByRole('button', { name: 'Open the parcel photo' }).click();
    const photo = await next((c) => c.cmd === 'DO', 'the DO answer to the photo');
    // The keyboard: the DO puts the focus on the default button, Enter
    // presses it.
    send(ws(), doMessage(6, 'ok'));
    await page.waitForFunction(() => document.activeElement?.closest('[data-vx-cssid="ok"]'));
    await page.keyboard.press('Enter');
    const ok = await next((c) => c.cmd === 'DO', 'the DO answer to Enter on Place order');
    return { check, print, photo, ok };
  });
  const clickItems = (cssid) => (m) => { st(1, cssid)(m); u(18, 1)(m); u(19, 1)(m); };
  expectBytes(clicks.check.bytes, doAnswer(3, 'terms', [['terms', (m) => { u(4, 1)(m); sg(2, 21)(m); }], [FORM, clickItems('terms')]]),
    'the DO answer to the check box');
  expectBytes(clicks.print.bytes, doAnswer(4, 'print', [['print', sg(2, 3)], [FORM, clickItems('print')]]), 'the DO answer to Print');
  expectBytes(clicks.photo.bytes, doAnswer(5, 'photo', [['photo', sg(2, 31)], [FORM, clickItems('photo')]]), 'the DO answer to the photo');
  expectBytes(clicks.ok.bytes, doAnswer(6, 'ok', [['ok', sg(2, 1)]]), 'the DO answer to Enter on the default button');

  const outside = await step('a change outside a DO is a CHANGED update request', async () => {
    await page.getByRole('checkbox', { name: 'Send me the newsletter' }).click();
    return next((c) => c.cmd === 'UPDATE REQUEST', 'the CHANGED update');
  });
  expectBytes(outside.bytes, changedUpdate([[FORM, st(1, 'news')], ['news', u(4, 0)]]), 'the CHANGED update of the newsletter');

  const changed = await step('CHANGED records update the controls', async () => {
    const m = w();
    const rec = (cssid, put) => { m.putVarint(8).putVarint(DIALOG_ID).putString(cssid); put(m); m.putVarint(0); };
    rec('name', st(60, 'Grace Hopper'));
    rec('news', u(48, 1));
    rec('card', u(48, 0));
    rec('invoice', u(48, 1));
    rec('upload', (x) => { st(89, '100%')(x); st(45, 'Sent 100%')(x); });
    rec('check', st(89, '50%'));
    rec('size', (x) => { lines(60, ['XS', 'S', 'M'])(x); u(71, 1)(x); });
    rec('method', u(57, 0));
    rec('country', st(60, 'Belgium'));
    rec('cancel', u(14, 0));
    rec('terms-text', (x) => x.putVarint(60).putVarint(1).putString('<b>plain</b> & text'));
    rec('web', st(22, 'carrier.html'));
    rec('lname', st(45, 'Full name'));
    send(ws(), m.putVarint(13).putVarint(7).putVarint(DIALOG_ID).putString('name').putVarint(0).finish());
    await page.waitForFunction(() => document.querySelector('[data-vx-cssid="name"] input')?.value === 'Grace Hopper');
    await page.waitForFunction(() => document.activeElement?.closest('[data-vx-cssid="name"]'));
    await page.waitForTimeout(300);
    const seen = await page.evaluate(() => {
      const q = (s) => document.querySelector(s);
      const frame = q('[data-vx-cssid="terms-text"] iframe');
      return {
        news: q('[data-vx-cssid="news"] input').checked,
        invoice: q('[data-vx-cssid="invoice"] input').checked,
        card: q('[data-vx-cssid="card"] input').checked,
        bar: q('[data-vx-cssid="upload"] progress').value,
        barName: q('[data-vx-cssid="upload"] .vx-progress-text').textContent,
        check: q('[data-vx-cssid="check"] progress').matches(':indeterminate'),
        size: [...q('[data-vx-cssid="size"] select').options].map((o) => o.text).join(','),
        sizeValue: q('[data-vx-cssid="size"] select').value,
        method: q('[data-vx-cssid="method"] input')?.value ?? null,
        country: q('[data-vx-cssid="country"] input').value,
        cancel: q('[data-vx-cssid="cancel"] button').disabled,
        plain: frame.srcdoc.includes('&#60;b&#62;plain&#60;/b&#62; &#38; text') && !frame.srcdoc.includes('<b>plain'),
        webSrc: q('[data-vx-cssid="web"] iframe').getAttribute('src'),
        label: q('[data-vx-cssid="lname"]').textContent,
      };
    });
    const snap = await page.locator('body').ariaSnapshot();
    log.push(`frames: ${page.frames().map((f) => f.url().slice(0, 60)).join(' | ')}`);
    return { seen, snap };
  });
  const c = changed.seen;
  expect(c.news && c.invoice && !c.card && c.bar === 100 && c.barName === 'Sent 100%' && !c.check, `changed states ${JSON.stringify(c)}`);
  expect(c.size === 'XS,S,M' && c.sizeValue === 'XS' && c.method === 'Courier' && c.country === 'Belgium', `changed choices ${JSON.stringify(c)}`);
  expect(c.cancel && c.plain && c.webSrc === 'http://vx.test/app/carrier.html' && c.label === 'Full name', `changed others ${JSON.stringify(c)}`);
  expect(changed.snap.includes('- textbox "Full name"') && changed.snap.includes('- combobox "Shipping"'), `renamed label:\n${changed.snap}`);

  const last = await step('values the server set are not sent back', async () => {
    await page.getByRole('button', { name: 'Place order' }).click();
    return next((x) => x.cmd === 'DO', 'the DO answer after the update');
  });
  expectBytes(last.bytes, doAnswer(7, 'ok', [['ok', sg(2, 1)], [FORM, clickItems('ok')]]), 'the DO answer after the update');

  const typeAhead = await step('a type-ahead rule ends the DO once the typing pauses', async () => {
    const m = w().putVarint(8).putVarint(DIALOG_ID).putString('notes');
    m.putVarint(60).putString('').putVarint(63).putVarint(41).putVarint(150).putVarint(2).putVarint(0);
    send(ws(), m.putVarint(13).putVarint(8).putVarint(DIALOG_ID).putString('notes').putVarint(0).finish());
    await page.waitForFunction(() => document.activeElement?.closest('[data-vx-cssid="notes"]'));
    await page.keyboard.type('H');
    await page.waitForTimeout(400); // one character is below the minimum: nothing ends
    expect(!received.some((x) => x.cmd === 'DO' && !x.taken), 'one character ended the DO');
    await page.keyboard.type('i');
    return next((x) => x.cmd === 'DO', 'the DO answer of the type-ahead rule');
  });
  const notes = 'Hi';
  expectBytes(typeAhead.bytes, doAnswer(8, 'notes', [['notes', (m) => { st(3, notes)(m); u(5, 2)(m); sg(2, 41)(m); }]]),
    'the DO answer of the type-ahead rule');

  const plainButton = await step('Enter on a button without rule is the dialog\'s Enter key', async () => {
    const m = w().putVarint(8).putVarint(DIALOG_ID).putString('print').putVarint(10).putSigned(0).putVarint(0);
    send(ws(), m.putVarint(13).putVarint(9).putVarint(DIALOG_ID).putString('print').putVarint(0).finish());
    await page.waitForFunction(() => document.activeElement?.closest('[data-vx-cssid="print"]'));
    await page.keyboard.press('Enter');
    return next((x) => x.cmd === 'DO', 'the DO answer to Enter on Print');
  });
  expectBytes(plainButton.bytes, doAnswer(9, 'print', [['print', sg(2, 1)], [FORM, (m) => { u(17, 13)(m); u(20, 0)(m); }]]),
    'the DO answer to Enter on a button without rule');

  await step('screenshots', async () => {
    await shoot('controls-changed-1280x800');
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(200);
    await shoot('controls-390x844');
    await page.emulateMedia({ colorScheme: 'dark' });
    await shoot('controls-dark-390x844');
    await page.setViewportSize({ width: 1280, height: 800 });
    await shoot('controls-dark-1280x800');
    await page.emulateMedia({ colorScheme: 'light' });
  });

  expect(!received.some((x) => x.cmd === 'BAD'), 'the page sent a message that could not be decoded');
  expect(leaks.length === 0, `the page fetched ${JSON.stringify(leaks)}`);
  expect(served.includes('/app/carrier.html'), 'the carrier page was not loaded');
  console.log(JSON.stringify({ classes: start.classes, order, dom, changed: c, screenshots: shots || null }));
  status = 0;
} catch (e) {
  console.error(`FAIL: ${e.step ?? 'driver'}: ${e.message}`);
  for (const line of log) console.error(`  ${line}`);
} finally {
  await chromium.close();
}
process.exit(status);
