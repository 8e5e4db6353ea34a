// The status page's logic without a browser: where the API is, the query of
// a session-list request as the server decodes it, the filter checks, the
// sort order, the answers as the server writes them and broken ones, the
// request with its time limit, the debounce and the texts shown; the
// sessions' links to their browsers and how the list names them.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  COLUMNS,
  FILTERS,
  FILTER_MAX_BYTES,
  KilledSet,
  StatusError,
  apiBases,
  ariaSort,
  checkFilters,
  countText,
  debounce,
  durationText,
  errorText,
  failureText,
  getJson,
  linkView,
  nextOrder,
  parseConnections,
  parseSessions,
  parseStatistics,
  refreshText,
  searchToView,
  serverOffset,
  sessionsQuery,
  shortUserAgent,
  viewToSearch,
  zoneText,
} from '../../share/korvan2/htdocs/vx-korvan-status.js';

// Timers that run only when the test says so.
function fakeTimers() {
  const pending = new Map();
  let next = 1;
  return {
    setTimeout: (fn, ms) => {
      pending.set(next, { fn, ms });
      return next++;
    },
    clearTimeout: (id) => pending.delete(id),
    fire() {
      const [[id, t]] = pending;
      pending.delete(id);
      t.fn();
    },
    get size() { return pending.size; },
    get delays() { return [...pending.values()].map((t) => t.ms); },
  };
}

// The query as the server takes it apart: parameters split at "&", names at
// the first "=", "+" as a blank, then %XX decoded as bytes of UTF-8.
function serverParams(query) {
  assert.ok(query === '' || query.startsWith('?'), query);
  if (query === '') return [];
  const decode = (s) => {
    const bytes = [];
    const t = s.replace(/\+/g, ' ');
    for (let i = 0; i < t.length; i++) {
      if (t[i] === '%' && /^[0-9a-fA-F]{2}$/.test(t.slice(i + 1, i + 3))) {
        bytes.push(parseInt(t.slice(i + 1, i + 3), 16));
        i += 2;
      } else {
        bytes.push(...new TextEncoder().encode(t[i]));
      }
    }
    return new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(bytes));
  };
  return query.slice(1).split('&').map((p) => {
    const eq = p.indexOf('=');
    return [decode(p.slice(0, eq)), decode(p.slice(eq + 1))];
  });
}

test('the API lies beside the page, whatever path serves it', () => {
  const table = [
    ['/status', ['/status/api/', '/api/']],
    ['/status/', ['/status/api/', '/api/']],
    ['/status//', ['/status/api/', '/api/']],
    ['/ops/status', ['/ops/status/api/', '/ops/api/']],
    // A pattern ending in a star serves the page for any last component;
    // its API follows the pattern's own path.
    ['/desk/board', ['/desk/board/api/', '/desk/api/']],
    ['/', ['/api/']],
    ['', ['/api/']],
  ];
  for (const [path, bases] of table) assert.deepEqual(apiBases(path), bases, path);
});

test('filter values arrive at the server as typed, wildcards included', () => {
  const values = [
    'sal%', 'sa_es', 'a&b=c', '100% sure', 'x+y', '#frag', 'caf\u00e9 \u00fcber', '\u{1F600}', 'semi;colon', '?q',
  ];
  for (const v of values) {
    const q = sessionsQuery({ params: [['app', v]], order: null });
    assert.deepEqual(serverParams(q), [['app', v]], `${v} as ${q}`);
    // Nothing in the value can start another parameter.
    assert.equal(q.split('&').length, 1, q);
  }
});

