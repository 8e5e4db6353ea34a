// The web client's protocol and session layer: session-level messages
// decoded from hand-built bytes, START encoded byte for byte, truncated
// messages, the record dispatch, and the session's state machine driven
// through a fake WebSocket and a fake clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { Reader, Writer } from '../../share/korvan2/htdocs/vx-korvan-codec.js';
import {
  CodecError,
  Rec,
  RecordTable,
  decodeErrorText,
  decodeLoginRequest,
  decodeSessionStart,
  dispatchMessage,
  encodeStart,
  protocolToken,
  wipeMessage,
} from '../../share/korvan2/htdocs/vx-korvan-protocol.js';
import { Session, State, Text, closeText, sessionUrl } from '../../share/korvan2/htdocs/vx-korvan-session.js';
import { ClassRegistry } from '../../share/korvan2/htdocs/vx-korvan-classes.js';

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(' ');
const utf8 = (s) => [...new TextEncoder().encode(s)];
// A browser string of fewer than 128 bytes: its length byte and the bytes.
const str = (s) => [utf8(s).length, ...utf8(s)];
const flat = (x) => (Array.isArray(x) || ArrayBuffer.isView(x) ? [...x].flatMap(flat) : [x]);
const B = (...parts) => Uint8Array.from(flat(parts));

// A session-start message with every field in use.
const SESSION_START = B(
  Rec.SESSION_NEW,
  str('Ab3dEf9Z'), str('S1d2E3f4'), str('payroll'), str('Lohn \u00fcbersicht'), str('de-DE'),
  str('1.25'), str('Arial, sans-serif'), str('10pt'), str('https://cdn.test/logo.png'),
  0x1c, 2, [0xac, 0x02] /* 300 */, 1, 2, 2,
  str('plug/a.js'), str('plug/b.css'),
  str('width'), str('800'), str('menubar'), str('no'),
  str('dark'), str('wide'), 0,
  0,
);

test('session-start fields decode from a hand-built message', () => {
  const seen = [];
  const lookup = (code) => (r) => seen.push([code, decodeSessionStart(r)]);
  assert.deepEqual(dispatchMessage(SESSION_START, lookup), {});
  assert.deepEqual(seen, [[Rec.SESSION_NEW, {
    tag: 'Ab3dEf9Z',
    sessionId: 'S1d2E3f4',
    appId: 'payroll',
    title: 'Lohn \u00fcbersicht',
    locale: 'de-DE',
    fontSizeFactor: '1.25',
    defaultFont: 'Arial, sans-serif',
    defaultFontSize: '10pt',
    logoIcon: 'https://cdn.test/logo.png',
    popupPosition: 0x1c,
    warnLeavingPage: 2,
    reconnectTimeout: 300,
    credentialsKnown: true,
    pluginUrls: ['plug/a.js', 'plug/b.css'],
    windowFeatures: [['width', '800'], ['menubar', 'no']],
    cssClasses: ['dark', 'wide'],
  }]]);

  // Empty lists, nulls sent as empty texts, credentials not known.
  const bare = B(Rec.SESSION_RESUMED, str('00000000'), str('zzzzzzzz'), Array(7).fill(0), 28, 0, 0, 0, 0, 0, 0, 0);
  let info;
  dispatchMessage(bare, () => (r) => { info = decodeSessionStart(r); });
  assert.deepEqual([info.sessionId, info.appId, info.logoIcon, info.credentialsKnown, info.pluginUrls,
    info.windowFeatures, info.cssClasses], ['zzzzzzzz', '', '', false, [], [], []]);
});

test('a session id or tag that is not 8 letters or digits is refused', () => {
  for (const [tag, sid] of [['Ab3dEf9Z', 'S1d2E3f'], ['Ab3dEf9Z', 'S1d2E3f4x'], ['Ab3dEf9Z', 'S1d2-3f4'],
    ['Ab3dEf9', 'S1d2E3f4']]) {
    const msg = B(str(tag), str(sid), Array(7).fill(0), 28, 0, 0, 0, 0, 0, 0);
    assert.throws(() => decodeSessionStart(new Reader(msg)), CodecError, `${tag} ${sid}`);
  }
});

