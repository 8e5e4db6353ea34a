// The session's WebSocket connection and its states:
//
//   connecting    a new session: waits (bounded) for the session-start message
//   connected     the session is running on an open WebSocket
//   reconnecting  the WebSocket was lost: resumes the session with a short
//                 backoff until the server's reconnect timeout has passed
//   ended         the session is over; carries the reason and, when the
//                 server sent one, its error text
//
// Session holds no DOM: the socket factory and the clock are injectable, so
// that the state machine runs against a fake socket and a fake clock.
// attachStateView() shows the states in the page.

import {
  CodecError,
  Rec,
  decodeErrorText,
  decodeLoginRequest,
  decodeSessionStart,
  dispatchMessage,
  protocolToken,
  records as sharedRecords,
} from './vx-korvan-protocol.js';

export const State = Object.freeze({
  IDLE: 'idle',
  CONNECTING: 'connecting',
  CONNECTED: 'connected',
  RECONNECTING: 'reconnecting',
  ENDED: 'ended',
});

export const Text = Object.freeze({
  connecting: 'Connecting to the server\u2026',
  connectFailed: 'Could not connect to the server.',
  connectTimeout: 'The server did not answer in time.',
  reconnecting: 'The connection to the server was interrupted. Reconnecting\u2026',
  lost: 'The connection to the server was lost.',
  notResumed: 'The session could not be resumed: it has ended on the server.',
  badData: 'The server sent data that could not be read.',
  left: 'The page was left.',
});

// Close codes the server ends a session with.
const CLOSE_TEXT = {
  1000: 'The session has ended.',
  1001: 'The server shut down, or another page took the session over.',
  1002: 'The session ended after a protocol error.',
  1003: 'The session ended: the server received data it does not support.',
  1009: 'The session ended: a message was too big.',
};

export function closeText(code) {
  return CLOSE_TEXT[code] ?? `The connection was closed (code ${code}).`;
}

const ABNORMAL_CLOSE = 1006;
const NORMAL_CLOSE = 1000;
const GOING_AWAY = 1001;
const CONNECTING = 0;
const OPEN = 1;