test('session-list queries: kill first, then the filters, then the order', () => {
  const table = [
    [{}, '?order=id:a'],
    [{ order: null }, ''],
    [{ order: { key: 'idle', dir: 'd' } }, '?order=idle:d'],
    [{ order: { key: 'user_agent', dir: 'a' } }, '?order=user_agent:a'],
    // The dialog column has no sort key; an unknown key sends no order.
    [{ order: { key: 'dialog', dir: 'a' } }, ''],
    [{ order: { key: 'id;DROP', dir: 'a' } }, ''],
    [{ params: [['app', 'sal%'], ['login', 'ann']] }, '?app=sal%25&login=ann&order=id:a'],
    [{ kill: ['17'], params: [['app', 'demo']], order: { key: 'app', dir: 'd' } }, '?kill=17&app=demo&order=app:d'],
    [{ kill: [17, 18], order: null }, '?kill=17,18'],
  ];
  for (const [input, query] of table) assert.equal(sessionsQuery(input), query, JSON.stringify(input));
  for (const kill of [['0'], ['-1'], ['1.5'], ['x'], ['17 18'], ['']]) {
    assert.throws(() => sessionsQuery({ kill }), RangeError, JSON.stringify(kill));
  }
});

test('filter inputs: trimmed, in a fixed order, refused when the server would refuse them', () => {
  const u = '\u00fc'; // two bytes in UTF-8
  const table = [
    [{}, [], {}],
    [{ app: '  ', login: '' }, [], {}],
    [{ id: '12', login: ' ann ', app: 'sal%' }, [['app', 'sal%'], ['login', 'ann'], ['id', '12']], {}],
    [{ peer_dlg: '10.9.%', peer_ws: '127.0.0.1:%' }, [['peer_ws', '127.0.0.1:%'], ['peer_dlg', '10.9.%']], {}],
    [{ id: '1%' }, [], { id: 'A session ID is a number.' }],
    [{ id: '-3', app: 'x' }, [['app', 'x']], { id: 'A session ID is a number.' }],
    [{ app: 'a'.repeat(FILTER_MAX_BYTES) }, [['app', 'a'.repeat(FILTER_MAX_BYTES)]], {}],
    [{ app: 'a'.repeat(FILTER_MAX_BYTES + 1) }, [], { app: `At most ${FILTER_MAX_BYTES} bytes.` }],
    [{ login: u.repeat(FILTER_MAX_BYTES / 2) }, [['login', u.repeat(FILTER_MAX_BYTES / 2)]], {}],
    [{ login: u.repeat(FILTER_MAX_BYTES / 2 + 1) }, [], { login: `At most ${FILTER_MAX_BYTES} bytes.` }],
    [{ bogus: 'x' }, [], {}],
  ];
  for (const [values, params, errors] of table) {
    assert.deepEqual(checkFilters(values), { params, errors }, JSON.stringify(values));
  }
  // Every filter is one the server knows.
  assert.deepEqual(FILTERS.map((f) => f.key).sort(), ['app', 'id', 'login', 'peer_dlg', 'peer_ws']);
});

test('column clicks: a new column ascends, the same one turns round', () => {
  const clicks = [
    ['id', { key: 'id', dir: 'd' }, { id: 'descending', app: null }],
    ['id', { key: 'id', dir: 'a' }, { id: 'ascending', app: null }],
    ['app', { key: 'app', dir: 'a' }, { id: null, app: 'ascending' }],
    ['app', { key: 'app', dir: 'd' }, { id: null, app: 'descending' }],
    ['idle', { key: 'idle', dir: 'a' }, { id: null, app: null }],
  ];
  let order = { key: 'id', dir: 'a' };
  for (const [key, want, sorts] of clicks) {
    order = nextOrder(order, key);
    assert.deepEqual(order, want, `after ${key}`);
    for (const [col, s] of Object.entries(sorts)) assert.equal(ariaSort(order, col), s, `${col} after ${key}`);
  }
  assert.equal(ariaSort(order, null), null);
  // Every sortable column's key is one the server accepts.
  assert.deepEqual(COLUMNS.filter((c) => c.sort).map((c) => c.sort).sort(),
    ['app', 'connected', 'id', 'idle', 'login', 'online', 'peer_dlg', 'peer_ws', 'user_agent']);
});

