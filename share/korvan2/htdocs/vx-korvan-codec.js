// The binary encodings of the messages between the web client and the
// server, the same as the server's protocol/varint.h:
//
// Unsigned varint: a 32-bit value in 1 to 5 bytes, least significant 7-bit
// group first, bit 7 set when another byte follows (300 is 0xAC 0x02).
// Signed varint: n mapped to (n << 1) ^ (n >> 31) (0, -1, 1, -2 -> 0, 1, 2, 3)
// and written as an unsigned varint.
// Byte string: varint n, then n bytes.
// Browser string: varint n, then the n bytes of the text in UTF-8, no NUL;
// null is written as the empty text.
//
// Unsigned values are numbers 0..0xFFFFFFFF, signed ones int32. A Writer
// appends to a growable buffer; a Reader decodes peer data at a cursor that
// moves only when a read succeeds, and throws a CodecError on truncated data,
// a varint of more than 5 bytes, and a length past the end. Of a fifth varint
// byte only the low 4 bits count.
// No dependencies: runs in the browser and in Node.

export const VARINT_MAX = 5;

const encoder = new TextEncoder();
// Keeps a leading U+FEFF: it is part of the text, not a byte order mark.
const decoder = new TextDecoder('utf-8', { ignoreBOM: true });

export class CodecError extends Error {
  constructor(message, offset) {
    super(message);
    this.name = 'CodecError';
    this.offset = offset; // where the failed read began
  }
}

function checkUnsigned(v) {
  if (!Number.isInteger(v) || v < 0 || v > 0xffffffff)
    throw new RangeError(`not an unsigned 32-bit value: ${v}`);
}

function checkSigned(n) {
  if (!Number.isInteger(n) || n < -0x80000000 || n > 0x7fffffff)
    throw new RangeError(`not a signed 32-bit value: ${n}`);
}

function asBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data))
    return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError('expected a Uint8Array, an ArrayBuffer or a typed array view');
}

// Encoded size of an unsigned varint, 1..5.
export function varintSize(v) {
  checkUnsigned(v);
  let n = 1;
  while (v >= 0x80) {
    v = v >>> 7;
    n++;
  }
  return n;
}

export function zigzag(n) {
  checkSigned(n);
  return ((n << 1) ^ (n >> 31)) >>> 0;
}

export function unzigzag(u) {
  return (u >>> 1) ^ -(u & 1);
}

export class Writer {
  constructor(capacity = 64) {
    this.buf = new Uint8Array(Math.max(16, capacity | 0));
    this.length = 0;
  }

  // Makes room for n more bytes.
  reserve(n) {
    const need = this.length + n;
    if (need <= this.buf.length) return;
    let size = this.buf.length * 2;
    while (size < need) size *= 2;
    const grown = new Uint8Array(size);
    grown.set(this.buf.subarray(0, this.length));
    this.buf = grown;
  }

  putVarint(v) {
    checkUnsigned(v);
    this.reserve(VARINT_MAX);
    while (v >= 0x80) {
      this.buf[this.length++] = (v & 0x7f) | 0x80;
      v = v >>> 7;
    }
    this.buf[this.length++] = v;
    return this;
  }

  putSigned(n) {
    return this.putVarint(zigzag(n));
  }

  // Byte string.
  putBytes(data) {
    const b = asBytes(data);
    this.putVarint(b.length);
    this.reserve(b.length);
    this.buf.set(b, this.length);
    this.length += b.length;
    return this;
  }

  // Browser string; null and undefined write the empty text.
  putString(text) {
    if (text === null || text === undefined) return this.putVarint(0);
    if (typeof text !== 'string')
      throw new TypeError(`not a string: ${typeof text}`);
    return this.putBytes(encoder.encode(text));
  }

  // The bytes written so far, as a view of the writer's buffer; writing more
  // does not change them.
  finish() {
    return this.buf.subarray(0, this.length);
  }
}

export class Reader {
  constructor(data, offset = 0) {
    this.data = asBytes(data);
    if (!Number.isInteger(offset) || offset < 0 || offset > this.data.length)
      throw new RangeError(`offset ${offset} outside the data (${this.data.length} bytes)`);
    this.offset = offset;
  }

  get remaining() {
    return this.data.length - this.offset;
  }

  get atEnd() {
    return this.offset >= this.data.length;
  }

  // Decodes a varint at o; returns [value, offset after it].
  #varintAt(o) {
    const start = o;
    const d = this.data;
    let value = 0;
    for (let i = 0; ; i++) {
      if (o >= d.length)
        throw new CodecError(`varint at offset ${start} is truncated (${d.length} bytes)`, start);
      if (i === VARINT_MAX)
        throw new CodecError(`varint at offset ${start} is longer than ${VARINT_MAX} bytes`, start);
      const b = d[o++];
      // Of the fifth byte only the low 4 bits count: bits 4 to 6 would lie
      // beyond 32 bits and are dropped, as the server does.
      // Multiplication, not shifts: the fifth group lands above bit 31.
      value += (b & (i === VARINT_MAX - 1 ? 0x0f : 0x7f)) * 2 ** (7 * i);
      if ((b & 0x80) === 0) return [value, o];
    }
  }

  getVarint() {
    const [v, o] = this.#varintAt(this.offset);
    this.offset = o;
    return v;
  }

  getSigned() {
    const [u, o] = this.#varintAt(this.offset);
    this.offset = o;
    return unzigzag(u);
  }

  // Byte string: a view of the reader's data, not a copy.
  getBytes() {
    const start = this.offset;
    const [n, o] = this.#varintAt(start);
    if (o + n > this.data.length)
      throw new CodecError(
        `length ${n} at offset ${start} runs past the end (${o}+${n}, ${this.data.length} bytes)`,
        start);
    this.offset = o + n;
    return this.data.subarray(o, o + n);
  }

  // Browser string; malformed UTF-8 becomes U+FFFD.
  getString() {
    return decoder.decode(this.getBytes());
  }
}