// The WebSocket address of an application: ws: or wss: after the page's own
// scheme, the page's host and port, and the application id as the path.
export function sessionUrl(location, appId) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/${appId}`;
}

export const systemClock = Object.freeze({
  now: () => performance.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle),
});

const browserSocket = (url, protocol) => new WebSocket(url, protocol);

export class Session {
  // url: the WebSocket address (sessionUrl()).
  // socketFactory(url, protocol): a WebSocket or an object that acts like one.
  // clock: { now() in ms, setTimeout(fn, ms), clearTimeout(handle) }.
  // records: the RecordTable of the dialog records (5 and up).
  // connectTimeout: longest wait for a new session's session-start message.
  // retryDelays: pauses before the resume attempts; the last one repeats.
  // attemptTimeout: longest wait of one resume attempt.
  constructor({
    url,
    socketFactory = browserSocket,
    clock = systemClock,
    records = sharedRecords,
    connectTimeout = 15000,
    retryDelays = [500, 1000, 2000, 4000],
    attemptTimeout = 5000,
  }) {
    this.url = url;
    this.records = records;
    this.#factory = socketFactory;
    this.#clock = clock;
    this.#connectTimeout = connectTimeout;
    this.#retryDelays = retryDelays;
    this.#attemptTimeout = attemptTimeout;
    this.#own = new Map([
      [Rec.SESSION_NEW, (r) => this.#onSessionStart(decodeSessionStart(r), false)],
      [Rec.SESSION_RESUMED, (r) => this.#onSessionStart(decodeSessionStart(r), true)],
      [Rec.ERROR_TEXT, (r) => this.#onErrorText(decodeErrorText(r).text)],
      [Rec.LOGIN_REQUEST, (r) => this.#emit('login-request', decodeLoginRequest(r))],
    ]);
  }

  #factory;
  #clock;
  #connectTimeout;
  #retryDelays;
  #attemptTimeout;
  #own;
  #listeners = new Map();
  #socket = null;
  #timers = new Map(); // name -> handle
  #deadline = 0;
  #attempt = 0;

  state = State.IDLE;
  info = null; // the latest session-start fields
  lastError = null; // the latest ERROR TEXT
  errors = []; // every ERROR TEXT of this session, first first
  view = { state: State.IDLE };

  // Listeners: 'state' (view), 'session' ({ info, resumed }),
  // 'login-request' ({ login, saveHint }), 'error-text' (text),
  // 'unknown-record' ({ unknown, offset }). Returns the remover.
  on(type, fn) {
    if (!this.#listeners.has(type)) this.#listeners.set(type, new Set());
    this.#listeners.get(type).add(fn);
    return () => this.#listeners.get(type).delete(fn);
  }

  #emit(type, arg) {
    for (const fn of [...(this.#listeners.get(type) ?? [])]) {
      try {
        fn(arg);
      } catch (e) {
        console.error(`vx-korvan: ${type} listener failed:`, e);
      }
    }
  }

  #set(state, view = {}) {
    this.state = state;
    this.view = { state, ...view };
    this.#emit('state', this.view);
  }

  get sessionId() {
    return this.info?.sessionId ?? null;
  }

  // Seconds left to resume the session (while reconnecting).
  get remaining() {
    return Math.max(0, Math.ceil((this.#deadline - this.#clock.now()) / 1000));
  }

  // Opens a new session; also the retry after a session has ended.
  start() {
    this.#reset();
    this.info = null;
    this.lastError = null;
    this.errors = [];
    this.#set(State.CONNECTING, { message: Text.connecting });
    this.#open(null);
    this.#timer('connect', this.#connectTimeout, () => this.#end(Text.connectTimeout, { action: 'Retry' }));
  }

  // Sends one message; false when there is no open connection.
  send(message) {
    const s = this.#socket;
    if (this.state !== State.CONNECTED || !s || s.readyState !== OPEN) return false;
    s.send(message);
    return true;
  }

  // Ends the session on the server as the page goes away. Scripts may not
  // send 1001 in every browser; where it is refused, the socket is left
  // open, and the browser closes it with 1001 as it unloads the document.
  leave() {
    const s = this.#socket;
    this.#detach(null);
    if (s && s.readyState <= OPEN) {
      try {
        s.close(GOING_AWAY);
      } catch {
        // left to the browser's own close on unload
      }
    }
    this.#end(Text.left, { action: null });
  }

  #timer(name, ms, fn) {
    this.#clearTimer(name);
    this.#timers.set(name, this.#clock.setTimeout(() => {
      this.#timers.delete(name);
      fn();
    }, Math.max(0, ms)));
  }

  #clearTimer(name) {
    if (this.#timers.has(name)) {
      this.#clock.clearTimeout(this.#timers.get(name));
      this.#timers.delete(name);
    }
  }

  #reset() {
    for (const name of [...this.#timers.keys()]) this.#clearTimer(name);
    this.#detach(NORMAL_CLOSE);
  }

  #open(resumeId) {
    const s = this.#factory(this.url, protocolToken(resumeId));
    s.binaryType = 'arraybuffer';
    s.onmessage = (ev) => { if (s === this.#socket) this.#onMessage(ev.data); };
    // An error is followed by a close with 1006; the error alone decides.
    s.onerror = () => { if (s === this.#socket) this.#onClosed(ABNORMAL_CLOSE); };
    s.onclose = (ev) => { if (s === this.#socket) this.#onClosed(ev.code); };
    this.#socket = s;
  }

  // Lets go of the current socket; closes it with code when it is still
  // connecting or open (code null: leave it as it is).
  #detach(code) {
    const s = this.#socket;
    if (!s) return;
    this.#socket = null;
    s.onopen = s.onmessage = s.onerror = s.onclose = null;
    if (code !== null && s.readyState <= OPEN) {
      try {
        if (s.readyState === CONNECTING) s.close();
        else s.close(code);
      } catch (e) {
        console.warn('vx-korvan: closing the WebSocket failed:', e);
      }
    }
  }

  // action: the label of the way to start again, or null for none.
  #end(message, { action = 'Start again', detail = '', code = null } = {}) {
    for (const name of [...this.#timers.keys()]) this.#clearTimer(name);
    this.#detach(NORMAL_CLOSE);
    if (this.state === State.ENDED) return;
    this.#set(State.ENDED, { message, detail, action, code });
  }

  // An end announced by the server's close code: its error texts, if any
  // came, say more than the code. The first one is the cause (a start
  // service's "Login incorrect." before the general start failure).
  #endByCode(code) {
    if (this.errors.length) {
      const [first, ...rest] = this.errors;
      this.#end(first, { detail: [...rest, `The server closed the connection (code ${code}).`].join(' '), code });
    } else {
      this.#end(closeText(code), { code });
    }
  }

  #onMessage(data) {
    if (typeof data === 'string' || !(data instanceof ArrayBuffer || ArrayBuffer.isView(data))) {
      this.#end(Text.badData, { detail: 'A message that is not binary arrived.' });
      return;
    }
    let result;
    try {
      result = dispatchMessage(data, (code) => this.#own.get(code) ?? this.records.get(code), { session: this });
    } catch (e) {
      if (e instanceof CodecError) {
        console.error('vx-korvan: bad message from the server:', e.message);
        this.#end(Text.badData, { detail: e.message });
      } else {
        console.error('vx-korvan: a record handler failed:', e);
      }
      return;
    }
    if (result.unknown !== undefined) {
      console.warn(`vx-korvan: no handler for record ${result.unknown}; rest of the message skipped`);
      this.#emit('unknown-record', result);
    }
  }

  #onErrorText(text) {
    this.lastError = text;
    if (!this.errors.includes(text)) this.errors.push(text);
    this.#emit('error-text', text);
  }

  #onSessionStart(info, resumedKind) {
    if (this.state === State.RECONNECTING) {
      const expected = this.info.sessionId;
      if (info.sessionId !== expected) {
        // The server started a fresh session: the old one is gone.
        this.#end(Text.notResumed, { detail: `Session ${expected} is unknown to the server.` });
        return;
      }
      // Before the application has started, a resumed session is greeted
      // as a new one with the same id.
      this.#clearTimer('attempt');
      this.#clearTimer('retry');
      this.#clearTimer('deadline');
      this.#clearTimer('tick');
      this.info = info;
      this.#set(State.CONNECTED, { sessionId: info.sessionId });
      this.#emit('session', { info, resumed: true, resumedKind });
      return;
    }
    if (this.state !== State.CONNECTING) {
      console.warn('vx-korvan: session-start message in state', this.state);
      return;
    }
    this.#clearTimer('connect');
    this.info = info;
    this.#set(State.CONNECTED, { sessionId: info.sessionId });
    this.#emit('session', { info, resumed: false, resumedKind });
  }

  #onClosed(code) {
    const state = this.state;
    this.#detach(null);
    if (state === State.RECONNECTING) {
      if (code === ABNORMAL_CLOSE) this.#nextAttempt();
      else this.#endByCode(code);
    } else if (state === State.CONNECTING) {
      if (code === ABNORMAL_CLOSE && !this.lastError) this.#end(Text.connectFailed, { action: 'Retry' });
      else this.#endByCode(code);
    } else if (state === State.CONNECTED) {
      if (code !== ABNORMAL_CLOSE) this.#endByCode(code);
      else if (this.info.reconnectTimeout > 0) this.#reconnect();
      else this.#end(Text.lost);
    }
  }

  #reconnect() {
    this.#deadline = this.#clock.now() + this.info.reconnectTimeout * 1000;
    this.#attempt = 0;
    this.#timer('deadline', this.info.reconnectTimeout * 1000, () => this.#end(Text.lost));
    this.#set(State.RECONNECTING, { message: Text.reconnecting, remaining: this.remaining });
    this.#tick();
    this.#nextAttempt();
  }

  // Re-announces the state each time the whole seconds left change.
  #tick() {
    const left = this.#deadline - this.#clock.now();
    if (left <= 0) return;
    this.#timer('tick', left % 1000 || 1000, () => {
      if (this.state !== State.RECONNECTING) return;
      this.#set(State.RECONNECTING, { message: Text.reconnecting, remaining: this.remaining });
      this.#tick();
    });
  }

  #nextAttempt() {
    this.#clearTimer('attempt');
    const delays = this.#retryDelays;
    const delay = delays[Math.min(this.#attempt, delays.length - 1)] ?? 0;
    this.#attempt++;
    this.#timer('retry', delay, () => {
      this.#open(this.info.sessionId);
      this.#timer('attempt', this.#attemptTimeout, () => {
        this.#detach(NORMAL_CLOSE);
        this.#nextAttempt();
      });
    });
  }
}

// Shows the session's state in container: a banner while connecting, an
// overlay with a countdown while reconnecting, and one with the reason and
// a button to start again once the session has ended. Every server text is
// put in as text.
export function attachStateView(session, container, { onRetry = () => session.start() } = {}) {
  const doc = container.ownerDocument;
  const box = doc.createElement('div');
  box.className = 'vx-korvan-state';
  box.setAttribute('role', 'status');
  box.setAttribute('aria-live', 'polite');
  const panel = doc.createElement('div');
  panel.className = 'vx-korvan-state-panel';
  const message = doc.createElement('p');
  message.className = 'vx-korvan-state-message';
  const detail = doc.createElement('p');
  detail.className = 'vx-korvan-state-detail';
  const countdown = doc.createElement('p');
  countdown.className = 'vx-korvan-state-countdown';
  const button = doc.createElement('button');
  button.type = 'button';
  button.className = 'vx-korvan-button';
  button.hidden = true;
  button.addEventListener('click', () => onRetry());
  panel.append(message, detail, countdown, button);
  box.append(panel);
  container.prepend(box);

  const render = (view) => {
    box.dataset.state = view.state;
    box.hidden = view.state === State.CONNECTED || view.state === State.IDLE;
    message.textContent = view.message ?? '';
    detail.textContent = view.detail ?? '';
    detail.hidden = !view.detail;
    countdown.hidden = view.state !== State.RECONNECTING;
    countdown.textContent = view.state === State.RECONNECTING
      ? `Giving up in ${view.remaining} second${view.remaining === 1 ? '' : 's'}.` : '';
    const wasShown = !button.hidden;
    button.hidden = !(view.state === State.ENDED && view.action);
    button.textContent = view.action ?? '';
    if (!button.hidden && !wasShown) button.focus();
  };
  render(session.view);
  return session.on('state', render);
}
