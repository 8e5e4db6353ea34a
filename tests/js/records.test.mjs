// The dialog records decoded from hand-built bytes (the application state,
// the dialog header, a dialog with nested children, changed and deleted
// objects, the records that end a message), the decoder's refusals, and the
// browser's answers encoded byte for byte.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { CodecError, Reader } from '../../share/korvan2/htdocs/vx-korvan-codec.js';
import { Rec, dispatchMessage } from '../../share/korvan2/htdocs/vx-korvan-protocol.js';
import { ClassRegistry } from '../../share/korvan2/htdocs/vx-korvan-classes.js';
import { decodeRecord, encode, Update } from '../../share/korvan2/htdocs/vx-korvan-records.js';
import Dialog from '../../share/korvan2/htdocs/vx-korvan-dialog.js';

const utf8 = (s) => [...new TextEncoder().encode(s)];
const str = (s) => [utf8(s).length, ...utf8(s)];
const flat = (x) => (Array.isArray(x) || ArrayBuffer.isView(x) ? [...x].flatMap(flat) : [x]);
const B = (...parts) => Uint8Array.from(flat(parts));
const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(' ');
// Signed varints of small values: zigzag, one byte.
const s = (n) => (n >= 0 ? 2 * n : -2 * n - 1);

// A class of a control, for the nesting: item 40 is a text.
const Probe = { name: 'Probe', items: { 40: (r) => r.getString() } };

function registry() {
  const classes = new ClassRegistry();
  classes.register('Dialog', Dialog);
  classes.register('Probe', Probe);
  return classes;
}

// Decodes every record of a message; objects seen in NEW OBJECT records are
// known to the CHANGED OBJECT records after them.
function decodeAll(bytes, classes = registry()) {
  const known = new Map();
  const remember = (dialogId, body) => {
    known.set(`${dialogId}/${body.cssid}`, classes.byNumber(body.classNumber));
    for (const c of body.children) remember(dialogId, c);
  };
  const ctx = { classes, classOf: (d, cssid) => known.get(`${d}/${cssid}`) };
  const out = [];
  const result = dispatchMessage(bytes, (code) => (r) => {
    const rec = decodeRecord(code, r, ctx);
    if (rec.type === Rec.NEW_OBJECT) remember(rec.dialogId, rec.body);
    out.push(rec);
  });
  assert.deepEqual(result, {});
  return out;
}

// The first DRAW of a dialog: application state, dialog header, the dialog
// with a child that holds a child, DRAW SYNC.
const FIRST_DRAW = B(
  Rec.APPLICATION_STATE, 101, 0x1c, 102, str('/app/'), 104, str('width'), str('800'),
  105, 4, 106, 1, 107, 0, 0,
  Rec.DIALOG, 2, str('sans-serif'), 14, 1,
  Rec.NEW_OBJECT, 2, str(''),
  1, str('main'),
  30, 1 + 4, // layout, maximized
  6, 3,
  31, s(2), s(1), s(40), s(12),
  37, 15,
  33, 13, s(7), s(-1), s(0), s(9), s(0), s(0), s(0), s(0), s(0), s(0), s(0), s(0), s(0),
  45, str('Kunden <b>&amp;'),
  32, str('data:image/png;base64,AA=='),
  38, str('bg.png'), 2,
  10, s(4),
  34, 0xe8, 0x07, s(6), // 1000 ms, rule 6
  35, s(-3),
  36, 1, str('vx-i5'), str(''), str('name'),
  5, str('serif'), 12, 3,
  9, 1, 12, 0, 17, str('#fafafa'), 23, str('Help text'),
  1, 2, str('name'), 40, str('Name'), 7, s(1), s(2), s(3), s(0), s(4), s(5),
  1, 2, str('inner'), 40, str('deep'), 14, 3, 0,
  0,
  0,
  Rec.DRAW_SYNC, 0x85, 0x01, 2,
  0,
);

