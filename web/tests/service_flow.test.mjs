// Start, stop and the automatic start, with a minimal stand-in for the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServiceControl } from '../static/js/service_control.js';
import { statusFlags } from '../static/js/status_model.js';
import { safeMessageFor } from '../static/js/error_text.js';

function fakeButton(label) {
  const attributes = {};
  return {
    dataset: { label },
    textContent: label,
    disabled: false,
    hidden: false,
    setAttribute(name, value) { attributes[name] = value; },
    removeAttribute(name) { delete attributes[name]; },
    attributes,
  };
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

function harness({ customer = true, apiKey = 'sk-1', startLabel = '开始接待' } = {}) {
  const buttons = { 'btn-start': fakeButton(startLabel), 'btn-stop': fakeButton('暂停接待') };
  const keyField = { value: apiKey, dataset: {}, scrollIntoView() {}, focus() { this.focused = true; } };
  const doc = {
    getElementById: (id) => buttons[id] || null,
    querySelector: (selector) => (selector === '#settings-form [name="API_KEY"]' ? keyField : null),
  };
  const log = [];
  const posts = [];
  const mode = customer ? 'customer' : 'developer';
  const control = createServiceControl({
    doc,
    customer,
    postForm: (url) => {
      const d = deferred();
      posts.push({ url, ...d });
      return d.promise;
    },
    getJson: async () => h.status,
    showBanner: (message, type) => log.push(['banner', type, message]),
    hideBanner: () => log.push(['hide']),
    safeMessage: (fallback, detail) => safeMessageFor(mode, fallback, detail),
    refreshStatus: async (options) => log.push(['refresh', options]),
    routeToScanLogin: () => log.push(['scan_login']),
    switchTab: (name) => log.push(['tab', name]),
    reschedulePoll: () => {},
  });
  const h = { control, buttons, keyField, log, posts, status: {} };
  return h;
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

test('the start button is locked while its request runs; a second click does nothing', async () => {
  const h = harness();
  const first = h.control.start();
  assert.equal(h.buttons['btn-start'].textContent, '启动中…');
  assert.equal(h.buttons['btn-start'].disabled, true);
  await h.control.start();
  assert.equal(h.posts.length, 1);
  assert.equal(h.control.isPendingStart(), true);
  h.posts[0].resolve({ success: true, message: '客服服务已启动。' });
  await first;
  assert.equal(h.buttons['btn-start'].textContent, '开始接待');
  assert.equal(h.buttons['btn-start'].disabled, false);
  assert.deepEqual(h.log, [['banner', 'info', '客服服务已启动。'], ['refresh', { force: true }]]);
  assert.equal(h.control.isPendingStart(), true, 'customer mode: pending until a snapshot settles it');
});

test('a customer-mode pending start ends with the snapshot that settles it', async () => {
  const rows = [
    [{ process_running: true, service_ready: true }, [['hide']]],
    [{ last_exit: { message: 'Traceback: boom' } }, [['banner', 'error', '客服服务启动失败，请稍后重试。']]],
    [{ last_exit: { message: '授权已过期' } }, [['banner', 'error', '授权已过期']]],
    [{ process_running: true, service_health: { state: 'connection_error' } }, []],
    [{ process_running: true, service_health: { state: 'risk_paused' } }, []],
  ];
  for (const [snapshot, expected] of rows) {
    const h = harness();
    const start = h.control.start();
    h.posts[0].resolve({ success: true, message: 'ok' });
    await start;
    h.log.length = 0;
    h.control.snapshotArrived(statusFlags({ process_running: true, service_health: { state: 'starting' } }));
    assert.equal(h.control.isPendingStart(), true);
    h.control.snapshotArrived(statusFlags(snapshot));
    assert.equal(h.control.isPendingStart(), false, JSON.stringify(snapshot));
    assert.deepEqual(h.log, expected, JSON.stringify(snapshot));
  }
});

test('outside customer mode the pending mark ends with the start request', async () => {
  const h = harness({ customer: false });
  const start = h.control.start();
  h.posts[0].resolve({ success: true, message: 'ok' });
  await start;
  assert.equal(h.control.isPendingStart(), false);
});

test('refused and failed starts clear the pending mark and explain why', async () => {
  const rows = [
    [true, { success: false, message: 'PID=12 busy' }, ['banner', 'error', '客服服务启动失败，请稍后重试。']],
    [false, { success: false, message: '模型服务拒绝' }, ['banner', 'error', '客服服务启动失败，请稍后重试。：模型服务拒绝']],
    [true, new Error('网络连接异常，请稍后重试。'), ['banner', 'error', '网络连接异常，请稍后重试。']],
    [true, new Error('at /tmp/x.py'), ['banner', 'error', '操作失败，请稍后重试。']],
  ];
  for (const [customer, answer, expected] of rows) {
    const h = harness({ customer });
    const start = h.control.start();
    if (answer instanceof Error) h.posts[0].reject(answer);
    else h.posts[0].resolve(answer);
    await start;
    assert.equal(h.control.isPendingStart(), false);
    assert.deepEqual(h.log, [expected], JSON.stringify(answer.message));
    assert.equal(h.buttons['btn-start'].disabled, false);
  }
});

test('the start button acts on its label in customer mode', async () => {
  const scan = harness({ startLabel: '重新扫码授权' });
  await scan.control.start();
  assert.deepEqual(scan.log, [['scan_login']]);
  const setup = harness({ startLabel: '去完善资料' });
  await setup.control.start();
  assert.deepEqual(setup.log, [['tab', 'settings']]);
  assert.equal(scan.posts.length + setup.posts.length, 0);
});

test('outside customer mode a start needs an API key', async () => {
  for (const key of ['', '默认使用通义千问,apikey通过百炼模型平台获取']) {
    const h = harness({ customer: false, apiKey: key });
    await h.control.start();
    assert.equal(h.posts.length, 0);
    assert.deepEqual(h.log, [
      ['tab', 'settings'],
      ['banner', 'warning', '请先配置模型 API Key，再启动客服服务。点击「填写配置」或按引导完成第 1 步。'],
    ]);
    assert.equal(h.keyField.focused, true);
  }
  const stored = harness({ customer: false, apiKey: '' });
  stored.keyField.dataset.hasValue = '1';
  const start = stored.control.start();
  assert.equal(stored.posts.length, 1, 'a key kept by the panel counts');
  stored.posts[0].resolve({ success: true });
  await start;
});

test('stopping: lock, message, refresh; failures through the error-text rule', async () => {
  const h = harness();
  const stop = h.control.stop();
  assert.equal(h.buttons['btn-stop'].textContent, '停止中…');
  await h.control.stop();
  assert.equal(h.posts.length, 1);
  h.posts[0].resolve({ success: true, message: '客服服务已停止。' });
  await stop;
  assert.deepEqual(h.log, [['banner', 'info', '客服服务已停止。'], ['refresh', { force: true }]]);
  assert.equal(h.buttons['btn-stop'].textContent, '暂停接待');

  const failing = harness();
  const failed = failing.control.stop();
  failing.posts[0].reject(new TypeError('Failed to fetch http://127.0.0.1:8765/api/stop'));
  await failed;
  assert.deepEqual(failing.log, [['banner', 'error', '操作失败，请稍后重试。']]);
});

test('the automatic start runs once per page load and only when it should', async () => {
  const ok = { config_ready: true, korvel_authorization_ready: true };
  const rows = [
    [ok, true],
    [{ ...ok, last_exit: { message: 'exited', code: 'crash' } }, true],
    [{ ...ok, process_running: true }, false],
    [{ ...ok, service_ready: true }, false],
    [{ ...ok, service_health: { state: 'running' } }, false],
    [{ config_ready: true }, false], // the card offers a new scan, not a start
    [{ ...ok, managed_model_ready: false }, false],
    [{ config_ready: false }, false],
    [{}, false],
  ];
  for (const [status, posts] of rows) {
    const h = harness();
    h.status = status;
    const run = h.control.autoStartReception();
    await flush();
    assert.equal(h.posts.length, posts ? 1 : 0, JSON.stringify(status));
    if (posts) h.posts[0].resolve({ success: true });
    assert.equal(await run, posts);
    if (posts) assert.deepEqual(h.log[0], ['banner', 'info', '已按你的习惯设置自动开启接待。']);
    assert.equal(await h.control.autoStartReception(), false, 'never twice');
  }
  // the status card not drawn yet (its start button hidden and disabled as rendered): the snapshot decides
  const early = harness();
  early.status = ok;
  Object.assign(early.buttons['btn-start'], { disabled: true, hidden: true });
  const earlyRun = early.control.autoStartReception();
  await flush();
  assert.equal(early.posts.length, 1, 'started although the button was not drawn yet');
  early.posts[0].resolve({ success: true });
  assert.equal(await earlyRun, true);
  const starting = harness();
  starting.status = ok;
  starting.buttons['btn-start'].dataset.locked = '1'; // the seller's own click is on its way
  assert.equal(await starting.control.autoStartReception(), false);
  const developer = harness({ customer: false });
  developer.status = ok;
  assert.equal(await developer.control.autoStartReception(), false, 'customer view only');
  const failing = harness();
  failing.status = ok;
  const run = failing.control.autoStartReception();
  await flush();
  failing.posts[0].reject(new Error('down'));
  assert.equal(await run, false);
  assert.deepEqual(failing.log, [], 'errors are silent');
});
