// The conversation workspace's rules as tables: titles, tags, times,
// previews, the list merge, the search, message merging, live connection and
// command following.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  commandLabel, emptyListText, fullTime, idsFromMessages, listTag, listTitle, mergeHistory, mergeMessages,
  mergeSnapshot, messageBody, messageFromEvent, messageLabel, previewOf, receptionTag, relativeTime,
  shortenPreview, filterList, OPERATOR_SEARCH_FIELDS, detailSubtitle, detailTitle, parseTime, showBidiControls,
} from '../static/js/chat/model.js';
import { createCommandFollower } from '../static/js/chat/command_follow.js';
import {
  CLOSE_RELOAD, CLOSE_TOO_MANY, createLiveEvents, eventsUrl, RECONNECT_MS, TOO_MANY_RETRY_MS, TOO_MANY_TEXT,
} from '../static/js/chat/live_events.js';

process.env.TZ = 'Asia/Shanghai'; // the seller's clock; times below are written for it
const NOW = Date.parse('2026-12-15T12:00:00+08:00');
const secondsAgo = (seconds) => (NOW - seconds * 1000) / 1000;

test('list titles prefer a name that is not only digits', () => {
  const rows = [
    [{ buyer_display_name: '小明', user_name: '明明', user_id: 'u1' }, '', '小明'],
    [{ buyer_display_name: '  ', user_name: '明明' }, '', '明明'],
    [{ buyer_display_name: '买家', user_name: '' }, '老王', '老王'],
    [{ buyer_display_name: '2200001234', user_name: 'tom' }, '', 'tom'],
    [{ buyer_display_name: '2200001234' }, '', '2200001234'],
    [{ buyer_display_name: '1234', user_id: 'abc' }, '', '1234'],
    [{ user_id: '22000012345' }, 'nick', 'nick'],
    [{ user_id: '买家' }, '', '买家'],
    [{}, '', '买家'],
  ];
  for (const [entry, learned, expected] of rows) assert.equal(listTitle(entry, learned), expected, JSON.stringify(entry));
});

test('list tags: ended reception first, then take-over', () => {
  const rows = [
    [{ blocked: true, reason: 'paid_completed', manual: true }, '已付款·停回'],
    [{ blocked: true, reason: 'merchant_completed', manual: false }, '已停回'],
    [{ blocked: true, reason: '', manual: false }, '已停回'],
    [{ blocked: false, reason: '', manual: true }, '已接管'],
    [{ blocked: false, reason: '', manual: false }, ''],
  ];
  for (const [state, expected] of rows) assert.equal(listTag(state), expected);
  assert.equal(receptionTag({ blocked: true, reason: 'paid_completed' }), '已付款 · 自动接待已结束');
  assert.equal(receptionTag({ blocked: true, reason: 'merchant_completed' }), '已结束自动接待');
  assert.equal(receptionTag({ blocked: false, manual: true }), '人工接管中');
});

test('relative times', () => {
  const rows = [
    [secondsAgo(0), '刚刚'],
    [secondsAgo(59), '刚刚'],
    [secondsAgo(60), '1分钟前'],
    [secondsAgo(3599), '59分钟前'],
    [secondsAgo(3600), '1小时前'],
    [secondsAgo(86399), '23小时前'],
    [secondsAgo(86400), '1天前'],
    [secondsAgo(6 * 86400 + 86399), '6天前'],
    [String(secondsAgo(120)), '2分钟前'],
    [new Date(NOW - 300 * 1000).toISOString(), '5分钟前'],
    [secondsAgo(-30), '刚刚'],
    ['昨天下午', '昨天下午'],
    [null, ''],
    ['', ''],
  ];
  for (const [value, expected] of rows) assert.equal(relativeTime(value, NOW), expected, String(value));
  const old = relativeTime(secondsAgo(8 * 86400), NOW);
  assert.equal(old, new Date(NOW - 8 * 86400 * 1000).toLocaleDateString('zh-CN', { month: 'numeric', day: 'numeric' }));
  assert.match(old, /^\d{1,2}\/\d{1,2}$/);
  assert.match(fullTime(secondsAgo(0)), /^2026\/12\/15 12:00:00$/);
  assert.ok(Number.isNaN(parseTime('not a time')));
});