test('a first draw decodes with nested objects and every dialog item', () => {
  const [app, header, obj, sync] = decodeAll(FIRST_DRAW);
  assert.deepEqual(app, {
    type: Rec.APPLICATION_STATE,
    state: { popupPosition: 0x1c, baseurl: '/app/', windowFeatures: [['width', '800']], layout: 4, notifybusy: 1, typeahead: 0 },
  });
  assert.deepEqual(header, { type: Rec.DIALOG, dialogId: 2, font: { family: 'sans-serif', size: 14, style: 1 } });
  assert.equal(obj.type, Rec.NEW_OBJECT);
  assert.equal(obj.dialogId, 2);
  assert.equal(obj.parent, '');
  const d = obj.body;
  assert.equal(d.className, 'Dialog');
  assert.equal(d.cssid, 'main');
  assert.deepEqual(d.items, [
    [30, 5],
    [6, 3],
    [31, { x: 2, y: 1, width: 40, height: 12 }],
    [37, 15],
    [33, [7, -1, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0]],
    [45, 'Kunden <b>&amp;'],
    [32, 'data:image/png;base64,AA=='],
    [38, { image: 'bg.png', fill: 2 }],
    [10, 4],
    [34, { frequency: 1000, rule: 6 }],
    [35, -3],
    [36, { requested: 1, dohide: 'vx-i5', doshow: '', focus: 'name' }],
    [5, { family: 'serif', size: 12, style: 3 }],
    [9, 1], [12, 0], [17, '#fafafa'], [23, 'Help text'],
  ]);
  assert.equal(d.children.length, 1);
  const [child] = d.children;
  assert.deepEqual(child.items, [[40, 'Name'], [7, { xauto: 1, p: 2, q: 3, yauto: 0, r: 4, t: 5 }]]);
  assert.deepEqual(child.children.map((c) => [c.className, c.cssid, c.items, c.children]),
    [['Probe', 'inner', [[40, 'deep'], [14, 3]], []]]);
  assert.deepEqual(sync, { type: Rec.DRAW_SYNC, seq: 133, dialogId: 2 });
});

test('an update draw: changed, deleted and new objects, closed dialogs, then DO', () => {
  const classes = registry();
  const recs = decodeAll(B(
    Rec.NEW_OBJECT, 2, str(''), 1, str('main'), 2, str('renamed'), 0,
    Rec.CLOSED_DIALOGS, 7, 0x80, 0x01, 0,
    Rec.CHANGED_OBJECT, 2, str('main'), 45, str('New title'), 34, 0, 3, str('old'), 0, 4, str('a'), str('b'), 0, 0,
    Rec.NEW_OBJECT, 2, str('main'), 2, str('x'), 13, 0, 0,
    Rec.CHANGED_OBJECT, 2, str('x'), 40, str('text'), 24, str('tip'), 0,
    Rec.DELETED_OBJECT, 2, str('x'),
    Rec.DO, 9, 2, str('x'),
    0,
  ), classes);
  assert.deepEqual(recs.slice(1).map((r) => ({ ...r, ...(r.body ? { body: r.body.cssid } : {}) })), [
    { type: Rec.CLOSED_DIALOGS, ids: [7, 128] },
    { type: Rec.CHANGED_OBJECT, dialogId: 2, cssid: 'main', items: [[45, 'New title'], [34, { frequency: 0, rule: 0 }], [3, ['old']], [4, ['a', 'b']]] },
    { type: Rec.NEW_OBJECT, dialogId: 2, parent: 'main', body: 'x' },
    { type: Rec.CHANGED_OBJECT, dialogId: 2, cssid: 'x', items: [[40, 'text'], [24, 'tip']] },
    { type: Rec.DELETED_OBJECT, dialogId: 2, cssid: 'x' },
    { type: Rec.DO, seq: 9, dialogId: 2, focus: 'x' },
  ]);
  assert.deepEqual(recs[0].body.items, [[2, 'renamed']]);
});

test('popup, DO END, sync request and one-shot application items', () => {
  const recs = decodeAll(B(
    Rec.APPLICATION_STATE, 112, 113, str('ding.wav'), 108, str('https://example.test/'), str('_blank'),
    109, str('Saved.'), 110, str('payroll'), str(''), 111, str('w1'), 0,
    Rec.DO_END, 0,
    Rec.POPUP, 0x81, 0x01, s(4), s(2), str('Quit?'), str('Unsaved changes.'), s(2), str('Save'), str('Discard'), 0,
    0,
  ));
  assert.deepEqual(recs, [
    {
      type: Rec.APPLICATION_STATE,
      state: {
        beep: true, sound: 'ding.wav', browser: { url: 'https://example.test/', target: '_blank' },
        message: 'Saved.', start: { appId: 'payroll', target: '' }, activate: 'w1',
      },
    },
    { type: Rec.DO_END, dialogId: 0 },
    {
      type: Rec.POPUP, seq: 129, kind: 4, defaultButton: 2, title: 'Quit?', text: 'Unsaved changes.',
      escapeButton: 2, buttons: ['Save', 'Discard'],
    },
  ]);
  const [set] = decodeAll(B(Rec.SYNC_REQUEST, 5, 2, 2, str('lb'), 11, str(''), 6, 30, str('3'), 1, 2, str('v'), 0));
  assert.deepEqual(set, {
    type: Rec.SYNC_REQUEST, seq: 5, dialogId: 2, rootId: 2, cssid: 'lb', tag: 11, other: '', call: 6, attribute: 30,
    index: '3', ignoreErrors: 1, value: 'v',
  });
});

