// The status page: the server's statistics and its session list, refreshed
// every few seconds, with filters, sorting by column and the termination of
// a session after a confirmation.
//
// The first half holds no DOM (the query, the answers' checks, texts and
// timers), so that it runs under Node as well; boot() wires the page.
// Everything the server sends is put in as text, never as markup.

export const REFRESH_MS = 5000;
export const REQUEST_TIMEOUT_MS = 10000;
export const DEBOUNCE_MS = 400;
// Longest filter value the server takes, in UTF-8 bytes.
export const FILTER_MAX_BYTES = 256;
// How long a terminated session is kept out of the list while its row may
// still be in the server's database.
export const KILLED_HOLD_MS = 60000;

// The columns of the session list, in the server's order. sort: the sort key
// the server knows for it, or null. live: not in the session list but taken
// from the connections answer (the session's link to its browser).
export const COLUMNS = Object.freeze([
  { key: 'id', label: 'ID', sort: 'id' },
  { key: 'state', label: 'Connection', sort: null, live: true },
  { key: 'connected', label: 'Connected', sort: 'connected' },
  { key: 'online', label: 'Online', sort: 'online' },
  { key: 'idle', label: 'Idle', sort: 'idle' },
  { key: 'app', label: 'Application', sort: 'app' },
  { key: 'user_agent', label: 'User agent', sort: 'user_agent' },
  { key: 'peer_ws', label: 'Browser address', sort: 'peer_ws' },
  { key: 'peer_dlg', label: 'Application address', sort: 'peer_dlg' },
  { key: 'login', label: 'Login', sort: 'login' },
  { key: 'dialog', label: 'Dialog', sort: null },
].map(Object.freeze));

// The filters, in the order they go into the query. like: the value is a
// pattern with % and _; otherwise it must equal the session id.
export const FILTERS = Object.freeze([
  { key: 'app', label: 'Application', like: true },
  { key: 'login', label: 'Login', like: true },
  { key: 'peer_ws', label: 'Browser address', like: true },
  { key: 'peer_dlg', label: 'Application address', like: true },
  { key: 'id', label: 'Session ID', like: false },
].map(Object.freeze));

export const DEFAULT_ORDER = Object.freeze({ key: 'id', dir: 'a' });

export const Text = Object.freeze({
  network: 'The server could not be reached.',
  data: 'The server\u2019s answer could not be read.',
  notNumber: 'A session ID is a number.',
  tooLong: `At most ${FILTER_MAX_BYTES} bytes.`,
  never: 'No data has been loaded yet.',
});

const HTTP_TEXT = {
  403: 'The server refused access to the status',
  404: 'The status API was not found',
  405: 'The server refused the request method',
  422: 'The server did not accept the filters or the sort order',
  500: 'The server could not read the status',
  503: 'The server is busy',
};

// A failed request. kind: 'network', 'timeout', 'http' (with status) or
// 'data'.
export class StatusError extends Error {
  constructor(kind, { status = 0, timeoutMs = 0 } = {}) {
    super(kind);
    this.name = 'StatusError';
    this.kind = kind;
    this.status = status;
    this.timeoutMs = timeoutMs;
  }
}

// What the page says about a failure.
export function errorText(err) {
  if (!(err instanceof StatusError)) return Text.network;
  switch (err.kind) {
    case 'timeout': {
      const s = Math.round(err.timeoutMs / 1000);
      return `The server did not answer within ${s} second${s === 1 ? '' : 's'}.`;
    }
    case 'http':
      return `${HTTP_TEXT[err.status] ?? 'The server answered with an error'} (HTTP ${err.status}).`;
    case 'data':
      return Text.data;
    default:
      return Text.network;
  }
}

// Where the API may be, relative to the page's path, most likely first.
// The server hands "<page>/api/..." to the API whether the page is the
// built-in /status or a URI pattern; a pattern that ends in a star serves
// the page for any last component and the API next to it.
export function apiBases(pathname) {
  const page = String(pathname || '/').replace(/\/+$/, '');
  const bases = [`${page}/api/`];
  const parent = page.slice(0, page.lastIndexOf('/'));
  if (page !== '') bases.push(`${parent}/api/`);
  return [...new Set(bases)];
}

const utf8Length = (s) => new TextEncoder().encode(s).length;

// Checks the filter inputs ({ key: text }): the parameters to send, in the
// order of FILTERS, and a text for each value that cannot be sent. Values
// are trimmed; empty ones filter nothing.
export function checkFilters(values) {
  const params = [];
  const errors = {};
  for (const f of FILTERS) {
    const v = String(values?.[f.key] ?? '').trim();
    if (v === '') continue;
    if (!f.like && !/^[0-9]+$/.test(v)) errors[f.key] = Text.notNumber;
    else if (utf8Length(v) > FILTER_MAX_BYTES) errors[f.key] = Text.tooLong;
    else params.push([f.key, v]);
  }
  return { params, errors };
}

const SORT_KEYS = new Set(COLUMNS.map((c) => c.sort).filter(Boolean));

