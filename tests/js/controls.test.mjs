// The items of the control classes decoded from hand-built object data, one
// table per class (first draws and CHANGED records), the decoder's refusals
// of malformed items, the answers of the controls encoded byte for byte,
// and the helpers that turn server values into page content (percentage,
// the HtmlView document).
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { CodecError } from '../../share/korvan2/htdocs/vx-korvan-codec.js';
import { Rec, dispatchMessage } from '../../share/korvan2/htdocs/vx-korvan-protocol.js';
import { ClassRegistry } from '../../share/korvan2/htdocs/vx-korvan-classes.js';
import { decodeRecord, encode } from '../../share/korvan2/htdocs/vx-korvan-records.js';
import Dialog from '../../share/korvan2/htdocs/vx-korvan-dialog.js';
import PushButton from '../../share/korvan2/htdocs/vx-korvan-button.js';
import { CheckBox, RadioButton } from '../../share/korvan2/htdocs/vx-korvan-check.js';
import { Separator, StaticText } from '../../share/korvan2/htdocs/vx-korvan-text.js';
import Image from '../../share/korvan2/htdocs/vx-korvan-image.js';
import ProgressBar, { percentValue } from '../../share/korvan2/htdocs/vx-korvan-progress.js';
import { ComboBox, PopText } from '../../share/korvan2/htdocs/vx-korvan-choice.js';
import EditText from '../../share/korvan2/htdocs/vx-korvan-edit.js';
import HtmlView, { htmlDocument } from '../../share/korvan2/htdocs/vx-korvan-html.js';
import { uiClasses } from '../../share/korvan2/htdocs/vx-korvan-classes.js';

const utf8 = (s) => [...new TextEncoder().encode(s)];
const str = (s) => [utf8(s).length, ...utf8(s)];
const flat = (x) => (Array.isArray(x) || ArrayBuffer.isView(x) ? [...x].flatMap(flat) : [x]);
const B = (...parts) => Uint8Array.from(flat(parts));
const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(' ');
// Signed varints of small values: zigzag, one byte.
const s = (n) => (n >= 0 ? 2 * n : -2 * n - 1);

const CLASSES = [Dialog, PushButton, CheckBox, RadioButton, StaticText, Separator, Image, ProgressBar,
  ComboBox, PopText, EditText, HtmlView];

function registry() {
  const classes = new ClassRegistry();
  for (const impl of CLASSES) classes.register(impl.name, impl);
  return classes;
}
const number = (impl) => CLASSES.indexOf(impl) + 1;

// A dialog with one control of class impl carrying items, then a CHANGED
// record of the control with changed; returns both item lists.
function decodeControl(impl, items, changed = null) {
  const classes = registry();
  const bytes = B(
    Rec.NEW_OBJECT, 2, str(''), number(Dialog), str('d'),
    1, number(impl), str('c'), items, 0,
    0,
    changed ? [Rec.CHANGED_OBJECT, 2, str('c'), changed, 0] : [],
    0,
  );
  const known = new Map();
  const ctx = { classes, classOf: (dialogId, cssid) => known.get(cssid) };
  const out = [];
  const result = dispatchMessage(bytes, (code) => (r) => {
    const rec = decodeRecord(code, r, ctx);
    if (rec.type === Rec.NEW_OBJECT) for (const c of rec.body.children) known.set(c.cssid, classes.byNumber(c.classNumber));
    out.push(rec);
  });
  assert.deepEqual(result, {});
  const child = out[0].body.children[0];
  assert.equal(child.className, impl.name);
  return { first: child.items, changed: out[1]?.items ?? null };
}

test('the page announces every control class, each under its own name', () => {
  const names = uiClasses.names();
  for (const impl of CLASSES) assert.ok(names.includes(impl.name), impl.name);
  assert.equal(new Set(names.map((n) => n.toLowerCase())).size, names.length);
});