test('malformed dialog records are refused', () => {
  const cases = [
    ['an item the class does not know', B(Rec.NEW_OBJECT, 2, str(''), 1, str('m'), 99, 0, 0, 0)],
    ['an unknown class number', B(Rec.NEW_OBJECT, 2, str(''), 9, str('m'), 0, 0)],
    ['a changed object nobody drew', B(Rec.CHANGED_OBJECT, 2, str('ghost'), 45, str('t'), 0, 0)],
    ['a child entry in a changed object', B(Rec.NEW_OBJECT, 2, str(''), 1, str('m'), 0, Rec.CHANGED_OBJECT, 2, str('m'), 1, 2, str('c'), 0, 0, 0)],
    ['an unknown application item', B(Rec.APPLICATION_STATE, 120, 0, 0)],
    ['a truncated title', B(Rec.NEW_OBJECT, 2, str(''), 1, str('m'), 45, 9, 0x41)],
    ['a truncated popup', B(Rec.POPUP, 1, s(0), s(0), str('t'), str('x'), s(0), str('OK'))],
    ['a key list that cannot be', B(Rec.NEW_OBJECT, 2, str(''), 1, str('m'), 33, 0xff, 0x7f, 0)],
  ];
  for (const [what, bytes] of cases)
    assert.throws(() => decodeAll(bytes), (e) => e instanceof CodecError || e instanceof RangeError, what);
});

test('the browser answers encode byte for byte', () => {
  const ans = encode.doAnswer(300, 'main', '', [
    { cssid: 'main', items: [[2, (w) => w.putSigned(7)], [1, (w) => w.putString('name')], [17, (w) => w.putVarint(13)], [20, (w) => w.putVarint(0)]] },
    { cssid: 'name', items: [[21, (w) => w.putVarint(1)]] },
  ]);
  assert.equal(hex(ans), hex(B(4, 0xac, 0x02, str('main'), str(''),
    str('main'), 2, s(7), 1, str('name'), 17, 13, 20, 0, 0,
    str('name'), 21, 1, 0,
    0, 0)));
  assert.equal(hex(encode.doAnswer(1, 'main', 'other', [])), hex(B(4, 1, str('main'), str('other'), 0, 0)));
  assert.equal(hex(encode.popupBox(5, 2)), hex(B(5, 5, 4, 0)));
  assert.equal(hex(encode.popupBox(6, -1)), hex(B(5, 6, 1, 0)));
  assert.equal(hex(encode.synced(0x81)), hex(B(3, 0x81, 0x01, 0)));
  assert.equal(hex(encode.resync()), hex(B(2, 0)));
  assert.equal(hex(encode.poll(2)), hex(B(9, 2, 0)));
  assert.equal(hex(encode.redraw(2)), hex(B(6, 2, 0)));
  assert.equal(hex(encode.updates([
    { dialogId: 2, tag: Update.CHANGED, objects: [{ cssid: 'main', items: [[21, (w) => w.putVarint(0)]] }] },
    { dialogId: 2, tag: Update.DIALOG_DO, cssid: 'name' },
  ])), hex(B(7, 2, str(''), 1, str('main'), 21, 0, 0, 0, 7, 2, str('name'), 2, 0)));
  assert.throws(() => encode.doAnswer(1, 'm', '', [{ cssid: '', items: [] }]), RangeError);
});

test('a DO answer reads back as the server reads it', () => {
  const r = new Reader(encode.doAnswer(9, 'd', '', [{ cssid: 'd', items: [[2, (w) => w.putSigned(-5)]] }]));
  assert.equal(r.getVarint(), 4);
  assert.equal(r.getVarint(), 9);
  assert.equal(r.getString(), 'd');
  assert.equal(r.getString(), '');
  assert.equal(r.getString(), 'd');
  assert.equal(r.getVarint(), 2);
  assert.equal(r.getSigned(), -5);
  assert.equal(r.getVarint(), 0);
  assert.equal(r.getString(), '');
  assert.equal(r.getVarint(), 0);
  assert.ok(r.atEnd);
});