// The query of a session-list request. kill (serials) must come first: the
// server takes it nowhere else.
export function sessionsQuery({ params = [], order = DEFAULT_ORDER, kill = [] } = {}) {
  const parts = [];
  if (kill.length) {
    for (const id of kill) {
      if (!Number.isSafeInteger(Number(id)) || Number(id) <= 0 || !/^[0-9]+$/.test(String(id)))
        throw new RangeError(`not a session serial: ${id}`);
    }
    parts.push(`kill=${kill.join(',')}`);
  }
  for (const [name, value] of params) parts.push(`${name}=${encodeURIComponent(value)}`);
  if (order && SORT_KEYS.has(order.key)) parts.push(`order=${order.key}:${order.dir === 'd' ? 'd' : 'a'}`);
  return parts.length ? `?${parts.join('&')}` : '';
}

// The order after a click on a column: the same column turns round, another
// one starts ascending.
export function nextOrder(order, key) {
  if (order?.key === key) return { key, dir: order.dir === 'a' ? 'd' : 'a' };
  return { key, dir: 'a' };
}

// aria-sort of a column header, or null for a column the list is not sorted by.
export function ariaSort(order, key) {
  if (!key || order?.key !== key) return null;
  return order.dir === 'd' ? 'descending' : 'ascending';
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const asText = (v) => {
  if (v === undefined || v === null) return '';
  if (typeof v !== 'string') throw new StatusError('data');
  return v;
};

// The statistics answer: [{ id, label, value, attr: [{ id, label, value }] }].
// Gives for each entry its id, label, value and the extras shown next to
// the value: { kind: 'max' | 'flag' | 'other', text }.
export function parseStatistics(json) {
  if (!Array.isArray(json)) throw new StatusError('data');
  return json.map((item) => {
    if (!isObject(item) || typeof item.id !== 'string') throw new StatusError('data');
    const attrs = item.attr === undefined ? [] : item.attr;
    if (!Array.isArray(attrs)) throw new StatusError('data');
    const extras = [];
    for (const a of attrs) {
      if (!isObject(a)) throw new StatusError('data');
      const label = asText(a.label);
      const value = asText(a.value);
      if (a.id === 'max') extras.push({ kind: 'max', text: `max. ${value}` });
      else if (a.value === undefined) { if (label) extras.push({ kind: 'flag', text: label }); }
      else extras.push({ kind: 'other', text: `${label} ${value}`.trim() });
    }
    return { id: item.id, label: asText(item.label) || item.id, value: asText(item.value), extras };
  });
}

// The session-list answer: one object of text values per session. Gives
// rows with every column of the answer as text (missing ones empty).
export function parseSessions(json) {
  if (!Array.isArray(json)) throw new StatusError('data');
  return json.map((row) => {
    if (!isObject(row) || typeof row.id !== 'string' || !/^[0-9]+$/.test(row.id)) throw new StatusError('data');
    const out = {};
    for (const c of COLUMNS) if (!c.live) out[c.key] = asText(row[c.key]);
    return out;
  });
}

// The states of a session's link to its browser, as the connections answer
// names them.
export const LINK_STATES = Object.freeze(['connected', 'reconnecting', 'closing']);

const seconds = (v) => {
  const t = asText(v);
  if (t === '') return null;
  if (!/^[0-9]{1,10}$/.test(t)) throw new StatusError('data');
  return Number(t);
};

// The connections answer: [{ id, state, away, left }], every value a
// string, away and left empty unless reconnecting. Gives a Map from the
// session id to { state, away, left } (seconds as numbers, or null).
export function parseConnections(json) {
  if (!Array.isArray(json)) throw new StatusError('data');
  const out = new Map();
  for (const item of json) {
    if (!isObject(item) || typeof item.id !== 'string' || !/^[0-9]+$/.test(item.id)) throw new StatusError('data');
    if (!LINK_STATES.includes(item.state)) throw new StatusError('data');
    const link = { state: item.state, away: seconds(item.away), left: seconds(item.left) };
    if (link.state === 'reconnecting' && link.left === null) throw new StatusError('data');
    out.set(item.id, link);
  }
  return out;
}

// A number of seconds, short: "42 s", "2 min 5 s", "1 h 3 min".
export function durationText(s) {
  const n = Math.max(0, Math.floor(Number(s) || 0));
  if (n < 60) return `${n} s`;
  if (n < 3600) return n % 60 ? `${Math.floor(n / 60)} min ${n % 60} s` : `${n / 60} min`;
  const m = Math.floor((n % 3600) / 60);
  return m ? `${Math.floor(n / 3600)} h ${m} min` : `${n / 3600} h`;
}

// What the list says about a session's link: link is its entry in the
// connections answer (undefined: the session is gone), elapsedMs the time
// since that answer came, by which the time left is counted down. Gives
// { kind: 'connected' | 'reconnecting' | 'ended' | 'unknown', text, title }.
// links null: the server gave no connections answer.
export function linkView(links, id, elapsedMs = 0) {
  if (!links) return { kind: 'unknown', text: '', title: '' };
  const link = links.get(String(id));
  if (!link) return { kind: 'ended', text: 'ended', title: 'The session has ended.' };
  if (link.state === 'closing') return { kind: 'ended', text: 'ended', title: 'The session is ending.' };
  if (link.state === 'connected')
    return { kind: 'connected', text: 'connected', title: 'The browser is connected.' };
  const left = Math.max(0, link.left - Math.floor(Math.max(0, elapsedMs) / 1000));
  const away = link.away === null ? null : link.away + Math.floor(Math.max(0, elapsedMs) / 1000);
  const since = away === null ? 'The browser went away' : `The browser went away ${durationText(away)} ago`;
  return {
    kind: 'reconnecting',
    text: `reconnecting \u2014 ${durationText(left)} left`,
    title: `${since}; the session ends in ${durationText(left)} unless it comes back.`,
  };
}

// Sessions terminated from this page: kept out of the lists until a list
// comes without them (the server deletes their rows a little later), at
// most holdMs.
export class KilledSet {
  #ids = new Map(); // id -> time terminated
  constructor(holdMs = KILLED_HOLD_MS) {
    this.holdMs = holdMs;
  }

  add(id, now) {
    this.#ids.set(String(id), now);
  }

  has(id) {
    return this.#ids.has(String(id));
  }

  // The rows without the terminated sessions; forgets those the list no
  // longer holds, and those held longer than holdMs.
  filter(rows, now) {
    const listed = new Set(rows.map((r) => r.id));
    for (const [id, t] of this.#ids) {
      if (!listed.has(id) || now - t > this.holdMs) this.#ids.delete(id);
    }
    return rows.filter((r) => !this.#ids.has(r.id));
  }

  get size() {
    return this.#ids.size;
  }
}

const two = (n) => String(n).padStart(2, '0');

// A local time of day, HH:MM:SS.
export function formatClock(date) {
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

// The line under the heading: when the data was loaded, and whether it is
// refreshed.
export function refreshText({ lastOk, paused, intervalMs = REFRESH_MS, zone = '' }) {
  const when = lastOk ? `Updated at ${formatClock(lastOk)}${zone ? ` ${zone}` : ''}.` : Text.never;
  if (paused) return `${when} Automatic refresh is paused.`;
  return `${when} Refreshes every ${Math.round(intervalMs / 1000)} seconds.`;
}

// The error line of a failed refresh.
export function failureText({ err, at, lastOk, paused, intervalMs = REFRESH_MS }) {
  const since = lastOk ? `The data shown is from ${formatClock(lastOk)}.` : Text.never;
  const next = paused ? '' : ` Trying again every ${Math.round(intervalMs / 1000)} seconds.`;
  return `Refresh failed at ${formatClock(at)}: ${errorText(err)} ${since}${next}`;
}

// The browser and its version from a User-Agent text, for the list: the
// full text goes into the title and the details. Browsers that name others
// for compatibility are looked for first.
const UA_PRODUCTS = [
  [/\bEdg(?:e|A|iOS)?\/(\d+)/, 'Edge'],
  [/\bOPR\/(\d+)/, 'Opera'],
  [/\bSamsungBrowser\/(\d+)/, 'Samsung Internet'],
  [/\bFirefox\/(\d+)/, 'Firefox'],
  [/\bFxiOS\/(\d+)/, 'Firefox'],
  [/\bCriOS\/(\d+)/, 'Chrome'],
  [/\bHeadlessChrome\/(\d+)/, 'Headless Chrome'],
  [/\bChrom(?:e|ium)\/(\d+)/, 'Chrome'],
  [/\bVersion\/(\d+(?:\.\d+)?).*\bSafari\//, 'Safari'],
];
export function shortUserAgent(ua) {
  const text = String(ua ?? '').trim();
  if (!text) return '';
  for (const [re, name] of UA_PRODUCTS) {
    const m = re.exec(text);
    if (m) return `${name} ${m[1]}`;
  }
  // Anything else: its first product, name and version.
  const m = /^([^\s/;()]+)(?:\/([^\s;()]+))?/.exec(text);
  if (!m) return text.slice(0, 24);
  return m[2] ? `${m[1]} ${m[2]}` : m[1];
}

// The server's offset from UTC in minutes: its local time as the status
// gives it ("YYYY-MM-DD HH:MM:SS") against the Date header of the same
// answer (the same clock reading), rounded to a quarter of an hour. null
// when either cannot be read.
export function serverOffset(localText, dateHeader) {
  const m = /^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)$/.exec(String(localText ?? ''));
  const utc = Date.parse(String(dateHeader ?? ''));
  if (!m || Number.isNaN(utc)) return null;
  const local = Date.UTC(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
  const minutes = Math.round((local - utc) / 60000 / 15) * 15;
  return Math.abs(minutes) <= 14 * 60 ? minutes : null;
}

// "UTC", or "UTC+01:00" / "UTC-05:30".
export function zoneText(offset) {
  if (offset === null || offset === undefined) return '';
  if (offset === 0) return 'UTC';
  const a = Math.abs(offset);
  return `UTC${offset < 0 ? '-' : '+'}${two(Math.floor(a / 60))}:${two(a % 60)}`;
}

// The browser's own time zone, short ("CET", "GMT+1"), for the times the
// page itself takes.
export function browserZone(date = new Date()) {
  try {
    return new Intl.DateTimeFormat('en', { timeZoneName: 'short' }).formatToParts(date)
      .find((p) => p.type === 'timeZoneName')?.value ?? '';
  } catch {
    return '';
  }
}

// The filters and the sort order as the page's query (kept in its address,
// so that a reload or a link shows the same list), and back. Unknown or
// unusable parameters are left out.
export function viewToSearch({ params = [], order = DEFAULT_ORDER } = {}) {
  const parts = params.map(([k, v]) => `${k}=${encodeURIComponent(v)}`);
  if (order && SORT_KEYS.has(order.key) && (order.key !== DEFAULT_ORDER.key || order.dir !== DEFAULT_ORDER.dir))
    parts.push(`order=${order.key}:${order.dir === 'd' ? 'd' : 'a'}`);
  return parts.length ? `?${parts.join('&')}` : '';
}

export function searchToView(search) {
  const q = new URLSearchParams(search);
  const values = {};
  for (const f of FILTERS) if (q.has(f.key)) values[f.key] = q.get(f.key);
  const { params } = checkFilters(values);
  let order = { ...DEFAULT_ORDER };
  const m = /^([a-z_]+)(?::([ad]))?$/i.exec(q.get('order') ?? '');
  if (m && SORT_KEYS.has(m[1])) order = { key: m[1], dir: (m[2] ?? 'a').toLowerCase() };
  return { values, params, order };
}

// The labels the page shows for statistics, by id, where the server's
// (kept as they are in the answer) would mislead: num_clients counts
// browsers, not people.
export const STAT_LABELS = Object.freeze({
  num_clients: 'Browsers',
  num_sessions: 'Sessions',
});

export function countText(n, filtered) {
  const s = `${n} session${n === 1 ? '' : 's'}`;
  return filtered ? `${s} matching the filters` : s;
}

export const systemTimers = Object.freeze({
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h),
});

// fn delayed until ms have passed without another call; cancel() drops a
// waiting call, flush() makes it at once.
export function debounce(fn, ms, timers = systemTimers) {
  let handle = null;
  let args = null;
  const run = () => {
    handle = null;
    const a = args;
    args = null;
    fn(...a);
  };
  const call = (...a) => {
    args = a;
    if (handle !== null) timers.clearTimeout(handle);
    handle = timers.setTimeout(run, ms);
  };
  call.cancel = () => {
    if (handle !== null) timers.clearTimeout(handle);
    handle = null;
    args = null;
  };
  call.flush = () => {
    if (handle === null) return;
    timers.clearTimeout(handle);
    run();
  };
  call.pending = () => handle !== null;
  return call;
}

// GET url, answered with JSON. Fails with a StatusError, or with the abort
// reason when signal aborts first. The time limit covers the body too.
export async function getJson(fetchFn, url, {
  signal, timeoutMs = REQUEST_TIMEOUT_MS, timers = systemTimers, onHeaders = null,
} = {}) {
  const ctl = new AbortController();
  let timedOut = false;
  const onAbort = () => ctl.abort();
  if (signal?.aborted) throw signal.reason ?? new DOMException('aborted', 'AbortError');
  signal?.addEventListener('abort', onAbort, { once: true });
  const timer = timers.setTimeout(() => {
    timedOut = true;
    ctl.abort();
  }, timeoutMs);
  const fail = (fallback) => {
    if (timedOut) return new StatusError('timeout', { timeoutMs });
    if (signal?.aborted) return signal.reason ?? new DOMException('aborted', 'AbortError');
    return fallback;
  };
  try {
    let res;
    try {
      res = await fetchFn(url, {
        method: 'GET', cache: 'no-store', credentials: 'same-origin', redirect: 'error',
        headers: { Accept: 'application/json' }, signal: ctl.signal,
      });
    } catch {
      throw fail(new StatusError('network'));
    }
    if (!res.ok) {
      // The short error text is read, so that the connection can be kept.
      await res.text().catch(() => {});
      throw fail(new StatusError('http', { status: res.status }));
    }
    let body;
    try {
      body = await res.text();
    } catch {
      throw fail(new StatusError('network'));
    }
    if (timedOut || signal?.aborted) throw fail(null);
    onHeaders?.(res.headers);
    try {
      return JSON.parse(body);
    } catch {
      throw new StatusError('data');
    }
  } finally {
    timers.clearTimeout(timer);
    signal?.removeEventListener('abort', onAbort);
  }
}

// ---------------------------------------------------------------- the page

const isAbort = (e) => e?.name === 'AbortError';

class StatusPage {
  #doc;
  #el;
  #bases;
  #base = null; // the API base that answered
  #order = { ...DEFAULT_ORDER };
  #params = [];
  #paused = false;
  #lastOk = null;
  #timer = null;
  #inflight = null; // AbortController of the running refresh
  #generation = 0;
  #killed = new KilledSet();
  #rows = new Map(); // id -> { tr, cells, row: the row's values }
  #inputs = {}; // filter key -> { input, note }
  #pending = null; // the session the dialog asks about
  #killing = null; // AbortController of the termination request
  #focusAfterClose = null;
  #lastError = null; // { err, at } of the failed refresh shown
  #zone = ''; // the server's time zone, once known
  #date = null; // the Date header of the latest statistics
  #links = null; // the connections answer (Map), null when there is none
  #linksAt = 0; // when it came (Date.now())
  #countdown = null; // interval that counts the time left of reconnecting sessions down
  #location;

  constructor(doc, location) {
    this.#doc = doc;
    this.#location = location;
    this.#bases = apiBases(location.pathname);
    const $ = (id) => doc.getElementById(id);
    this.#el = {
      main: $('vx-status'),
      updated: $('vx-status-updated'),
      error: $('vx-status-error'),
      notice: $('vx-status-notice'),
      refresh: $('vx-status-refresh'),
      pause: $('vx-status-pause'),
      stats: $('vx-status-stats'),
      filters: $('vx-status-filters'),
      clear: $('vx-status-clear'),
      count: $('vx-status-count'),
      heading: $('vx-status-sessions-heading'),
      table: $('vx-status-sessions'),
      dialog: $('vx-status-confirm'),
      dialogText: $('vx-status-confirm-text'),
      dialogDetails: $('vx-status-confirm-details'),
      dialogError: $('vx-status-confirm-error'),
      dialogOk: $('vx-status-confirm-ok'),
      dialogCancel: $('vx-status-confirm-cancel'),
    };
    this.#buildFilters();
    // The list the address asks for: its filters and sort order.
    const view = searchToView(location.search);
    for (const [key, value] of Object.entries(view.values)) if (this.#inputs[key]) this.#inputs[key].input.value = value;
    this.#params = view.params;
    this.#order = view.order;
    this.#buildHead();
    this.#wire();
    this.#showRefreshLine();
  }

  // Keeps the filters and the sort order in the page's address.
  #keepInAddress() {
    const search = viewToSearch({ params: this.#params, order: this.#order });
    const loc = this.#location;
    if (search === loc.search || (!search && !loc.search)) return;
    try {
      this.#doc.defaultView?.history.replaceState(null, '', `${loc.pathname}${search}${loc.hash}`);
    } catch {
      // an address the browser refuses to change: the list still works
    }
  }

  start() {
    this.refresh();
  }

  // ------------------------------------------------------------ building

  #make(tag, props = {}, ...children) {
    const e = Object.assign(this.#doc.createElement(tag), props);
    e.append(...children);
    return e;
  }

  #buildFilters() {
    const form = this.#el.filters;
    const fields = this.#make('div', { className: 'vx-status-fields' });
    for (const f of FILTERS) {
      const id = `vx-status-filter-${f.key}`;
      const input = this.#make('input', {
        id, name: f.key, type: 'search', autocomplete: 'off', spellcheck: false,
        maxLength: FILTER_MAX_BYTES, inputMode: f.like ? 'text' : 'numeric',
      });
      input.setAttribute('autocapitalize', 'none');
      const note = this.#make('span', { id: `${id}-note`, className: 'vx-status-field-note' });
      note.hidden = true;
      input.setAttribute('aria-describedby', `vx-status-filter-help ${note.id}`);
      const label = this.#make('label', { htmlFor: id, textContent: f.label });
      fields.append(this.#make('div', { className: 'vx-status-field' }, label, input, note));
      this.#inputs[f.key] = { input, note };
    }
    form.prepend(fields);
  }

  #buildHead() {
    const tr = this.#make('tr');
    for (const c of COLUMNS) {
      const th = this.#make('th', { scope: 'col' });
      th.dataset.col = c.key;
      if (c.sort) {
        const button = this.#make('button', { type: 'button', className: 'vx-status-sort' },
          this.#make('span', { textContent: c.label }),
          this.#make('span', { className: 'vx-status-sort-mark' }));
        button.lastChild.setAttribute('aria-hidden', 'true');
        button.dataset.sort = c.sort;
        button.dataset.focusKey = `sort:${c.sort}`;
        button.addEventListener('click', () => this.#sortBy(c.sort));
        th.append(button);
      } else {
        th.textContent = c.label;
      }
      tr.append(th);
    }
    const action = this.#make('th', { scope: 'col', className: 'vx-status-action' },
      this.#make('span', { className: 'vx-status-hidden', textContent: 'Actions' }));
    tr.append(action);
    this.#el.table.tHead.replaceChildren(tr);
    this.#showOrder();
  }

  #wire() {
    const el = this.#el;
    const apply = debounce(() => this.#applyFilters(), DEBOUNCE_MS);
    const applyNow = () => {
      apply.cancel();
      this.#applyFilters();
    };
    el.filters.addEventListener('input', apply);
    el.filters.addEventListener('submit', (ev) => {
      ev.preventDefault();
      applyNow();
    });
    el.clear.addEventListener('click', () => {
      for (const { input } of Object.values(this.#inputs)) input.value = '';
      applyNow();
      this.#inputs[FILTERS[0].key].input.focus();
    });
    el.refresh.addEventListener('click', () => this.refresh());
    el.pause.addEventListener('click', () => this.#setPaused(!this.#paused));
    el.dialogCancel.addEventListener('click', () => el.dialog.close());
    el.dialogOk.addEventListener('click', () => this.#confirmKill());
    // Cancel, Escape and a finished termination all end here.
    el.dialog.addEventListener('close', () => this.#dialogClosed());
    this.#doc.addEventListener('visibilitychange', () => {
      if (this.#doc.visibilityState === 'visible' && !this.#paused && !this.#inflight) this.refresh();
    });
  }

  // ------------------------------------------------------------ refreshing

  #setPaused(paused) {
    this.#paused = paused;
    this.#el.pause.setAttribute('aria-pressed', String(paused));
    this.#el.main.dataset.paused = String(paused);
    if (paused) this.#clearTimer();
    else if (!this.#inflight) this.refresh();
    this.#showRefreshLine();
    if (!this.#el.error.hidden && this.#lastError) this.#showError(this.#lastError.err, this.#lastError.at);
  }

  #clearTimer() {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  #schedule() {
    this.#clearTimer();
    if (this.#paused) return;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      if (this.#doc.visibilityState === 'hidden') return; // visibilitychange refreshes
      this.refresh();
    }, REFRESH_MS);
  }

  #applyFilters() {
    const values = {};
    for (const [key, { input }] of Object.entries(this.#inputs)) values[key] = input.value;
    const { params, errors } = checkFilters(values);
    for (const [key, { input, note }] of Object.entries(this.#inputs)) {
      const text = errors[key] ?? '';
      note.textContent = text;
      note.hidden = !text;
      if (text) input.setAttribute('aria-invalid', 'true');
      else input.removeAttribute('aria-invalid');
    }
    if (Object.keys(errors).length) return; // the list stays as it is
    const same = JSON.stringify(params) === JSON.stringify(this.#params);
    this.#params = params;
    this.#keepInAddress();
    if (!same) this.refresh();
  }

  #sortBy(key) {
    this.#order = nextOrder(this.#order, key);
    this.#showOrder();
    this.#keepInAddress();
    this.refresh();
  }

  #showOrder() {
    for (const th of this.#el.table.tHead.rows[0]?.cells ?? []) {
      const col = COLUMNS.find((c) => c.key === th.dataset.col);
      const sort = ariaSort(this.#order, col?.sort);
      if (sort) th.setAttribute('aria-sort', sort);
      else th.removeAttribute('aria-sort');
      const mark = th.querySelector('.vx-status-sort-mark');
      if (mark) mark.textContent = sort === 'ascending' ? '\u25b2' : sort === 'descending' ? '\u25bc' : '';
    }
  }

  async #fetchJson(path, signal, onHeaders = null) {
    const tryBase = async (base) => getJson(globalThis.fetch.bind(globalThis), base + path, { signal, onHeaders });
    if (this.#base) return tryBase(this.#base);
    // The first answer that is not 404 tells where the API is.
    let last = null;
    for (const base of this.#bases) {
      try {
        const v = await tryBase(base);
        this.#base = base;
        return v;
      } catch (e) {
        if (!(e instanceof StatusError && e.kind === 'http' && e.status === 404)) {
          if (e instanceof StatusError && e.kind === 'http') this.#base = base;
          throw e;
        }
        last = e;
      }
    }
    throw last;
  }

  // The sessions' links to their browsers; null when the server has no
  // such answer (the list is shown without them).
  async #fetchLinks(signal) {
    try {
      return parseConnections(await this.#fetchJson('connections', signal));
    } catch (e) {
      if (e instanceof StatusError && e.kind === 'http' && e.status === 404) return null;
      throw e;
    }
  }

  // Loads the statistics and the list; a newer refresh supersedes a
  // running one.
  async refresh() {
    this.#clearTimer();
    this.#inflight?.abort();
    const ctl = new AbortController();
    this.#inflight = ctl;
    const gen = ++this.#generation;
    this.#el.main.setAttribute('aria-busy', 'true');
    const query = sessionsQuery({ params: this.#params, order: this.#order });
    try {
      let date = null;
      const stats = parseStatistics(await this.#fetchJson('statistics', ctl.signal, (h) => { date = h.get('Date'); }));
      this.#date = date;
      const rows = parseSessions(await this.#fetchJson(`sessions${query}`, ctl.signal));
      // Asked after the list: a session that ended meanwhile shows as ended.
      const links = await this.#fetchLinks(ctl.signal);
      if (gen !== this.#generation) return;
      this.#links = links;
      this.#linksAt = Date.now();
      this.#showStatistics(stats);
      this.#showRows(rows);
      this.#lastOk = new Date();
      this.#lastError = null;
      this.#el.error.hidden = true;
      this.#el.error.textContent = '';
      this.#el.main.dataset.stale = 'false';
      this.#showRefreshLine();
    } catch (e) {
      if (gen !== this.#generation || isAbort(e)) return;
      console.warn('vx-korvan status: refresh failed', e);
      this.#showError(e, new Date());
    } finally {
      if (gen === this.#generation) {
        this.#inflight = null;
        this.#el.main.removeAttribute('aria-busy');
        this.#schedule();
      }
    }
  }

  #showRefreshLine() {
    const text = refreshText({ lastOk: this.#lastOk, paused: this.#paused, zone: browserZone(this.#lastOk ?? new Date()) });
    if (this.#el.updated.textContent !== text) this.#el.updated.textContent = text;
  }

  #showError(err, at) {
    this.#lastError = { err, at };
    this.#el.error.textContent = failureText({ err, at, lastOk: this.#lastOk, paused: this.#paused });
    this.#el.error.hidden = false;
    this.#el.main.dataset.stale = 'true';
  }

  // ------------------------------------------------------------ rendering

  #showStatistics(items) {
    const dl = this.#el.stats;
    // The server's local times are shown with its offset from UTC.
    const time = items.find((i) => i.id === 'server_time');
    const offset = time ? serverOffset(time.value, this.#date) : null;
    if (offset !== null) this.#zone = zoneText(offset);
    const nodes = items.map((item) => {
      const div = this.#make('div', { className: 'vx-status-stat' });
      div.dataset.stat = item.id;
      const value = item.id === 'server_time' && item.value && this.#zone ? `${item.value} ${this.#zone}` : item.value;
      const dd = this.#make('dd', {}, this.#make('span', { className: 'vx-status-value', textContent: value }));
      for (const x of item.extras) {
        const span = this.#make('span', { className: `vx-status-extra vx-status-${x.kind}`, textContent: x.text });
        dd.append(' ', span);
      }
      const label = STAT_LABELS[item.id];
      const dt = this.#make('dt', { textContent: label ?? item.label });
      if (label && label !== item.label) dt.title = item.label;
      div.append(dt, dd);
      return div;
    });
    dl.replaceChildren(...nodes);
  }

  #focusKey() {
    const a = this.#doc.activeElement;
    return a && this.#el.main.contains(a) ? a.dataset?.focusKey ?? null : null;
  }

  #restoreFocus(key) {
    if (!key || this.#doc.activeElement?.dataset?.focusKey === key) return;
    this.#el.main.querySelector(`[data-focus-key="${CSS.escape(key)}"]`)?.focus();
  }

  #row(id) {
    let r = this.#rows.get(id);
    if (r) return r;
    const tr = this.#make('tr');
    tr.dataset.id = id;
    const cells = {};
    for (const c of COLUMNS) {
      const cell = this.#make(c.key === 'id' ? 'th' : 'td');
      if (c.key === 'id') cell.scope = 'row';
      cell.dataset.col = c.key;
      cell.dataset.label = c.label; // the narrow layout names each value
      cells[c.key] = cell;
      tr.append(cell);
    }
    const button = this.#make('button', {
      type: 'button', className: 'vx-status-kill', textContent: 'Terminate',
    });
    button.setAttribute('aria-label', `Terminate session ${id}`);
    button.dataset.focusKey = `kill:${id}`;
    button.addEventListener('click', () => this.#askKill(id));
    tr.append(this.#make('td', { className: 'vx-status-action' }, button));
    r = { tr, cells, row: null };
    this.#rows.set(id, r);
    return r;
  }

  #showRows(all) {
    const rows = this.#killed.filter(all, Date.now());
    const focus = this.#focusKey();
    const body = this.#el.table.tBodies[0];
    const keep = new Set(rows.map((r) => r.id));
    for (const [id, r] of this.#rows) {
      if (!keep.has(id)) {
        r.tr.remove();
        this.#rows.delete(id);
      }
    }
    rows.forEach((row, i) => {
      const r = this.#row(row.id);
      r.row = row;
      for (const c of COLUMNS) {
        if (c.live) continue;
        const cell = r.cells[c.key];
        const full = row[c.key];
        // The user agent is shown short (its full text on hover and in the
        // termination dialog); local times carry the server's zone.
        let v = full;
        if (c.key === 'user_agent') v = shortUserAgent(full);
        else if (c.key === 'connected' && full && this.#zone) v = `${full} ${this.#zone}`;
        if (cell.textContent !== v) cell.textContent = v;
        if (c.key === 'user_agent' || c.key === 'dialog') {
          if (full) cell.title = full;
          else cell.removeAttribute('title');
        }
      }
      this.#showLink(r);
      // Only rows out of place move, so that a focused button stays put.
      if (body.rows[i] !== r.tr) body.insertBefore(r.tr, body.rows[i] ?? null);
    });
    this.#runCountdown();
    const filtered = this.#params.length > 0;
    const count = countText(rows.length, filtered);
    if (this.#el.count.textContent !== count) this.#el.count.textContent = count;
    this.#el.table.dataset.empty = String(rows.length === 0);
    this.#restoreFocus(focus);
    if (focus && !this.#focusKey() && this.#doc.activeElement === this.#doc.body) this.#el.heading.focus();
  }

  // The Connection cell of a row: the state as text in a badge (its colour
  // only repeats the text), the details in its title.
  #showLink(r) {
    const v = linkView(this.#links, r.tr.dataset.id, Date.now() - this.#linksAt);
    r.row.state = v.text;
    const cell = r.cells.state;
    if (cell.dataset.kind === v.kind && cell.textContent === v.text) return;
    cell.dataset.kind = v.kind;
    if (!v.text) {
      cell.replaceChildren();
      cell.removeAttribute('title');
      return;
    }
    const mark = this.#make('span', { className: 'vx-status-link-mark' });
    mark.setAttribute('aria-hidden', 'true');
    cell.replaceChildren(this.#make('span', { className: `vx-status-link vx-status-link-${v.kind}` }, mark, v.text));
    cell.title = v.title;
  }

  // While a listed session waits for its browser, its time left is counted
  // down every second between refreshes.
  #runCountdown() {
    const waiting = [...this.#rows.values()].some((r) => r.cells.state.dataset.kind === 'reconnecting');
    if (waiting && this.#countdown === null) {
      this.#countdown = setInterval(() => {
        for (const r of this.#rows.values()) if (r.cells.state.dataset.kind === 'reconnecting') this.#showLink(r);
        this.#runCountdown();
      }, 1000);
    } else if (!waiting && this.#countdown !== null) {
      clearInterval(this.#countdown);
      this.#countdown = null;
    }
  }

  // ------------------------------------------------------------ terminating

  #askKill(id) {
    const row = this.#rows.get(id)?.row;
    if (!row) return;
    const el = this.#el;
    this.#pending = id;
    el.dialogText.textContent = `Terminate session ${id}? Its browser loses the application at once, and unsaved work in it is lost.`;
    const details = [
      ['Application', row.app], ['Connection', row.state], ['Login', row.login], ['Browser address', row.peer_ws],
      ['Connected', row.connected && this.#zone ? `${row.connected} ${this.#zone}` : row.connected],
      ['User agent', row.user_agent], ['Dialog', row.dialog],
    ].filter(([, v]) => v !== '');
    el.dialogDetails.replaceChildren(...details.flatMap(([k, v]) => [
      this.#make('dt', { textContent: k }), this.#make('dd', { textContent: v }),
    ]));
    el.dialogError.hidden = true;
    el.dialogError.textContent = '';
    el.dialogOk.disabled = false;
    el.dialogCancel.disabled = false;
    el.dialog.dataset.session = id;
    el.dialog.showModal();
    el.dialogCancel.focus();
  }

  // Cancel, Escape, or a termination done. A termination request still
  // waited for is given up (the server may have acted on it: the list is
  // loaded again).
  #dialogClosed() {
    const el = this.#el;
    const id = this.#pending;
    this.#pending = null;
    if (this.#killing) {
      this.#killing.abort();
      this.#killing = null;
      this.refresh();
    }
    const target = this.#focusAfterClose
      ?? (id ? this.#rows.get(id)?.tr.querySelector('.vx-status-kill') : null)
      ?? el.heading;
    this.#focusAfterClose = null;
    target.focus();
  }

  async #confirmKill() {
    const id = this.#pending;
    if (!id || this.#killing) return;
    const el = this.#el;
    const ctl = new AbortController();
    this.#killing = ctl;
    el.dialogOk.disabled = true;
    el.dialogError.hidden = true;
    // A refresh now would only race with the answer, which is a list too.
    this.#inflight?.abort();
    this.#inflight = null;
    this.#generation++;
    this.#clearTimer();
    el.main.removeAttribute('aria-busy');
    const next = this.#neighbour(id);
    try {
      const query = sessionsQuery({ kill: [id], params: this.#params, order: this.#order });
      const rows = parseSessions(await this.#fetchJson(`sessions${query}`, ctl.signal));
      if (this.#killing !== ctl) return;
      this.#killing = null;
      // The answer leaves the session out already; it is held out of the
      // next lists, which may still hold its row, from here on.
      this.#showRows(rows);
      this.#killed.add(id, Date.now());
      el.notice.textContent = `Session ${id} was terminated.`;
      this.#focusAfterClose = (next ? this.#rows.get(next)?.tr.querySelector('.vx-status-kill') : null) ?? el.heading;
      el.dialog.close();
      this.refresh(); // the statistics
    } catch (e) {
      if (this.#killing !== ctl) return;
      this.#killing = null;
      if (isAbort(e)) return;
      el.dialogError.textContent = `Session ${id} could not be terminated: ${errorText(e)}`;
      el.dialogError.hidden = false;
      el.dialogOk.disabled = false;
      el.dialogOk.focus();
      this.#schedule();
    }
  }

  // The session listed after id, else the one before: where focus goes
  // once id has been terminated.
  #neighbour(id) {
    const ids = [...this.#rows.keys()].sort((a, b) =>
      this.#rows.get(a).tr.sectionRowIndex - this.#rows.get(b).tr.sectionRowIndex);
    const i = ids.indexOf(id);
    return ids[i + 1] ?? ids[i - 1] ?? null;
  }
}

function boot() {
  const page = new StatusPage(document, location);
  page.start();
}

if (typeof document !== 'undefined' && document.getElementById('vx-status')) boot();
