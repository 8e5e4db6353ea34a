// The browser message protocol: command and record codes, the decoders of the
// session-level messages, the START encoder and the message loop.
//
// A message is a sequence of entries, each a varint code followed by its
// fields, ended by the code 0. The session-level records (1 to 4) are decoded
// here; the dialog records (5 and up) are decoded by the modules that render
// them, which register a handler per code in a RecordTable.

import { CodecError, Reader, Writer, VARINT_MAX } from './vx-korvan-codec.js';

export { CodecError };

export const PROTOCOL_PREFIX = 'vestiline.korvan.';
export const PROTOCOL_NUMBER = 20020;
export const SESSION_ID_SIZE = 8;

// Commands from the browser.
export const Cmd = Object.freeze({
  END: 0,
  START: 1,
  RESYNC: 2,
  SYNCED: 3,
  DLG_DO: 4,
  POPUP_BOX: 5,
  REDRAW: 6,
  UPDATE_REQUEST: 7,
  UPDATE: 8,
  DIALOG_POLL: 9,
});

// Records from the server.
export const Rec = Object.freeze({
  END: 0,
  SESSION_NEW: 1,
  SESSION_RESUMED: 2,
  ERROR_TEXT: 3,
  LOGIN_REQUEST: 4,
  APPLICATION_STATE: 5,
  DIALOG: 6,
  NEW_OBJECT: 7,
  CHANGED_OBJECT: 8,
  DELETED_OBJECT: 9,
  DO_END: 10,
  CLOSED_DIALOGS: 11,
  DRAW_SYNC: 12,
  DO: 13,
  POPUP: 14,
  SYNC_REQUEST: 15,
  CONTEXT_MENU: 16,
});

// Save-login hint of a LOGIN REQUEST: the checkbox is hidden and the login
// is never saved.
export const SAVE_LOGIN_HIDDEN = -1;

const encoder = new TextEncoder();
const ID_CHARS = /^[0-9A-Za-z]{8}$/;

// The WebSocket sub-protocol token: a new session, or the session to resume.
export function protocolToken(sessionId = null) {
  const base = `${PROTOCOL_PREFIX}${PROTOCOL_NUMBER}`;
  if (sessionId === null || sessionId === undefined) return base;
  if (!ID_CHARS.test(sessionId)) throw new RangeError(`not a session id: ${JSON.stringify(sessionId)}`);
  return `${base}.${sessionId}`;
}

function getId(r, what) {
  const start = r.offset;
  const id = r.getString();
  if (!ID_CHARS.test(id))
    throw new CodecError(`${what} at offset ${start} is not 8 letters or digits: ${JSON.stringify(id)}`, start);
  return id;
}

function getList(r, count, read) {
  const list = [];
  for (let i = 0; i < count; i++) list.push(read());
  return list;
}

// The fields of SESSION NEW and SESSION RESUMED, after the record code, up to
// and including the 0 that ends the CSS class list. The 0 that ends the
// message is left to the message loop.
export function decodeSessionStart(r) {
  const info = {
    tag: getId(r, 'user-agent tag'),
    sessionId: getId(r, 'session id'),
    appId: r.getString(),
    title: r.getString(),
    locale: r.getString(),
    fontSizeFactor: r.getString(),
    defaultFont: r.getString(),
    defaultFontSize: r.getString(),
    logoIcon: r.getString(),
    popupPosition: r.getVarint(),
    warnLeavingPage: r.getVarint(),
    reconnectTimeout: r.getVarint(),
    credentialsKnown: r.getVarint() !== 0,
  };
  const pluginCount = r.getVarint();
  const featureCount = r.getVarint();
  info.pluginUrls = getList(r, pluginCount, () => r.getString());
  info.windowFeatures = getList(r, featureCount, () => [r.getString(), r.getString()]);
  info.cssClasses = [];
  for (let name = r.getString(); name !== ''; name = r.getString()) info.cssClasses.push(name);
  return info;
}

export function decodeLoginRequest(r) {
  return { login: r.getString(), saveHint: r.getSigned() };
}

export function decodeErrorText(r) {
  return { text: r.getString() };
}