test('previews: prefixes, white space and cutting', () => {
  const long = '好'.repeat(61);
  const rows = [
    [{ last_message_preview: '在吗', last_message_from: 'user' }, '在吗'],
    [{ last_content: '在的', last_role: 'assistant' }, 'AI：在的'],
    [{ last_content: '我来回', last_role: 'human' }, '我：我来回'],
    [{ last_content: '  多个\n\n 空白\t在这 ', last_role: 'user' }, '多个 空白 在这'],
    [{ last_content: long, last_role: 'user' }, `${'好'.repeat(60)}…`],
    [{ last_content: '好'.repeat(60), last_role: 'user' }, '好'.repeat(60)],
    [{ last_content: `图片内容：  一台\n相机 ${'很'.repeat(40)}`, last_role: 'user' }, `[图片] 一台 相机 ${'很'.repeat(30)}…`],
    [{ last_content: '图片内容：短', last_role: 'user' }, '[图片] 短'],
    [{}, ''],
  ];
  for (const [entry, expected] of rows) assert.equal(previewOf(entry), expected, JSON.stringify(entry));
  assert.equal(Array.from(shortenPreview(`图片内容：${'图'.repeat(50)}`)).length, '[图片] '.length + 36 + 1);
});

test('a list snapshot keeps the open conversation and loaded ones, newest first', () => {
  const previous = [
    { conversation_id: 'open', last_ts: 50 },
    { conversation_id: 'loaded', last_ts: 40 },
    { conversation_id: 'gone', last_ts: 30 },
  ];
  const snapshot = [
    { chat_id: 'new', last_ts: 10 },
    { conversation_id: 'fresh', last_message_at: '1970-01-01T00:01:40Z' },
    { conversation_id: 'untimed' },
    { conversation_id: 'broken', last_ts: 'garbage' },
  ];
  const merged = mergeSnapshot(previous, snapshot, { openId: 'open', loaded: (id) => id === 'loaded' });
  assert.deepEqual(merged.map((e) => e.conversation_id ?? e.chat_id), ['fresh', 'open', 'loaded', 'new', 'untimed', 'broken']);
  assert.deepEqual(mergeSnapshot(previous, [], {}).length, 0);
});

test('search covers id, names, last message and ids; the operator page searches fewer fields', () => {
  const list = [
    { conversation_id: 'c-1', buyer_display_name: 'Alice', item_display_name: '相机', last_content: '在吗', user_id: 'u-7' },
    { conversation_id: 'c-2', chat_id: 'chat-9', buyer_display_name: 'Bob', last_content: '包邮吗' },
  ];
  const ids = (result) => result.map((e) => e.conversation_id);
  assert.deepEqual(ids(filterList(list, 'ALICE')), ['c-1']);
  assert.deepEqual(ids(filterList(list, '相机')), ['c-1']);
  assert.deepEqual(ids(filterList(list, '包邮')), ['c-2']);
  assert.deepEqual(ids(filterList(list, 'CHAT-9')), ['c-2']);
  assert.deepEqual(ids(filterList(list, 'u-7')), ['c-1']);
  assert.deepEqual(ids(filterList(list, '  ')), ['c-1', 'c-2']);
  assert.deepEqual(ids(filterList(list, 'nobody')), []);
  assert.deepEqual(ids(filterList(list, 'alice', OPERATOR_SEARCH_FIELDS)), []);
  assert.deepEqual(ids(filterList(list, 'u-7', OPERATOR_SEARCH_FIELDS)), ['c-1']);
  assert.deepEqual(ids(filterList(list, 'carol', undefined, (e) => (e.conversation_id === 'c-2' ? { buyerName: 'Carol' } : {}))), ['c-2']);
  assert.equal(emptyListText(true, true), '还没有匹配的会话');
  assert.equal(emptyListText(false, true), '没有匹配的会话');
});