// [class, first-draw item bytes, decoded, changed bytes, decoded changed]
const TABLES = [
  [PushButton,
    [46, 2, 10, s(3), 45, str('Print'), 50, str('icons/print.svg'), 51, str(''), 7, s(1), s(2), s(3), s(1), s(4), s(1)],
    [[46, 2], [10, 3], [45, 'Print'], [50, 'icons/print.svg'], [51, ''], [7, { xauto: 1, p: 2, q: 3, yauto: 1, r: 4, t: 1 }]],
    [46, 0, 45, str('Drucken \u{1F5A8}')],
    [[46, 0], [45, 'Drucken \u{1F5A8}']]],
  [CheckBox,
    [46, 1, 10, s(-7), 45, str('Newsletter'), 48, 1, 12, 0],
    [[46, 1], [10, -7], [45, 'Newsletter'], [48, 1], [12, 0]],
    [48, 0, 14, 0],
    [[48, 0], [14, 0]]],
  [RadioButton,
    [46, 0, 49, str('412'), 45, str('Card'), 48, 1],
    [[46, 0], [49, '412'], [45, 'Card'], [48, 1]],
    [48, 0],
    [[48, 0]]],
  [StaticText,
    [45, str('Line one\nline <two>'), 47, 2, 24, str('tip')],
    [[45, 'Line one\nline <two>'], [47, 2], [24, 'tip']],
    [45, str('')],
    [[45, '']]],
  [Separator,
    [5, str(''), 0, 0, 6, 3, 7, s(1), s(0), s(40), s(1), s(2), s(1), 9, 1],
    [[5, { family: '', size: 0, style: 0 }], [6, 3], [7, { xauto: 1, p: 0, q: 40, yauto: 1, r: 2, t: 1 }], [9, 1]],
    [13, 0],
    [[13, 0]]],
  [Image,
    [22, str('data:image/png;base64,AA=='), 97, s(60), s(-1), 10, s(31)],
    [[22, 'data:image/png;base64,AA=='], [97, { width: 60, height: -1 }], [10, 31]],
    [97, s(0), s(0)],
    [[97, { width: 0, height: 0 }]]],
  [ProgressBar,
    [86, 0, 89, str('33.333%'), 45, str('Sent 33.333%')],
    [[86, 0], [89, '33.333%'], [45, 'Sent 33.333%']],
    [89, str(''), 86, 1],
    [[89, ''], [86, 1]]],
  [ComboBox,
    [94, 3, str('Austria'), str(''), str('Chile'), 10, s(2), 95, 20, 5, 57, 1, 59, 40, 60, str('Chile'), 47, 1, 96, 1,
      63, 5, 0xf4, 0x03, 1, 27, 13, 28, s(8), 29, s(-9)],
    [[94, ['Austria', '', 'Chile']], [10, 2], [95, { width: 20, height: 5 }], [57, 1], [59, 40], [60, 'Chile'],
      [47, 1], [96, 1], [63, { rule: 5, delay: 500, minChars: 1 }], [27, 13], [28, 8], [29, -9]],
    [94, 0, 63, 0],
    [[94, []], [63, { rule: 0, delay: 0, minChars: 0 }]]],
  [PopText,
    [60, 3, str('Small'), str('Medium'), str('Large'), 10, s(4), 71, 2, 95, 0, 0],
    [[60, ['Small', 'Medium', 'Large']], [10, 4], [71, 2], [95, { width: 0, height: 0 }]],
    [71, 0, 60, 0],
    [[71, 0], [60, []]]],
  [EditText,
    [56, 1, 58, 1 + 4, 10, s(6), 57, 1, 59, 80, 60, str('a\nb\u00e9'), 62, 3, 30, 4, 63, 9, 0xc8, 0x01, 3, 64, 2,
      27, 1, 28, s(1), 29, s(2)],
    [[56, 1], [58, 5], [10, 6], [57, 1], [59, 80], [60, 'a\nb\u00e9'], [62, { bits: 3, width: 30, height: 4 }],
      [63, { rule: 9, delay: 200, minChars: 3 }], [64, 2], [27, 1], [28, 1], [29, 2]],
    [56, 0, 61, 1, 62, 2, 1, 62, 1, 12, 62, 0],
    [[56, 0], [61, 1], [62, { bits: 2, width: 0, height: 1 }], [62, { bits: 1, width: 12, height: 0 }],
      [62, { bits: 0, width: 0, height: 0 }]]],
  [HtmlView,
    [60, 0, str('<p>Hi</p>'), 10, s(0), 27, 0, 28, s(5), 29, s(0)],
    [[60, { plain: 0, content: '<p>Hi</p>' }], [10, 0], [27, 0], [28, 5], [29, 0]],
    [22, str('https://example.test/x'), 60, 1, str('')],
    [[22, 'https://example.test/x'], [60, { plain: 1, content: '' }]]],
];

test('the items of every control class decode, first draw and CHANGED', () => {
  for (const [impl, items, want, changed, wantChanged] of TABLES) {
    const got = decodeControl(impl, items, changed);
    assert.deepEqual(got.first, want, `${impl.name} first draw`);
    assert.deepEqual(got.changed, wantChanged, `${impl.name} changed`);
  }
});

test('one code, a different item per class', () => {
  // 60 is a text for ComboBox and EditText, a line list for PopText, a
  // mode and a text for HtmlView.
  const bytes = [60, 2, str('ab'), str('c')];
  assert.deepEqual(decodeControl(PopText, bytes).first, [[60, ['ab', 'c']]]);
  assert.deepEqual(decodeControl(HtmlView, [...bytes.slice(0, 1), 0, str('ab')]).first, [[60, { plain: 0, content: 'ab' }]]);
  assert.deepEqual(decodeControl(ComboBox, [60, str('ab')]).first, [[60, 'ab']]);
});

