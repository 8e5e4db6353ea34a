// The web client's codec: exact encodings, round trips, and the reader
// against truncated, over-long and malformed data from the server.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  CodecError,
  Reader,
  Writer,
  varintSize,
} from '../../share/korvan2/htdocs/vx-korvan-codec.js';

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(' ');
const B = (...bytes) => Uint8Array.from(bytes);
const write = (fn) => {
  const w = new Writer(1); // smallest buffer: every table also exercises growth
  fn(w);
  return w.finish();
};

const unsignedTable = [
  [0, B(0x00)],
  [127, B(0x7f)],
  [128, B(0x80, 0x01)],
  [300, B(0xac, 0x02)],
  [16383, B(0xff, 0x7f)],
  [16384, B(0x80, 0x80, 0x01)],
  [2 ** 21 - 1, B(0xff, 0xff, 0x7f)],
  [2 ** 21, B(0x80, 0x80, 0x80, 0x01)],
  [2 ** 28 - 1, B(0xff, 0xff, 0xff, 0x7f)],
  [2 ** 28, B(0x80, 0x80, 0x80, 0x80, 0x01)],
  [2 ** 31, B(0x80, 0x80, 0x80, 0x80, 0x08)],
  [0xffffffff, B(0xff, 0xff, 0xff, 0xff, 0x0f)],
];

const signedTable = [
  [0, B(0x00)],
  [-1, B(0x01)],
  [1, B(0x02)],
  [-2, B(0x03)],
  [-64, B(0x7f)],
  [64, B(0x80, 0x01)],
  [-2147483648, B(0xff, 0xff, 0xff, 0xff, 0x0f)],
  [2147483647, B(0xfe, 0xff, 0xff, 0xff, 0x0f)],
];

test('unsigned varint boundary table', () => {
  for (const [v, wire] of unsignedTable) {
    assert.equal(hex(write((w) => w.putVarint(v))), hex(wire), `encode ${v}`);
    assert.equal(varintSize(v), wire.length, `size of ${v}`);
    // Decoded behind a leading byte, with a trailing byte left alone.
    const r = new Reader(B(0x23, ...wire, 0x79), 1);
    assert.equal(r.getVarint(), v, `decode ${v}`);
    assert.equal(r.offset, 1 + wire.length);
    assert.equal(r.remaining, 1);
  }
});

test('signed varint boundary table', () => {
  for (const [n, wire] of signedTable) {
    assert.equal(hex(write((w) => w.putSigned(n))), hex(wire), `encode ${n}`);
    const r = new Reader(wire);
    assert.equal(r.getSigned(), n, `decode ${n}`);
    assert.ok(r.atEnd);
  }
});

test('values around every 7-bit group boundary round-trip in one buffer', () => {
  const values = [];
  for (let bit = 0; bit < 32; bit++) {
    const p = 2 ** bit;
    values.push(p - 1, p, p + 1);
  }
  values.push(0xffffffff);
  const int32 = (v) => v | 0;
  const negHalf = (v) => -Math.floor(v / 2) | 0; // | 0 also turns -0 into 0
  const wire = write((w) => {
    for (const v of values) w.putVarint(v).putSigned(int32(v)).putSigned(negHalf(v));
  });
  const r = new Reader(wire);
  for (const v of values) {
    assert.equal(r.getVarint(), v);
    assert.equal(r.getSigned(), int32(v));
    assert.equal(r.getSigned(), negHalf(v));
  }
  assert.ok(r.atEnd);
});

test('writers reject values outside their range', () => {
  const cases = [
    ['putVarint', -1],
    ['putVarint', 2 ** 32],
    ['putVarint', 1.5],
    ['putVarint', NaN],
    ['putVarint', '7'],
    ['putSigned', 2 ** 31],
    ['putSigned', -(2 ** 31) - 1],
    ['putSigned', 0.5],
  ];
  for (const [method, v] of cases) {
    const w = new Writer();
    w.putVarint(5);
    assert.throws(() => w[method](v), RangeError, `${method}(${v})`);
    assert.equal(hex(w.finish()), '05', 'nothing written');
  }
});

test('every truncation of a valid encoding is rejected and leaves the cursor', () => {
  const encodings = [
    ...unsignedTable.map(([v]) => ['varint', write((w) => w.putVarint(v))]),
    ...signedTable.map(([n]) => ['signed', write((w) => w.putSigned(n))]),
    ['string', write((w) => w.putString('h\u00e9llo \u20ac'))],
    ['string', write((w) => w.putString('x'.repeat(200)))],
    ['bytes', write((w) => w.putBytes(B(1, 2, 3)))],
  ];
  const read = { varint: 'getVarint', signed: 'getSigned', string: 'getString', bytes: 'getBytes' };
  for (const [kind, wire] of encodings) {
    assert.doesNotThrow(() => new Reader(wire)[read[kind]]());
    for (let cut = 0; cut < wire.length; cut++) {
      const r = new Reader(B(0xaa, ...wire.subarray(0, cut)), 1);
      assert.throws(() => r[read[kind]](), CodecError, `${kind} ${hex(wire)} cut at ${cut}`);
      assert.equal(r.offset, 1, 'cursor unchanged');
    }
  }
});