// The statistics as the server writes them.
const statistics = (blocked) => `[
\t{
\t\t"id" : "server_version",
\t\t"label" : "Server version",
\t\t"value" : "Vestiline KORVAN2 2.0 / LINUX64 (build Jan  1 2026) / 42"
\t},
\t{
\t\t"id" : "server_addr",
\t\t"label" : "Server address",
\t\t"value" : "127.0.0.1:8080"
\t},
\t{
\t\t"id" : "server_time",
\t\t"label" : "Server time",
\t\t"value" : "2026-05-04 10:11:12"
\t},
\t{
\t\t"id" : "num_clients",
\t\t"label" : "Active users",
\t\t"value" : "2",
\t\t"attr" : [
\t\t\t{
\t\t\t\t"id" : "max",
\t\t\t\t"label" : "max.:",
\t\t\t\t"value" : "5"
\t\t\t}
\t\t]
\t\t},
\t{
\t\t"id" : "num_sessions",
\t\t"label" : "Active DLG sessions",
\t\t"value" : "3",
\t\t"attr" : [
\t\t\t{
\t\t\t\t"id" : "max",
\t\t\t\t"label" : "max.:",
\t\t\t\t"value" : "7"
\t\t\t}
\t\t]
\t\t},
\t{
\t\t"id" : "conn_per_sec",
\t\t"label" : "Connections per second",
\t\t"value" : "60",
\t\t"attr" : [
\t\t\t{
\t\t\t\t"id" : "max",
\t\t\t\t"label" : "max.:",
\t\t\t\t"value" : "75"
\t\t\t},
\t\t\t{
\t\t\t\t"id" : "blocked",
\t\t\t\t"label" : "${blocked}"
\t\t\t}
\t\t]
\t\t}
]
`;

test('statistics as the server writes them', () => {
  for (const blocked of ['BLOCKED', '']) {
    const shown = parseStatistics(JSON.parse(statistics(blocked)))
      .map(({ id, label, value, extras }) => [id, label, value, extras.map((x) => `${x.kind}:${x.text}`)]);
    assert.deepEqual(shown, [
      ['server_version', 'Server version', 'Vestiline KORVAN2 2.0 / LINUX64 (build Jan  1 2026) / 42', []],
      ['server_addr', 'Server address', '127.0.0.1:8080', []],
      ['server_time', 'Server time', '2026-05-04 10:11:12', []],
      ['num_clients', 'Active users', '2', ['max:max. 5']],
      ['num_sessions', 'Active DLG sessions', '3', ['max:max. 7']],
      ['conn_per_sec', 'Connections per second', '60', blocked ? ['max:max. 75', 'flag:BLOCKED'] : ['max:max. 75']],
    ], `blocked ${JSON.stringify(blocked)}`);
  }
});

test('broken statistics are refused, not shown', () => {
  const broken = [
    null, {}, 'text', [null], [{ label: 'x' }], [{ id: 1 }], [{ id: 'a', value: 3 }],
    [{ id: 'a', attr: {} }], [{ id: 'a', attr: [null] }], [{ id: 'a', attr: [{ id: 'max', value: 5 }] }],
  ];
  for (const b of broken) {
    assert.throws(() => parseStatistics(b), (e) => e instanceof StatusError && e.kind === 'data', JSON.stringify(b));
  }
});

