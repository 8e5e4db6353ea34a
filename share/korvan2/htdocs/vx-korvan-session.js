// The session's WebSocket connection and its states:
//
//   connecting    a new session: waits (bounded) for the session-start message
//   connected     the session is running on an open WebSocket
//   reconnecting  the WebSocket was lost: resumes the session with a short
//                 backoff until the server's reconnect timeout has passed
//   ended         the session is over; carries the reason and, when the
//                 server sent one, its error text. When the server went
//                 away (it shut down, or could not be reached), it is
//                 asked again in the background with a growing pause
//                 until it answers; then starting again is offered.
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
  offline: 'This device is offline. The session resumes when the network is back.',
  serverAway: 'The server cannot be reached at the moment.',
  waiting: 'Checking in the background whether it is back\u2026',
  serverBack: 'The server is available again.',
  replaced: 'This session was taken over by another page or window.',
  // The server's error text before the CLOSE of a session ended through
  // its status page.
  terminated: 'An administrator ended this session.',
  replacedDetail: 'It goes on there. Starting again here begins a new session.',
});

// Close codes the server ends a session with.
const CLOSE_TEXT = {
  1000: 'The session has ended.',
  1001: 'The server shut down.',
  4001: Text.replaced,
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
const REPLACED = 4001;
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

// Whether the server answers: a HEAD request for the application page,
// whose address is the WebSocket's with the page's scheme.
export function httpProbe(url) {
  const page = url.replace(/^ws/, 'http');
  return () => fetch(page, { method: 'HEAD', cache: 'no-store', credentials: 'same-origin' })
    .then((r) => r.status < 500, () => false);
}

export class Session {
  // url: the WebSocket address (sessionUrl()).
  // socketFactory(url, protocol): a WebSocket or an object that acts like one.
  // clock: { now() in ms, setTimeout(fn, ms), clearTimeout(handle) }.
  // records: the RecordTable of the dialog records (5 and up).
  // connectTimeout: longest wait for a new session's session-start message.
  // retryDelays: pauses before the resume attempts; the last one repeats.
  // attemptTimeout: longest wait of one resume attempt.
  // probe(): a promise of whether the server answers, or null to not watch
  // for the server's return. watchDelays: the pauses between probes (the
  // last one repeats), each stretched or shrunk by up to a fifth at random
  // (random() in [0, 1)), so that the browsers of a restarted server do not
  // all come at once.
  constructor({
    url,
    socketFactory = browserSocket,
    clock = systemClock,
    records = sharedRecords,
    connectTimeout = 15000,
    retryDelays = [500, 1000, 2000, 4000],
    attemptTimeout = 5000,
    probe,
    watchDelays = [1000, 2000, 4000, 8000, 15000, 30000],
    random = Math.random,
  }) {
    this.url = url;
    this.records = records;
    this.#factory = socketFactory;
    this.#clock = clock;
    this.#connectTimeout = connectTimeout;
    this.#retryDelays = retryDelays;
    this.#attemptTimeout = attemptTimeout;
    this.#probe = probe === undefined ? httpProbe(url) : probe;
    this.#watchDelays = watchDelays;
    this.#random = random;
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
  #probe;
  #watchDelays;
  #random;
  #watch = 0; // probes made since the server went away
  #watchRun = 0; // tells a late probe answer from a current one
  #own;
  #listeners = new Map();
  #socket = null;
  #timers = new Map(); // name -> handle
  #deadline = 0;
  #attempt = 0;

  state = State.IDLE;
  info = null; // the latest session-start fields
  lastError = null; // the latest ERROR TEXT
  running = false; // the application has sent its first record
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
    this.running = false;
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
  // away: the server went away; with a probe, starting again is offered
  // once it answers again.
  #end(message, { action = 'Start again', detail = '', code = null, away = false } = {}) {
    for (const name of [...this.#timers.keys()]) this.#clearTimer(name);
    this.#detach(NORMAL_CLOSE);
    if (this.state === State.ENDED) return;
    if (away && this.#probe && action) {
      this.#watch = 0;
      this.#set(State.ENDED, {
        message, detail: Text.waiting, action: null, code, waiting: true, offer: action, running: this.running,
      });
      this.#nextProbe();
      return;
    }
    this.#set(State.ENDED, { message, detail, action, code, running: this.running });
  }

  #nextProbe(now = false) {
    const delays = this.#watchDelays;
    const base = delays[Math.min(this.#watch, delays.length - 1)] ?? 1000;
    const delay = now ? 0 : Math.round(base * (0.8 + 0.4 * this.#random()));
    this.#watch++;
    const run = ++this.#watchRun;
    this.#timer('probe', delay, () => {
      Promise.resolve()
        .then(() => this.#probe())
        .catch(() => false)
        .then((up) => {
          if (run !== this.#watchRun || this.state !== State.ENDED || !this.view.waiting) return;
          if (!up) {
            this.#nextProbe();
            return;
          }
          const { message, code, offer, running } = this.view;
          this.#set(State.ENDED, { message, detail: Text.serverBack, action: offer, code, running });
        });
    });
  }

  // The browser's network went away (online false) or came back. Going
  // offline is a lost connection at once, without waiting for the socket
  // to time out; coming back tries to resume, or asks the server, at once.
  network(online) {
    if (!online) {
      if (this.state === State.CONNECTED && this.#socket) {
        // Left open: its CLOSE would not get through, and a CLOSE that
        // did could end a session that is not started yet. The resume
        // takes the session over from it on the server.
        this.#detach(null);
        if (this.info.reconnectTimeout > 0) this.#reconnect(Text.offline);
        else this.#end(Text.lost, { away: true });
      } else if (this.state === State.RECONNECTING) {
        this.#set(State.RECONNECTING, { message: Text.offline, remaining: this.remaining });
      }
      return;
    }
    if (this.state === State.RECONNECTING) {
      this.#reconnectMessage = Text.reconnecting;
      this.#set(State.RECONNECTING, { message: Text.reconnecting, remaining: this.remaining });
      this.#attempt = 0;
      if (!this.#timers.has('attempt')) this.#nextAttempt();
    } else if (this.state === State.ENDED && this.view.waiting) {
      this.#watch = 0;
      this.#nextProbe(true);
    }
  }

  // An end announced by the server's close code: its error texts, if any
  // came, say more than the code. The first one is the cause (a start
  // service's "Login incorrect." before the general start failure).
  // The code itself is kept in the view, not shown.
  #endByCode(code) {
    if (this.errors.length) {
      const [first, ...rest] = this.errors;
      this.#end(first, { detail: rest.join(' '), code });
    } else if (code === REPLACED) {
      this.#end(Text.replaced, { detail: Text.replacedDetail, code });
    } else {
      this.#end(closeText(code), { code, away: code === GOING_AWAY });
    }
  }

  #onMessage(data) {
    if (typeof data === 'string' || !(data instanceof ArrayBuffer || ArrayBuffer.isView(data))) {
      this.#end(Text.badData, { detail: 'A message that is not binary arrived.' });
      return;
    }
    let result;
    try {
      result = dispatchMessage(data, (code) => this.#own.get(code) ?? this.#appRecord(code), { session: this });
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

  // A record of the application (after the session-level ones): the first
  // one tells that the application is running.
  #appRecord(code) {
    if (!this.running && code > Rec.LOGIN_REQUEST) {
      this.running = true;
      this.#emit('running', this.info);
    }
    return this.records.get(code);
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
      if (code === ABNORMAL_CLOSE && !this.lastError) this.#end(Text.connectFailed, { action: 'Retry', away: true });
      else this.#endByCode(code);
    } else if (state === State.CONNECTED) {
      if (code !== ABNORMAL_CLOSE) this.#endByCode(code);
      else if (this.info.reconnectTimeout > 0) this.#reconnect();
      else this.#end(Text.lost, { away: true });
    }
  }

  #reconnectMessage = Text.reconnecting;

  #reconnect(message = Text.reconnecting) {
    this.#deadline = this.#clock.now() + this.info.reconnectTimeout * 1000;
    this.#attempt = 0;
    this.#reconnectMessage = message;
    this.#timer('deadline', this.info.reconnectTimeout * 1000, () => this.#end(Text.lost, { away: true }));
    this.#set(State.RECONNECTING, { message, remaining: this.remaining });
    this.#tick();
    this.#nextAttempt();
  }

  // Re-announces the state each time the whole seconds left change.
  #tick() {
    const left = this.#deadline - this.#clock.now();
    if (left <= 0) return;
    this.#timer('tick', left % 1000 || 1000, () => {
      if (this.state !== State.RECONNECTING) return;
      this.#set(State.RECONNECTING, { message: this.view.message ?? this.#reconnectMessage, remaining: this.remaining });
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

// Announcements of the reconnect countdown: at these numbers of seconds left
// (and when the state is entered), not every second.
const COUNTDOWN_ANNOUNCED = [60, 30, 10, 5];

// Shows the session's state in container: a banner while connecting, and a
// modal dialog (which holds the focus, and which Escape does not close) with
// a countdown while reconnecting, and with the reason and a way to start
// again once the session has ended. The state is also a class of the root
// element (vx-korvan-connecting, -connected, -reconnecting, -ended), for
// the style sheet. Every server text is put in as text. A polite live region
// announces each state once, and the countdown at a few thresholds.
// claimEnd(view): true when another part of the page shows this end itself
// (the login form shows a failed start next to the form).
// secondary(view): null, or { label, run } for a second button once ended.
export function attachStateView(session, container, {
  onRetry = () => session.start(), claimEnd = () => false, secondary = () => null,
} = {}) {
  const doc = container.ownerDocument;
  const el = (tag, className) => Object.assign(doc.createElement(tag), { className });
  const box = el('div', 'vx-korvan-state');
  const panel = el('div', 'vx-korvan-state-panel');
  const message = el('p', 'vx-korvan-state-message');
  const detail = el('p', 'vx-korvan-state-detail');
  const countdown = el('p', 'vx-korvan-state-countdown');
  const button = el('button', 'vx-korvan-button');
  button.type = 'button';
  button.hidden = true;
  button.addEventListener('click', () => onRetry());
  const other = el('button', 'vx-korvan-button vx-korvan-secondary');
  other.type = 'button';
  other.hidden = true;
  let otherRun = null;
  other.addEventListener('click', () => otherRun?.());
  const buttons = el('div', 'vx-korvan-state-buttons');
  buttons.append(button, other);
  message.id = 'vx-korvan-state-message';
  detail.id = 'vx-korvan-state-detail';
  panel.append(message, detail, countdown, buttons);
  // The banner while connecting lives in the page; the dialog takes the
  // panel while reconnecting or ended. Both are in box, which carries the
  // state as data-state.
  const banner = el('div', 'vx-korvan-banner');
  const dialog = el('dialog', 'vx-korvan-state-dialog');
  dialog.setAttribute('aria-labelledby', message.id);
  dialog.setAttribute('aria-describedby', detail.id);
  dialog.addEventListener('cancel', (ev) => ev.preventDefault());
  // A live region in the page and one in the dialog: while the dialog is
  // modal, the rest of the page is inert and says nothing.
  const liveRegion = () => {
    const p = el('p', 'vx-korvan-live');
    p.setAttribute('role', 'status');
    p.setAttribute('aria-live', 'polite');
    return p;
  };
  const livePage = liveRegion();
  const liveDialog = liveRegion();
  let live = livePage;
  banner.append(panel);
  dialog.append(liveDialog);
  box.append(banner, dialog);
  container.prepend(box);
  container.append(livePage);

  const root = doc.documentElement;
  let announced = '';
  let lastSecond = null;
  let saying = null;
  const CONNECTED_AGAIN = 'Connected again.';
  const announce = (text) => {
    if (!text || text === announced) return;
    announced = text;
    // Emptied first, so that the same words said again are announced.
    const region = live;
    (region === livePage ? liveDialog : livePage).textContent = '';
    region.textContent = '';
    if (saying !== null) doc.defaultView?.clearTimeout(saying);
    saying = doc.defaultView?.setTimeout(() => { saying = null; region.textContent = text; }, 50) ?? null;
  };
  // Once connected, nothing stale stays behind for a screen reader to find
  // (such as "Connecting to the server…").
  const silence = () => {
    if (saying !== null) doc.defaultView?.clearTimeout(saying);
    saying = null;
    announced = '';
    livePage.textContent = '';
    liveDialog.textContent = '';
  };
  const secondsText = (n) => `${n} second${n === 1 ? '' : 's'}`;

  const render = (view) => {
    const claimed = view.state === State.ENDED && claimEnd(view);
    const modal = (view.state === State.RECONNECTING || view.state === State.ENDED) && !claimed;
    for (const st of Object.values(State)) root.classList.toggle(`vx-korvan-${st}`, view.state === st);
    box.dataset.state = view.state;
    box.hidden = view.state === State.CONNECTED || view.state === State.IDLE || claimed;
    banner.hidden = modal;
    message.textContent = view.message ?? '';
    detail.textContent = view.detail ?? '';
    detail.hidden = !view.detail;
    countdown.hidden = view.state !== State.RECONNECTING;
    countdown.textContent = view.state === State.RECONNECTING ? `Giving up in ${secondsText(view.remaining)}.` : '';
    const wasShown = !button.hidden;
    button.hidden = !(view.state === State.ENDED && view.action);
    button.textContent = view.action ?? '';
    const second = view.state === State.ENDED ? secondary(view) : null;
    other.hidden = !second;
    other.textContent = second?.label ?? '';
    otherRun = second?.run ?? null;

    live = modal ? liveDialog : livePage;
    if (modal && panel.parentNode !== dialog) dialog.prepend(panel);
    if (!modal && panel.parentNode !== banner) banner.append(panel);
    if (modal && !dialog.open) {
      try {
        dialog.showModal();
      } catch {
        dialog.setAttribute('open', '');
      }
    } else if (!modal && dialog.open) {
      dialog.close();
    }
    if (modal && !button.hidden && (!wasShown || !dialog.contains(doc.activeElement))) button.focus();
    else if (modal && button.hidden && !dialog.contains(doc.activeElement)) dialog.focus();

    // What is said: each new state with its texts, and the countdown when
    // it passes a threshold.
    if (claimed || view.state === State.CONNECTED || view.state === State.IDLE) {
      // Back from reconnecting is worth saying; a first connect is not.
      if (view.state === State.CONNECTED && lastSecond !== null) announce(CONNECTED_AGAIN);
      else if (!claimed && announced && announced !== CONNECTED_AGAIN) silence();
      lastSecond = null;
      return;
    }
    if (view.state === State.RECONNECTING) {
      const first = lastSecond === null;
      const passed = !first && COUNTDOWN_ANNOUNCED.some((t) => view.remaining <= t && lastSecond > t);
      lastSecond = view.remaining;
      if (first || passed || announced.indexOf(view.message) < 0)
        announce(`${view.message} ${secondsText(view.remaining)} left.`);
      return;
    }
    lastSecond = null;
    announce([view.message, view.detail, view.action ? `${view.action} is offered.` : ''].filter(Boolean).join(' '));
  };
  dialog.tabIndex = -1;
  render(session.view);
  return session.on('state', render);
}