test('messages merge by key, skipping empty ones, and a history gains the list entry last message', () => {
  const a = { role: 'user', content: '在吗', timestamp: 1, user_id: 'u', item_id: 'i', source: '' };
  const b = { role: 'assistant', content: '在的', ts: 2, user_id: 'u', item_id: 'i', source: '' };
  const sameAsA = { ...a };
  const otherTime = { ...a, timestamp: 5 };
  assert.deepEqual(mergeMessages([a, b], [sameAsA, { ...b, content: '' }, otherTime]), [a, b, otherTime]);
  const entry = { conversation_id: 'c', last_content: '还有吗', last_role: 'user', last_ts: 9, user_id: 'u', item_id: 'i' };
  const merged = mergeHistory([a, b], entry);
  assert.equal(merged.length, 3);
  assert.deepEqual(merged[2], { role: 'user', content: '还有吗', timestamp: 9, user_id: 'u', item_id: 'i', sender: 'buyer', source: '', fromList: true });
  assert.equal(mergeHistory([a, b], { last_content: '在的', last_role: 'assistant', last_ts: 2 }).length, 2);
});

test('messages from live events', () => {
  const rows = [
    [{ type: 'user_msg', content: 'hi', ts: 1, user_id: 'u' }, 'user', '', 'user'],
    [{ type: 'ai_msg', content: 'hello', ts: 2 }, 'assistant', '', 'assistant'],
    [{ type: 'human_msg', content: 'me', ts: 3 }, 'assistant', 'panel', 'human'],
    [{ type: 'ai_msg', message_from: 'seller', source: 'marketplace', content: 'x' }, 'assistant', 'marketplace', 'human'],
    [{ type: 'human_msg', message_from: 'buyer', content: 'odd' }, 'user', 'panel', 'user'],
  ];
  for (const [event, role, source, lastRole] of rows) {
    const built = messageFromEvent(event);
    assert.deepEqual([built.message.role, built.message.source, built.lastRole], [role, source, lastRole], JSON.stringify(event));
  }
  assert.deepEqual(idsFromMessages([
    { role: 'user', user_id: 'old', item_id: 'i1' }, { role: 'assistant', item_id: 'i2' }, { role: 'user', user_id: 'new' },
  ]), { buyerId: 'new', itemId: 'i2' });
});

test('message bodies and labels', () => {
  assert.deepEqual(messageBody({ role: 'user', content: '[图片]' }), { kind: 'tag', text: '[图片]' });
  assert.deepEqual(messageBody({ role: 'user', content: '[八个字的一个表情]' }), { kind: 'tag', text: '[八个字的一个表情]' });
  assert.equal(messageBody({ role: 'user', content: '[九个字的一个表情啊]' }).kind, 'text');
  assert.equal(messageBody({ role: 'user', content: '[a]' }).kind, 'text');
  assert.equal(messageBody({ role: 'assistant', content: '[图片]' }).kind, 'text');
  assert.deepEqual(messageBody({ role: 'user', content: '图片内容：一只猫' }),
    { kind: 'image', summary: '📷 买家发来图片（点击展开识别详情）', detail: '一只猫' });
  const rows = [
    [{ role: 'user' }, false, '买家', ''],
    [{ role: 'assistant', source: '' }, false, 'AI', ''],
    [{ role: 'assistant', source: 'panel' }, false, '人工（面板）', ''],
    [{ role: 'assistant', source: 'panel' }, true, '人工', ''],
    [{ role: 'assistant', source: 'rule' }, false, 'AI', '规则'],
    [{ role: 'assistant', source: 'weird' }, false, 'AI', 'weird'],
    // the seller typed it in the marketplace's own app: the seller's, never the AI's
    [{ role: 'assistant', sender: 'seller', source: 'marketplace' }, false, '人工', '其他端'],
    [{ role: 'assistant', source: 'marketplace' }, true, '人工', '其他端'],
    [{ role: 'assistant', sender: 'seller', source: '' }, false, '人工', ''],
    [{ role: 'system' }, false, '系统', ''],
  ];
  for (const [message, operator, who, source] of rows) {
    const label = messageLabel({ ...message, ts: secondsAgo(0) }, { operator });
    assert.deepEqual([label.who, label.source], [who, source]);
    assert.equal(label.text, `${who} · 2026/12/15 12:00:00`);
  }
  assert.equal(detailTitle({ buyerName: '', buyerId: 'u1' }), 'u1');
  assert.equal(detailTitle({}), '买家');
  assert.equal(detailSubtitle({ itemName: '', itemId: 'i9' }), '商品：i9');
  assert.equal(detailSubtitle({}), '请选择有效会话后回复');
});