test('session rows as the server writes them, escapes and empty values included', () => {
  const body = '[\n\t{\n\t\t"id" : "17",\n\t\t"connected" : "2026-05-04 10:00:00",\n\t\t"online" : "48:00:05",'
    + '\n\t\t"idle" : "00:00:02",\n\t\t"app" : "sales",\n\t\t"user_agent" : "\\u003Cb\\u003Ex\\u003C/b\\u003E \\u0022q\\u0022 \\u005C caf\u00e9",'
    + '\n\t\t"peer_ws" : "127.0.0.1:5000",\n\t\t"peer_dlg" : "",\n\t\t"login" : "",\n\t\t"dialog" : ""\n\t},'
    + '\n\t{\n\t\t"id" : "18",\n\t\t"connected" : "",\n\t\t"online" : "",\n\t\t"idle" : "",\n\t\t"app" : "demo",'
    + '\n\t\t"user_agent" : "",\n\t\t"peer_ws" : "[::1]:5001",\n\t\t"peer_dlg" : "10.0.0.1:8001",\n\t\t"login" : "ann",'
    + '\n\t\t"dialog" : "Orders"\n\t}\n]\n';
  assert.deepEqual(parseSessions(JSON.parse(body)), [
    { id: '17', connected: '2026-05-04 10:00:00', online: '48:00:05', idle: '00:00:02', app: 'sales',
      user_agent: '<b>x</b> "q" \\ caf\u00e9', peer_ws: '127.0.0.1:5000', peer_dlg: '', login: '', dialog: '' },
    { id: '18', connected: '', online: '', idle: '', app: 'demo', user_agent: '', peer_ws: '[::1]:5001',
      peer_dlg: '10.0.0.1:8001', login: 'ann', dialog: 'Orders' },
  ]);
  // A column the answer lacks is empty; unknown ones are dropped.
  assert.deepEqual(parseSessions([{ id: '1', app: 'x', extra: 'y' }]),
    [{ id: '1', connected: '', online: '', idle: '', app: 'x', user_agent: '', peer_ws: '', peer_dlg: '', login: '', dialog: '' }]);
  assert.deepEqual(parseSessions([]), []);
});

test('broken session lists are refused, not shown', () => {
  const broken = [
    null, {}, '[]', [null], [[]], [{}], [{ id: 17 }], [{ id: '' }], [{ id: '1 OR 1' }], [{ id: '-1' }],
    [{ id: '1', app: 5 }], [{ id: '1', user_agent: { html: '<b>' } }], [{ id: '1', login: ['a'] }],
  ];
  for (const b of broken) {
    assert.throws(() => parseSessions(b), (e) => e instanceof StatusError && e.kind === 'data', JSON.stringify(b));
  }
});

test('terminated sessions stay out of the list until the server has dropped them', () => {
  const rows = (...ids) => ids.map((id) => ({ id }));
  const ids = (list) => list.map((r) => r.id);
  const k = new KilledSet(1000);
  k.add(5, 0);
  k.add('6', 0);
  const steps = [
    // time, the ids the server lists, the ids shown, held afterwards
    [10, ['4', '5', '6', '7'], ['4', '7'], 2],
    [20, ['4', '6', '7'], ['4', '7'], 1], // 5 is gone from the server
    [30, ['4', '5', '6', '7'], ['4', '5', '7'], 1], // and is not held any longer
    [1000, ['4', '6', '7'], ['4', '7'], 1],
    [1001, ['4', '6', '7'], ['4', '6', '7'], 0], // held at most 1000 ms
  ];
  for (const [now, listed, shown, held] of steps) {
    assert.deepEqual(ids(k.filter(rows(...listed), now)), shown, `at ${now}`);
    assert.equal(k.size, held, `held at ${now}`);
  }
});

test('debounce: one call after the typing stops, with the last arguments', () => {
  const timers = fakeTimers();
  const calls = [];
  const d = debounce((...a) => calls.push(a), 400, timers);
  d('s');
  d('sa');
  d('sal');
  assert.deepEqual(calls, []);
  assert.equal(timers.size, 1, 'one timer waits');
  assert.deepEqual(timers.delays, [400]);
  timers.fire();
  assert.deepEqual(calls, [['sal']]);
  assert.equal(d.pending(), false);

  d('x');
  d.flush();
  assert.deepEqual(calls, [['sal'], ['x']]);
  assert.equal(timers.size, 0);
  d.flush(); // nothing waits: nothing happens
  d('y');
  d.cancel();
  assert.equal(timers.size, 0);
  assert.deepEqual(calls, [['sal'], ['x']]);
});

// A fetch that answers from a table and notes what it was asked.
function fakeFetch(answer) {
  const seen = [];
  const fn = (url, init) => {
    seen.push({ url, init });
    return answer(init);
  };
  fn.seen = seen;
  return fn;
}
const response = (status, body) => Promise.resolve({
  ok: status >= 200 && status < 300,
  status,
  text: () => Promise.resolve(body),
});