function utf8(text) {
  if (text === null || text === undefined) return new Uint8Array(0);
  if (typeof text !== 'string') throw new TypeError(`not a string: ${typeof text}`);
  return encoder.encode(text);
}

// The START command as one complete message (the command, its fields and
// the end code).
//   login, password: texts, sent as UTF-8 bytes;
//   saveLogin: 0 or 1;
//   pluginClasses: [{ name, flags, attributes: [{ name, flags }] }];
//   classNames: the browser's UI class names; the j-th is class number j + 1;
//   args: [name, value] pairs; pairs with an empty name are left out, since
//   an empty name ends the list.
// The message is written into one buffer sized in advance, so that no copy
// of the password is left behind in a discarded buffer: wipeMessage() on the
// result clears every byte of it once it has been sent.
export function encodeStart({
  login = '', password = '', saveLogin = 0, pluginClasses = [], classNames = [], args = [],
} = {}) {
  const loginBytes = utf8(login);
  const passwordBytes = utf8(password);
  try {
    const parts = [];
    const bytes = (b) => { parts.push(b); return b; };
    const plugins = pluginClasses.map((c) => ({
      name: bytes(utf8(c.name)),
      flags: c.flags >>> 0,
      attributes: (c.attributes ?? []).map((a) => ({ name: bytes(utf8(a.name)), flags: a.flags >>> 0 })),
    }));
    const names = classNames.map((n) => bytes(utf8(n)));
    if (names.some((n) => n.length === 0)) throw new RangeError('a browser class name is empty');
    const pairs = args.filter(([name]) => name !== '' && name !== null && name !== undefined)
      .map(([name, value]) => [bytes(utf8(name)), bytes(utf8(value))]);

    let varints = 6 + plugins.length * 3;
    for (const p of plugins) varints += p.attributes.length * 2;
    let size = loginBytes.length + passwordBytes.length + VARINT_MAX * (varints + 2);
    for (const p of parts) size += p.length + VARINT_MAX;

    const w = new Writer(size);
    w.putVarint(Cmd.START).putBytes(loginBytes).putBytes(passwordBytes).putVarint(saveLogin ? 1 : 0);
    w.putVarint(plugins.length);
    for (const p of plugins) {
      w.putBytes(p.name).putVarint(p.flags).putVarint(p.attributes.length);
      for (const a of p.attributes) w.putBytes(a.name).putVarint(a.flags);
    }
    for (const n of names) w.putBytes(n);
    w.putVarint(0);
    for (const [name, value] of pairs) w.putBytes(name).putBytes(value);
    w.putVarint(0);
    w.putVarint(Cmd.END);
    return w.finish();
  } finally {
    loginBytes.fill(0);
    passwordBytes.fill(0);
  }
}

// Clears the whole buffer behind an encoded message.
export function wipeMessage(message) {
  new Uint8Array(message.buffer).fill(0);
}

// Handlers of record codes: handler(reader, context, code) reads the fields
// of its record and leaves the reader after them.
export class RecordTable {
  #handlers = new Map();

  register(code, handler) {
    if (!Number.isInteger(code) || code < 1 || code > 0xffffffff)
      throw new RangeError(`not a record code: ${code}`);
    if (typeof handler !== 'function') throw new TypeError('a record handler must be a function');
    if (this.#handlers.has(code)) throw new Error(`record ${code} has a handler already`);
    this.#handlers.set(code, handler);
    return () => this.unregister(code, handler);
  }

  unregister(code, handler) {
    if (this.#handlers.get(code) === handler) this.#handlers.delete(code);
  }

  get(code) {
    return this.#handlers.get(code);
  }
}

// The table through which the dialog modules receive their records.
export const records = new RecordTable();

// Runs the handlers of one server message in order. lookup(code) gives the
// handler of a code or nothing. Returns { unknown: code, offset } when a code
// without handler stopped the message (its fields cannot be skipped without
// knowing them), else {}. Truncated data throws a CodecError.
export function dispatchMessage(data, lookup, context) {
  const r = new Reader(data);
  for (;;) {
    const offset = r.offset;
    const code = r.getVarint();
    if (code === Rec.END) return {};
    const handler = lookup(code);
    if (!handler) return { unknown: code, offset };
    handler(r, context, code);
  }
}
