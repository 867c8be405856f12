import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPoller, pollDelay } from '../static/js/polling.js';
import { createStatusRefresher } from '../static/js/status_refresh.js';

test('poll interval by page state', () => {
  const rows = [
    [{ hidden: true, pendingStart: true, running: true }, 60000],
    [{ hidden: false, pendingStart: true, running: true }, 1000],
    [{ hidden: false, pendingStart: false, running: true }, 5000],
    [{ hidden: false, pendingStart: false, running: false }, 15000],
  ];
  for (const [state, expected] of rows) assert.equal(pollDelay(state), expected, JSON.stringify(state));
});

// A page whose refresh is recorded; refresh() reschedules like the workbench's
// refreshStatus does.
function page() {
  const state = { hidden: false, pendingStart: false, running: false, refreshes: [] };
  const poller = createPoller({
    refresh: async (options) => {
      state.refreshes.push(options);
      poller.schedule();
    },
    isHidden: () => state.hidden,
    isPendingStart: () => state.pendingStart,
    isRunning: () => state.running,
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

test('polls every 15 s when idle, 5 s while running and 1 s while a start is pending', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const p = page();
  p.poller.schedule();
  await advance(t, 14999);
  assert.equal(p.refreshes.length, 0);
  await advance(t, 1);
  assert.equal(p.refreshes.length, 1);

  p.running = true;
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

test('a hidden page polls at most once a minute and skips the fetch', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const p = page();
  p.running = true;
  p.hidden = true;
  p.poller.schedule();
  await advance(t, 59999);
  assert.equal(p.refreshes.length, 0);
  await advance(t, 1);
  assert.equal(p.refreshes.length, 0, 'the timer fired while hidden: no fetch');
  assert.equal(p.poller.scheduled(), true, 'but the next poll is scheduled');
  await advance(t, 60000);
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
  await advance(t, 14999);
  assert.equal(p.refreshes.length, 1);
  await advance(t, 1);
  assert.equal(p.refreshes.length, 2);
  p.poller.stop();
});

test('one timer at a time: rescheduling replaces the pending poll', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const p = page();
  for (let i = 0; i < 5; i += 1) p.poller.schedule();
  await advance(t, 15000);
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