test('requests: JSON answers, and every way they fail', async () => {
  const table = [
    [() => response(200, '[{"id":"1"}]'), [{ id: '1' }]],
    [() => response(200, '[]\n'), []],
    [() => response(403, '403: Forbidden'), { kind: 'http', status: 403 }],
    [() => response(422, '422: Unprocessable Entity'), { kind: 'http', status: 422 }],
    [() => response(500, ''), { kind: 'http', status: 500 }],
    [() => response(200, '<html>'), { kind: 'data', status: 0 }],
    [() => response(200, '[{"id":"1"'), { kind: 'data', status: 0 }],
    [() => Promise.reject(new TypeError('Failed to fetch')), { kind: 'network', status: 0 }],
    [() => Promise.resolve({ ok: true, status: 200, text: () => Promise.reject(new TypeError('reset')) }),
      { kind: 'network', status: 0 }],
  ];
  for (const [answer, want] of table) {
    const timers = fakeTimers();
    const f = fakeFetch(answer);
    const got = await getJson(f, '/status/api/sessions?order=id:a', { timers }).then((v) => v, (e) => e);
    if (want instanceof Error || !Array.isArray(want)) {
      assert.ok(got instanceof StatusError, `${answer}: ${got}`);
      assert.deepEqual({ kind: got.kind, status: got.status }, want);
    } else {
      assert.deepEqual(got, want);
    }
    assert.equal(timers.size, 0, 'the time limit is cleared');
    assert.equal(f.seen.length, 1);
    const { url, init } = f.seen[0];
    assert.equal(url, '/status/api/sessions?order=id:a');
    assert.deepEqual([init.method, init.cache, init.credentials], ['GET', 'no-store', 'same-origin']);
  }
});

test('a request past its time limit fails as such; an abort by the caller stays an abort', async () => {
  // The fetch waits until it is aborted.
  const hanging = () => fakeFetch((init) => new Promise((_, reject) => {
    init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
  }));

  const timers = fakeTimers();
  const pending = getJson(hanging(), '/x', { timers, timeoutMs: 7000 }).then((v) => v, (e) => e);
  assert.deepEqual(timers.delays, [7000]);
  timers.fire();
  const err = await pending;
  assert.ok(err instanceof StatusError);
  assert.equal(err.kind, 'timeout');
  assert.equal(errorText(err), 'The server did not answer within 7 seconds.');

  // A body that never ends is cut by the same limit.
  const t2 = fakeTimers();
  const slowBody = fakeFetch((init) => Promise.resolve({
    ok: true,
    status: 200,
    text: () => new Promise((_, reject) => init.signal.addEventListener('abort', () => reject(new TypeError('aborted')))),
  }));
  const p2 = getJson(slowBody, '/x', { timers: t2, timeoutMs: 1000 }).then((v) => v, (e) => e);
  await Promise.resolve();
  t2.fire();
  assert.equal((await p2).kind, 'timeout');

  const t3 = fakeTimers();
  const ctl = new AbortController();
  const p3 = getJson(hanging(), '/x', { timers: t3, signal: ctl.signal }).then((v) => v, (e) => e);
  ctl.abort();
  const aborted = await p3;
  assert.equal(aborted.name, 'AbortError');
  assert.equal(t3.size, 0);

  const done = new AbortController();
  done.abort();
  const f = hanging();
  assert.equal((await getJson(f, '/x', { signal: done.signal, timers: fakeTimers() }).catch((e) => e)).name, 'AbortError');
  assert.equal(f.seen.length, 0, 'nothing is sent after the abort');
});

