import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  authorizationIndicator,
  bannerIsAboutReception,
  customerTasks,
  healthDetails,
  lastExitDetails,
  pendingStartOutcome,
  presentStatus,
  receptionLine,
  shouldShowWizard,
  statusFlags,
  topbarState,
} from '../static/js/status_model.js';

// Recorded from the real panel by tests/support/status_snapshots.py (and
// checked against it by tests/conversations/test_status_snapshot.py).
const RECORDED = JSON.parse(readFileSync(new URL('./support/status_snapshots.json', import.meta.url), 'utf8'));

test('snapshots recorded from the real panel: flags, customer row, top bar, reception line, pending start', () => {
  const rows = [
    ['stopped', { ready: false, running: false, healthState: 'stopped', authorizationReady: true, aiReady: true, configReady: true, riskPaused: false, lastExit: null },
      '客服未开启', 'idle', '自动回复已关闭', null],
    ['receiving', { ready: true, running: true, healthState: 'running', authorizationReady: true, aiReady: true, configReady: true, riskPaused: false, lastExit: null },
      '客服接待中', 'running', '已开启自动回复', 'ready'],
    ['risk_paused', { ready: false, running: true, healthState: 'risk_paused', authorizationReady: true, configReady: true, riskPaused: true },
      '安全验证待完成', 'starting', '等待安全验证', 'risk_paused'],
  ];
  for (const [state, expected, label, topbar, line, pending] of rows) {
    const flags = statusFlags(RECORDED[state]);
    for (const [key, value] of Object.entries(expected)) assert.deepEqual(flags[key], value, `${state} ${key}`);
    assert.equal(presentStatus(flags, 'customer').label, label, state);
    assert.equal(topbarState(flags), topbar, state);
    assert.equal(receptionLine(flags), line, state);
    assert.equal(pendingStartOutcome(flags), pending, state);
  }
});

const READY_ACCOUNT = { korvel_authorization_ready: true, managed_model_ready: true, config_ready: true };

test('snapshot fields: one name per fact, absent counts as false (the AI service and config_ready excepted)', () => {
  const rows = [
    [{}, { ready: false, running: false, authorizationReady: false, aiReady: true, configReady: false, riskPaused: false, lastExit: null }],
    [{ process_running: true, service_ready: true }, { ready: true, running: true }],
    [{ process_running: true }, { ready: false, running: true }],
    [{ process_running: true, service_ready: false }, { ready: false, running: true }],
    [{ korvel_authorization_ready: true }, { authorizationReady: true, configReady: true }],
    [{ managed_model_ready: false, korvel_authorization_ready: true }, { aiReady: false, configReady: false }],
    [{ config_ready: false, ...{ korvel_authorization_ready: true } }, { configReady: false }],
    [{ risk_state: { paused: true, message: '', since: 1 } }, { riskPaused: true }],
    [{ risk_state: { paused: false, message: '', since: null } }, { riskPaused: false }],
    [{ last_exit: { message: 'x' } }, { lastExit: { message: 'x' } }],
    // names the snapshot no longer sends are not read
    [{ running: true }, { ready: false, running: false }],
    [{ authorization_verified: true }, { authorizationReady: false, configReady: false }],
    [{ risk_paused: true }, { riskPaused: false }],
    [{ risk_state: { state: 'paused' } }, { riskPaused: false }],
    [{ clean_last_exit: { message: 'clean' } }, { lastExit: null }],
  ];
  for (const [snapshot, expected] of rows) {
    const flags = statusFlags(snapshot);
    for (const [key, value] of Object.entries(expected)) {
      assert.deepEqual(flags[key], value, `${JSON.stringify(snapshot)} ${key}`);
    }
  }
});

const customer = (snapshot) => presentStatus(statusFlags(snapshot), 'customer');