test('malformed control items are refused', () => {
  const cases = [
    ['a StaticText item of a push button', PushButton, [47, 1]],
    ['a ComboBox list longer than the message', ComboBox, [94, 0x7f, str('a')]],
    ['a PopText list cut short', PopText, [60, 3, str('a'), str('b')]],
    ['a type-ahead rule without delay', EditText, [63, 4]],
    ['a fit width that is missing', EditText, [62, 1]],
    ['an HtmlView content without text', HtmlView, [60, 1]],
    ['an image size with one value', Image, [97, s(3)]],
    ['a caret item from the browser side', EditText, [5, 3]],
    ['a group name on a check box', CheckBox, [49, str('3')]],
    ['an item of a separator', Separator, [45, str('x')]],
  ];
  for (const [what, impl, items] of cases)
    assert.throws(() => decodeControl(impl, items), (e) => e instanceof CodecError || e instanceof RangeError, what);
});

// Answers: each class's response items, through the DO answer encoder.
const answer = (impl, obj) => hex(encode.doAnswer(1, 'c', '', [{ cssid: 'c', items: impl.response(null, obj) }]));
const expected = (...items) => hex(B(4, 1, str('c'), str(''), str('c'), items, 0, 0, 0));
const nothing = hex(B(4, 1, str('c'), str(''), str('c'), 0, 0, 0));

test('the controls answer what the user changed, byte for byte', () => {
  const check = (checked, known) => ({ parts: { input: { checked } }, data: { known } });
  assert.equal(answer(CheckBox, check(true, false)), expected(4, 1));
  assert.equal(answer(RadioButton, check(false, true)), expected(4, 0));
  assert.equal(answer(CheckBox, check(true, true)), nothing);

  const combo = (editable, value, known) => ({
    parts: { input: { value }, select: { selectedIndex: value ? 0 : -1, value } }, data: { editable, known },
  });
  assert.equal(answer(ComboBox, combo(true, 'Chile \u00e9', 'Austria')), expected(3, str('Chile \u00e9')));
  assert.equal(answer(ComboBox, combo(false, 'Courier', 'Post')), expected(3, str('Courier')));
  assert.equal(answer(ComboBox, combo(true, 'Post', 'Post')), nothing);

  const pop = (selectedIndex, known) => ({ parts: { select: { selectedIndex } }, data: { known } });
  assert.equal(answer(PopText, pop(2, 2)), expected(6, 3));
  assert.equal(answer(PopText, pop(-1, 1)), expected(6, 0));
  assert.equal(answer(PopText, pop(0, 1)), nothing);

  // The caret counts UTF-16 units: the letter outside the BMP takes two.
  const text = 'x\u{1D50F}y\nz';
  const edit = (data, field) => ({ data, parts: { field: { value: text, selectionStart: 1, selectionEnd: 4, ...field } } });
  assert.equal(answer(EditText, edit({ edited: true, moved: true }, {})), expected(3, str(text), 5, 4));
  assert.equal(answer(EditText, edit({ edited: false, moved: true }, { selectionDirection: 'backward' })), expected(5, 1));
  assert.equal(answer(EditText, edit({ edited: false, moved: false }, {})), nothing);
  assert.equal(text.indexOf('y'), 3);
});

test('the percentage text gives the bar its value', () => {
  const cases = [['33.333%', 33.333], ['0%', 0], ['100%', 100], ['50%', 50], ['0.001%', 0.001], ['', null],
    ['n/a', null], ['120%', 100], ['1e+02%', 100], ['%', null]];
  for (const [text, want] of cases) assert.equal(percentValue(text), want, JSON.stringify(text));
});

test('the HtmlView document: a policy first, plain text escaped', () => {
  const plain = htmlDocument({ plain: 1, content: '<script>alert("x")</script> & \'q\'' });
  assert.match(plain, /^<!DOCTYPE html><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="default-src 'none'/);
  assert.ok(plain.includes('<pre>&#60;script&#62;alert(&#34;x&#34;)&#60;/script&#62; &#38; &#39;q&#39;</pre>'));
  assert.ok(!plain.includes('<script>'));
  const html = htmlDocument({ plain: 0, content: '<p>Hi</p>' });
  assert.ok(html.endsWith('<p>Hi</p>'));
  assert.ok(html.indexOf('Content-Security-Policy') < html.indexOf('<p>Hi</p>'));
  // The policy loads no scripts, frames or objects of any kind.
  const policy = /content="([^"]*)"/.exec(html.slice(html.indexOf('Content-Security-Policy')))[1];
  assert.ok(!/script-src|frame-src|object-src|child-src/.test(policy));
  assert.match(policy, /^default-src 'none'/);
});