test('texts of failures, of the refresh line and of the count', () => {
  const at = new Date(2026, 4, 4, 9, 5, 7);
  const ok = new Date(2026, 4, 4, 9, 4, 58);
  const texts = [
    [new StatusError('network'), 'The server could not be reached.'],
    [new StatusError('timeout', { timeoutMs: 1000 }), 'The server did not answer within 1 second.'],
    [new StatusError('http', { status: 403 }), 'The server refused access to the status (HTTP 403).'],
    [new StatusError('http', { status: 422 }), 'The server did not accept the filters or the sort order (HTTP 422).'],
    [new StatusError('http', { status: 500 }), 'The server could not read the status (HTTP 500).'],
    [new StatusError('http', { status: 418 }), 'The server answered with an error (HTTP 418).'],
    [new StatusError('data'), 'The server\u2019s answer could not be read.'],
    [new TypeError('x'), 'The server could not be reached.'],
  ];
  for (const [err, text] of texts) assert.equal(errorText(err), text, String(err));

  const lines = [
    [refreshText({ lastOk: null, paused: false }), 'No data has been loaded yet. Refreshes every 5 seconds.'],
    [refreshText({ lastOk: ok, paused: false }), 'Updated at 09:04:58. Refreshes every 5 seconds.'],
    [refreshText({ lastOk: ok, paused: true }), 'Updated at 09:04:58. Automatic refresh is paused.'],
    [refreshText({ lastOk: ok, paused: false, zone: 'CET' }), 'Updated at 09:04:58 CET. Refreshes every 5 seconds.'],
    [failureText({ err: new StatusError('http', { status: 500 }), at, lastOk: ok, paused: false }),
      'Refresh failed at 09:05:07: The server could not read the status (HTTP 500). The data shown is from 09:04:58.'
      + ' Trying again every 5 seconds.'],
    [failureText({ err: new StatusError('network'), at, lastOk: null, paused: true }),
      'Refresh failed at 09:05:07: The server could not be reached. No data has been loaded yet.'],
    [countText(0, false), '0 sessions'],
    [countText(1, false), '1 session'],
    [countText(1, true), '1 session matching the filters'],
    [countText(12, true), '12 sessions matching the filters'],
  ];
  for (const [got, want] of lines) assert.equal(got, want);
});

test('user agents are shown as browser and version', () => {
  const table = [
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.71 Safari/537.36',
      'Chrome 120'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36'
      + ' Edg/120.0.2210.61', 'Edge 120'],
    ['Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0', 'Firefox 121'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15',
      'Safari 17.2'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/120.0.6099.119'
      + ' Mobile/15E148 Safari/604.1', 'Chrome 120'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 OPR/105.0',
      'Opera 105'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/156.0.0.0 Safari/537.36',
      'Headless Chrome 156'],
    ['curl/8.5.0', 'curl 8.5.0'],
    ['wstest', 'wstest'],
    ['Mozilla/5.0 <b>x</b>', 'Mozilla 5.0'],
    ['', ''],
  ];
  for (const [ua, short] of table) assert.equal(shortUserAgent(ua), short, ua);
});

test('the server\u2019s zone comes from its local time and the Date header of the same answer', () => {
  const date = 'Sun, 13 Dec 2026 20:44:01 GMT';
  const table = [
    ['2026-12-13 20:44:01', 0, 'UTC'],
    ['2026-12-13 21:44:01', 60, 'UTC+01:00'],
    ['2026-12-14 02:14:00', 330, 'UTC+05:30'],   // across midnight, a second apart
    ['2026-12-13 15:44:02', -300, 'UTC-05:00'],
  ];
  for (const [local, minutes, text] of table) {
    assert.equal(serverOffset(local, date), minutes, local);
    assert.equal(zoneText(minutes), text);
  }
  for (const [local, d] of [['', date], ['2026-12-13 20:44', date], ['2026-12-13 20:44:01', ''],
    ['2026-12-13 20:44:01', 'not a date'], ['2026-12-20 20:44:01', date]])
    assert.equal(serverOffset(local, d), null, `${local} / ${d}`);
  assert.equal(zoneText(null), '');
});