test('LOGIN REQUEST hints and ERROR TEXT', () => {
  const cases = [
    [B(str('m\u00fcller'), 0x01), { login: 'm\u00fcller', saveHint: -1 }],
    [B(str(''), 0x00), { login: '', saveHint: 0 }],
    [B(str('bob'), 0x02), { login: 'bob', saveHint: 1 }],
  ];
  for (const [fields, want] of cases) {
    let got;
    dispatchMessage(B(Rec.LOGIN_REQUEST, fields, 0), () => (r) => { got = decodeLoginRequest(r); });
    assert.deepEqual(got, want);
  }
  let text;
  dispatchMessage(B(Rec.ERROR_TEXT, str('Failed to start application.'), 0), () => (r) => {
    text = decodeErrorText(r).text;
  });
  assert.equal(text, 'Failed to start application.');
});

test('truncated server messages raise CodecError', () => {
  const decoders = {
    [Rec.SESSION_NEW]: decodeSessionStart,
    [Rec.ERROR_TEXT]: decodeErrorText,
    [Rec.LOGIN_REQUEST]: decodeLoginRequest,
  };
  const lookup = (code) => (r) => decoders[code](r);
  const messages = [
    SESSION_START,
    B(Rec.LOGIN_REQUEST, str('bob'), 0x02, 0),
    B(Rec.ERROR_TEXT, str('Access denied.'), 0),
  ];
  for (const msg of messages) {
    assert.deepEqual(dispatchMessage(msg, lookup), {});
    for (let cut = 0; cut < msg.length; cut++)
      assert.throws(() => dispatchMessage(msg.subarray(0, cut), lookup), CodecError, `${hex(msg)} cut at ${cut}`);
  }
});

test('START is encoded byte for byte', () => {
  const cases = [
    ['nothing known', {}, '01 00 00 00 00 00 00 00'],
    ['UTF-8 login, classes and arguments', {
      login: 'j\u00fcrgen',
      password: 'p\u20ac',
      saveLogin: 1,
      classNames: ['Dialog', 'ListBox'],
      args: [['a', '1'], ['x y', '\u00e9'], ['', 'dropped: an empty name ends the list'], ['a', '']],
    }, [
      '01',
      '07 6a c3 bc 72 67 65 6e', // login
      '04 70 e2 82 ac', // password
      '01', // save
      '00', // no plug-in classes
      '06 44 69 61 6c 6f 67', '07 4c 69 73 74 42 6f 78', '00',
      '01 61 01 31', '03 78 20 79 02 c3 a9', '01 61 00', '00',
      '00',
    ].join(' ')],
    ['plug-in class definitions', {
      pluginClasses: [{ name: 'Chart', flags: 0x10001, attributes: [{ name: 'data', flags: 300 }] }, { name: 'X', flags: 0 }],
    }, '01 00 00 00 02 05 43 68 61 72 74 81 80 04 01 04 64 61 74 61 ac 02 01 58 00 00 00 00 00'],
    ['save-login taken as a flag', { saveLogin: 7 }, '01 00 00 01 00 00 00 00'],
  ];
  for (const [what, fields, want] of cases) assert.equal(hex(encodeStart(fields)), want, what);

  assert.throws(() => encodeStart({ classNames: ['Dialog', ''] }), RangeError);
});

test('the START buffer can be wiped whole and holds no second copy', () => {
  const msg = encodeStart({ login: 'alice', password: 'secret'.repeat(40), classNames: ['Dialog'], args: [['k', 'v']] });
  assert.ok(hex(msg).includes(hex(utf8('secret'))));
  assert.ok(msg.buffer.byteLength >= msg.length);
  wipeMessage(msg);
  assert.ok(new Uint8Array(msg.buffer).every((b) => b === 0));
});

