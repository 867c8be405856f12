import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPoller, pollDelay } from '../static/js/polling.js';
import { createStatusRefresher } from '../static/js/status_refresh.js';
import { repeatWhileVisible } from '../static/js/visible_timer.js';

test('poll interval by page state: none while hidden', () => {
  const rows = [
    [{ hidden: true, pendingStart: true, watchingLogs: true }, null],
    [{ hidden: false, pendingStart: true, watchingLogs: true }, 1000],
    [{ hidden: false, pendingStart: false, watchingLogs: true }, 5000],
    [{ hidden: false, pendingStart: false, watchingLogs: false }, 60000],
    [{ hidden: false, pendingStart: false }, 60000],
  ];
  for (const [state, expected] of rows) assert.equal(pollDelay(state), expected, JSON.stringify(state));
});

// A page whose refresh is recorded; refresh() reschedules like the workbench's
// refreshStatus does.
function page() {
  const state = { hidden: false, pendingStart: false, watchingLogs: false, refreshes: [] };
  const poller = createPoller({
    refresh: async (options) => {
      state.refreshes.push(options);
      poller.schedule();
    },
    isHidden: () => state.hidden,
    isPendingStart: () => state.pendingStart,
    isWatchingLogs: () => state.watchingLogs,
  });
  state.poller = poller;
  return state;
}

// Lets the refresh promise of a fired timer settle.
const settle = () => new Promise((resolve) => setImmediate(resolve));

async function advance(t, ms) {
  t.mock.timers.tick(ms);
  await settle();
}

test('polls once a minute while shown, 5 s while the running log shows and 1 s while a start is pending', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const p = page();
  p.poller.schedule();
  await advance(t, 59999);
  assert.equal(p.refreshes.length, 0);
  await advance(t, 1);
  assert.equal(p.refreshes.length, 1);

  p.watchingLogs = true;
  p.poller.schedule();
  await advance(t, 4999);
  assert.equal(p.refreshes.length, 1);
  await advance(t, 1);
  assert.equal(p.refreshes.length, 2);

  p.pendingStart = true;
  p.poller.schedule();
  for (let i = 0; i < 3; i += 1) await advance(t, 1000);
  assert.equal(p.refreshes.length, 5);
  p.poller.stop();
});

test('a hidden page has no timer at all and fetches nothing', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const p = page();
  p.poller.schedule();
  p.hidden = true;
  await advance(t, 60000);
  assert.equal(p.refreshes.length, 0, 'the timer set while shown fired while hidden: no fetch');
  assert.equal(p.poller.scheduled(), false, 'and nothing is scheduled');
  p.poller.schedule();
  assert.equal(p.poller.scheduled(), false);
  await advance(t, 600000);
  assert.equal(p.refreshes.length, 0);
  p.poller.stop();
});

test('becoming visible refreshes at once (forced) and reschedules', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const p = page();
  p.hidden = true;
  p.poller.schedule();
  await advance(t, 30000);
  p.hidden = false;
  await p.poller.visibilityChanged();
  assert.deepEqual(p.refreshes, [{ force: true }]);
  await advance(t, 59999);
  assert.equal(p.refreshes.length, 1);
  await advance(t, 1);
  assert.equal(p.refreshes.length, 2);
  p.hidden = true;
  await p.poller.visibilityChanged();
  assert.equal(p.poller.scheduled(), false, 'hiding the page drops the timer');
  assert.equal(p.refreshes.length, 2);
  p.poller.stop();
});

test('one timer at a time: rescheduling replaces the pending poll', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const p = page();
  for (let i = 0; i < 5; i += 1) p.poller.schedule();
  await advance(t, 60000);
  assert.equal(p.refreshes.length, 1);
  p.poller.stop();
});

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

function refresher({ developer = false } = {}) {
  const pending = [];
  const shown = [];
  const logs = [];
  const warnings = [];
  let logFetches = 0;
  const r = createStatusRefresher({
    developer,
    fetchStatus: () => {
      const d = deferred();
      pending.push(d);
      return d.promise;
    },
    fetchLogs: async () => {
      logFetches += 1;
      return 'log text';
    },
    wantLogsByDefault: (snapshot) => Boolean(snapshot.process_running),
    onSnapshot: (snapshot) => shown.push(snapshot),
    onLogs: (text) => logs.push(text),
    onForcedFailure: () => warnings.push('刷新状态失败，请稍后重试。'),
    afterRefresh: () => {},
  });
  return { r, pending, shown, logs, warnings, logFetches: () => logFetches };
}