test('command labels', () => {
  assert.equal(commandLabel('queued'), '⏳ 待执行');
  assert.equal(commandLabel('running'), '⚙️ 执行中');
  assert.equal(commandLabel('success', 'ignored'), '✓ 成功');
  assert.equal(commandLabel('failed'), '✗ 失败');
  assert.equal(commandLabel('failed', '连接断开'), '✗ 失败：连接断开');
});

// A scheduler whose time moves only when the test says so.
function fakeClock() {
  let now = 0;
  let next = 1;
  const timers = new Map();
  return {
    now: () => now,
    setTimer(fn, ms) { const id = next++; timers.set(id, { at: now + ms, fn }); return id; },
    clearTimer(id) { timers.delete(id); },
    pending: () => timers.size,
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((x, y) => x[1].at - y[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        await due[1].fn();
        await new Promise((resolve) => setImmediate(resolve));
      }
      now = end;
    },
  };
}

test('a command is followed until it ends, and a status that never comes times out after 15 s', async () => {
  for (const [answers, expected, hideAfter] of [
    [[{ status: 'queued' }, { status: 'running' }, { status: 'success' }], ['⏳ 待执行', '⏳ 待执行', '⚙️ 执行中', '✓ 成功'], 3000],
    [[{ status: 'failed', result_detail: '会话不存在' }], ['⏳ 待执行', '✗ 失败：会话不存在'], 8000],
  ]) {
    const clock = fakeClock();
    const shown = [];
    let shownAt = null;
    let hiddenAt = null;
    const follower = createCommandFollower({
      getJson: async () => ({ command: answers.shift() }),
      show: (label) => { shown.push(label); shownAt = clock.now(); },
      hide: () => { hiddenAt = clock.now(); },
      now: clock.now, setTimer: clock.setTimer, clearTimer: clock.clearTimer,
    });
    follower.follow(7);
    await clock.advance(20000);
    assert.deepEqual(shown, expected);
    assert.equal(shownAt, 500 * (expected.length - 1), 'asked every 500 ms');
    assert.equal(hiddenAt - shownAt, hideAfter);
  }

  const clock = fakeClock();
  const shown = [];
  let asked = 0;
  const follower = createCommandFollower({
    getJson: async () => { asked += 1; throw new Error('network'); },
    show: (label) => shown.push(label), hide: () => {},
    now: clock.now, setTimer: clock.setTimer, clearTimer: clock.clearTimer,
  });
  follower.follow(8);
  await clock.advance(14999);
  assert.equal(shown.at(-1), '⏳ 待执行', 'failed queries are asked again');
  assert.ok(asked >= 28);
  await clock.advance(1000);
  assert.equal(shown.at(-1), '✗ 失败：查询超时，请刷新页面后从【命令历史】确认');
});