test('record dispatch: registered handlers run in order, an unknown code stops the message', () => {
  const table = new RecordTable();
  const seen = [];
  const off = table.register(Rec.DO_END, (r, ctx, code) => seen.push([code, r.getVarint(), ctx]));
  assert.throws(() => table.register(Rec.DO_END, () => {}), /has a handler/);
  assert.throws(() => table.register(0, () => {}), RangeError);

  const msg = B(Rec.DO_END, 7, Rec.DO_END, 9, 0);
  assert.deepEqual(dispatchMessage(msg, (c) => table.get(c), 'ctx'), {});
  assert.deepEqual(seen, [[10, 7, 'ctx'], [10, 9, 'ctx']]);

  off();
  assert.deepEqual(dispatchMessage(B(3, str('x'), Rec.DO_END, 7, 0), (c) => (c === 3 ? decodeErrorText : undefined)),
    { unknown: Rec.DO_END, offset: 3 });
});

test('the class registry numbers classes from 1 in registration order', () => {
  const reg = new ClassRegistry();
  assert.deepEqual(reg.names(), []);
  const dialog = {};
  assert.equal(reg.register('Dialog', dialog), 1);
  assert.equal(reg.register('ListBox', {}), 2);
  assert.throws(() => reg.register('DIALOG', {}), /registered already/);
  assert.throws(() => reg.register('', {}), RangeError);
  assert.deepEqual(reg.names(), ['Dialog', 'ListBox']);
  assert.equal(reg.byNumber(1), dialog);
  assert.equal(reg.byName('dialog'), dialog);
  assert.equal(reg.byNumber(3), undefined);
});

test('addresses and sub-protocol tokens', () => {
  assert.equal(sessionUrl({ protocol: 'http:', host: '127.0.0.1:8080' }, 'sales'), 'ws://127.0.0.1:8080/sales');
  assert.equal(sessionUrl({ protocol: 'https:', host: 'h.test' }, 'payroll:8001'), 'wss://h.test/payroll:8001');
  assert.equal(protocolToken(), 'vestiline.korvan.20020');
  assert.equal(protocolToken('S1d2E3f4'), 'vestiline.korvan.20020.S1d2E3f4');
  assert.throws(() => protocolToken('short'), RangeError);
});

// --- The session state machine -------------------------------------------

class FakeClock {
  t = 1000;
  #timers = new Map();
  #id = 0;

  now() { return this.t; }

  setTimeout(fn, ms) {
    this.#timers.set(++this.#id, { at: this.t + ms, fn });
    return this.#id;
  }