test('over-long varints are rejected', () => {
  const cases = [
    [B(0x80, 0x80, 0x80, 0x80, 0x80, 0x00), /longer than 5 bytes/],
    [B(0xff, 0xff, 0xff, 0xff, 0xff, 0x01), /longer than 5 bytes/],
    [B(0xff, 0xff, 0xff, 0xff, 0x8f, 0x00), /longer than 5 bytes/],
    [B(0xff, 0xff, 0xff, 0xff, 0xff), /truncated/],
  ];
  for (const [wire, msg] of cases) {
    for (const method of ['getVarint', 'getSigned', 'getBytes', 'getString']) {
      const r = new Reader(wire);
      assert.throws(() => r[method](), (e) => e instanceof CodecError && msg.test(e.message),
        `${method} ${hex(wire)}`);
      assert.equal(r.offset, 0);
    }
  }
  // A padded zero is still within five bytes.
  assert.equal(new Reader(B(0x80, 0x80, 0x80, 0x80, 0x00)).getVarint(), 0);
});

test('of a fifth varint byte only the low 4 bits count', () => {
  const cases = [
    // wire, unsigned, signed
    [B(0xff, 0xff, 0xff, 0xff, 0x0f), 0xffffffff, -2147483648],
    [B(0xff, 0xff, 0xff, 0xff, 0x1f), 0xffffffff, -2147483648],
    [B(0x80, 0x80, 0x80, 0x80, 0x10), 0, 0],
    [B(0x80, 0x80, 0x80, 0x80, 0x7f), 0xf0000000, 2013265920],
    [B(0x81, 0x80, 0x80, 0x80, 0x75), 0x50000001, -671088641],
    [B(0xfe, 0xff, 0xff, 0xff, 0x7f), 0xfffffffe, 2147483647],
  ];
  for (const [wire, u, s] of cases) {
    assert.equal(new Reader(wire).getVarint(), u, `unsigned ${hex(wire)}`);
    assert.equal(new Reader(wire).getSigned(), s, `signed ${hex(wire)}`);
    const r = new Reader(B(...wire, 0x41));
    r.getVarint();
    assert.equal(r.offset, 5);
  }
  // As a length it is taken the same way: 0x10 in the fifth byte is length 0.
  const r = new Reader(B(0x80, 0x80, 0x80, 0x80, 0x10, 0x41));
  assert.equal(r.getBytes().length, 0);
  assert.equal(r.offset, 5);
});

test('browser strings: UTF-8 bytes and round trips', () => {
  const cases = [
    ['', '00'],
    ['A', '01 41'],
    ['\u00e9', '02 c3 a9'],
    ['\u20ac', '03 e2 82 ac'],
    ['\u{1f600}', '04 f0 9f 98 80'],
    ['\ufeffx', '04 ef bb bf 78'],
    ['a\u0000b', '03 61 00 62'],
    ['\u00e9'.repeat(64), '80 01 ' + Array(64).fill('c3 a9').join(' ')],
  ];
  for (const [text, wire] of cases) {
    assert.equal(hex(write((w) => w.putString(text))), wire, JSON.stringify(text));
    const r = new Reader(write((w) => w.putString(text).putVarint(7)));
    assert.equal(r.getString(), text);
    assert.equal(r.getVarint(), 7);
  }
  // Null and undefined are the empty text.
  assert.equal(hex(write((w) => w.putString(null).putString(undefined))), '00 00');
  assert.throws(() => new Writer().putString(42), TypeError);
});

test('byte strings are views of the data and accept any byte source', () => {
  const sources = [B(0, 0xff, 7), new Uint8Array([0, 0xff, 7]).buffer, new Int8Array([0, -1, 7])];
  for (const src of sources)
    assert.equal(hex(write((w) => w.putBytes(src))), '03 00 ff 07');
  const data = B(0x02, 0x10, 0x20, 0x00);
  const r = new Reader(data.buffer);
  const got = r.getBytes();
  assert.equal(hex(got), '10 20');
  assert.equal(got.buffer, data.buffer);
  assert.equal(hex(r.getBytes()), '', 'length 0');
  assert.ok(r.atEnd);
});

test('lengths past the end are rejected', () => {
  const cases = [
    B(0x01),
    B(0x02, 0x41),
    B(0x80, 0x01, ...new Uint8Array(127)),
    B(0xff, 0xff, 0xff, 0xff, 0x0f, 0x61),
  ];
  for (const wire of cases) {
    for (const method of ['getBytes', 'getString']) {
      const r = new Reader(B(0x23, ...wire), 1);
      assert.throws(() => r[method](), (e) => e instanceof CodecError && /past the end/.test(e.message),
        `${method} ${hex(wire)}`);
      assert.equal(r.offset, 1);
    }
  }
});

test('a server message of several records reads back in order', () => {
  // LOGIN REQUEST with a login and the hint -1, then the end of the message.
  const msg = write((w) => w.putVarint(4).putString('m\u00fcller').putSigned(-1).putVarint(0));
  assert.equal(hex(msg), '04 07 6d c3 bc 6c 6c 65 72 01 00');
  const r = new Reader(msg);
  assert.deepEqual([r.getVarint(), r.getString(), r.getSigned(), r.getVarint()], [4, 'm\u00fcller', -1, 0]);
  assert.ok(r.atEnd);
  assert.throws(() => r.getVarint(), CodecError);
});