test('a refresh while one is in flight returns the last snapshot unless forced', async () => {
  const h = refresher();
  const first = h.r.refreshStatus();
  h.pending[0].resolve({ n: 1 });
  assert.deepEqual(await first, { n: 1 });

  const second = h.r.refreshStatus();
  assert.deepEqual(await h.r.refreshStatus(), { n: 1 }, 'not forced: last snapshot, no fetch');
  assert.equal(h.pending.length, 2);
  const forced = h.r.refreshStatus({ force: true });
  assert.equal(h.pending.length, 3, 'forced: fetches');
  h.pending[2].resolve({ n: 3 });
  h.pending[1].resolve({ n: 2 });
  assert.deepEqual(await forced, { n: 3 });
  assert.deepEqual(await second, { n: 3 }, 'the older answer arrived late and was dropped');
  assert.deepEqual(h.shown, [{ n: 1 }, { n: 3 }]);
});

test('a failed refresh keeps the last snapshot; a forced failure warns outside developer mode', async () => {
  for (const developer of [false, true]) {
    const h = refresher({ developer });
    const ok = h.r.refreshStatus();
    h.pending[0].resolve({ n: 1 });
    await ok;
    const failed = h.r.refreshStatus();
    h.pending[1].reject(new Error('down'));
    assert.deepEqual(await failed, { n: 1 });
    assert.deepEqual(h.warnings, [], 'unforced failures are quiet');
    const forced = h.r.refreshStatus({ force: true });
    h.pending[2].reject(new Error('down'));
    assert.deepEqual(await forced, { n: 1 });
    assert.deepEqual(h.warnings, developer ? [] : ['刷新状态失败，请稍后重试。']);
    const raised = h.r.refreshStatus({ force: true, raise: true });
    h.pending[3].reject(new Error('down'));
    await assert.rejects(raised, /down/);
  }
});

test('logs come along in developer mode: by default while running, or when asked', async () => {
  const dev = refresher({ developer: true });
  const rows = [
    [{}, { process_running: true }, 1],
    [{}, { process_running: false }, 0],
    [{ withLogs: true }, { process_running: false }, 1],
    [{ withLogs: false }, { process_running: true }, 0],
  ];
  let expected = 0;
  for (const [options, snapshot, fetches] of rows) {
    const call = dev.r.refreshStatus({ force: true, ...options });
    dev.pending[dev.pending.length - 1].resolve(snapshot);
    await call;
    expected += fetches;
    assert.equal(dev.logFetches(), expected, JSON.stringify([options, snapshot]));
  }
  const customer = refresher({ developer: false });
  const call = customer.r.refreshStatus({ withLogs: true });
  customer.pending[0].resolve({ process_running: true });
  await call;
  assert.equal(customer.logFetches(), 0, 'never outside developer mode');
});

// A document whose visibility the test sets, with its visibilitychange listeners.
function fakeDocument() {
  const listeners = new Set();
  return {
    hidden: false,
    addEventListener: (type, listener) => listeners.add(listener),
    removeEventListener: (type, listener) => listeners.delete(listener),
    setHidden(hidden) {
      this.hidden = hidden;
      for (const listener of listeners) listener();
    },
    listeners,
  };
}

test('a repeated task runs only while the page shows and catches up when it shows again', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  const doc = fakeDocument();
  const win = { setTimeout, clearTimeout };
  const rows = [];
  let tabShown = true;
  const timer = repeatWhileVisible({ doc, win, run: () => rows.push(Date.now()), intervalMs: 10000, when: () => tabShown });
  await advance(t, 10000);
  await advance(t, 10000);
  assert.equal(rows.length, 2);
  tabShown = false;
  await advance(t, 10000);
  assert.equal(rows.length, 2, 'when() narrows it');
  tabShown = true;
  doc.setHidden(true);
  assert.equal(timer.scheduled(), false, 'no timer while hidden');
  await advance(t, 120000);
  assert.equal(rows.length, 2);
  doc.setHidden(false);
  await advance(t, 0);
  assert.equal(rows.length, 3, 'overdue: runs as soon as the page shows');
  doc.setHidden(true);
  doc.setHidden(false);
  await advance(t, 9999);
  assert.equal(rows.length, 3, 'not overdue: waits for the rest of its interval');
  await advance(t, 1);
  assert.equal(rows.length, 4);
  timer.stop();
  assert.equal(doc.listeners.size, 0);
  await advance(t, 60000);
  assert.equal(rows.length, 4);
});