  clearTimeout(id) { this.#timers.delete(id); }

  get pending() { return this.#timers.size; }

  // Runs every timer due within ms, in time order.
  advance(ms) {
    const end = this.t + ms;
    for (;;) {
      let next = null;
      for (const [id, x] of this.#timers) if (x.at <= end && (!next || x.at < next[1].at)) next = [id, x];
      if (!next) break;
      this.#timers.delete(next[0]);
      this.t = next[1].at;
      next[1].fn();
    }
    this.t = end;
  }
}

// Acts like a browser's WebSocket, with the server's side as methods.
class FakeSocket {
  constructor(url, protocol) {
    Object.assign(this, { url, protocol, readyState: 0, binaryType: 'blob', sent: [], closeCalls: [] });
  }

  send(data) {
    if (this.readyState !== 1) throw new Error('send on a socket that is not open');
    this.sent.push(Uint8Array.from(data));
  }

  // Browsers let scripts close only with 1000 or 3000-4999.
  close(code) {
    this.closeCalls.push(code);
    if (code !== undefined && code !== 1000 && !(code >= 3000 && code <= 4999))
      throw new DOMException(`close code ${code}`, 'InvalidAccessError');
    if (this.readyState < 2) this.readyState = 2;
  }

  accept() { this.readyState = 1; this.onopen?.({}); }

  deliver(bytes) {
    const data = Uint8Array.from(bytes).buffer;
    this.onmessage?.({ data });
  }

  serverClose(code) { this.readyState = 3; this.onclose?.({ code, wasClean: true }); }

  drop() { this.readyState = 3; this.onerror?.({}); this.onclose?.({ code: 1006, wasClean: false }); }
}

const msgOf = (fn) => { const w = new Writer(); fn(w); w.putVarint(0); return Uint8Array.from(w.finish()); };
const sessionStart = ({ kind = Rec.SESSION_NEW, sid = 'S1d2E3f4', reconnect = 30, known = 0 } = {}) => msgOf((w) => {
  w.putVarint(kind).putString('Ab3dEf9Z').putString(sid).putString('sales').putString('Sales');
  for (let i = 0; i < 5; i++) w.putString('');
  w.putVarint(28).putVarint(1).putVarint(reconnect).putVarint(known).putVarint(0).putVarint(0).putVarint(0);
});
const errorText = (text) => msgOf((w) => w.putVarint(Rec.ERROR_TEXT).putString(text));
const loginRequest = (login, hint) => msgOf((w) => w.putVarint(Rec.LOGIN_REQUEST).putString(login).putSigned(hint));

function rig(options = {}) {
  const clock = new FakeClock();
  const sockets = [];
  const records = new RecordTable();
  const session = new Session({
    url: 'ws://127.0.0.1:1/sales',
    socketFactory: (url, protocol) => { const s = new FakeSocket(url, protocol); sockets.push(s); return s; },
    clock,
    records,
    connectTimeout: 10000,
    retryDelays: [500, 1000, 2000],
    attemptTimeout: 3000,
    probe: null,
    ...options,
  });
  const states = [];
  const events = [];
  session.on('state', (v) => states.push(v));
  for (const type of ['session', 'login-request', 'error-text', 'unknown-record'])
    session.on(type, (arg) => events.push([type, arg]));
  const last = () => sockets[sockets.length - 1];
  // A session connected on its first socket.
  const connect = (start = {}) => {
    session.start();
    last().accept();
    last().deliver(sessionStart(start));
    assert.equal(session.state, State.CONNECTED);
  };
  return { clock, sockets, records, session, states, events, last, connect };
}

test('a new session connects, reports its fields and the login request', () => {
  const { session, sockets, events, states, last } = rig();
  session.start();
  assert.equal(session.state, State.CONNECTING);
  assert.equal(sockets.length, 1);
  assert.deepEqual([last().url, last().protocol, last().binaryType],
    ['ws://127.0.0.1:1/sales', 'vestiline.korvan.20020', 'arraybuffer']);
  assert.equal(session.send(Uint8Array.of(0)), false, 'nothing is sent before the session start');
  last().accept();
  assert.equal(session.state, State.CONNECTING, 'an open socket is not yet a session');
  last().deliver(sessionStart());
  last().deliver(loginRequest('bob', -1));
  assert.equal(session.state, State.CONNECTED);
  assert.equal(session.sessionId, 'S1d2E3f4');
  assert.deepEqual(events.map(([t]) => t), ['session', 'login-request']);
  assert.deepEqual(events[1][1], { login: 'bob', saveHint: -1 });
  assert.equal(session.send(Uint8Array.of(1, 0)), true);
  assert.deepEqual(last().sent.map(hex), ['01 00']);
  assert.deepEqual(states.map((v) => v.state), ['connecting', 'connected']);
});

test('server close codes end the session without reconnecting', () => {
  for (const code of [1000, 1001, 1002, 1003, 1009, 4001]) {
    for (const error of [null, 'Failed to start application.']) {
      const { session, sockets, clock, connect, last } = rig();
      connect();
      if (error) last().deliver(errorText(error));
      last().serverClose(code);
      const v = session.view;
      assert.equal(v.state, State.ENDED, `${code}`);
      assert.equal(v.message, error ?? closeText(code), `${code} ${error}`);
      assert.equal(v.code, code);
      assert.equal(v.action, 'Start again');
      clock.advance(120000);
      assert.equal(sockets.length, 1, `${code}: no reconnect`);
      assert.equal(clock.pending, 0, 'no timer left behind');
    }
  }
});

test('the first of several error texts is the message, the others follow in the detail', () => {
  const { session, connect, last } = rig();
  connect();
  last().deliver(errorText('Login incorrect.'));
  last().deliver(errorText('Failed to start application.'));
  last().serverClose(1000);
  const v = session.view;
  assert.equal(v.message, 'Login incorrect.');
  // The close code stays in the view; the page does not show it.
  assert.equal(v.detail, 'Failed to start application.');
  assert.equal(v.code, 1000);
  assert.deepEqual(session.errors, ['Login incorrect.', 'Failed to start application.']);
});

test('shutdown and takeover are told apart; a server that went away is watched until it answers', async () => {
  const settle = () => new Promise((r) => setImmediate(r));
  // A takeover: said so, and never watched.
  {
    const probes = [];
    const { session, clock, connect, last } = rig({ probe: () => { probes.push(1); return Promise.resolve(true); } });
    connect();
    last().serverClose(4001);
    assert.deepEqual([session.view.message, session.view.action], [Text.replaced, 'Start again']);
    assert.equal(session.view.detail, Text.replacedDetail);
    clock.advance(120000);
    assert.deepEqual([probes.length, clock.pending], [0, 0]);
  }
  // A shutdown (1001), a connection that was refused, and a resume that ran
  // out of time: asked again after 1, 2, 4 s (random 0.5: no stretch) until
  // the server answers; only then is starting again offered.
  const cases = [
    ['shutdown', (c) => { c.connect(); c.last().serverClose(1001); }, 'The server shut down.', 'Start again'],
    ['refused', (c) => { c.session.start(); c.last().drop(); }, Text.connectFailed, 'Retry'],
    ['lost', (c) => { c.connect({ reconnect: 0 }); c.last().drop(); }, Text.lost, 'Start again'],
  ];
  for (const [what, cause, message, action] of cases) {
    let up = false;
    const asked = [];
    const c = rig({ probe: () => { asked.push(c.clock.now()); return Promise.resolve(up); }, random: () => 0.5 });
    cause(c);
    const t0 = c.clock.now();
    assert.deepEqual([c.session.view.message, c.session.view.action, c.session.view.detail],
      [message, null, Text.waiting], what);
    for (const step of [1000, 2000]) {
      c.clock.advance(step);
      await settle();
    }
    assert.deepEqual(asked.map((t) => t - t0), [1000, 3000], what);
    up = true;
    c.clock.advance(4000);
    await settle();
    assert.deepEqual(asked.map((t) => t - t0), [1000, 3000, 7000], what);
    assert.deepEqual([c.session.view.message, c.session.view.action, c.session.view.detail],
      [message, action, Text.serverBack], what);
    assert.equal(c.clock.pending, 0, `${what}: the watch has stopped`);
    // Coming back online while waiting asks at once.
    const d = rig({ probe: () => Promise.resolve(false) });
    cause(d);
    d.session.network(true);
    assert.equal(d.clock.pending, 1);
    d.session.start();
    assert.equal(d.session.state, State.CONNECTING, `${what}: a start ends the watch`);
  }
  // The jitter stretches or shrinks each pause by up to a fifth.
  for (const [r, first] of [[0, 800], [0.999, 1200]]) {
    const asked = [];
    const c = rig({ probe: () => { asked.push(1); return Promise.resolve(false); }, random: () => r });
    c.connect();
    c.last().serverClose(1001);
    c.clock.advance(first - 1);
    await settle();
    assert.equal(asked.length, 0);
    c.clock.advance(1);
    await settle();
    assert.equal(asked.length, 1, `${r}: asked after ${first} ms`);
  }
});

test('going offline shows the reconnecting state at once; coming back resumes', () => {
  const { session, sockets, clock, connect, last } = rig();
  connect({ reconnect: 30 });
  const first = last();
  session.network(false);
  assert.deepEqual([session.state, session.view.message, session.view.remaining], [State.RECONNECTING, Text.offline, 30]);
  assert.deepEqual(first.closeCalls, [], 'the old socket is left to the server, which the resume tells');
  first.drop();
  assert.equal(session.state, State.RECONNECTING, 'its late end changes nothing');
  clock.advance(500);
  assert.equal(sockets.length, 2);
  last().drop();
  // Back online: the message says so, and the next attempt does not wait
  // for the longer pause.
  session.network(true);
  assert.equal(session.view.message, Text.reconnecting);
  clock.advance(500);
  assert.equal(sockets.length, 3);
  last().accept();
  last().deliver(sessionStart({ kind: Rec.SESSION_RESUMED }));
  assert.equal(session.state, State.CONNECTED);
  // Offline without a reconnect timeout: the session is lost at once.
  const other = rig({ probe: null });
  other.connect({ reconnect: 0 });
  other.session.network(false);
  assert.deepEqual([other.session.state, other.session.view.message], [State.ENDED, Text.lost]);
});

test('the first application record marks the session running, once', () => {
  const { session, events, connect, last, records } = rig();
  const ran = [];
  session.on('running', () => ran.push(1));
  connect();
  last().deliver(loginRequest('bob', 0));
  last().deliver(errorText('note'));
  assert.equal(session.running, false);
  records.register(Rec.DO_END, (r) => r.getVarint());
  last().deliver(msgOf((w) => w.putVarint(Rec.DO_END).putVarint(4)));
  last().deliver(msgOf((w) => w.putVarint(Rec.DO_END).putVarint(4)));
  assert.deepEqual([session.running, ran.length], [true, 1]);
  last().serverClose(1000);
  assert.equal(session.view.running, true);
  assert.ok(events.length > 0);
});

test('a lost connection is resumed with the session id and a countdown', () => {
  for (const [kind, answer] of [['SESSION RESUMED', Rec.SESSION_RESUMED], ['same-id SESSION NEW', Rec.SESSION_NEW]]) {
    const { session, sockets, clock, states, events, connect, last } = rig();
    connect({ reconnect: 10 });
    states.length = 0;
    last().drop();
    assert.equal(session.state, State.RECONNECTING);
    assert.equal(session.view.remaining, 10);
    assert.equal(session.send(Uint8Array.of(0)), false);

    // Attempts after 0.5, then 1 s; each is refused by the handshake.
    clock.advance(499);
    assert.equal(sockets.length, 1);
    clock.advance(1);
    assert.equal(sockets.length, 2);
    assert.equal(last().protocol, 'vestiline.korvan.20020.S1d2E3f4');
    assert.equal(last().url, 'ws://127.0.0.1:1/sales');
    last().drop();
    clock.advance(999);
    assert.equal(sockets.length, 2);
    clock.advance(1);
    assert.equal(sockets.length, 3);

    // The countdown went 10, 9 while waiting.
    assert.deepEqual(states.filter((v) => v.state === State.RECONNECTING).map((v) => v.remaining), [10, 9]);

    last().accept();
    last().deliver(sessionStart({ kind: answer, reconnect: 10 }));
    assert.equal(session.state, State.CONNECTED, kind);
    assert.deepEqual(events.at(-1)[1].resumed, true);
    assert.equal(clock.pending, 0, 'reconnect timers stopped');
    assert.equal(session.send(Uint8Array.of(2, 0)), true);
    assert.deepEqual(last().sent.map(hex), ['02 00']);

    // The next loss starts a full countdown again.
    last().drop();
    assert.deepEqual([session.state, session.view.remaining], [State.RECONNECTING, 10]);
  }
});

test('resume attempts stop when the countdown runs out', () => {
  const { session, sockets, clock, states, connect, last } = rig();
  connect({ reconnect: 5 });
  states.length = 0;
  last().drop();
  // A server that accepts the connection but never answers: the attempt is
  // given up after its own bound.
  clock.advance(500);
  last().accept();
  clock.advance(2999);
  assert.deepEqual(last().closeCalls, []);
  clock.advance(1);
  assert.deepEqual(last().closeCalls, [1000]);
  // The next attempt hangs in its handshake when the time is up.
  clock.advance(1000);
  assert.equal(sockets.length, 3);
  clock.advance(499);
  assert.equal(session.state, State.RECONNECTING);
  clock.advance(1);
  assert.equal(session.state, State.ENDED);
  assert.equal(session.view.message, Text.lost);
  assert.deepEqual(last().closeCalls, [undefined], 'the pending handshake is cancelled');
  assert.deepEqual(states.filter((v) => v.state === State.RECONNECTING).map((v) => v.remaining), [5, 4, 3, 2, 1]);
  clock.advance(60000);
  assert.equal(sockets.length, 3);
  assert.equal(clock.pending, 0);
});

test('a resume answered with another session id closes that socket with 1000 and ends', () => {
  const { session, clock, connect, last } = rig();
  connect({ reconnect: 30 });
  last().drop();
  clock.advance(500);
  last().accept();
  last().deliver(sessionStart({ sid: 'Zz9Yy8Xx' }));
  assert.equal(session.state, State.ENDED);
  assert.equal(session.view.message, Text.notResumed);
  assert.deepEqual(last().closeCalls, [1000]);
  assert.equal(clock.pending, 0);
});

test('a lost connection without a reconnect timeout ends; an error event alone counts as lost', () => {
  {
    const { session, sockets, connect, last } = rig();
    connect({ reconnect: 0 });
    last().drop();
    assert.deepEqual([session.state, session.view.message, sockets.length], [State.ENDED, Text.lost, 1]);
  }
  {
    // An error event alone is enough; the later close changes nothing.
    const { session, clock, sockets, connect, last } = rig();
    connect({ reconnect: 30 });
    const first = last();
    first.onerror({});
    assert.equal(session.state, State.RECONNECTING);
    first.onclose?.({ code: 1006 });
    clock.advance(500);
    assert.equal(sockets.length, 2);
  }
});

test('connecting is bounded and ends with a way to retry', () => {
  for (const how of ['silence', 'refused']) {
    const { session, sockets, clock, last } = rig();
    session.start();
    if (how === 'silence') {
      last().accept();
      clock.advance(9999);
      assert.equal(session.state, State.CONNECTING);
      clock.advance(1);
      assert.deepEqual(last().closeCalls, [1000]);
      assert.equal(session.view.message, Text.connectTimeout);
    } else {
      last().drop();
      assert.equal(session.view.message, Text.connectFailed);
    }
    assert.deepEqual([session.state, session.view.action], [State.ENDED, 'Retry']);
    clock.advance(60000);
    assert.equal(sockets.length, 1, 'no reconnect without a session');

    session.start();
    assert.equal(sockets.length, 2);
    assert.equal(last().protocol, 'vestiline.korvan.20020', 'a retry asks for a new session');
    last().accept();
    last().deliver(sessionStart());
    assert.equal(session.state, State.CONNECTED);
  }
});

test('leaving the page ends the session and ignores the socket afterwards', () => {
  const { session, sockets, clock, connect, last } = rig();
  connect({ reconnect: 30 });
  session.leave();
  assert.deepEqual(last().closeCalls, [1001], 'asks for 1001; a refusal leaves it to the unload');
  assert.deepEqual([session.state, session.view.action], [State.ENDED, null]);
  last().drop();
  clock.advance(60000);
  assert.equal(sockets.length, 1);
});

test('records after the session-level ones reach their handlers, unknown ones do not crash', () => {
  const { session, records, events, connect, last } = rig();
  connect();
  const seen = [];
  records.register(Rec.DO_END, (r, ctx) => seen.push([r.getVarint(), ctx.session === session]));
  last().deliver(msgOf((w) => w.putVarint(Rec.DO_END).putVarint(4).putVarint(Rec.DIALOG).putVarint(1)));
  assert.deepEqual(seen, [[4, true]]);
  assert.deepEqual(events.at(-1), ['unknown-record', { unknown: Rec.DIALOG, offset: 2 }]);
  assert.equal(session.state, State.CONNECTED);

  // A record without a handler right after a session-level message.
  last().deliver(msgOf((w) => w.putVarint(Rec.ERROR_TEXT).putString('note').putVarint(Rec.CONTEXT_MENU).putVarint(9)));
  assert.equal(session.lastError, 'note');
  assert.equal(session.state, State.CONNECTED);
});

test('unreadable server data ends the session', () => {
  const cases = [
    ['truncated', (s) => s.deliver(sessionStart().subarray(0, 20))],
    ['text message', (s) => s.onmessage({ data: 'hello' })],
  ];
  for (const [what, send] of cases) {
    const { session, connect, last } = rig();
    connect();
    send(last());
    assert.equal(session.state, State.ENDED, what);
    assert.equal(session.view.message, Text.badData);
    assert.deepEqual(last().closeCalls, [1000], what);
  }
});