test('the live connection reconnects 3 s after a close, with one pending reconnect at most', async () => {
  const sockets = [];
  class FakeSocket {
    constructor(url) { this.url = url; this.readyState = 0; sockets.push(this); }
    open() { this.readyState = 1; this.onopen?.(); }
    close() { this.readyState = 3; this.onclose?.(); }
    receive(data) { this.onmessage?.({ data }); }
  }
  const clock = fakeClock();
  const states = [];
  const events = [];
  const live = createLiveEvents({
    url: 'ws://x/ws/events', onEvent: (e) => events.push(e), onState: (text) => states.push(text),
    WebSocketClass: FakeSocket, setTimer: clock.setTimer, clearTimer: clock.clearTimer,
  });
  live.connect();
  live.connect();
  assert.equal(sockets.length, 1, 'no second connection while one is opening');
  sockets[0].open();
  sockets[0].receive('not json');
  sockets[0].receive('{"type":"user_msg"}');
  assert.deepEqual(events, [{ type: 'user_msg' }]);
  sockets[0].close();
  assert.equal(clock.pending(), 1);
  live.connect(); // the page asks again meanwhile: still one pending reconnect
  sockets[1].close();
  assert.equal(clock.pending(), 1, 'a second close within the wait schedules nothing new');
  await clock.advance(RECONNECT_MS - 1);
  assert.equal(sockets.length, 2);
  await clock.advance(1);
  assert.equal(sockets.length, 3);
  assert.deepEqual(states.slice(0, 3), ['连接中…', '实时连接正常', '连接断开，重试中…']);
  assert.equal(eventsUrl({ protocol: 'https:', host: 'shop.example' }, { customer: true }), 'wss://shop.example/ws/events?view=customer');
  assert.equal(eventsUrl({ protocol: 'http:', host: '127.0.0.1:8765' }), 'ws://127.0.0.1:8765/ws/events');
});

test('every reconnect reloads what the page shows, once the new connection is open; one over the limits waits 30 s', async () => {
  const sockets = [];
  class FakeSocket {
    constructor(url) { this.url = url; this.readyState = 0; sockets.push(this); }
    open() { this.readyState = 1; this.onopen?.(); }
    closeWith(code) { this.readyState = 3; this.onclose?.({ code }); }
  }
  const clock = fakeClock();
  const states = [];
  let reloads = 0;
  const live = createLiveEvents({
    url: 'ws://x/ws/events', onEvent: () => {}, onState: (text) => states.push(text), onReload: () => { reloads += 1; },
    WebSocketClass: FakeSocket, setTimer: clock.setTimer, clearTimer: clock.clearTimer,
  });
  live.connect();
  sockets[0].open();
  sockets[0].closeWith(1000);
  await clock.advance(RECONNECT_MS);
  assert.equal(reloads, 0, 'the reload waits for the new connection');
  sockets[1].open();
  assert.equal(reloads, 1, 'an ordinary close (a restarted panel) reloads too: the gap has no replay');
  sockets[1].closeWith(CLOSE_RELOAD);
  await clock.advance(RECONNECT_MS);
  assert.equal(reloads, 1);
  sockets[2].open();
  assert.equal(reloads, 2, 'a page the panel dropped events for reloads');
  sockets[2].open();
  assert.equal(reloads, 2, 'one reload per reconnect');
  sockets[2].closeWith(CLOSE_TOO_MANY);
  assert.equal(states.at(-1), TOO_MANY_TEXT);
  await clock.advance(RECONNECT_MS);
  assert.equal(sockets.length, 3, 'over the limits: no retry after 3 s');
  await clock.advance(TOO_MANY_RETRY_MS - RECONNECT_MS);
  assert.equal(sockets.length, 4);
});