test('customer status rows: label, hint and buttons of the first matching row', () => {
  const start = (label) => ({ visible: true, label });
  const stop = { visible: true, label: '暂停接待' };
  const none = { visible: false };
  const rows = [
    [{ ...READY_ACCOUNT, process_running: true, service_ready: true },
      '客服接待中', '正在自动接待买家消息', none, stop],
    [{ ...READY_ACCOUNT, process_running: true, service_health: { state: 'connection_error' } },
      '消息连接失败', '暂时无法连接Korvel实时消息通道，系统正在自动重试。请关闭全局代理或 VPN。', none, stop],
    [{ ...READY_ACCOUNT, process_running: true, service_health: { state: 'connection_error', message: '通道维护中' } },
      '消息连接失败', '通道维护中', none, stop],
    // the marketplace ended the authorisation while the bot runs: it waits for a new scan
    [{ korvel_authorization_ready: false, process_running: true,
      service_health: { state: 'connection_error', message: 'Korvel授权已失效，请重新扫码授权。' } },
      '授权失效', 'Korvel店铺授权已过期或未完成。可执行建议：重新扫码授权、稍后重试，或联系维护者。', start('重新扫码授权'), stop],
    [{ ...READY_ACCOUNT, process_running: true, service_health: { state: 'risk_paused' } },
      '安全验证待完成', '安全验证完成前不会自动重试连接。', none, stop],
    [{ ...READY_ACCOUNT, process_running: true, service_health: { state: 'starting' } },
      '客服已启动', '正在确认Korvel连接状态，无需重复启动', none, stop],
    [{ ...READY_ACCOUNT, last_exit: { message: '客服进程意外退出（退出码 -9）。' },
      service_health: { state: 'restarting', message: '客服进程意外退出，2 秒后自动重启（本小时第 1 次）。' } },
      '客服自动重启中', '客服进程意外退出，2 秒后自动重启（本小时第 1 次）。', none, stop],
    [{ korvel_authorization_ready: false },
      '授权失效', 'Korvel店铺授权已过期或未完成。可执行建议：重新扫码授权、稍后重试，或联系维护者。', start('重新扫码授权'), none],
    [{ korvel_authorization_ready: true, managed_model_ready: false },
      '配置缺失', 'AI 服务未就绪。可执行建议：检查 AI 服务配置或联系维护者处理。', start('去完善资料'), none],
    [{ korvel_authorization_ready: true, config_ready: false },
      '配置缺失', '必要的系统配置缺失。可执行建议：完善资料或联系维护者处理。', start('去完善资料'), none],
    [{ ...READY_ACCOUNT, last_exit: { message: '授权过期', code: 'SESSION_EXPIRED' } },
      '启动失败', '授权过期 可执行建议：重新扫码授权、稍后重试，或联系维护者。', start('开始接待'), none],
    [{ ...READY_ACCOUNT, last_exit: { message: 'Traceback: KeyError', code: 'crash' } },
      '启动失败', '系统服务启动没有成功。 可执行建议：检查 AI 服务配置、稍后重试，或联系维护者。', start('开始接待'), none],
    [{ ...READY_ACCOUNT, service_health: { state: 'exited' } },
      '启动失败', '系统服务启动没有成功。 可执行建议：检查 AI 服务配置、稍后重试，或联系维护者。', start('开始接待'), none],
    [{ ...READY_ACCOUNT },
      '客服未开启', '点击「开始接待」后，系统会自动回复买家消息', start('开始接待'), none],
  ];
  for (const [snapshot, label, hint, startButton, stopButton] of rows) {
    const view = customer(snapshot);
    assert.deepEqual([view.label, view.hint, view.start, view.stop], [label, hint, startButton, stopButton], JSON.stringify(snapshot));
  }
});

test('the other modes use only the ready, starting and idle rows and leave the buttons alone', () => {
  for (const mode of ['developer', 'plain']) {
    const rows = [
      [{ process_running: true, service_ready: true }, '客服接待中'],
      [{ process_running: true, service_health: { state: 'starting' } }, '客服已启动'],
      [{ process_running: true, service_health: { state: 'connection_error' } }, '客服未开启'],
      [{ korvel_authorization_ready: false }, '客服未开启'],
      [{ ...READY_ACCOUNT, last_exit: { message: 'boom' } }, '客服未开启'],
    ];
    for (const [snapshot, label] of rows) {
      const view = presentStatus(statusFlags(snapshot), mode);
      assert.equal(view.label, label, `${mode} ${JSON.stringify(snapshot)}`);
      assert.equal(view.start, null);
      assert.equal(view.stop, null);
    }
  }
});

test('top bar state, reception line and authorisation indicator', () => {
  const rows = [
    [{ process_running: true, service_ready: true }, 'running', '已开启自动回复'],
    [{ process_running: true, service_health: { state: 'starting' } }, 'starting', '启动连接中...'],
    [{ process_running: true, risk_state: { paused: true } }, 'starting', '等待安全验证'],
    [{ process_running: true, service_health: { state: 'risk_paused' } }, 'starting', '等待安全验证'],
    [{ risk_state: { paused: true } }, 'idle', '自动回复已关闭'],
    [{ service_health: { state: 'restarting' } }, 'idle', '客服自动重启中...'],
    [{}, 'idle', '自动回复已关闭'],
  ];
  for (const [snapshot, state, line] of rows) {
    const flags = statusFlags(snapshot);
    assert.equal(topbarState(flags), state, JSON.stringify(snapshot));
    assert.equal(receptionLine(flags), line, JSON.stringify(snapshot));
  }
  assert.deepEqual(authorizationIndicator(statusFlags(READY_ACCOUNT)),
    { ready: true, text: '已授权', hint: 'Korvel授权有效，可启动接待', sidebar: 'Korvel已连接' });
  assert.equal(authorizationIndicator(statusFlags({ korvel_authorization_ready: true, config_ready: false })).hint, '');
  assert.deepEqual(authorizationIndicator(statusFlags({})),
    { ready: false, text: '未授权或授权失效', hint: '请前往「设置」页点击【扫码授权】重新完成授权', sidebar: 'Korvel未连接' });
});