test('filters and the sort order go into the page address and come back', () => {
  const table = [
    [{ params: [], order: { key: 'id', dir: 'a' } }, ''],
    [{ params: [['app', 'sal%'], ['login', 'a b&c']], order: { key: 'idle', dir: 'd' } },
      '?app=sal%25&login=a%20b%26c&order=idle:d'],
    [{ params: [['id', '17']], order: { key: 'id', dir: 'd' } }, '?id=17&order=id:d'],
  ];
  for (const [view, search] of table) {
    assert.equal(viewToSearch(view), search);
    const back = searchToView(search);
    assert.deepEqual([back.params, back.order], [view.params, view.order], search);
  }
  // Unknown keys, bad values and sort keys are left out.
  const odd = searchToView('?bogus=1&id=x&app=%20demo%20&order=dialog:d');
  assert.deepEqual([odd.params, odd.order], [[['app', 'demo']], { key: 'id', dir: 'a' }]);
  assert.deepEqual(searchToView('?order=APP').order, { key: 'id', dir: 'a' });
  assert.deepEqual(searchToView('?order=app:D').order, { key: 'app', dir: 'd' });
});

// The connections answer as the server writes it.
const connections = '[\n\t{\n\t\t"id" : "17",\n\t\t"state" : "connected",\n\t\t"away" : "",\n\t\t"left" : ""\n\t},'
  + '\n\t{\n\t\t"id" : "18",\n\t\t"state" : "reconnecting",\n\t\t"away" : "18",\n\t\t"left" : "42"\n\t},'
  + '\n\t{\n\t\t"id" : "19",\n\t\t"state" : "closing",\n\t\t"away" : "",\n\t\t"left" : ""\n\t}\n]\n';

test('links to the browsers as the server writes them; broken answers are refused', () => {
  const links = parseConnections(JSON.parse(connections));
  assert.deepEqual([...links], [
    ['17', { state: 'connected', away: null, left: null }],
    ['18', { state: 'reconnecting', away: 18, left: 42 }],
    ['19', { state: 'closing', away: null, left: null }],
  ]);
  assert.deepEqual([...parseConnections(JSON.parse('[\n]\n'))], []);
  const broken = [
    null, {}, [null], [{ id: 17, state: 'connected' }], [{ id: '1', state: 'gone' }], [{ id: '1' }],
    [{ id: '1', state: 'reconnecting', away: '1', left: '' }], [{ id: '1', state: 'reconnecting', left: '-1' }],
    [{ id: '1', state: 'reconnecting', left: '4e1' }], [{ id: '1', state: 'connected', away: 3 }],
  ];
  for (const b of broken) {
    assert.throws(() => parseConnections(b), (e) => e instanceof StatusError && e.kind === 'data', JSON.stringify(b));
  }
});

test('the list names each link in words; the time left counts down between answers', () => {
  const links = parseConnections(JSON.parse(connections));
  const cases = [
    // id, ms since the answer, kind, text, title
    ['17', 0, 'connected', 'connected', 'The browser is connected.'],
    ['18', 0, 'reconnecting', 'reconnecting \u2014 42 s left',
      'The browser went away 18 s ago; the session ends in 42 s unless it comes back.'],
    ['18', 2999, 'reconnecting', 'reconnecting \u2014 40 s left',
      'The browser went away 20 s ago; the session ends in 40 s unless it comes back.'],
    ['18', 60000, 'reconnecting', 'reconnecting \u2014 0 s left',
      'The browser went away 1 min 18 s ago; the session ends in 0 s unless it comes back.'],
    ['19', 0, 'ended', 'ended', 'The session is ending.'],
    ['20', 0, 'ended', 'ended', 'The session has ended.'], // listed, but no longer a live session
  ];
  for (const [id, ms, kind, text, title] of cases) {
    assert.deepEqual(linkView(links, id, ms), { kind, text, title }, `${id} after ${ms} ms`);
  }
  // Without a connections answer the list says nothing about the links.
  assert.deepEqual(linkView(null, '17'), { kind: 'unknown', text: '', title: '' });
  const seconds = [[0, '0 s'], [59, '59 s'], [60, '1 min'], [125, '2 min 5 s'], [3600, '1 h'], [3720, '1 h 2 min'],
    [-3, '0 s']];
  for (const [n, text] of seconds) assert.equal(durationText(n), text, String(n));
});