test('service notices of the live connection: banners and the hooks of the verification and authorisation areas', async () => {
  const { handleServiceEvent } = await import('../static/js/chat/tab.js');
  const rows = [
    [{ kind: 'session_expired', auto_recovery: true }, true, [['banner', '登录状态正在尝试自动恢复；如弹出Korvel浏览器，请先不要关闭。', 'info'], ['auth.status', '正在尝试免扫码恢复登录状态…']]],
    [{ kind: 'session_expired' }, true, [['banner', 'Korvel授权已失效，请重新扫码授权。', 'error'], ['auth.prompt', '请点击【扫码授权】重新登录。'], ['refresh']]],
    [{ kind: 'session_expired' }, false, [['banner', 'Korvel登录态已失效，请重新扫码登录。', 'error'], ['auth.prompt', '请点击【扫码授权】重新登录。'], ['refresh']]],
    [{ kind: 'session_recovery_started' }, true, [['banner', '正在尝试自动恢复登录状态…', 'info']]],
    [{ kind: 'session_recovered' }, true, [['verification.hide'], ['banner', '登录状态已自动恢复，无需扫码。', 'info'], ['auth.hide', '登录状态已自动恢复。'], ['refresh']]],
    [{ kind: 'session_recovery_failed', message: '' }, true, [['banner', '自动恢复未成功，请扫码重新登录。', 'error'], ['auth.prompt', '请点击【扫码授权】重新登录。']]],
    [{ kind: 'risk_paused', message: '暂停了' }, true, [['risk.show', '暂停了'], ['banner', '暂停了', 'error']]],
    [{ kind: 'risk_paused' }, true, [['risk.show', '']]],
    [{ kind: 'risk_resumed', message: '恢复了' }, true, [['risk.hide'], ['banner', '恢复了', 'info']]],
    [{ kind: 'captcha_required', expires_at: 99 }, true, [['verification.show', 99]]],
    [{ kind: 'model_failed', message: 'AI 模型暂时没有给出可用回复' }, true, [['alert', 'AI 模型暂时没有给出可用回复'], ['banner', 'AI 模型暂时没有给出可用回复', 'info']]],
    [{ kind: 'bot_exited', message: '客服进程意外退出，2 秒后自动重启（本小时第 1 次）。' }, true,
      [['banner', '客服进程意外退出，2 秒后自动重启（本小时第 1 次）。', 'warning'], ['refresh']]],
    [{ kind: 'bot_restart_given_up', message: '已停止自动重启' }, true, [['banner', '已停止自动重启', 'error'], ['refresh']]],
    [{ kind: 'bot_restarted', message: '客服进程已自动重启' }, true, [['banner', '客服进程已自动重启', 'info'], ['refresh']]],
    [{ kind: 'whatever' }, true, []],
  ];
  for (const [event, customer, expected] of rows) {
    const calls = [];
    handleServiceEvent(event, {
      customer,
      showBanner: (message, type) => calls.push(['banner', message, type]),
      refreshStatus: () => calls.push(['refresh']),
      onModelAlert: (alert) => calls.push(['alert', alert.message]),
      hooks: {
        verification: {
          showRisk: (m) => calls.push(['risk.show', m]), hideRisk: () => calls.push(['risk.hide']),
          showVerification: (at) => calls.push(['verification.show', at]), hideVerification: () => calls.push(['verification.hide']),
        },
        authorization: {
          showPrompt: (t) => calls.push(['auth.prompt', t]), hidePrompt: (t) => calls.push(['auth.hide', t]),
          setStatus: (t) => calls.push(['auth.status', t]),
        },
      },
    });
    assert.deepEqual(calls, expected, JSON.stringify(event));
  }
});

test('bidirectional-text controls in what buyers write are shown, never obeyed', () => {
  const controls = [
    ['\u202E', '[U+202E]'], ['\u202D', '[U+202D]'], ['\u202A', '[U+202A]'], ['\u202B', '[U+202B]'],
    ['\u202C', '[U+202C]'], ['\u2066', '[U+2066]'], ['\u2067', '[U+2067]'], ['\u2068', '[U+2068]'],
    ['\u2069', '[U+2069]'], ['\u200E', '[U+200E]'], ['\u200F', '[U+200F]'], ['\u061C', '[U+061C]'],
  ];
  for (const [control, shown] of controls) {
    const written = `付款${control}001元`;
    const expected = `付款${shown}001元`;
    assert.equal(showBidiControls(written), expected);
    assert.equal(listTitle({ buyer_display_name: `小${control}明` }), `小${shown}明`);
    assert.equal(previewOf({ last_message_preview: written, last_message_from: 'user' }), expected);
    assert.equal(messageBody({ role: 'user', content: written }).text, expected);
    assert.equal(messageBody({ role: 'assistant', content: written }).text, expected);
    assert.equal(messageBody({ role: 'user', content: `图片内容：${written}` }).detail, expected);
    assert.equal(detailTitle({ buyerName: `小${control}明` }), `小${shown}明`);
    assert.equal(detailSubtitle({ itemName: `相机${control}` }), `商品：相机${shown}`);
  }
  // text without them, right-to-left script included, stays as it is
  for (const plain of ['小明', 'مرحبا', 'שלום 100', '']) assert.equal(showBidiControls(plain), plain);
});