test('developer last-exit line joins the parts that are present', () => {
  assert.equal(lastExitDetails({ exit_code: 1, pid: 4242, log_path: 'logs/bot_1.log' }), '退出码 1 · PID 4242 · 日志: logs/bot_1.log');
  assert.equal(lastExitDetails({ exit_code: 0 }), '退出码 0');
  assert.equal(lastExitDetails({ pid: 7, log_path: '' }), 'PID 7');
  assert.equal(lastExitDetails({}), '');
  assert.equal(lastExitDetails(null), '');
});

test('customer task list', () => {
  const idle = statusFlags({});
  const summary = (tasks) => tasks.map((task) => [task.key, task.badge, task.button.label, task.button.disabled, task.button.action]);
  assert.deepEqual(summary(customerTasks({}, idle)), [
    ['authorization', '待完成', '去扫码授权', false, 'scan_login'],
    ['kb', '建议完善', '去问答学习', false, 'kb'],
    ['items', '待完成', '去商品资料', false, 'items'],
    ['reception', '待完成', '开始接待', false, 'start'],
  ]);
  const done = customerTasks(
    { cookie_ok: true, kb_ok: true, items_count: 3, items_filled: true },
    statusFlags({ process_running: true, service_ready: true }),
  );
  assert.deepEqual(summary(done), [
    ['authorization', '已完成', '已授权', true, 'scan_login'],
    ['kb', '已完成', '去问答学习', false, 'kb'],
    ['items', '已完成', '去商品资料', false, 'items'],
    ['reception', '已完成', '暂停接待', false, 'stop'],
  ]);
  const partial = customerTasks({ items_count: 2, items_filled: false },
    statusFlags({ process_running: true, service_health: { state: 'starting' } }));
  assert.deepEqual(summary(partial).slice(2), [
    ['items', '建议完善', '去商品资料', false, 'items'],
    ['reception', '已启动', '暂停接待', false, 'stop'],
  ]);
});

test('a pending start ends on ready, exit, connection error or risk pause', () => {
  const rows = [
    [{ process_running: true, service_ready: true }, 'ready'],
    [{ process_running: true, service_health: { state: 'starting' } }, null],
    [{ process_running: true }, null],
    [{}, null],
    [{ service_health: { state: 'exited' } }, 'exited'],
    [{ last_exit: { message: '进程退出' } }, 'exited'],
    [{ process_running: true, last_exit: { message: 'old run' } }, null],
    [{ process_running: true, service_health: { state: 'connection_error' } }, 'connection_error'],
    [{ process_running: true, service_health: { state: 'risk_paused' } }, 'risk_paused'],
  ];
  for (const [snapshot, outcome] of rows) {
    assert.equal(pendingStartOutcome(statusFlags(snapshot)), outcome, JSON.stringify(snapshot));
  }
});

test('reception banners and the setup wizard', () => {
  for (const text of ['客服服务已启动。', '正在运行', '自动接待已暂停', '客服未开启']) {
    assert.equal(bannerIsAboutReception(text), true, text);
  }
  for (const text of ['知识库保存成功。', '✓', '']) assert.equal(bannerIsAboutReception(text), false, text);
  assert.equal(shouldShowWizard(statusFlags({}), null), true);
  assert.equal(shouldShowWizard(statusFlags({}), 'true'), false);
  assert.equal(shouldShowWizard(statusFlags(READY_ACCOUNT), null), false);
});

test('developer health line', () => {
  assert.equal(healthDetails(statusFlags({})), '—');
  assert.equal(healthDetails(statusFlags({ service_health: { state: 'stopped' } })), '未运行 (stopped)');
  assert.equal(healthDetails(statusFlags({ service_health: { state: 'connection_error', message: 'm' } })), '连接失败 (connection_error) · m');
  assert.equal(healthDetails(statusFlags({ service_health: { state: 'odd' } })), 'odd');
});
